// A loop of its own for one SplitDownload outside the engine (the split's
// fuzz target): threads that wait on a readiness set, a queue and times, as
// the engine's reader jobs do, and run the connections' turns. The split
// owns it (SplitDownload::Run) and ends it after its last turn.
#ifndef TARNEL_TESTS_SUPPORT_SPLIT_DRIVER_H
#define TARNEL_TESTS_SUPPORT_SPLIT_DRIVER_H

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "download/split_download.h"
#include "winport.h"

namespace tarnel_test {

class SplitDriver final : public tarnel_reader::SplitLoop {
 public:
  // Serves split's connections on threads threads.
  SplitDriver(tarnel_reader::SplitDownload* split, int threads) : split_(split) {
    poller_ = WpCreatePoller();
    for (int k = 0; k < threads; ++k) threads_.emplace_back([this] { Work(); });
  }
  ~SplitDriver() override {
    // Each thread woken wakes the next as it leaves.
    over_.store(true);
    WpPollerWake(poller_);
    for (std::thread& thread : threads_) thread.join();
    WpDestroyPoller(poller_);
  }
  SplitDriver(const SplitDriver&) = delete;
  SplitDriver& operator=(const SplitDriver&) = delete;

  void Watch(int c, SOCKET s, bool write, int64_t due_ms) override {
    if (due_ms != 0) QueueAt(c, due_ms);
    if (s == INVALID_SOCKET ||
        WpPollerArmFor(poller_, s, static_cast<uint64_t>(c), write ? POLLOUT : POLLIN) != 0) {
      Queue(c);
    }
  }
  void Queue(int c) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queued_.push_back(c);
    }
    WpPollerWake(poller_);
  }
  void QueueAt(int c, int64_t due_ms) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      times_.emplace(due_ms, c);
    }
    WpPollerWake(poller_);
  }
  // The owner polls the split itself.
  void WakeAt(int64_t) override {}
  void WantThreads(int) override {}

 private:
  void Work() {
    while (!over_.load()) {
      int c = -1;
      int wait_ms = 20;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t now = tarnel_reader::NowMs();
        while (!times_.empty() && times_.begin()->first <= now) {
          queued_.push_back(times_.begin()->second);
          times_.erase(times_.begin());
        }
        if (!times_.empty()) {
          wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, times_.begin()->first - now));
        }
        if (!queued_.empty()) {
          c = queued_.front();
          queued_.pop_front();
        }
      }
      if (c < 0) {
        uint64_t key = 0;
        if (WpPollerWait(poller_, &key, std::max(wait_ms, 1)) != 1 || key == WP_POLLER_WAKE) {
          continue;
        }
        c = static_cast<int>(key);
      }
      if (split_->Claim(c)) split_->Serve(c);
    }
    WpPollerWake(poller_);
  }

  tarnel_reader::SplitDownload* const split_;
  WpPoller* poller_ = nullptr;
  std::atomic<bool> over_{false};
  std::mutex mutex_;  // guards queued_ and times_
  std::deque<int> queued_;
  std::multimap<int64_t, int> times_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SUPPORT_SPLIT_DRIVER_H
