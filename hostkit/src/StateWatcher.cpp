#include "StateWatcher.h"

#include "MultiTaskDown.h"

namespace hostkit {

StateWatcher::StateWatcher(std::function<void()> changed, std::chrono::milliseconds gap)
    : changed_(std::move(changed)), gap_(gap) {
  // Read here: a change after the watcher was made is told, however late
  // its thread starts.
  const uint64_t seen = MultiTaskDown::GetDownloadStatesRevision();
  thread_ = std::thread([this, seen] { Run(seen); });
}

StateWatcher::~StateWatcher() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // A wake that comes before the thread waits in the engine is lost: it is
  // given again until the thread has ended.
  while (!ended_) {
    lock.unlock();
    MultiTaskDown::WakeDownloadStatesWaiters();
    lock.lock();
    wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return ended_; });
  }
  lock.unlock();
  thread_.join();
}

void StateWatcher::Run(uint64_t seen) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    const uint64_t now = MultiTaskDown::WaitDownloadStates(seen, -1);
    if (now == seen) continue;  // woken without a change
    seen = now;
    changed_();
    // The changes of the next gap are told together.
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, gap_, [this] { return stopping_; })) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  wake_.notify_all();
}

}  // namespace hostkit
