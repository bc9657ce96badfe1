#include "engine/task_waiter.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "engine/task_turn.h"

namespace tarnel_reader {

void TaskWaiter::Open() {
  if (poller_ == nullptr) poller_ = WpCreatePoller();
  {
    MutexLock lock(queue_mutex_);
    queued_.clear();
  }
  {
    MutexLock lock(times_mutex_);
    times_.clear();
    time_of_.clear();
    next_time_ms_.store(0);
  }
  for (std::atomic<bool>& asked : asked_) asked.store(false);
}

void TaskWaiter::Close() {
  WpDestroyPoller(poller_);
  poller_ = nullptr;
}

void TaskWaiter::Wake() { WpPollerWake(poller_); }

void TaskWaiter::Add(int index) { AddKey(static_cast<uint64_t>(index)); }

void TaskWaiter::AddKey(uint64_t key) {
  {
    MutexLock lock(queue_mutex_);
    queued_.push_back(key);
  }
  Wake();
}

void TaskWaiter::AddTime(uint64_t key, int64_t due_ms) {
  bool earliest;
  {
    MutexLock lock(times_mutex_);
    auto known = time_of_.find(key);
    if (known != time_of_.end()) {
      if (known->second <= due_ms) return;  // an earlier turn is asked for already
      auto range = times_.equal_range(known->second);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == key) {
          times_.erase(it);
          break;
        }
      }
    }
    time_of_[key] = due_ms;
    times_.emplace(due_ms, key);
    const int64_t next = times_.begin()->first;
    earliest = next_time_ms_.exchange(next) != next;
  }
  // A job that waits longer than that learns of it.
  if (earliest) Wake();
}

int64_t TaskWaiter::QueueDueTimes(int64_t now) {
  if (next_time_ms_.load() == 0 || next_time_ms_.load() > now) return next_time_ms_.load();
  std::vector<uint64_t> due;
  int64_t next = 0;
  {
    MutexLock lock(times_mutex_);
    while (!times_.empty() && times_.begin()->first <= now) {
      due.push_back(times_.begin()->second);
      time_of_.erase(times_.begin()->second);
      times_.erase(times_.begin());
    }
    next = times_.empty() ? 0 : times_.begin()->first;
    next_time_ms_.store(next);
  }
  if (!due.empty()) {
    MutexLock lock(queue_mutex_);
    queued_.insert(queued_.end(), due.begin(), due.end());
  }
  return next;
}

void TaskWaiter::WatchConnection(int index, int connection, SOCKET s, bool write, int64_t due_ms) {
  const uint64_t key = ConnectionKey(index, connection);
  if (due_ms != 0) AddTime(key, due_ms);
  if (s == INVALID_SOCKET ||
      WpPollerArmFor(poller_, s, key, static_cast<short>(write ? POLLOUT : POLLIN)) != 0) {
    AddKey(key);
  }
}

void TaskWaiter::QueueConnection(int index, int connection, int64_t due_ms) {
  const uint64_t key = ConnectionKey(index, connection);
  if (due_ms != 0) {
    AddTime(key, due_ms);
  } else {
    AddKey(key);
  }
}

void TaskWaiter::QueueTaskAt(int index, int64_t due_ms) {
  AddTime(static_cast<uint64_t>(index), due_ms);
}

void TaskWaiter::SetJobMaker(std::function<void()> add_job, int most) {
  MutexLock lock(jobs_mutex_);
  add_job_ = std::move(add_job);
  most_jobs_ = most;
  jobs_ = 0;  // the pool is new: an earlier one's jobs have ended or were dropped
}

void TaskWaiter::JobAdded() {
  MutexLock lock(jobs_mutex_);
  ++jobs_;
}

void TaskWaiter::JobEnded() {
  MutexLock lock(jobs_mutex_);
  --jobs_;
}

void TaskWaiter::WantJobs(int wanted) {
  std::function<void()> add;
  int missing;
  {
    MutexLock lock(jobs_mutex_);
    missing = std::min(wanted, most_jobs_) - jobs_;
    if (missing <= 0 || !add_job_) return;
    // Counted now: jobs asked for run soon, and a second ask must not
    // count them again.
    jobs_ += missing;
    add = add_job_;
  }
  for (int k = 0; k < missing; ++k) add();
}

void TaskWaiter::Watch(const Claim& claim, bool armed) {
  TaskEntry* entry = claim.entry;
  bool queue;
  {
    // Another job can claim the task once its claim ends, but takes it from
    // the table only under the slot lock: held here, the socket stays open
    // until it is armed.
    MutexLock lock(SlotMutex());
    const bool buffered = entry->buffered.load(std::memory_order_relaxed);
    const SOCKET handle = entry->handle;
    entry->claimed.store(false, std::memory_order_seq_cst);
    // Read after the claim ends: a turn asked for before then is seen here,
    // one asked for after it finds the task unclaimed.
    const bool asked = asked_[claim.index].exchange(false, std::memory_order_seq_cst);
    if (armed && !asked && !buffered && handle != INVALID_SOCKET) return;
    // Decrypted bytes do not show on the socket: such a task is queued.
    queue = buffered || handle == INVALID_SOCKET || WpPollerArm(poller_, handle, claim.index) != 0;
  }
  if (queue) Add(claim.index);
}

void TaskWaiter::Release(const Claim& claim) { Watch(claim, false); }

void TaskWaiter::Release(const std::vector<Claim>& claims, const bool* still_running) {
  for (size_t k = 0; k < claims.size(); ++k) {
    if (still_running[k]) Watch(claims[k], true);
  }
}

TASK_INFO* TaskWaiter::ClaimForTurn(const SlotClaimer& claim_slot, int index) {
  if (index < 0 || index >= kWaiterSlots) return nullptr;
  asked_[index].store(true, std::memory_order_seq_cst);
  return claim_slot(index, false);
}

TaskWaiter::Claim TaskWaiter::ClaimKey(const SlotClaimer& claim_slot,
                                       const ConnectionClaimer& claim_connection, uint64_t key) {
  const int index = static_cast<int>(key & 0xffff);
  const int connection = static_cast<int>(key >> 16) - 1;
  if (connection < 0) {
    TASK_INFO* info = ClaimForTurn(claim_slot, index);
    if (info != nullptr) return {EntryOf(info), index};
    return {};
  }
  if (index >= kWaiterSlots) return {};
  TASK_INFO* info = claim_connection(index, connection);
  if (info != nullptr) return {EntryOf(info), index, connection};
  return {};
}

TaskWaiter::Claim TaskWaiter::Next(const SlotClaimer& claim_slot,
                                   const ConnectionClaimer& claim_connection, unsigned long count,
                                   std::vector<Claim>* tick) {
  tick->clear();
  if (ShutdownRequested() || count == 0) return {};
  const int slots = static_cast<int>(count);

  // The batch of reports: one job takes it, every unclaimed running task.
  int64_t now = NowMs();
  int64_t due = next_tick_ms_.load();
  if (due == 0) {
    next_tick_ms_.compare_exchange_strong(due, now + kReportIntervalMs);
    due = next_tick_ms_.load();
  }
  if (now >= due && next_tick_ms_.compare_exchange_strong(due, now + kReportIntervalMs)) {
    for (int i = 0; i < slots; ++i) {
      // A task claimed by a job reports at the end of that job's turn.
      TASK_INFO* info = claim_slot(i, true);
      if (info != nullptr) tick->push_back({EntryOf(info), i});
    }
    if (!tick->empty()) return {};
    due = next_tick_ms_.load();
  }

  // First turns, tasks whose bytes wait decrypted, connections that asked
  // for a turn, and the turns whose time has come.
  const int64_t next_time = QueueDueTimes(now);
  for (;;) {
    uint64_t key;
    {
      MutexLock lock(queue_mutex_);
      if (queued_.empty()) break;
      key = queued_.front();
      queued_.pop_front();
    }
    // Not bounded by count: the task may have been placed after it was read.
    Claim claim = ClaimKey(claim_slot, claim_connection, key);
    if (claim.entry != nullptr) return claim;
  }

  uint64_t key = 0;
  // Nor past the refill that ends asked for, or a turn's time.
  const int64_t refill = RefillDueMs();
  if (refill != 0 && refill < due) due = refill;
  if (next_time != 0 && next_time < due) due = next_time;
  int wait = static_cast<int>(std::clamp<int64_t>(due - NowMs(), 0, kReportIntervalMs));
  if (WpPollerWait(poller_, &key, wait) != 1) return {};
  if (key == WP_POLLER_WAKE) {
    if (ShutdownRequested()) Wake();  // the next job learns it too
    return {};
  }
  // A readiness that outlived its task may name the slot's next task, which
  // then gets a turn with nothing to read; a claimed task's is dropped, as
  // its job watches it again when it releases it.
  return ClaimKey(claim_slot, claim_connection, key);
}

TaskWaiter& Waiter() {
  static TaskWaiter* waiter = new TaskWaiter();  // lives as long as the process
  return *waiter;
}

}  // namespace tarnel_reader
