// The rows of the window's list: a table model over what the engine wrote
// into its list (and, for the all-tasks view, the finished table), with
// what the window knows of its own downloads, and the delegate that draws
// the progress column as a bar.
#ifndef TARNEL_DESKTOP_TASK_MODEL_H
#define TARNEL_DESKTOP_TASK_MODEL_H

#include <QAbstractTableModel>
#include <QHash>
#include <QStringList>
#include <QStyledItemDelegate>
#include <vector>

namespace tarnel_desktop {

enum class View { kAll, kDownloading, kFinished };

enum class RowState { kDownloading, kStarting, kStopped, kFailed, kFinished };

// What one row shows; the texts as the engine wrote them (line feeds
// dropped).
struct TaskRow {
  QString key;  // unique within the view: link or path (and a count)
  QString name, size, speed, progress, link, path, time, ext;
  RowState state = RowState::kStopped;
  QString cause;  // for kFailed
};

// Bytes of a size text ("1.5MB"); -1 when it is none.
double BytesOfSizeText(const QString& text);
// Percent of a progress text ("42/100"); -1 when it is none.
int PercentOfProgressText(const QString& text);
// Seconds left at speed for what a row has still to receive; -1 unknown.
double SecondsLeft(const TaskRow& row);
// "1:02:03" or "2:05"; "" for unknown.
QString TimeLeftText(double seconds);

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

  // Switches the columns; captions are the headers for the view's fields.
  void SetView(View view, const QStringList& captions);
  View view() const { return view_; }
  // The rows; rows already shown with the same key keep their place and
  // selection.
  void SetRows(std::vector<TaskRow> rows);
  const TaskRow& row(int index) const { return rows_[index]; }
  int FieldColumn(Field field) const { return fields_.indexOf(field); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  QString Text(const TaskRow& row, Field field) const;

  View view_ = View::kDownloading;
  QList<Field> fields_;
  QStringList captions_;
  std::vector<TaskRow> rows_;
  QHash<QString, int> index_of_;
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
