// Internal: how the reader jobs wait for work without holding ccs.
//
// A task needs a turn when bytes have arrived on its connection, when bytes
// wait decrypted in its TLS channel, and for its first turn. The sockets of
// the tasks that no job serves are watched in one readiness set (each armed
// once, so a ready socket wakes one job), and tasks that need a turn without
// waiting are queued. Once a second, every task that no job serves is handed
// out in one batch for its report and its time-out check.
//
// A claim makes a task one job's alone: only that job touches the record and
// only it may end the task. The waiter hands out claims; the job releases
// its claim after the turn, which watches the task again. The batch's claims
// leave the sockets armed: a socket is armed again only when its readiness
// (or its queued turn) was taken while the batch held the task.
#ifndef TARNEL_READER_TASK_WAITER_H
#define TARNEL_READER_TASK_WAITER_H

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "TASK_INFO.h"
#include "base/clock.h"
#include "base/thread_annotations.h"
#include "download/task_record.h"
#include "winport.h"

namespace tarnel_reader {

// How often the rows of the running tasks are written: every task that no
// job is serving is reported in one batch each kReportIntervalMs; a task
// being served reports at the end of a turn once kReportDueMs have passed.
constexpr int64_t kReportIntervalMs = 1000;
constexpr int64_t kReportDueMs = 900;
// The slots the waiter can serve: the task table's.
constexpr int kWaiterSlots = 256;

class TaskWaiter {
 public:
  // A task's claim, or with connection >= 0 the claim of that connection of
  // the task's split download (SplitDownload::Claim): the caller serves it
  // (SplitDownload::Serve ends the claim), not the task.
  struct Claim {
    TaskEntry* entry = nullptr;
    int index = -1;
    int connection = -1;
  };
  // Claims the task of a slot (MultiTaskDown::ClaimTask): the record, or
  // null when there is none or it is claimed already.
  using SlotClaimer = std::function<TASK_INFO*(int index, bool for_report)>;
  // Claims a connection of the split download in a slot: the record, or
  // null when there is none or the connection is served already.
  using ConnectionClaimer = std::function<TASK_INFO*(int index, int connection)>;

  TaskWaiter() = default;
  ~TaskWaiter() { Close(); }
  TaskWaiter(const TaskWaiter&) = delete;
  TaskWaiter& operator=(const TaskWaiter&) = delete;

  // The readiness set exists from Open (MultiInitialize) to Close
  // (MultiUnInitialize, once no job waits any more).
  void Open();
  void Close();

  // Waits, at most until the next batch of reports is due, for a task among
  // the first count slots that needs a turn, and claims it for the caller.
  // When the batch is due, tick instead receives the claims of every task
  // that no job serves. An empty claim (and tick) when the wait ended
  // without work: woken, or shut-down requested.
  // Connections of split downloads that need a turn are claimed with
  // claim_connection.
  Claim Next(const SlotClaimer& claim_slot, const ConnectionClaimer& claim_connection,
             unsigned long count, std::vector<Claim>* tick);
  // Ends the caller's claim of a task that is still in the table, and
  // watches the task again.
  void Release(const Claim& claim);
  // The same for the claims of a batch; still_running[k] tells which of
  // them are still in the table. Their sockets stay armed as they were,
  // unless a turn was asked for while the batch held them.
  void Release(const std::vector<Claim>& claims, const bool* still_running);
  // Queues the first turn of the task placed in slot index.
  void Add(int index);
  // Wakes the waiting jobs: at shut-down each one woken wakes the next.
  void Wake();

  // The turns of a split download's connections (engine/split_loop.cpp):
  // connection of the task in slot index gets a turn once s is readable
  // (writable with write) or at due_ms (NowMs; 0: none), whichever comes
  // first; QueueConnection asks for one soon, at due_ms when it is not 0.
  void WatchConnection(int index, int connection, SOCKET s, bool write, int64_t due_ms);
  void QueueConnection(int index, int connection, int64_t due_ms = 0);
  // The task in slot index gets a turn at due_ms.
  void QueueTaskAt(int index, int64_t due_ms);
  // The reader jobs queued on the pool and not yet ended, as their makers
  // and the jobs themselves tell it (JobAdded, JobEnded); WantJobs asks
  // add_job for more while fewer than wanted (and than most) are there.
  // SetJobMaker comes with a new pool (MultiInitialize).
  void SetJobMaker(std::function<void()> add_job, int most);
  void JobAdded();
  void JobEnded();
  void WantJobs(int wanted);

 private:
  // The key of a connection's readiness and turns: above every slot's.
  static uint64_t ConnectionKey(int index, int connection) {
    return static_cast<uint64_t>(index) | (static_cast<uint64_t>(connection) + 1) << 16;
  }
  // Queues the turn that key names.
  void AddKey(uint64_t key);
  // Moves the turns whose time has come to the queue; the time of the next
  // one (0: none).
  int64_t QueueDueTimes(int64_t now);
  // A turn for key at due_ms.
  void AddTime(uint64_t key, int64_t due_ms);
  // Claims what key names for a turn (a slot's task, or a connection).
  Claim ClaimKey(const SlotClaimer& claim_slot, const ConnectionClaimer& claim_connection,
                 uint64_t key);

  // armed: the task's socket is known to be armed still (a batch's claim).
  void Watch(const Claim& claim, bool armed);
  // Claims the task of a slot for a turn that its readiness or the queue
  // asked for, and notes the asking for whoever holds the claim instead.
  TASK_INFO* ClaimForTurn(const SlotClaimer& claim_slot, int index);

  WpPoller* poller_ = nullptr;  // set by Open before any job runs
  // Per slot: a turn was asked for (a readiness taken, a queued turn) and
  // not yet answered by the release of a claim. Set before the claim is
  // tried, so a claim that fails is always seen by its holder's release.
  std::atomic<bool> asked_[kWaiterSlots] = {};
  std::atomic<int64_t> next_tick_ms_{0};
  Mutex queue_mutex_;  // a leaf
  // Keys of turns needed without waiting (a slot's task, or a connection).
  std::deque<uint64_t> queued_ TARNEL_GUARDED_BY(queue_mutex_);
  // Turns asked for at a time: by time, and each key's time (a key has one
  // at most, the earliest asked for).
  Mutex times_mutex_;  // a leaf
  std::multimap<int64_t, uint64_t> times_ TARNEL_GUARDED_BY(times_mutex_);
  std::map<uint64_t, int64_t> time_of_ TARNEL_GUARDED_BY(times_mutex_);
  std::atomic<int64_t> next_time_ms_{0};  // the earliest of times_, 0 when none
  // The reader jobs.
  Mutex jobs_mutex_;  // a leaf
  std::function<void()> add_job_ TARNEL_GUARDED_BY(jobs_mutex_);
  int most_jobs_ TARNEL_GUARDED_BY(jobs_mutex_) = 0;
  int jobs_ TARNEL_GUARDED_BY(jobs_mutex_) = 0;
};

// The waiter of the engine's reader jobs; process-wide, like the pool.
TaskWaiter& Waiter();

}  // namespace tarnel_reader

#endif  // TARNEL_READER_TASK_WAITER_H
