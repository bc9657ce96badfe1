#include "ThreadPool.h"

#include <stdlib.h>

#include <new>

ThreadPool::tpool* ThreadPool::tpool_ = nullptr;

namespace {

// The last queued job, so that a new one is linked behind it at once. The
// pool's record keeps its fixed layout, so the tail lives here; it is
// guarded by the pool's mutex like queue_head, and means something only
// while queue_head is not null.
ThreadPool::tpool_job* queue_tail = nullptr;

// Holds a pool's mutex for its scope.
class ScopedMutex {
 public:
  explicit ScopedMutex(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~ScopedMutex() { pthread_mutex_unlock(&mutex_); }
  ScopedMutex(const ScopedMutex&) = delete;
  ScopedMutex& operator=(const ScopedMutex&) = delete;

  pthread_mutex_t* get() { return &mutex_; }

 private:
  pthread_mutex_t& mutex_;
};

}  // namespace

int ThreadPool::Create(int count) {
  tpool* pool = new (std::nothrow) tpool{};
  if (pool == nullptr) exit(1);
  tpool_ = pool;
  pool->thread_count = count;
  pool->shutdown = 0;
  pool->queue_head = nullptr;
  queue_tail = nullptr;
  if (pthread_mutex_init(&pool->mutex, nullptr) != 0 ||
      pthread_cond_init(&pool->cond, nullptr) != 0) {
    exit(1);
  }
  pool->threads = new (std::nothrow) pthread_t[count > 0 ? count : 1]{};
  if (pool->threads == nullptr) exit(1);
  for (int i = 0; i < count; ++i) {
    if (pthread_create(&pool->threads[i], nullptr, WorkerRoutine, nullptr) != 0) exit(1);
  }
  return 0;
}

int ThreadPool::AddWorker(void* (*routine)(void*), void* arg) {
  if (routine == nullptr) return -1;
  tpool_job* job = new (std::nothrow) tpool_job{routine, arg, nullptr};
  if (job == nullptr) return -1;
  tpool* pool = tpool_;
  ScopedMutex lock(pool->mutex);
  if (pool->queue_head == nullptr) {
    pool->queue_head = job;
  } else {
    queue_tail->next = job;
  }
  queue_tail = job;
  pthread_cond_signal(&pool->cond);
  return 0;
}

void* ThreadPool::WorkerRoutine(void*) {
  // Create stored the pool before starting any worker, and Destroy frees it
  // only after joining them all.
  tpool* pool = tpool_;
  for (;;) {
    tpool_job* job = nullptr;
    {
      ScopedMutex lock(pool->mutex);
      while (pool->queue_head == nullptr && !pool->shutdown) {
        pthread_cond_wait(&pool->cond, lock.get());
      }
      if (pool->shutdown) return nullptr;
      job = pool->queue_head;
      pool->queue_head = job->next;
      if (pool->queue_head == nullptr) queue_tail = nullptr;
    }
    job->routine(job->arg);
    delete job;
  }
}

void ThreadPool::Destroy() {
  tpool* pool = tpool_;
  if (pool == nullptr) return;
  {
    ScopedMutex lock(pool->mutex);
    if (pool->shutdown) return;
    pool->shutdown = 1;
    pthread_cond_broadcast(&pool->cond);
  }

  for (int i = 0; i < pool->thread_count; ++i) pthread_join(pool->threads[i], nullptr);
  delete[] pool->threads;
  while (pool->queue_head != nullptr) {
    tpool_job* job = pool->queue_head;
    pool->queue_head = job->next;
    delete job;
  }
  queue_tail = nullptr;
  pthread_mutex_destroy(&pool->mutex);
  pthread_cond_destroy(&pool->cond);
  tpool_ = nullptr;
  delete pool;
}
