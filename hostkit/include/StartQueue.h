// StartQueue: the starts of a host's downloads, as every host makes them.
//
// A host adds start requests (a link, its target, the download's options);
// the queue starts them in the order added, on a small set of threads of its
// own that grows while servers are slow to answer, so that a slow server
// holds up its own start and nothing else. At most as many downloads start
// or run at once as the engine's table has slots (256), or fewer when the
// host says so: the others wait for a slot, never dropped. A start refused
// with a status that says "not now" (408, 429, 500, 502, 503, 504), or by a
// server that went away before its answer's head, and a download cut off in
// its body, are tried again as the settings allow: after the answer's
// Retry-After (at most 60 s), else after 1, 2, 4 ... 30 s; a cut-off
// download is continued where it stopped. Each job's course is told to the
// host's listener and can be read at any time (Jobs), with typed states and
// the engine's causes, until the host forgets it: a host that runs for long
// keeps the last few final jobs (Settings::keep_final) or forgets each once
// told (Forget).
//
// Thread safety: every member may be called from any thread. The listener
// is called on the queue's threads and on the thread that calls NoteEnd or
// Close or Stop, never with the queue's lock held, so it may call back into
// the queue. The engine's workers report to the host's list window and wait
// for it: a host whose window is pumped by one thread keeps pumping while
// InEngine() holds, and destroys the queue only after.
#ifndef TARNEL_HOSTKIT_START_QUEUE_H
#define TARNEL_HOSTKIT_START_QUEUE_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DownloadOptions.h"
#include "MultiTaskDown.h"

namespace hostkit {

class DownloadOptionsStore;

// A job's number in its queue, from 1 in the order added.
using JobId = uint64_t;

struct StartRequest {
  int32_t kind = TARNEL_START_FOLDER;  // a TarnelStartKind
  std::string link;
  // FILE and the continuations: the save path; FOLDER: the folder; STREAM:
  // the name that stands for the stream.
  std::string path;
  bool overwrite = false;  // FOLDER: replace an existing file
  int descriptor = -1;     // STREAM: lent until the job is final
  DownloadOptions options;
  // The continuations: start with the options the store keeps for path
  // when it keeps any (read on the queue's thread), else with options.
  bool stored_options = false;
};

enum class JobState {
  kWaiting,    // queued: for a thread, or for a free slot of the engine's table
  kStarting,   // its start runs (connect, request, answer)
  kRunning,    // in the engine's table
  kRetrying,   // waits out the pause before it is tried again
  kCompleted,  // the whole file is saved
  kFailed,     // refused, or ended before it was whole, all retries spent
  kStopped,    // stopped by the host (Stop): a partial file and its row stay
  kCancelled,  // never started: the queue was closed first
};

// What is known of one job.
struct JobView {
  JobId id = 0;
  JobState state = JobState::kWaiting;
  std::string link;        // as requested
  std::string shown_link;  // the link its row shows (the last hop's), once placed
  // The file: as requested for FILE and the continuations, as the engine
  // chose it once placed; "" while a start into a folder has not placed it.
  std::string save_path;
  int64_t length = -1;   // bytes the answer announced, -1 for none
  bool started = false;  // placed at least once: its file holds what arrived
  int attempts = 0;      // retries so far
  // The engine's id of its last start, placed or refused, from the moment
  // that start has one (while it still connects); 0 while none has begun.
  uint64_t download_id = 0;
  // Why its last start was refused or its download ended (kFailed,
  // kStopped, kRetrying; the engine's cause, detail and text).
  TarnelFailure failure{};
  bool Final() const {
    return state == JobState::kCompleted || state == JobState::kFailed ||
           state == JobState::kStopped || state == JobState::kCancelled;
  }
};

class StartQueue {
 public:
  struct Settings {
    int retries = 5;             // tries again per job, 0: never
    unsigned long parallel = 0;  // jobs starting or running at once, 0: the table's slots
    // A download cut off is continued as TARNEL_START_CONTINUE_ANY (the file
    // at its path taken as it is), else as TARNEL_START_CONTINUE.
    bool continue_any = false;
    // The host's name for the servers ("tarndown/0.1.0"): the User-Agent of
    // every download whose options give none, with nothing of a browser's
    // fields beside it. "" leaves the engine's fixed block.
    std::string user_agent;
    // Final jobs kept for Jobs and Find, the latest to end; those that ended
    // before them are forgotten. 0: every job is kept.
    size_t keep_final = 0;
    // The cookies of every download whose options name no jar of their
    // own (borrowed: it outlives the queue); null: none kept.
    TarnelCookieJar* cookie_jar = nullptr;
  };

  // Told of each job's course. The views are copies.
  class Listener {
   public:
    virtual ~Listener() = default;
    // A start placed the job's download in the engine's table.
    virtual void Placed(const JobView&) {}
    // A continuation began as how says (before its Placed).
    virtual void Continued(const JobView&, const TarnelContinueInfo& /*how*/) {}
    // A start was refused or the download cut off with why: tried again,
    // retry number attempt, after pause.
    virtual void Retrying(const JobView&, const TarnelFailure& /*why*/, int /*attempt*/,
                          std::chrono::seconds /*pause*/) {}
    // The job is final (see JobView::Final).
    virtual void Ended(const JobView&) {}
  };

  // manager is the host's engine, initialised, and listener and store
  // (null: none) are borrowed for the queue's life. With a store, each
  // download's options are remembered beside its row once placed and
  // forgotten once it completes.
  StartQueue(MultiTaskDown& manager, Settings settings, Listener* listener = nullptr,
             DownloadOptionsStore* store = nullptr);
  // Closes the queue and joins its threads.
  ~StartQueue();
  StartQueue(const StartQueue&) = delete;
  StartQueue& operator=(const StartQueue&) = delete;

  // Queues a start; its job's id. After Close the job is cancelled at once.
  JobId Add(StartRequest request);

  // The engine ended the download that writes save_path (from the host's end
  // callback, which the engine has one of per process): completed, or how it
  // ended. Frees its slot; a download cut off is tried again as the
  // settings allow.
  void NoteEnd(const std::string& save_path, bool completed, const TarnelFailure& how);

  // Stops a job: one that waits is stopped at once, a start under way is
  // refused (a start into a folder, whose file is not named yet, is stopped
  // once placed), and a running download is stopped through the engine
  // (its end follows on an engine thread).
  void Stop(JobId id);

  // From now on no start enters the engine: the jobs that wait end as
  // cancelled, those that wait out a retry's pause as failed with their last
  // cause. Starts under way go on (the host may call
  // MultiTaskDown::InterruptStarts to end them).
  void Close();

  // True while a start of the queue is inside the engine; after Close it
  // only turns false.
  bool InEngine() const;
  // True when every job added so far is final.
  bool AllFinal() const;
  // Every job not forgotten, in the order added: while none is forgotten,
  // job id is at index id - 1.
  std::vector<JobView> Jobs() const;
  // The job id, into *view; false for an unknown or forgotten id.
  bool Find(JobId id, JobView* view) const;
  // Forgets a final job: Jobs and Find no longer know it, and its id is
  // never given again. False when id is unknown or its job not final.
  bool Forget(JobId id);

 private:
  struct Job;
  struct Event;
  struct EndSeen {
    bool completed;
    TarnelFailure how;
  };
  using Clock = std::chrono::steady_clock;
  using Split = std::pair<int, uint64_t>;  // connections, smallest range

  void Work();
  void Supervise();
  // Runs job's next start, taken from the queue with its slot; lock is
  // held on entry and return, and let go while the engine starts.
  void RunStart(std::unique_lock<std::mutex>& lock, Job& job, std::vector<Event>& events);
  // The job the next start is for, or null: a due retry, else the first
  // waiting job, while a slot is free. Requires mutex_.
  Job* TakeNext(Clock::time_point now);
  // When a worker with nothing to take looks again (max() for when woken).
  // Requires mutex_.
  Clock::time_point NextLook(Clock::time_point now) const;
  bool SlotFree(Clock::time_point now) const;  // requires mutex_
  unsigned long Limit() const;
  unsigned long Occupied() const;  // requires mutex_
  // The job's download ended; requires mutex_.
  void ApplyEnd(Job& job, bool completed, const TarnelFailure& how, std::vector<Event>& events);
  // Sets job's state, keeping the count of jobs not final and forgetting
  // the final jobs past keep_final (never job itself); requires mutex_.
  void SetState(Job& job, JobState state, std::vector<Event>& events);
  Job* JobOf(JobId id) const;  // null for an unknown id; requires mutex_
  // Makes job wait out pause before its next start; requires mutex_.
  void ScheduleRetry(Job& job, const TarnelFailure& why, std::chrono::seconds pause,
                     std::vector<Event>& events);
  // Starts workers while work waits for one and there are fewer than
  // target; requires mutex_.
  void AddWorkers(size_t count);
  void WantWorker();  // requires mutex_
  // Wakes an idle worker when work waits, else the supervisor when there
  // may be more workers; requires mutex_.
  void Nudge();
  void Dispatch(const std::vector<Event>& events);

  MultiTaskDown& manager_;
  const Settings settings_;
  Listener* const listener_;
  DownloadOptionsStore* const store_;

  mutable std::mutex mutex_;                    // guards the members below
  std::condition_variable work_;                // a job may be takeable, or closed_
  std::condition_variable supervise_;           // the supervisor may grow the workers, or closed_
  std::condition_variable split_free_;          // the engine's split setting may be changed
  std::map<JobId, std::unique_ptr<Job>> jobs_;  // those not forgotten, by id
  JobId last_id_ = 0;                           // the last id given
  std::deque<JobId> kept_final_;                // with keep_final: final jobs, in the order ended
  std::deque<Job*> waiting_;                    // kWaiting, in order
  std::set<std::pair<Clock::time_point, JobId>> due_;  // kRetrying, by when
  std::map<std::string, Job*> running_;                // kRunning, by save path
  // Ends the engine reported before their start's placement was counted.
  std::map<std::string, EndSeen> early_ends_;
  size_t unfinished_ = 0;       // jobs not final
  size_t workers_ = 0;          // worker threads made
  size_t busy_ = 0;             // workers inside a start
  unsigned long starting_ = 0;  // starts holding a slot
  int in_engine_ = 0;           // starts inside the engine's start call
  // Downloads this queue placed less the ends reported; below 0 for a moment
  // when a download ends before its start has counted it.
  long in_table_ = 0;
  // The engine refused a start as its table was full: no start until a
  // download ends or kSlotRecheck has passed.
  bool table_full_ = false;
  Clock::time_point table_full_at_;
  Clock::time_point last_taken_ = Clock::now();  // when a worker last took a job
  // The engine's split setting (SetConnections) is process-wide and read
  // while a start runs: starts that want another wait until none runs.
  Split split_{0, 0};         // the setting made, {0, 0} before the first
  unsigned split_users_ = 0;  // starts running with it
  bool closed_ = false;
  std::vector<std::thread> threads_;  // the workers and the supervisor
};

}  // namespace hostkit

#endif  // TARNEL_HOSTKIT_START_QUEUE_H
