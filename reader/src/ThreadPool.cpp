/*
 * Runs queued jobs on a fixed set of threads that share one process-wide pool record. AddWorker
 * appends to a linked list under the mutex and signals the condition; WorkerRoutine takes jobs
 * from the head, so they start in the order queued. Create has to run before AddWorker, which
 * needs the pool. Destroy raises the shutdown flag, joins the workers and then frees the record.
 */
#include "ThreadPool.h"

#include <stdlib.h>

#include <new>

ThreadPool::tpool* ThreadPool::tpool_ = nullptr;

int ThreadPool::Create(int count) {
  tpool* pool = new (std::nothrow) tpool{};
  if (pool == nullptr) exit(1);
  tpool_ = pool;
  pool->thread_count = count;
  pool->shutdown = 0;
  pool->queue_head = nullptr;
  if (pthread_mutex_init(&pool->mutex, nullptr) != 0 ||
      pthread_cond_init(&pool->cond, nullptr) != 0) {
    exit(1);
  }
  // A count of 0 or less starts no thread, and the join loop in Destroy then runs zero times.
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
  pthread_mutex_lock(&pool->mutex);
  if (pool->queue_head == nullptr) {
    pool->queue_head = job;
  } else {
    tpool_job* tail = pool->queue_head;
    while (tail->next != nullptr) tail = tail->next;
    tail->next = job;
  }
  pthread_cond_signal(&pool->cond);
  pthread_mutex_unlock(&pool->mutex);
  return 0;
}

void* ThreadPool::WorkerRoutine(void*) {
  // Create stored the pool before starting any worker, and Destroy frees it
  // only after joining them all.
  tpool* pool = tpool_;
  for (;;) {
    pthread_mutex_lock(&pool->mutex);
    // Checked again after each wake-up: it can be spurious, or another worker may have taken the
    // job first.
    while (pool->queue_head == nullptr && !pool->shutdown) {
      pthread_cond_wait(&pool->cond, &pool->mutex);
    }
    // Tested before the queue, so jobs still waiting at shutdown are not run.
    if (pool->shutdown) {
      pthread_mutex_unlock(&pool->mutex);
      return nullptr;
    }
    tpool_job* job = pool->queue_head;
    pool->queue_head = job->next;
    // Released before the job runs, so a long job does not block the queue.
    pthread_mutex_unlock(&pool->mutex);

    job->routine(job->arg);
    delete job;
  }
}

void ThreadPool::Destroy() {
  tpool* pool = tpool_;
  if (pool == nullptr) return;
  pthread_mutex_lock(&pool->mutex);
  if (pool->shutdown) {
    pthread_mutex_unlock(&pool->mutex);
    return;
  }
  pool->shutdown = 1;
  pthread_cond_broadcast(&pool->cond);
  pthread_mutex_unlock(&pool->mutex);

  for (int i = 0; i < pool->thread_count; ++i) pthread_join(pool->threads[i], nullptr);
  delete[] pool->threads;
  // The workers have ended, so none touches the list now. Only the job records are freed, not
  // their arguments.
  while (pool->queue_head != nullptr) {
    tpool_job* job = pool->queue_head;
    pool->queue_head = job->next;
    delete job;
  }
  pthread_mutex_destroy(&pool->mutex);
  pthread_cond_destroy(&pool->cond);
  tpool_ = nullptr;
  delete pool;
}
