// Keeps a scripted answer back until the test opens it: at the latest when
// the value goes (declare it after its server, which waits for its answers
// to end), or after a minute, so that a failed test does not hang.
#ifndef TARNEL_TESTS_SUPPORT_HOLD_H
#define TARNEL_TESTS_SUPPORT_HOLD_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnel_test {

class Hold {
 public:
  Hold() = default;
  ~Hold() { Open(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
  }

 private:
  std::mutex mutex_;  // guards open_
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SUPPORT_HOLD_H
