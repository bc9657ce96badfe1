// ThreadPool and CSWrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CSWrapper.h"
#include "ThreadPool.h"

namespace {

// Jobs that record their start and wait at a gate the test opens one by one.
class Gate {
 public:
  static void* Job(void* arg) {
    auto* slot = static_cast<std::pair<Gate*, int>*>(arg);
    slot->first->Run(slot->second);
    return nullptr;
  }

  void Run(int id) {
    std::unique_lock<std::mutex> lock(mutex_);
    started_.push_back(id);
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
    finished_.push_back(id);
    changed_.notify_all();
  }
  void Open(int permits) {
    std::lock_guard<std::mutex> lock(mutex_);
    permits_ += permits;
    changed_.notify_all();
  }
  void WaitStarted(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return started_.size() >= count; });
  }
  void WaitFinished(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return finished_.size() >= count; });
  }
  std::vector<int> Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  std::vector<int> Finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int permits_ = 0;
  std::vector<int> started_;
  std::vector<int> finished_;
};

class ThreadPoolTest : public ::testing::Test {
 protected:
  void TearDown() override { pool_.Destroy(); }

  // Queues jobs with ids first..last on the gate.
  void Queue(int first, int last) {
    for (int id = first; id <= last; ++id) {
      slots_.emplace_back(new std::pair<Gate*, int>(&gate_, id));
      ASSERT_EQ(pool_.AddWorker(Gate::Job, slots_.back().get()), 0);
    }
  }

  ThreadPool pool_;
  Gate gate_;
  std::vector<std::unique_ptr<std::pair<Gate*, int>>> slots_;
};

TEST_F(ThreadPoolTest, OneWorkerRunsJobsInTheOrderAdded) {
  pool_.Create(1);
  Queue(1, 5);
  gate_.Open(5);
  gate_.WaitFinished(5);
  EXPECT_EQ(gate_.Finished(), (std::vector<int>{1, 2, 3, 4, 5}));
}

// The queue runs dry and fills again, from the front and then behind a job
// that is still queued: every job keeps its place.
TEST_F(ThreadPoolTest, JobsAddedAfterTheQueueRanDryKeepTheirOrder) {
  pool_.Create(1);
  Queue(1, 2);
  gate_.Open(2);
  gate_.WaitFinished(2);  // the worker took the last job: the queue is empty
  Queue(3, 4);            // 3 runs at once, 4 waits behind it
  gate_.WaitStarted(3);
  Queue(5, 6);  // linked behind 4, the last queued job
  gate_.Open(4);
  gate_.WaitFinished(6);
  EXPECT_EQ(gate_.Finished(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(ThreadPoolTest, EleventhJobWaitsForAFreeWorker) {
  pool_.Create(10);
  Queue(1, 11);
  gate_.WaitStarted(10);
  // Ten routines are busy; the eleventh stays queued however long we look.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<int> started = gate_.Started();
  ASSERT_EQ(started.size(), 10u);
  EXPECT_EQ(std::count(started.begin(), started.end(), 11), 0);
  gate_.Open(1);
  gate_.WaitStarted(11);
  EXPECT_EQ(gate_.Started().back(), 11);
  gate_.Open(10);
  gate_.WaitFinished(11);
}

TEST_F(ThreadPoolTest, DestroyWaitsForRunningJobsAndDropsQueuedOnes) {
  pool_.Create(2);
  Queue(1, 5);
  gate_.WaitStarted(2);
  ThreadPool::tpool* pool = ThreadPool::tpool_;
  std::thread opener([&, pool] {
    // Lets the running jobs go only once shutdown has begun, so no queued job
    // can slip in between.
    for (bool down = false; !down; std::this_thread::yield()) {
      pthread_mutex_lock(&pool->mutex);
      down = pool->shutdown != 0;
      pthread_mutex_unlock(&pool->mutex);
    }
    gate_.Open(100);
  });
  pool_.Destroy();  // returns only after jobs 1 and 2 have returned
  EXPECT_EQ(gate_.Finished().size(), 2u);
  EXPECT_EQ(ThreadPool::tpool_, nullptr);
  opener.join();
  EXPECT_EQ(gate_.Started().size(), 2u);  // 3, 4 and 5 never ran
  pool_.Destroy();                        // a second Destroy does nothing
}

TEST_F(ThreadPoolTest, NullRoutineIsRefusedAndQueuesNothing) {
  pool_.Create(1);
  EXPECT_EQ(pool_.AddWorker(nullptr, nullptr), -1);
  pthread_mutex_lock(&ThreadPool::tpool_->mutex);
  EXPECT_EQ(ThreadPool::tpool_->queue_head, nullptr);
  pthread_mutex_unlock(&ThreadPool::tpool_->mutex);
}

TEST(ThreadPool, DestroyWithoutAPoolDoesNothing) {
  ThreadPool pool;
  pool.Destroy();
  EXPECT_EQ(ThreadPool::tpool_, nullptr);
}

TEST(CSWrapper, OwnerMayLockAgainAndOthersWaitForTheLastUnlock) {
  CSWrapper cs;
  cs.Lock();
  cs.Lock();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    cs.Lock();
    entered = true;
    cs.Unlock();
  });
  cs.Unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);  // still held once
  cs.Unlock();
  other.join();
  EXPECT_TRUE(entered);
}

TEST(CSWrapper, SerialisesCounting) {
  CSWrapper cs;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        cs.Lock();
        ++counter;
        cs.Unlock();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
}

}  // namespace
