// The pane below the list: everything known of the selected download, from
// its row (the engine's typed figures) and from what the history records
// of its file's version (links, validators, the ranges written).
#ifndef TARNEL_DESKTOP_DETAILS_PANE_H
#define TARNEL_DESKTOP_DETAILS_PANE_H

#include <QLabel>
#include <QWidget>
#include <utility>
#include <vector>

#include "downloads.h"
#include "task_model.h"

namespace tarnel_desktop {

// A bar of a file's length with its written ranges filled.
class RangesBar : public QWidget {
  Q_OBJECT

 public:
  explicit RangesBar(QWidget* parent = nullptr);
  // spans of [first, end) within total; total 0 shows an empty bar.
  void SetRanges(uint64_t total, std::vector<std::pair<uint64_t, uint64_t>> spans);
  uint64_t total() const { return total_; }
  const std::vector<std::pair<uint64_t, uint64_t>>& spans() const { return spans_; }
  QSize sizeHint() const override { return QSize(240, 14); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  uint64_t total_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> spans_;
};

class DetailsPane : public QWidget {
  Q_OBJECT

 public:
  // The fields the pane shows, each as a label of its own.
  enum Field {
    kName,
    kLink,
    kFinalLink,
    kFolder,
    kSavedAs,
    kSize,
    kDone,
    kSpeed,
    kConnections,
    kValidators,
    kCreated,
    kFinished,
    kOptions,
    kCause,
    kFieldCount
  };

  explicit DetailsPane(QWidget* parent = nullptr);
  // Shows row (null: none selected).
  void SetRow(const TaskRow* row);
  // What the history records of path's version; kept when path is the
  // shown row's.
  void SetFacts(const QString& path, const FileFacts& facts);
  QString path() const { return path_; }
  QString Text(Field field) const { return values_[field]->text(); }
  RangesBar* ranges() const { return ranges_; }

 private:
  void Show();

  QLabel* values_[kFieldCount];
  RangesBar* ranges_;
  bool has_row_ = false;
  TaskRow row_;
  QString path_;
  FileFacts facts_;
};

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_DETAILS_PANE_H
