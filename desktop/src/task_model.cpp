/*
 * Keeps the download list as shared, constant rows and makes a cell's text only when a view asks
 * for it. SetView() picks the columns, empties the list and raises the generation; Apply() then
 * works in one batch of changes at a time, dropping a batch made for another generation. The same
 * helpers for size, speed, percent and time left feed the cell texts and the sort order, with -1
 * for unknown, so unknown figures sort below known ones. The sort proxy compares through Less(),
 * and the progress delegate asks for the percent by a role of its own.
 */
#include "task_model.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionProgressBar>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "MultiTaskDown.h"
#include "desktop_text.h"
#include "file_types.h"
#include "unit_text.h"
#include "units.h"

namespace tarnel_desktop {

QString SizeText(uint64_t bytes) { return BytesText(bytes); }

// A finished row is 100 before its figures are looked at, so one of unknown length still reads as
// done. Otherwise 999 of 1000 bytes gives 99900 / 1000 = 99, and the cap holds when more arrived
// than total says.
int PercentOf(const TaskRow& row) {
  if (row.state == RowState::kFinished) return 100;
  if (row.received < 0 || row.total <= 0) return -1;
  // Truncated toward zero, as the engine's progress texts are.
  return static_cast<int>(std::min<int64_t>(100, row.received * 100 / row.total));
}

// The speed test also keeps the division from zero. 3000 bytes missing at 1500 a second give 2;
// bytes beyond total count as nothing left, since a negative result would read as unknown.
double SecondsLeft(const TaskRow& row) {
  if (row.state != RowState::kDownloading || row.total <= 0 || row.received < 0 ||
      row.bytes_per_second <= 0)
    return -1;
  return static_cast<double>(std::max<int64_t>(row.total - row.received, 0)) / row.bytes_per_second;
}

// Negative, infinite and NaN values and those above 99 hours are turned away before the cast to
// long, which is undefined for a double out of its range. Rounding up makes 0.2 show as 0:01 and
// 124.2 as 2:05.
QString TimeLeftText(double seconds) {
  if (seconds < 0 || !std::isfinite(seconds) || seconds > 99 * 3600.0) return QString();
  long s = static_cast<long>(std::ceil(seconds));
  if (s >= 3600) return QString::asprintf("%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  return QString::asprintf("%ld:%02ld", s / 60, s % 60);
}

QString RowTimeText(const TaskRow& row) {
  return row.made.isValid() ? DateTimeText(row.made) : row.time;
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
    case RowState::kElsewhere:
      return Tr("Downloading elsewhere");
    case RowState::kQueued:
      return Tr("Queued");
  }
  return QString();
}

TaskModel::TaskModel(QObject* parent) : QAbstractTableModel(parent) {}

// key and made are left out; made is read from time, which is compared. A field added to TaskRow
// belongs here too, or rows that differ only in it count as the same.
bool TaskRow::SameAs(const TaskRow& other) const {
  return name == other.name && received == other.received && total == other.total &&
         bytes_per_second == other.bytes_per_second && link == other.link && path == other.path &&
         time == other.time && ext == other.ext && recorded_size == other.recorded_size &&
         state == other.state && cause == other.cause && id == other.id && job == other.job &&
         restart == other.restart && connections == other.connections &&
         connections_asked == other.connections_asked && insecure == other.insecure &&
         rate_limit == other.rate_limit && ticket == other.ticket && place == other.place &&
         type == other.type;
}

// The order in fields_ is the column order, and captions must follow it, since headerData() looks
// a caption up by column number. The raised generation makes Apply() drop changes whose indexes
// refer to the rows cleared here.
void TaskModel::SetView(View view, const QStringList& captions) {
  beginResetModel();
  view_ = view;
  ++generation_;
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
  endResetModel();
}

namespace {

// The numbers a row sorts by: its length (or a body's bytes so far), and
// its speed while it downloads; -1 for none.
double SizeOf(const TaskRow& row) {
  return static_cast<double>(row.total >= 0 ? row.total : row.received);
}
double SpeedOf(const TaskRow& row) {
  return row.state == RowState::kDownloading ? row.bytes_per_second : -1.0;
}

// Runs of consecutive indexes in removed (highest first): first and last
// index of each, highest run first.
std::vector<std::pair<int, int>> RemovedRuns(const std::vector<int>& removed) {
  std::vector<std::pair<int, int>> runs;
  // Indexes 9, 8, 5 give the runs 8-9 and 5-5: an index one below the current run's first extends
  // it downward, which works only in falling order.
  for (int index : removed) {
    if (!runs.empty() && runs.back().first == index + 1)
      runs.back().first = index;
    else
      runs.push_back({index, index});
  }
  return runs;
}

// Past this many separate insertions or removals a reset is cheaper: each
// one costs the sorting proxy and the view a pass over every row.
constexpr size_t kMostSteps = 32;

}  // namespace

// Indexes are used unchecked: removed counts in the list as it stands, changed in the list after
// the removals. Row pointers must not be null, since readers dereference them without a test.
bool TaskModel::Apply(const RowChanges& changes) {
  if (changes.generation != generation_ || changes.Empty()) return false;
  std::vector<std::pair<int, int>> runs = RemovedRuns(changes.removed);
  // Runs count, not rows: 40 neighbouring rows removed are one step, while 33 scattered ones, or
  // 33 added, reset. An empty list is never reset, as its rows arrive in a single insertion.
  bool reset = !rows_.empty() && (runs.size() > kMostSteps || changes.added.size() > kMostSteps);
  if (reset) {
    beginResetModel();
    // Removed in one pass: the indexes are highest first.
    std::vector<RowPtr> kept;
    kept.reserve(rows_.size() - changes.removed.size() + changes.added.size());
    // next walks removed from its end, where the lowest index is: with 7, 3 it matches i = 3
    // first, then i = 7.
    size_t next = changes.removed.size();
    for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
      if (next > 0 && changes.removed[next - 1] == i) {
        --next;
        continue;
      }
      kept.push_back(std::move(rows_[i]));
    }
    rows_.swap(kept);
    // Has to follow the swap, because these positions no longer count the removed rows.
    for (const auto& change : changes.changed) rows_[change.first] = change.second;
    rows_.insert(rows_.end(), changes.added.begin(), changes.added.end());
    endResetModel();
    return true;
  }
  // Highest run first, so that erasing one does not shift the indexes of those still to come.
  // run.second is the last row of the run, hence the + 1 for erase().
  for (const auto& run : runs) {
    beginRemoveRows(QModelIndex(), run.first, run.second);
    rows_.erase(rows_.begin() + run.first, rows_.begin() + run.second + 1);
    endRemoveRows();
  }
  // Changed rows, told of in runs of consecutive rows.
  int first = -1, last = -1;
  auto tell = [&] {
    if (first >= 0) emit dataChanged(index(first, 0), index(last, columnCount() - 1));
  };
  for (const auto& change : changes.changed) {
    rows_[change.first] = change.second;
    // Rows 0, 1, 4 are told of as 0-1 and 4-4. Testing first matters for row 0: last starts at -1,
    // so 0 would pass as the continuation of a run never begun.
    if (change.first != last + 1 || first < 0) {
      tell();
      first = change.first;
    }
    last = change.first;
  }
  tell();
  if (!changes.added.empty()) {
    int at = static_cast<int>(rows_.size());
    // Qt takes both ends as inclusive: 3 rows added to 10 are rows 10 to 12.
    beginInsertRows(QModelIndex(), at, at + static_cast<int>(changes.added.size()) - 1);
    rows_.insert(rows_.end(), changes.added.begin(), changes.added.end());
    endInsertRows();
  }
  return false;
}

// a and b are rows of this model, not of the sorted view, and column is a position in fields_.
// Anything out of range falls back to comparing row numbers.
bool TaskModel::Less(int a, int b, int column) const {
  if (a < 0 || b < 0 || a >= static_cast<int>(rows_.size()) ||
      b >= static_cast<int>(rows_.size()) || column < 0 || column >= fields_.size())
    return a < b;
  const TaskRow& x = *rows_[a];
  const TaskRow& y = *rows_[b];
  switch (fields_[column]) {
    case kSize:
      return SizeOf(x) < SizeOf(y);
    case kSpeed:
      return SpeedOf(x) < SpeedOf(y);
    case kProgress:
      return PercentOf(x) < PercentOf(y);
    case kTimeLeft:
      return SecondsLeft(x) < SecondsLeft(y);
    // States sort in the order RowState declares them, so moving an enumerator reorders the list.
    case kState:
      return x.state < y.state;
    case kName:
      return QString::compare(x.name, y.name, Qt::CaseInsensitive) < 0;
    case kLink:
      return QString::compare(x.link, y.link, Qt::CaseInsensitive) < 0;
    case kExt:
      return QString::compare(x.ext, y.ext, Qt::CaseInsensitive) < 0;
    case kPath:
      return QString::compare(x.path, y.path, Qt::CaseInsensitive) < 0;
    case kTime:
      if (x.made.isValid() && y.made.isValid()) return x.made < y.made;
      return QString::compare(x.time, y.time, Qt::CaseInsensitive) < 0;
  }
  return a < b;
}

// The proxy passes source indexes, so their row numbers fit Less() as they are. Under another kind
// of source model Qt's own comparison is used.
bool TaskSortProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const auto* model = qobject_cast<const TaskModel*>(sourceModel());
  if (model == nullptr) return QSortFilterProxyModel::lessThan(left, right);
  return model->Less(left.row(), right.row(), left.column());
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
      // Bytes done of the whole length while it is not finished; a
      // finished file's own size, or what its table recorded once the file
      // is gone.
      if (row.state != RowState::kFinished && row.received >= 0)
        return DoneOfText(row.received, row.total);
      if (row.total >= 0) return SizeText(static_cast<uint64_t>(row.total));
      return row.state == RowState::kFinished ? row.recorded_size : QString();
    case kSpeed:
      return SpeedOf(row) < 0 ? QString()
                              : SizeText(static_cast<uint64_t>(row.bytes_per_second)) + "/s";
    case kProgress: {
      // A share as the engine writes it, or the bytes of a body of unknown
      // length.
      const int percent = PercentOf(row);
      // ProgressDelegate draws a bar instead of this text when the percent is known; through it,
      // only the byte count of a body of unknown length appears as text.
      if (percent >= 0) return QString("%1/100").arg(percent);
      return row.received >= 0 && row.total < 0 ? SizeText(static_cast<uint64_t>(row.received))
                                                : QString();
    }
    case kLink:
      return row.link;
    case kExt:
      return row.ext;
    case kPath:
      return row.path;
    case kTime:
      return RowTimeText(row);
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
  const TaskRow& row = *rows_[index.row()];
  Field field = fields_[index.column()];
  switch (role) {
    case Qt::DisplayRole:
      return Text(row, field);
    case Qt::DecorationRole:
      return field == kName ? QVariant(IconOfName(row.name)) : QVariant();
    case Qt::ToolTipRole:
      // A failure's cause in full, whichever cell the pointer is on.
      if (row.state == RowState::kFailed) return StateText(row.state, row.cause);
      return field == kState || field == kLink || field == kPath || field == kName
                 ? Text(row, field)
                 : QVariant();
    case Qt::TextAlignmentRole:
      return field == kSize || field == kSpeed || field == kTimeLeft
                 ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                 : QVariant();
    case kPercentRole:
      if (field != kProgress) return QVariant();
      return PercentOf(row);
    // These keys follow the comparisons in Less(), which TaskSortProxy uses instead; a change to
    // one belongs in the other too.
    case kSortRole:
      switch (field) {
        case kSize:
          return SizeOf(row);
        case kSpeed:
          return SpeedOf(row);
        case kProgress:
          return PercentOf(row);
        case kTimeLeft:
          return SecondsLeft(row);
        case kState:
          return static_cast<int>(row.state);
        case kTime:
          if (row.made.isValid()) return row.made;
          return row.time.toLower();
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

// Paints in layers: the item's background, the bar, then the figure. Without a percent the
// standard painting shows the cell's text.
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
  // initStyleOption() has just filled in the cell's text, which would otherwise be drawn under the
  // bar.
  item.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);  // background, selection
  QStyleOptionProgressBar bar;
  bar.rect = option.rect.adjusted(2, 2, -2, -2);
  bar.minimum = 0;
  bar.maximum = 100;
  bar.progress = percent;
  // The style's own text changes colour where the fill ends, splitting the
  // figure in two; it is drawn here in one colour, ringed with the
  // background's, so that it reads the same over the fill and beside it.
  bar.textVisible = false;
  bar.state = option.state | QStyle::State_Horizontal;
  bar.palette = option.palette;
  style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
  const QString text = QString::number(percent) + "%";
  QFont font = option.font;
  QFontMetrics metrics(font);
  QPainterPath path;
  // addText() takes the baseline, not the top: with ascent 12 and descent 4 it lies 4 below the
  // centre, and the text reaches 8 above and 8 below.
  const QPointF at(bar.rect.center().x() - metrics.horizontalAdvance(text) / 2.0,
                   bar.rect.center().y() + (metrics.ascent() - metrics.descent()) / 2.0);
  path.addText(at, font, text);
  // The view paints other cells with the same painter, so the antialiasing hint must not outlive
  // this one.
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  // Stroked before it is filled: a pen 3 wide covers 1.5 on either side of the outline, and the
  // fill then takes back the inner half.
  painter->strokePath(path, QPen(option.palette.color(QPalette::Base), 3.0, Qt::SolidLine,
                                 Qt::RoundCap, Qt::RoundJoin));
  painter->fillPath(path, option.palette.color(QPalette::Text));
  painter->restore();
}

}  // namespace tarnel_desktop
