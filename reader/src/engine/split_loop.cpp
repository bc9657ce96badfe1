#include "engine/split_loop.h"

#include <new>

#include "engine/task_waiter.h"

namespace tarnel_reader {
namespace {

class EngineSplitLoop final : public SplitLoop {
 public:
  explicit EngineSplitLoop(int index) : index_(index) {}

  void Watch(int c, SOCKET s, bool write, int64_t due_ms) override {
    Waiter().WatchConnection(index_, c, s, write, due_ms);
  }
  void Queue(int c) override { Waiter().QueueConnection(index_, c); }
  void QueueAt(int c, int64_t due_ms) override {
    Waiter().QueueConnection(index_, c, due_ms != 0 ? due_ms : 1);
  }
  void WakeAt(int64_t due_ms) override { Waiter().QueueTaskAt(index_, due_ms); }
  // One job more than the connections: the download's own turns and the
  // other downloads' go on beside them.
  void WantThreads(int count) override { Waiter().WantJobs(count + 1); }

 private:
  const int index_;
};

}  // namespace

std::unique_ptr<SplitLoop> MakeSplitLoop(int index) {
  return std::unique_ptr<SplitLoop>(new (std::nothrow) EngineSplitLoop(index));
}

}  // namespace tarnel_reader
