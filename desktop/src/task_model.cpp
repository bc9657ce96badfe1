#include "task_model.h"

#include <QApplication>
#include <QPainter>
#include <QStyleOptionProgressBar>
#include <cmath>

#include "desktop_text.h"

namespace tarnel_desktop {

double BytesOfSizeText(const QString& text) {
  static const struct {
    const char* unit;
    double factor;
  } kUnits[] = {{"Byte", 1}, {"KB", 1024}, {"MB", 1024.0 * 1024}, {"GB", 1024.0 * 1024 * 1024}};
  QString t = text.trimmed();
  for (const auto& unit : kUnits) {
    if (t.endsWith(unit.unit)) {
      bool ok = false;
      double value = t.left(t.size() - static_cast<int>(strlen(unit.unit))).toDouble(&ok);
      return ok ? value * unit.factor : -1;
    }
  }
  return -1;
}

int PercentOfProgressText(const QString& text) {
  QString t = text.trimmed();
  if (!t.endsWith("/100")) return -1;
  bool ok = false;
  int value = t.left(t.size() - 4).toInt(&ok);
  return ok ? qBound(0, value, 100) : -1;
}

double SecondsLeft(const TaskRow& row) {
  double total = BytesOfSizeText(row.size), speed = BytesOfSizeText(row.speed);
  int percent = PercentOfProgressText(row.progress);
  if (row.state != RowState::kDownloading || total <= 0 || speed <= 0 || percent < 0) return -1;
  return total * (100 - percent) / 100.0 / speed;
}

QString TimeLeftText(double seconds) {
  if (seconds < 0 || !std::isfinite(seconds) || seconds > 99 * 3600.0) return QString();
  long s = static_cast<long>(std::ceil(seconds));
  if (s >= 3600) return QString::asprintf("%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  return QString::asprintf("%ld:%02ld", s / 60, s % 60);
}

QString StateText(RowState state, const QString& cause) {
  switch (state) {
    case RowState::kDownloading:
      return Tr("Downloading");
    case RowState::kStarting:
      return Tr("Connecting");
    case RowState::kStopped:
      return Tr("Stopped");
    case RowState::kFailed:
      return cause.isEmpty() ? Tr("Failed") : Tr("Failed: %1").arg(cause);
    case RowState::kFinished:
      return Tr("Finished");
  }
  return QString();
}

TaskModel::TaskModel(QObject* parent) : QAbstractTableModel(parent) {}

void TaskModel::SetView(View view, const QStringList& captions) {
  beginResetModel();
  view_ = view;
  switch (view) {
    case View::kAll:
      fields_ = {kName, kSize, kSpeed, kProgress, kPath, kTime, kState};
      break;
    case View::kDownloading:
      fields_ = {kName, kSize, kSpeed, kProgress, kLink, kTimeLeft, kState};
      break;
    case View::kFinished:
      fields_ = {kName, kSize, kExt, kPath, kTime};
      break;
  }
  captions_ = captions;
  rows_.clear();
  index_of_.clear();
  endResetModel();
}

void TaskModel::SetRows(std::vector<TaskRow> rows) {
  QHash<QString, int> wanted;
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) wanted.insert(rows[i].key, i);
  // Rows that went away, from the last so that the indexes before stay.
  int gone = 0;
  for (const TaskRow& row : rows_) gone += !wanted.contains(row.key);
  if (gone > 64) {
    // A refill of another kind: cheaper to start over than to remove one by one.
    beginResetModel();
    rows_ = std::move(rows);
    index_of_.clear();
    for (int i = 0; i < static_cast<int>(rows_.size()); ++i) index_of_.insert(rows_[i].key, i);
    endResetModel();
    return;
  }
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
    if (wanted.contains(rows_[i].key)) continue;
    beginRemoveRows(QModelIndex(), i, i);
    rows_.erase(rows_.begin() + i);
    endRemoveRows();
  }
  index_of_.clear();
  for (int i = 0; i < static_cast<int>(rows_.size()); ++i) index_of_.insert(rows_[i].key, i);
  // Rows that stay take their new texts; new rows go to the end (the view
  // sorts them).
  int first_changed = -1, last_changed = -1;
  std::vector<TaskRow> added;
  for (TaskRow& row : rows) {
    auto found = index_of_.find(row.key);
    if (found == index_of_.end()) {
      added.push_back(std::move(row));
      continue;
    }
    TaskRow& old = rows_[found.value()];
    if (old.name != row.name || old.size != row.size || old.speed != row.speed ||
        old.progress != row.progress || old.link != row.link || old.path != row.path ||
        old.time != row.time || old.ext != row.ext || old.state != row.state ||
        old.cause != row.cause) {
      old = std::move(row);
      if (first_changed < 0 || found.value() < first_changed) first_changed = found.value();
      if (found.value() > last_changed) last_changed = found.value();
    }
  }
  if (first_changed >= 0)
    emit dataChanged(index(first_changed, 0), index(last_changed, columnCount() - 1));
  if (!added.empty()) {
    int at = static_cast<int>(rows_.size());
    beginInsertRows(QModelIndex(), at, at + static_cast<int>(added.size()) - 1);
    for (TaskRow& row : added) {
      index_of_.insert(row.key, static_cast<int>(rows_.size()));
      rows_.push_back(std::move(row));
    }
    endInsertRows();
  }
}

int TaskModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TaskModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(fields_.size());
}

QString TaskModel::Text(const TaskRow& row, Field field) const {
  switch (field) {
    case kName:
      return row.name;
    case kSize:
      return row.size;
    case kSpeed:
      return row.speed.isEmpty() || row.state != RowState::kDownloading ? QString()
                                                                        : row.speed + "/s";
    case kProgress:
      return row.progress;
    case kLink:
      return row.link;
    case kExt:
      return row.ext;
    case kPath:
      return row.path;
    case kTime:
      return row.time;
    case kTimeLeft:
      return TimeLeftText(SecondsLeft(row));
    case kState:
      return StateText(row.state, row.cause);
  }
  return QString();
}

QVariant TaskModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size()) ||
      index.column() >= fields_.size())
    return QVariant();
  const TaskRow& row = rows_[index.row()];
  Field field = fields_[index.column()];
  switch (role) {
    case Qt::DisplayRole:
      return Text(row, field);
    case Qt::ToolTipRole:
      return field == kState || field == kLink || field == kPath || field == kName
                 ? Text(row, field)
                 : QVariant();
    case Qt::TextAlignmentRole:
      return field == kSize || field == kSpeed || field == kTimeLeft
                 ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                 : QVariant();
    case kPercentRole:
      if (field != kProgress) return QVariant();
      return row.state == RowState::kFinished ? 100 : PercentOfProgressText(row.progress);
    case kSortRole:
      switch (field) {
        case kSize:
          return BytesOfSizeText(row.size);
        case kSpeed:
          return row.state == RowState::kDownloading ? BytesOfSizeText(row.speed) : -1.0;
        case kProgress:
          return row.state == RowState::kFinished ? 100 : PercentOfProgressText(row.progress);
        case kTimeLeft:
          return SecondsLeft(row);
        case kState:
          return static_cast<int>(row.state);
        default:
          return Text(row, field).toLower();
      }
    default:
      return QVariant();
  }
}

QVariant TaskModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= captions_.size())
    return QAbstractTableModel::headerData(section, orientation, role);
  return captions_[section];
}

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
  QVariant value = index.data(TaskModel::kPercentRole);
  int percent = value.isValid() ? value.toInt() : -1;
  if (percent < 0) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  QStyleOptionViewItem item = option;
  initStyleOption(&item, index);
  item.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);  // background, selection
  QStyleOptionProgressBar bar;
  bar.rect = option.rect.adjusted(2, 2, -2, -2);
  bar.minimum = 0;
  bar.maximum = 100;
  bar.progress = percent;
  bar.text = QString::number(percent) + "%";
  bar.textVisible = true;
  bar.textAlignment = Qt::AlignCenter;
  bar.state = option.state | QStyle::State_Horizontal;
  bar.palette = option.palette;
  style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
}

}  // namespace tarnel_desktop
