#include "download_queue.h"

#include <algorithm>
#include <utility>

namespace tarnel_desktop {

int StartOrder::Add(QueuedStart start) {
  start.ticket = next_ticket_++;
  waiting_.push_back(std::move(start));
  return waiting_.back().ticket;
}

int StartOrder::IndexOf(int ticket) const {
  for (size_t i = 0; i < waiting_.size(); ++i)
    if (waiting_[i].ticket == ticket) return static_cast<int>(i);
  return -1;
}

bool StartOrder::MoveUp(int ticket) {
  const int at = IndexOf(ticket);
  if (at <= 0) return false;
  std::swap(waiting_[at], waiting_[at - 1]);
  return true;
}

bool StartOrder::MoveDown(int ticket) {
  const int at = IndexOf(ticket);
  if (at < 0 || at + 1 >= static_cast<int>(waiting_.size())) return false;
  std::swap(waiting_[at], waiting_[at + 1]);
  return true;
}

bool StartOrder::MoveTop(int ticket) {
  const int at = IndexOf(ticket);
  if (at <= 0) return false;
  QueuedStart start = std::move(waiting_[at]);
  waiting_.erase(waiting_.begin() + at);
  waiting_.push_front(std::move(start));
  return true;
}

bool StartOrder::Remove(int ticket) {
  const int at = IndexOf(ticket);
  if (at < 0) return false;
  waiting_.erase(waiting_.begin() + at);
  return true;
}

int StartOrder::PlaceOf(int ticket) const { return IndexOf(ticket) + 1; }

std::vector<QueuedStart> StartOrder::Take(int active, int limit, int most) {
  std::vector<QueuedStart> taken;
  if (paused_) return taken;
  const int free = std::min(std::max(1, limit) - active, most);
  while (static_cast<int>(taken.size()) < free && !waiting_.empty()) {
    taken.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  return taken;
}

namespace {

// The latest moment at time of day `at` in (last, now], invalid if none.
QDateTime LastPassed(const QTime& at, const QDateTime& last, const QDateTime& now) {
  if (!at.isValid()) return QDateTime();
  QDateTime candidate = now;  // in now's zone
  candidate.setTime(at);
  if (candidate > now) candidate = candidate.addDays(-1);
  return candidate > last ? candidate : QDateTime();
}

}  // namespace

ScheduleTurn TurnBetween(const Schedule& schedule, const QDateTime& last, const QDateTime& now) {
  if (!last.isValid() || !now.isValid() || now <= last) return ScheduleTurn::kNone;
  const QDateTime start =
      schedule.start_enabled ? LastPassed(schedule.start_at, last, now) : QDateTime();
  const QDateTime stop =
      schedule.stop_enabled ? LastPassed(schedule.stop_at, last, now) : QDateTime();
  if (!start.isValid() && !stop.isValid()) return ScheduleTurn::kNone;
  if (!stop.isValid()) return ScheduleTurn::kStart;
  if (!start.isValid()) return ScheduleTurn::kStop;
  return start > stop ? ScheduleTurn::kStart : ScheduleTurn::kStop;
}

QDateTime SystemNow() { return QDateTime::currentDateTime(); }

}  // namespace tarnel_desktop
