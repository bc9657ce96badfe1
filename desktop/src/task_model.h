// The rows of the window's list: a table model over typed rows (the
// engine's downloads by id, the starts the window queued, the history's
// rows by path), formatted only when a view asks for a cell, and the
// delegate that draws the progress column as a bar.
#ifndef TARNEL_DESKTOP_TASK_MODEL_H
#define TARNEL_DESKTOP_TASK_MODEL_H

#include <QAbstractTableModel>
#include <QDateTime>
#include <QSortFilterProxyModel>
#include <QStringList>
#include <QStyledItemDelegate>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tarnel_desktop {

enum class View { kAll, kDownloading, kFinished };

enum class RowState { kDownloading, kStarting, kStopped, kFailed, kFinished, kElsewhere, kQueued };

// What one row shows, as numbers and the tables' own texts.
struct TaskRow {
  // Unique within the view and kept while the download is the same: "id:N"
  // for the engine's download N, "job:N" for the window's start N while the
  // engine has no download of it to show, "run:PATH" and "done:PATH" for the
  // history's rows.
  QString key;
  uint64_t id = 0;  // the engine's download, 0 for none
  int job = -1;     // the window's start (Downloads::jobs), -1 for none
  // The window's start never reached the engine's table: starting it again
  // starts it as it was asked, into job's target.
  bool restart = false;
  QString name, link, path, time, ext;
  // time read as a date-time once, when the row is built (invalid when the
  // table's text has another form, which is then shown as it is).
  QDateTime made;
  QString recorded_size;  // a finished row's size as its table keeps it
  RowState state = RowState::kStopped;
  QString cause;          // for kFailed
  int64_t received = -1;  // bytes written (of a split download its ranges together), -1 unknown
  int64_t total = -1;     // bytes in all, -1 unknown
  double bytes_per_second = -1;  // every connection together; -1 unless downloading
  // The engine's downloads: connections receiving now, and the options it
  // runs with.
  int connections = 0;
  int connections_asked = 0;
  bool insecure = false;
  uint64_t rate_limit = 0;
  int type = 6;  // its FileType (file_types.h), by name
  // kQueued: the window's queue's ticket and place (from 1).
  int ticket = -1;
  int place = 0;

  // Same figures, texts and state.
  bool SameAs(const TaskRow& other) const;
};

// Rows are shared, never changed once made: the model and the builder of
// its rows hold the same ones.
using RowPtr = std::shared_ptr<const TaskRow>;

// What changed since the rows last given, applied in this order: rows
// removed (their indexes, highest first), rows whose texts changed (index
// and new row, lowest first), rows added at the end.
struct RowChanges {
  uint64_t generation = 0;  // the view the changes are for
  std::vector<int> removed;
  std::vector<std::pair<int, RowPtr>> changed;
  std::vector<RowPtr> added;
  // The engine's downloads receiving now, and their speed together, as the
  // rows were made.
  int downloading = 0;
  double bytes_per_second = 0;
  bool Empty() const { return removed.empty() && changed.empty() && added.empty(); }
};

// Whole percent of a row, rounded down; 100 for a finished one, -1 unknown.
int PercentOf(const TaskRow& row);
// Seconds left at its speed for what a row has still to receive; -1 unknown.
double SecondsLeft(const TaskRow& row);
// "1:02:03" or "2:05"; "" for unknown.
QString TimeLeftText(double seconds);
// A row's time in the locale's short date-time format, or the table's text
// when it has none.
QString RowTimeText(const TaskRow& row);
// A byte count as the engine writes it ("1.5MB", "256.0KB").
QString SizeText(uint64_t bytes);

class TaskModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Field { kName, kSize, kSpeed, kProgress, kLink, kExt, kPath, kTime, kTimeLeft, kState };
  // The sort key of a cell (numbers for sizes, speeds, progress and time
  // left).
  static constexpr int kSortRole = Qt::UserRole + 1;
  // The percent a progress cell draws as a bar; none for other cells.
  static constexpr int kPercentRole = Qt::UserRole + 2;

  explicit TaskModel(QObject* parent = nullptr);

  // Switches the columns and empties the list; captions are the headers
  // for the view's fields. Each switch has a generation of its own.
  void SetView(View view, const QStringList& captions);
  View view() const { return view_; }
  uint64_t generation() const { return generation_; }
  // Applies changes made for this generation (others are left out). Few
  // changes go in as such, so that the rows that stay keep their place and
  // selection; many at once (a refill) reset the model, which costs the
  // views one pass instead of one per change. True when it reset.
  bool Apply(const RowChanges& changes);
  const TaskRow& row(int index) const { return *rows_[index]; }
  int FieldColumn(Field field) const { return fields_.indexOf(field); }
  // Whether row a sorts before row b by column.
  bool Less(int a, int b, int column) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  QString Text(const TaskRow& row, Field field) const;

  View view_ = View::kDownloading;
  uint64_t generation_ = 0;
  QList<Field> fields_;
  QStringList captions_;
  std::vector<RowPtr> rows_;
};

// Sorts by the rows' own numbers and texts, without the item data calls of
// the default comparison: a sort of 10 000 rows makes some 130 000
// comparisons.
class TaskSortProxy : public QSortFilterProxyModel {
  Q_OBJECT

 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

 protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

// Draws the progress column as a bar with its percent.
class ProgressDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
};

// The display text of a state, in the user's language.
QString StateText(RowState state, const QString& cause);

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_TASK_MODEL_H
