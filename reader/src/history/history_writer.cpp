#include "history/history_writer.h"

#include <algorithm>
#include <chrono>

#include "VXDownloadDb.h"
#include "base/clock.h"
#include "history/running_table.h"

namespace tarnel_reader {
namespace {

// The most running-table jobs written in one transaction.
constexpr size_t kMaxGroup = 1024;
// SQLite's busy handler has waited already; this only keeps a lock that is
// reported at once (a snapshot that cannot be upgraded, say) from spinning.
constexpr int kRetryPauseMs = 50;

}  // namespace

Written WrittenOf(bool ok) {
  if (ok) return Written::kDone;
  return VXDownloadDb::WasLocked() ? Written::kLocked : Written::kFailed;
}

HistoryWriter& History() {
  static HistoryWriter writer;
  return writer;
}

void HistoryWriter::Open() {
  MutexLock lock(mutex_);
  if (running_) return;
  exited_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  running_ = true;
  closing_ = false;
  give_up_ms_.store(0);
  thread_ = std::thread([this] { Run(); });
  thread_id_ = thread_.get_id();
}

bool HistoryWriter::running() {
  MutexLock lock(mutex_);
  return running_;
}

void HistoryWriter::Close() {
  HANDLE exited;
  {
    MutexLock lock(mutex_);
    // Never from the writer's own thread (a host's end callback).
    if (!thread_.joinable() || OnWriterThread()) return;
    closing_ = true;
    give_up_ms_.store(NowMs() + kDrainMs);
    exited = exited_;
  }
  wake_.notify_all();
  // The writer may be sending list messages to a window of this thread.
  if (exited != nullptr) {
    for (;;) {
      DWORD woke = MsgWaitForMultipleObjects(1, &exited, FALSE, INFINITE, QS_SENDMESSAGE);
      if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;
    }
  }
  thread_.join();
  MutexLock lock(mutex_);
  thread_id_ = std::thread::id();
  if (exited_ != nullptr) CloseHandle(exited_);
  exited_ = nullptr;
}

bool HistoryWriter::OnWriterThread() { return std::this_thread::get_id() == thread_id_; }

uint64_t HistoryWriter::Post(HistoryJob job) {
  uint64_t seq = 0;
  {
    MutexLock lock(mutex_);
    if (running_ && !OnWriterThread()) {
      seq = Queue(&job);
      if (seq != next_seq_ - 1) return seq;  // it took an earlier one's place
    }
  }
  if (seq != 0) {
    wake_.notify_one();
    return seq;
  }
  // No thread to hand it to, or the writer itself (a host's end callback
  // that writes): performed here and now, tried once.
  if (job.run) job.run();
  return 0;
}

uint64_t HistoryWriter::Queue(HistoryJob* job) {
  if (job->merge != HistoryMerge::kNone) {
    auto found = mergeable_.find({job->path, job->merge});
    if (found != mergeable_.end() && !queue_.empty() && found->second >= queue_.front().seq) {
      Entry& earlier = queue_[found->second - queue_.front().seq];
      if (job->merge != HistoryMerge::kListRefill) {
        earlier.job.run = std::move(job->run);
        return earlier.seq;
      }
      earlier.job.run = nullptr;  // this later refill shows what it would have
    }
  } else if (!job->path.empty()) {
    // A row's removal or insertion, an end: later figures belong after it.
    mergeable_.erase({job->path, HistoryMerge::kRowFigures});
    mergeable_.erase({job->path, HistoryMerge::kRanges});
  }
  const uint64_t seq = next_seq_++;
  if (job->merge != HistoryMerge::kNone) mergeable_[{job->path, job->merge}] = seq;
  queue_.push_back({seq, std::move(*job)});
  return seq;
}

bool HistoryWriter::WaitFor(uint64_t seq, int timeout_ms) {
  if (seq == 0) return true;
  HANDLE done;
  {
    MutexLock lock(mutex_);
    if (!running_ || done_seq_ >= seq) return true;
    // The writer's own jobs come after the one it runs now.
    if (OnWriterThread()) return false;
    done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (done == nullptr) return false;
    waiters_.push_back({seq, done});
  }
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) break;
    // Messages sent to this thread are handled meanwhile: the writer may be
    // sending list messages to a window of this thread.
    DWORD woke =
        MsgWaitForMultipleObjects(1, &done, FALSE, static_cast<DWORD>(left), QS_SENDMESSAGE);
    if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;
  }
  bool reached;
  {
    MutexLock lock(mutex_);
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(),
                                  [done](const Waiter& w) { return w.done == done; }),
                   waiters_.end());
    reached = !running_ || done_seq_ >= seq;
  }
  CloseHandle(done);
  return reached;
}

bool HistoryWriter::Flush(int timeout_ms) {
  uint64_t last;
  {
    MutexLock lock(mutex_);
    last = next_seq_ - 1;
  }
  return WaitFor(last, timeout_ms);
}

bool HistoryWriter::GiveUp() {
  const int64_t at = give_up_ms_.load();
  return at != 0 && NowMs() >= at;
}

void HistoryWriter::PauseBeforeRetry() {
  MutexLock lock(mutex_);
  lock.WaitOnce(wake_, std::chrono::milliseconds(kRetryPauseMs));
}

void HistoryWriter::Run() {
  for (;;) {
    std::vector<Entry> group;
    {
      MutexLock lock(mutex_);
      lock.Wait(wake_, [this]() TARNEL_REQUIRES(mutex_) { return !queue_.empty() || closing_; });
      if (queue_.empty()) {
        // Under the lock that posts take: a later post is performed by its
        // poster.
        running_ = false;
        mergeable_.clear();
        break;
      }
      const bool running_file = queue_.front().job.file == HistoryFile::kRunning;
      do {
        group.push_back(std::move(queue_.front()));
        queue_.pop_front();
      } while (running_file && !queue_.empty() &&
               queue_.front().job.file == HistoryFile::kRunning && group.size() < kMaxGroup);
    }
    Perform(&group);
    {
      MutexLock lock(mutex_);
      done_seq_ = group.back().seq;
      for (const Waiter& waiter : waiters_) {
        if (waiter.seq <= done_seq_) SetEvent(waiter.done);
      }
    }
  }
  // Nothing is queued any more: whoever waits may go on.
  MutexLock lock(mutex_);
  done_seq_ = next_seq_ - 1;
  for (const Waiter& waiter : waiters_) SetEvent(waiter.done);
  if (exited_ != nullptr) SetEvent(exited_);
}

void HistoryWriter::Perform(std::vector<Entry>* group) {
  if (group->front().job.file == HistoryFile::kRunning && group->size() > 1) {
    VXDownloadDb& table = RunningTable();
    for (;;) {
      if (table.BeginBatch()) {
        for (Entry& entry : *group) {
          if (entry.job.run) entry.job.run();
        }
        if (table.EndBatch()) return;
        // Undone: tried again as a whole, or one by one.
      }
      if (!VXDownloadDb::WasLocked()) break;
      if (GiveUp()) return;
      PauseBeforeRetry();
    }
  }
  for (Entry& entry : *group) PerformAlone(&entry);
}

void HistoryWriter::PerformAlone(Entry* entry) {
  if (!entry->job.run) return;
  while (entry->job.run() == Written::kLocked && !GiveUp()) PauseBeforeRetry();
}

}  // namespace tarnel_reader
