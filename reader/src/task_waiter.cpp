#include "task_waiter.h"

#include <algorithm>
#include <chrono>

#include "NetSocketEx.h"
#include "task_turn.h"
#include "transport.h"

namespace tarnel_reader {
namespace {

// The longest single wait: a job rechecks the table at least this often.
constexpr int64_t kMaxWaitMs = 1000;

bool Claimable(TaskEntry* entry) {
  bool expected = false;
  return entry->claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TaskWaiter::Open() {
  std::lock_guard<std::mutex> lock(wake_mutex_);
  if (wake_read_ != INVALID_SOCKET) return;
  SOCKET pair[2];
  if (WpSocketPair(pair) != 0) return;
  unsigned long nonblocking = 1;
  ioctlsocket(pair[0], FIONBIO, &nonblocking);
  ioctlsocket(pair[1], FIONBIO, &nonblocking);
  wake_read_ = pair[0];
  wake_write_ = pair[1];
}

void TaskWaiter::Close() {
  std::lock_guard<std::mutex> lock(wake_mutex_);
  if (wake_read_ != INVALID_SOCKET) closesocket(wake_read_);
  if (wake_write_ != INVALID_SOCKET) closesocket(wake_write_);
  wake_read_ = wake_write_ = INVALID_SOCKET;
}

void TaskWaiter::Wake() {
  std::lock_guard<std::mutex> lock(wake_mutex_);
  if (wake_write_ == INVALID_SOCKET) return;
  // A full pair already holds a wake-up; nothing is lost by dropping this one.
  char byte = 1;
  WpSocketSend(wake_write_, &byte, 1, 0);
}

void TaskWaiter::Drain() {
  std::lock_guard<std::mutex> lock(wake_mutex_);
  if (wake_read_ == INVALID_SOCKET) return;
  char sink[256];
  while (WpSocketReceive(wake_read_, sink, sizeof(sink), 0) > 0) {
  }
}

void TaskWaiter::Release(TaskEntry* entry) {
  entry->claimed.store(false, std::memory_order_seq_cst);
  // Paired with the waiter's store of waiting_ before it reads the claims:
  // either it sees this task unclaimed, or this sees it waiting.
  if (waiting_.load(std::memory_order_seq_cst)) Wake();
}

TaskWaiter::Claim TaskWaiter::Next(const SlotReader& slot, unsigned long count) {
  std::lock_guard<std::mutex> lock(wait_mutex_);
  if (ShutdownRequested() || count == 0) return {};
  waiting_.store(true, std::memory_order_seq_cst);

  // Every unclaimed task: one that needs no waiting is claimed at once,
  // the others are waited on until the first of them is due.
  const int64_t now = NowMs();
  const int64_t timeout = static_cast<int64_t>(GetNetTimeout());
  int64_t wait = kMaxWaitMs;
  polled_.clear();
  candidates_.clear();
  {
    std::lock_guard<std::mutex> wake_lock(wake_mutex_);
    // Closed only once no job waits; an invalid entry is skipped.
    polled_.push_back({wake_read_, POLLIN, 0});
  }
  const int slots = static_cast<int>(count);
  for (int n = 0; n < slots; ++n) {
    int i = (next_start_ + n) % slots;
    // Unclaimed, so it stays in the table until this job claims it.
    TASK_INFO* info = slot(i);
    if (info == nullptr || info->conn == nullptr) continue;
    const Transport* transport = Transport::ForKind(info->kind);
    if (transport == nullptr) continue;
    TaskEntry* entry = EntryOf(info);
    bool ready = !entry->turns_begun || entry->buffered.load(std::memory_order_acquire);
    int64_t due = std::min(entry->last_report_ms + kReportIntervalMs, entry->last_byte_ms + timeout);
    if ((ready || due <= now) && Claimable(entry)) {
      waiting_.store(false, std::memory_order_seq_cst);
      next_start_ = (i + 1) % slots;
      return {entry, i};
    }
    wait = std::min(wait, due - now);
    polled_.push_back({transport->Handle(info->conn), POLLIN, 0});
    candidates_.push_back({entry, i});
  }
  // With every task claimed by other jobs this waits for their releases.
  int ready = WSAPoll(polled_.data(), static_cast<ULONG>(polled_.size()),
                      static_cast<INT>(std::max<int64_t>(wait, 0)));
  waiting_.store(false, std::memory_order_seq_cst);
  if (ready > 0 && (polled_[0].revents & POLLIN) != 0) Drain();
  if (ready < 0) return {};
  const int64_t after = NowMs();
  for (size_t k = 0; k < candidates_.size(); ++k) {
    TaskEntry* entry = candidates_[k].entry;
    bool readable = (polled_[k + 1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    int64_t due = std::min(entry->last_report_ms + kReportIntervalMs, entry->last_byte_ms + timeout);
    if ((readable || due <= after) && Claimable(entry)) {
      next_start_ = (candidates_[k].index + 1) % slots;
      return candidates_[k];
    }
  }
  return {};
}

TaskWaiter& Waiter() {
  static TaskWaiter* waiter = new TaskWaiter();  // lives as long as the process
  return *waiter;
}

}  // namespace tarnel_reader
