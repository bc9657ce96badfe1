// ThreadPool: a fixed number of POSIX worker threads serving one first-in,
// first-out queue of jobs (a routine and its argument).
//
// All pool state is process-wide, reached through ThreadPool::tpool_, so every
// ThreadPool object addresses the same pool. Call Create once, then AddWorker
// from any thread, then Destroy once (from a thread that no running routine
// waits for). The queue and shutdown are guarded by tpool::mutex; routines run
// without any pool lock held, as many at once as there are workers.
#ifndef TARNEL_THREADPOOL_H
#define TARNEL_THREADPOOL_H

#include <pthread.h>
#include <stdint.h>

#include "tarnelreader_export.h"

class TARNELREADER_API ThreadPool {
 public:
  // One queued job; freed by the worker after its routine returns, or by
  // Destroy when it never ran. What arg points to stays the caller's.
  struct tpool_job {
    void* (*routine)(void*);
    void* arg;
    tpool_job* next;  // null at the tail
  };

  struct tpool {
    int32_t shutdown;  // 0 while running; 1 once Destroy began (guarded by mutex)
    int32_t thread_count;
    pthread_t* threads;     // thread_count handles, in start order
    tpool_job* queue_head;  // null when empty (guarded by mutex)
    pthread_mutex_t mutex;
    pthread_cond_t cond;  // signalled per queued job, broadcast at shutdown
  };

  // Starts count workers and returns 0. When the pool cannot be built (memory,
  // mutex, condition or a thread) the process exits with status 1.
  int Create(int count);
  // Queues routine(arg); 0, or -1 for a null routine or when memory runs out.
  // Jobs start in the order they were added, each when a worker is free.
  int AddWorker(void* (*routine)(void*), void* arg);
  // Stops the pool: idle workers end, busy ones after their routine returns
  // (routines are never interrupted); queued jobs are dropped without
  // running. Returns when every worker has ended. Without a pool, or once
  // shutdown began, it does nothing.
  void Destroy();

  // The start routine of every worker; started only by Create.
  static void* WorkerRoutine(void* unused);

  // The pool, null until Create and after Destroy.
  static tpool* tpool_;
};

#endif  // TARNEL_THREADPOOL_H
