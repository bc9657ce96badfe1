#include "categories.h"

#include <QSignalBlocker>

#include "desktop_text.h"
#include "file_types.h"

namespace tarnel_desktop {

QString CategoryText(Category category) {
  switch (category) {
    case Category::kAll:
      return Tr("All");
    case Category::kDownloading:
      return Tr("Downloading");
    case Category::kQueued:
      return Tr("Queued");
    case Category::kStopped:
      return Tr("Stopped");
    case Category::kFailed:
      return Tr("Failed");
    case Category::kFinished:
      return Tr("Finished");
    default:
      break;
  }
  return FileTypeText(
      static_cast<FileType>(static_cast<int>(category) - static_cast<int>(Category::kCompressed)));
}

bool RowMatches(const TaskRow& row, Category category, const QString& search) {
  bool in = true;
  switch (category) {
    case Category::kAll:
      break;
    case Category::kDownloading:
      in = row.state == RowState::kDownloading || row.state == RowState::kStarting ||
           row.state == RowState::kElsewhere;
      break;
    case Category::kQueued:
      in = row.state == RowState::kQueued;
      break;
    case Category::kStopped:
      in = row.state == RowState::kStopped;
      break;
    case Category::kFailed:
      in = row.state == RowState::kFailed;
      break;
    case Category::kFinished:
      in = row.state == RowState::kFinished;
      break;
    default:
      in = row.type == static_cast<int>(category) - static_cast<int>(Category::kCompressed);
      break;
  }
  if (!in) return false;
  if (search.isEmpty()) return true;
  return row.name.contains(search, Qt::CaseInsensitive) ||
         row.link.contains(search, Qt::CaseInsensitive);
}

void TaskFilterProxy::SetCategory(Category category) {
  if (category == category_) return;
  category_ = category;
  invalidateFilter();
}

void TaskFilterProxy::SetSearch(const QString& search) {
  const QString trimmed = search.trimmed();
  if (trimmed == search_) return;
  search_ = trimmed;
  invalidateFilter();
}

bool TaskFilterProxy::filterAcceptsRow(int source_row, const QModelIndex&) const {
  if (category_ == Category::kAll && search_.isEmpty()) return true;
  const auto* model = qobject_cast<const TaskModel*>(sourceModel());
  if (model == nullptr || source_row >= model->rowCount()) return true;
  return RowMatches(model->row(source_row), category_, search_);
}

SideList::SideList(QWidget* parent) : QListWidget(parent) {
  setObjectName("side_list");
  setAccessibleName(Tr("Categories"));
  for (int i = 0; i < kCategoryCount; ++i) {
    if (i == static_cast<int>(Category::kCompressed)) {
      // The kinds of file below a gap of their own.
      auto* gap = new QListWidgetItem(this);
      gap->setFlags(Qt::NoItemFlags);
      gap->setSizeHint(QSize(1, 8));
    }
    auto* item = new QListWidgetItem(CategoryText(static_cast<Category>(i)), this);
    item->setData(Qt::UserRole, i);
  }
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  setMaximumWidth(180);
  connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    QVariant which = item->data(Qt::UserRole);
    if (which.isValid()) emit categoryChosen(static_cast<Category>(which.toInt()));
  });
}

void SideList::Mark(Category category, bool none) {
  QSignalBlocker quiet(this);
  clearSelection();
  if (none) {
    setCurrentItem(nullptr);
    return;
  }
  for (int i = 0; i < count(); ++i) {
    QVariant which = item(i)->data(Qt::UserRole);
    if (which.isValid() && which.toInt() == static_cast<int>(category)) {
      setCurrentItem(item(i));
      return;
    }
  }
}

}  // namespace tarnel_desktop
