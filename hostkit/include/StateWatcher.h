// StateWatcher: tells a host that the engine's snapshot of its downloads
// changed, from a thread of its own that waits for the snapshot's revision
// (MultiTaskDown::WaitDownloadStates): never by asking again and again.
// Changes that come close together are told once, at most once per gap.
//
// Thread safety: changed runs on the watcher's thread and must only hand
// the news on (post an event, set a flag); it must not destroy the watcher.
#ifndef TARNEL_HOSTKIT_STATE_WATCHER_H
#define TARNEL_HOSTKIT_STATE_WATCHER_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace hostkit {

class StateWatcher {
 public:
  StateWatcher(std::function<void()> changed, std::chrono::milliseconds gap);
  // Ends the wait under way and joins the thread.
  ~StateWatcher();
  StateWatcher(const StateWatcher&) = delete;
  StateWatcher& operator=(const StateWatcher&) = delete;

 private:
  // Tells of every revision after seen.
  void Run(uint64_t seen);

  const std::function<void()> changed_;
  const std::chrono::milliseconds gap_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  bool ended_ = false;     // guarded by mutex_
  std::thread thread_;
};

}  // namespace hostkit

#endif  // TARNEL_HOSTKIT_STATE_WATCHER_H
