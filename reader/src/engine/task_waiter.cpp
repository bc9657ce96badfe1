#include "engine/task_waiter.h"

#include <algorithm>
#include <chrono>

#include "engine/task_turn.h"

namespace tarnel_reader {

void TaskWaiter::Open() {
  if (poller_ == nullptr) poller_ = WpCreatePoller();
  MutexLock lock(queue_mutex_);
  queued_.clear();
  for (std::atomic<bool>& asked : asked_) asked.store(false);
}

void TaskWaiter::Close() {
  WpDestroyPoller(poller_);
  poller_ = nullptr;
}

void TaskWaiter::Wake() { WpPollerWake(poller_); }

void TaskWaiter::Add(int index) {
  {
    MutexLock lock(queue_mutex_);
    queued_.push_back(index);
  }
  Wake();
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

TaskWaiter::Claim TaskWaiter::Next(const SlotClaimer& claim_slot, unsigned long count,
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

  // First turns, and tasks whose bytes wait decrypted.
  for (;;) {
    int index;
    {
      MutexLock lock(queue_mutex_);
      if (queued_.empty()) break;
      index = queued_.front();
      queued_.pop_front();
    }
    // Not bounded by count: the task may have been placed after it was read.
    TASK_INFO* info = ClaimForTurn(claim_slot, index);
    if (info != nullptr) return {EntryOf(info), index};
  }

  uint64_t key = 0;
  // Nor past the refill that ends asked for.
  const int64_t refill = RefillDueMs();
  if (refill != 0 && refill < due) due = refill;
  int wait = static_cast<int>(std::clamp<int64_t>(due - NowMs(), 0, kReportIntervalMs));
  if (WpPollerWait(poller_, &key, wait) != 1) return {};
  if (key == WP_POLLER_WAKE) {
    if (ShutdownRequested()) Wake();  // the next job learns it too
    return {};
  }
  // A readiness that outlived its task may name the slot's next task, which
  // then gets a turn with nothing to read; a claimed task's is dropped, as
  // its job watches it again when it releases it.
  int index = static_cast<int>(key);
  TASK_INFO* info = ClaimForTurn(claim_slot, index);
  if (info != nullptr) return {EntryOf(info), index};
  return {};
}

TaskWaiter& Waiter() {
  static TaskWaiter* waiter = new TaskWaiter();  // lives as long as the process
  return *waiter;
}

}  // namespace tarnel_reader
