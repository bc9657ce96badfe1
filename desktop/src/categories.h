// The side list's categories (by state, then by kind of file) and the
// search box's filter, applied to the list's rows by a sorting proxy.
#ifndef TARNEL_DESKTOP_CATEGORIES_H
#define TARNEL_DESKTOP_CATEGORIES_H

#include <QListWidget>
#include <QString>

#include "task_model.h"

namespace tarnel_desktop {

enum class Category {
  kAll,
  kDownloading,  // receiving, connecting, or downloading in another program
  kQueued,
  kStopped,
  kFailed,
  kFinished,
  kCompressed,
  kDocuments,
  kMusic,
  kPictures,
  kPrograms,
  kVideo,
};
constexpr int kCategoryCount = 12;

QString CategoryText(Category category);
// Whether row belongs to category and its name or link holds search (in
// any case; "" holds in all).
bool RowMatches(const TaskRow& row, Category category, const QString& search);

// Sorts as TaskSortProxy does, and shows only the rows that match.
class TaskFilterProxy : public TaskSortProxy {
  Q_OBJECT

 public:
  using TaskSortProxy::TaskSortProxy;
  void SetCategory(Category category);
  void SetSearch(const QString& search);
  Category category() const { return category_; }
  QString search() const { return search_; }

 protected:
  bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

 private:
  Category category_ = Category::kAll;
  QString search_;
};

// The side list: one entry for each category, in order.
class SideList : public QListWidget {
  Q_OBJECT

 public:
  explicit SideList(QWidget* parent = nullptr);
  // Marks category's entry without telling (none: kAll's is cleared too).
  void Mark(Category category, bool none = false);

 signals:
  void categoryChosen(tarnel_desktop::Category category);
};

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_CATEGORIES_H
