// An engine host that keeps every end the engine reports, by save path, for
// tests that look at how downloads ended (completed, stopped, cut off) and
// continue them; and the same host splitting every download it starts.
#ifndef TARNEL_TESTS_SUPPORT_END_RECORDING_HOST_H
#define TARNEL_TESTS_SUPPORT_END_RECORDING_HOST_H

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "engine_host.h"

namespace tarnel_test {

// One end callback: whether the download completed, and its cause.
struct DownloadEnd {
  bool completed = false;
  int cause = -1;
  TarnelFailure how{};
};

class EndRecordingHost : public EngineHost {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(ends_mutex_);
      ends_.clear();
    }
    MultiTaskDown::SetEndCallback(RecordEnd, this);
    EngineHost::SetUp();
  }
  void TearDown() override {
    EngineHost::TearDown();
    MultiTaskDown::SetEndCallback(nullptr, nullptr);
  }
  DWORD NetTimeoutMs() const override { return 5000; }

  // The ends reported for save_path so far, in order.
  std::vector<DownloadEnd> EndsOf(const std::string& save_path) {
    std::lock_guard<std::mutex> lock(ends_mutex_);
    return ends_[save_path];
  }
  // Pumps until save_path's download has ended count times.
  void WaitEnds(const std::string& save_path, size_t count) {
    ASSERT_TRUE(PumpUntil([&] { return EndsOf(save_path).size() >= count; })) << save_path;
  }
  // The verified continuation of url into save_path: 0 or -1 as a start.
  int Continue(const std::string& url, const std::string& save_path) {
    std::vector<char> u(url.begin(), url.end()), p(save_path.begin(), save_path.end());
    u.push_back('\0');
    p.push_back('\0');
    return manager_.TarnelFileReaderContinue(u.data(), p.data());
  }

 private:
  static void RecordEnd(void* context, const char*, const char* save_path, int completed,
                        const TarnelFailure* how) {
    auto* self = static_cast<EndRecordingHost*>(context);
    std::lock_guard<std::mutex> lock(self->ends_mutex_);
    self->ends_[save_path].push_back({completed != 0, how->cause, *how});
  }

  std::mutex ends_mutex_;
  std::map<std::string, std::vector<DownloadEnd>> ends_;  // by save path, guarded by ends_mutex_
};

// Splits every download over up to four connections, each range at least
// 64 KiB; the engine's one connection and no speed limit again afterwards.
class SplitHost : public EndRecordingHost {
 protected:
  void SetUp() override {
    MultiTaskDown::SetConnections(4, 64 * 1024);
    EndRecordingHost::SetUp();
  }
  void TearDown() override {
    EndRecordingHost::TearDown();
    MultiTaskDown::SetConnections(1, 0);
    MultiTaskDown::SetRateLimit(0);
  }
};

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SUPPORT_END_RECORDING_HOST_H
