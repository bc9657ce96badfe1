// The window's queue: starts wait here, in an order the user may change,
// until fewer downloads run than the limit of downloads at once; and the
// daily schedule that starts and stops the queue, read against a clock the
// caller gives (a test's own).
#ifndef TARNEL_DESKTOP_DOWNLOAD_QUEUE_H
#define TARNEL_DESKTOP_DOWNLOAD_QUEUE_H

#include <QDateTime>
#include <QString>
#include <QTime>
#include <deque>
#include <functional>
#include <vector>

namespace tarnel_desktop {

// One start that waits.
struct QueuedStart {
  int ticket = 0;  // unique in its queue, from 1
  QString link;
  QString save_path;  // a file; "" to start into folder
  QString folder;
  bool continuation = false;  // continues save_path with its stored options
  bool overwrite = false;     // into folder: replaces a file of the answer's name
};

class StartOrder {
 public:
  // Queues start at the end; its ticket.
  int Add(QueuedStart start);
  // Moves a waiting start one place up or down, or to the front; false for
  // a ticket not waiting or a move that changes nothing.
  bool MoveUp(int ticket);
  bool MoveDown(int ticket);
  bool MoveTop(int ticket);
  bool Remove(int ticket);
  // The place of ticket from 1, 0 when it does not wait.
  int PlaceOf(int ticket) const;
  // Takes from the front what may start with active downloads running under
  // limit (at least 1), at most most of them; none while paused.
  std::vector<QueuedStart> Take(int active, int limit, int most = 1 << 30);
  const std::deque<QueuedStart>& waiting() const { return waiting_; }
  bool paused() const { return paused_; }
  void SetPaused(bool paused) { paused_ = paused; }

 private:
  int IndexOf(int ticket) const;

  std::deque<QueuedStart> waiting_;
  int next_ticket_ = 1;
  bool paused_ = false;
};

// A daily schedule: the queue starts at start_at and stops at stop_at, each
// when enabled.
struct Schedule {
  bool start_enabled = false;
  QTime start_at;
  bool stop_enabled = false;
  QTime stop_at;
};

enum class ScheduleTurn { kNone, kStart, kStop };

// What the schedule asks for between last (excluded) and now (included):
// the later of the start and the stop times passed, kNone when none passed
// or now is not after last.
ScheduleTurn TurnBetween(const Schedule& schedule, const QDateTime& last, const QDateTime& now);

// The clock a window's schedule reads; the system's unless a test sets one.
using Clock = std::function<QDateTime()>;
QDateTime SystemNow();

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_DOWNLOAD_QUEUE_H
