// Internal: how the reader jobs wait for work without holding ccs.
//
// A task needs a turn when bytes have arrived on its connection (or wait
// decrypted in its TLS channel), when its report is due (once a second) or
// when it has received nothing for the connection time-out. TaskWaiter waits
// for the first of these over every unclaimed task of the table at once and
// hands that task to one reader job, which serves it and releases it. One
// job waits at a time, the others queue on the waiter's mutex, so a
// connection that becomes ready wakes one thread; a release or a new task
// wakes the waiting job through a socket pair so it waits on the new set.
#ifndef TARNEL_READER_TASK_WAITER_H
#define TARNEL_READER_TASK_WAITER_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "TASK_INFO.h"
#include "task_record.h"
#include "winport.h"

namespace tarnel_reader {

// How often a task's row is written while it runs.
constexpr int64_t kReportIntervalMs = 1000;

// Milliseconds of a steady clock.
int64_t NowMs();

class TaskWaiter {
 public:
  struct Claim {
    TaskEntry* entry = nullptr;
    int index = -1;
  };
  // Gives the records of the table's first count slots (null for empty ones).
  using SlotReader = std::function<TASK_INFO*(int index)>;

  TaskWaiter() = default;
  ~TaskWaiter() { Close(); }
  TaskWaiter(const TaskWaiter&) = delete;
  TaskWaiter& operator=(const TaskWaiter&) = delete;

  // Waits, at most about a second, until a task among the first count
  // slots needs a turn, and claims it for the caller, who serves it and then
  // calls Release (unless the turn ended the task). An empty claim when the
  // wait ended without one: woken, nothing due, or shut-down requested.
  Claim Next(const SlotReader& slot, unsigned long count);
  // Ends the caller's claim and wakes the waiting job, which then waits on
  // this task too.
  void Release(TaskEntry* entry);
  // Wakes the waiting job: a task was placed, or the engine is shutting down.
  void Wake();

  // The wake-up sockets exist from Open (MultiInitialize) to Close
  // (MultiUnInitialize, once no job waits any more); without them a job
  // waits its full second.
  void Open();
  void Close();

 private:
  void Drain();

  std::mutex wait_mutex_;  // held by the one job that waits
  // Set while a job is about to wait or waits; a release wakes it only then.
  std::atomic<bool> waiting_{false};
  std::mutex wake_mutex_;  // guards the two sockets against Open and Close
  SOCKET wake_read_ = INVALID_SOCKET;
  SOCKET wake_write_ = INVALID_SOCKET;
  // Guarded by wait_mutex_.
  int next_start_ = 0;  // where the next scan for a ready task starts
  std::vector<WSAPOLLFD> polled_;
  std::vector<Claim> candidates_;
};

// The waiter of the engine's reader jobs; process-wide, like the pool.
TaskWaiter& Waiter();

}  // namespace tarnel_reader

#endif  // TARNEL_READER_TASK_WAITER_H
