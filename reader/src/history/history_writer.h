// Internal: the one writer of the history (the running table with the
// validators' records beside it, and the finished table) and of what must
// follow its rows in order: the host's list, a finished file shown in its
// folder, a download's end told to the host.
//
// Callers post jobs and go on; the writer's thread performs them one at a
// time in the order posted, holding no engine lock. A job that meets the file
// locked by another connection or process past the busy time-out is tried
// again until it is written, so a history that another program keeps locked
// delays the rows and loses none; at shut-down (Close) it is tried for at
// most kDrainMs more. Consecutive jobs on the running table's file are
// written in one transaction.
//
// Posting never waits, so it is safe under any lock, ccs included. Waiting
// (WaitFor, Flush) is for callers that must see what was posted before they
// read the tables; it must never be done holding ccs or any other engine
// lock, and it handles messages sent to the calling thread meanwhile, so a
// host's window thread that waits does not hold up the writer's list
// messages. Between Open and Close the thread runs; otherwise, and for jobs
// posted on the writer's own thread (a host's end callback), a job is
// performed at once on the posting thread.
#ifndef TARNEL_READER_HISTORY_WRITER_H
#define TARNEL_READER_HISTORY_WRITER_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "winport.h"

namespace tarnel_reader {

// How a job's write went.
enum class Written {
  kDone,    // written (or nothing to write)
  kLocked,  // the file was locked past the busy time-out: try again
  kFailed,  // failed for good (no table, a read-only or damaged file)
};

// The file a job writes; jobs of the running table's file are grouped into
// one transaction.
enum class HistoryFile { kRunning, kFinished, kNone };

// What a later job may do to an earlier one of the same save path that still
// waits in the queue.
enum class HistoryMerge {
  kNone,
  // Overwrites only what an earlier job of this kind and path wrote (a row's
  // figures, a file's ranges): it takes the earlier one's place, as long as
  // no other job for the path was posted in between.
  kRowFigures,
  kRanges,
  // The list's refill: an earlier one still waiting does nothing, this one
  // shows the rows written before it.
  kListRefill,
};

struct HistoryJob {
  HistoryFile file = HistoryFile::kNone;
  std::function<Written()> run;
  std::string path;  // the download's save path, "" for none
  HistoryMerge merge = HistoryMerge::kNone;
};

// The outcome of a write as the table calls report it: false is kLocked
// when the file stayed locked, else kFailed.
Written WrittenOf(bool ok);

class HistoryWriter {
 public:
  // How long Close goes on trying writes that meet a locked file.
  static constexpr int64_t kDrainMs = 15000;

  HistoryWriter() = default;
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // How long a host's call waits for its write, and a reader for the writes
  // posted before it: the busy time-out, the most such a call waited for a
  // locked file when it wrote itself.
  static constexpr int kCallerWaitMs = 5000;

  // Starts the writer's thread (MultiInitialize). Does nothing while it runs.
  void Open() TARNEL_EXCLUDES(mutex_);
  // Performs every job posted, then ends the thread (MultiUnInitialize);
  // handles messages sent to the calling thread meanwhile.
  void Close() TARNEL_EXCLUDES(mutex_);
  bool running() TARNEL_EXCLUDES(mutex_);

  // Queues job (or performs it at once, see above). Returns its place in the
  // order for WaitFor; 0 when it was performed already.
  uint64_t Post(HistoryJob job) TARNEL_EXCLUDES(mutex_);
  // Waits at most timeout_ms for the jobs up to seq to be performed; true
  // when they were. REQUIRES: no engine lock held.
  bool WaitFor(uint64_t seq, int timeout_ms) TARNEL_EXCLUDES(mutex_);
  // The same for every job posted so far.
  bool Flush(int timeout_ms) TARNEL_EXCLUDES(mutex_);

 private:
  struct Entry {
    uint64_t seq;
    HistoryJob job;
  };
  struct Waiter {
    uint64_t seq;
    HANDLE done;
  };

  // Queues job, or lets it take the place of an earlier one; its seq.
  uint64_t Queue(HistoryJob* job) TARNEL_REQUIRES(mutex_);
  void Run() TARNEL_EXCLUDES(mutex_);
  // Performs group, jobs of one file in order; running-table jobs in one
  // transaction when it can be begun.
  void Perform(std::vector<Entry>* group);
  void PerformAlone(Entry* entry);
  // At shut-down, once kDrainMs have passed: writes that meet a lock are
  // given up.
  bool GiveUp();
  // A short pause before a locked write is tried again.
  void PauseBeforeRetry() TARNEL_EXCLUDES(mutex_);
  bool OnWriterThread() TARNEL_REQUIRES(mutex_);

  // Held only to queue, take and count jobs, never while one is performed;
  // a leaf but for the waiters' events it sets.
  Mutex mutex_;
  std::condition_variable wake_;  // jobs posted, or closing
  // Seqs contiguous from the front.
  std::deque<Entry> queue_ TARNEL_GUARDED_BY(mutex_);
  uint64_t next_seq_ TARNEL_GUARDED_BY(mutex_) = 1;
  // Every job up to it performed.
  uint64_t done_seq_ TARNEL_GUARDED_BY(mutex_) = 0;
  // The job of a path and kind that a later one may replace, while queued.
  std::map<std::pair<std::string, HistoryMerge>, uint64_t> mergeable_ TARNEL_GUARDED_BY(mutex_);
  std::vector<Waiter> waiters_ TARNEL_GUARDED_BY(mutex_);
  bool running_ TARNEL_GUARDED_BY(mutex_) = false;
  bool closing_ TARNEL_GUARDED_BY(mutex_) = false;
  std::atomic<int64_t> give_up_ms_{0};  // 0 until Close begins
  // Started by Open and joined by Close, which hosts call one at a time.
  std::thread thread_;
  std::thread::id thread_id_ TARNEL_GUARDED_BY(mutex_);
  HANDLE exited_ TARNEL_GUARDED_BY(mutex_) = nullptr;  // set by the thread as it ends
};

// The engine's one writer.
HistoryWriter& History();

}  // namespace tarnel_reader

#endif  // TARNEL_READER_HISTORY_WRITER_H
