// The kit's view of the downloads and its removal: the typed snapshot with
// ids (this process's downloads) and paths (the history's rows), the removal
// through the engine, and the watcher that tells of the snapshot's changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DownloadRemoval.h"
#include "DownloadSnapshot.h"
#include "MultiTaskDown.h"
#include "StartQueue.h"
#include "StateWatcher.h"
#include "UiInterface.h"
#include "VXDownloadDb.h"
#include "VXResumeDb.h"
#include "scratch_dir.h"
#include "test_server.h"
#include "winport.h"

namespace {

using tarnel_test::Request;
using tarnel_test::Response;
using tarnel_test::TestServer;

std::string Body(size_t size) {
  std::string body(size, '\0');
  uint32_t x = 12345;
  for (char& c : body) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return body;
}

// The host's message loop until done() holds (at most a minute).
bool PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

const hostkit::DownloadRow* Find(const std::vector<hostkit::DownloadRow>& rows,
                                 const std::string& key) {
  for (const auto& row : rows)
    if (row.key == key) return &row;
  return nullptr;
}

int RunningRowsOf(const std::string& path) {
  static std::string wanted;
  static int count;
  wanted = path;
  count = 0;
  VXDownloadDb().Queue([](void*, int n, char** values, char**) {
    if (n > 5 && values[5] != nullptr && wanted == values[5]) ++count;
    return 0;
  });
  return count;
}

class DownloadKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Make("hostkit"));
    ASSERT_EQ(MultiTaskDown::UseDatabaseFolder(scratch_.path().c_str()), 0);
    hwnd_ = CreateWindowExA(0, WC_LISTVIEWA, "tasks", 0, 0, 0, 300, 200, nullptr, nullptr, nullptr,
                            nullptr);
    UiInterface::InitDownloadHwnd(hwnd_);
    WpSetShellExecuteHandler(
        [](HWND, LPCSTR, LPCSTR, LPCSTR, LPCSTR, int) { return WpShellExecuteDone(); });
    MultiTaskDown::SetEndCallback(RecordEnd, this);
    manager_.MultiInitialize();
  }
  void TearDown() override {
    manager_.MultiUnInitialize();
    MultiTaskDown::SetEndCallback(nullptr, nullptr);
    MultiTaskDown::SetConnections(1, 0);
    WpSetShellExecuteHandler(nullptr);
    UiInterface::InitDownloadHwnd(nullptr);
    DestroyWindow(hwnd_);
    MultiTaskDown::UseDatabaseFolder(nullptr);
  }

  std::string Path(const std::string& name) const { return scratch_.path() + "/" + name; }
  int Start(const std::string& url, const std::string& path) {
    std::vector<char> u(url.begin(), url.end()), p(path.begin(), path.end());
    u.push_back('\0');
    p.push_back('\0');
    return manager_.TarnelFileReader(u.data(), p.data());
  }
  int Ends() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_;
  }
  // A gated answer of body: its first piece bytes, then nothing until the
  // gate opens.
  static void SetHeld(TestServer& server, const std::string& target, const std::string& body,
                      size_t piece) {
    server.Set(target, [body, piece](const Request& request) {
      Response answer = Response::Ranged(request, body, "\"k1\"");
      answer.pieces = {piece};
      answer.gated = true;
      return answer;
    });
  }
  // The engine's row of id in the snapshot, once it has written bytes.
  hostkit::DownloadRow WaitBytes(uint64_t id, int64_t bytes) {
    hostkit::DownloadRow found;
    EXPECT_TRUE(PumpUntil([&] {
      for (const auto& row : hostkit::EngineDownloads())
        if (row.id == id) found = row;
      return found.received == bytes;
    })) << found.received;
    return found;
  }

  MultiTaskDown manager_;
  tarnel_test::ScratchDir scratch_;
  HWND hwnd_ = nullptr;

 private:
  static void RecordEnd(void* context, const char*, const char*, int, const TarnelFailure*) {
    auto* self = static_cast<DownloadKitTest*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    ++self->ends_;
  }
  std::mutex mutex_;
  int ends_ = 0;  // guarded by mutex_
};

// This process's downloads show by id with the engine's figures; a row an
// earlier run left shows by its path with what its file holds; a finished
// download shows as its row of the finished table.
TEST_F(DownloadKitTest, SnapshotShowsThisRunByIdAndTheHistoryByPath) {
  TestServer server;
  const std::string body = Body(300000);
  SetHeld(server, "/left.bin", body, 5000);
  server.Set("/done.bin", Response::Ok(body));
  server.CloseGate();
  const std::string left = Path("left.bin"), done = Path("done.bin");
  ASSERT_EQ(Start(server.Url("/left.bin"), left), 0);
  const uint64_t left_id = MultiTaskDown::GetLastStartId();
  hostkit::DownloadRow running = WaitBytes(left_id, 5000);
  EXPECT_EQ(running.key, "id:" + std::to_string(left_id));
  EXPECT_EQ(running.source, hostkit::RowSource::kEngine);
  EXPECT_EQ(running.state, hostkit::RowState::kDownloading);
  EXPECT_EQ(running.total, static_cast<int64_t>(body.size()));
  EXPECT_EQ(running.connections, 1);
  EXPECT_EQ(running.name, "left.bin");
  // With the history, it takes the time of its running-table row, once the
  // history's writer (a queue of its own) has written that row.
  std::vector<hostkit::DownloadRow> now;
  EXPECT_TRUE(PumpUntil([&] {
    now = hostkit::TakeSnapshot();
    return now.size() == 1 && !now[0].time.empty();
  }));
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].key, running.key);
  EXPECT_FALSE(now[0].time.empty());
  ASSERT_EQ(manager_.StopDownloadById(left_id), 0);
  ASSERT_TRUE(PumpUntil([this] { return Ends() == 1; }));
  server.OpenGate();
  ASSERT_EQ(Start(server.Url("/done.bin"), done), 0);
  ASSERT_TRUE(PumpUntil([this] { return Ends() == 2 && manager_.GetAllTaskCount() == 0; }));

  // A new run: the stopped download is the history's.
  manager_.MultiUnInitialize();
  manager_.MultiInitialize();
  std::vector<hostkit::DownloadRow> rows = hostkit::TakeSnapshot({true, true, true});
  const hostkit::DownloadRow* earlier = Find(rows, "run:" + left);
  ASSERT_NE(earlier, nullptr);
  EXPECT_EQ(earlier->source, hostkit::RowSource::kRunning);
  EXPECT_EQ(earlier->id, 0u);
  EXPECT_EQ(earlier->state, hostkit::RowState::kStopped);
  EXPECT_EQ(earlier->received, 5000);
  EXPECT_EQ(earlier->total, static_cast<int64_t>(body.size()));
  EXPECT_EQ(earlier->partial.kind, hostkit::PartialFile::kContinuable);
  EXPECT_EQ(earlier->link, server.Url("/left.bin"));
  const hostkit::DownloadRow* finished = Find(rows, "done:" + done);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->state, hostkit::RowState::kFinished);
  EXPECT_EQ(finished->received, static_cast<int64_t>(body.size()));
  EXPECT_EQ(finished->ext, ".bin");
  EXPECT_EQ(rows.size(), 2u);
  // Without the finished part, the history's running rows alone.
  EXPECT_EQ(hostkit::TakeSnapshot().size(), 1u);
}

// A download over several connections stopped with holes: what its file
// holds is the bytes its ranges wrote, and it is continuable only from its
// own link.
TEST_F(DownloadKitTest, SplitFileHoldsItsRangesForItsOwnLink) {
  TestServer server;
  const std::string body = Body(4 << 20);
  SetHeld(server, "/split.bin", body, 32768);
  server.CloseGate();
  MultiTaskDown::SetConnections(4, 64 * 1024);
  const std::string path = Path("split.bin");
  ASSERT_EQ(Start(server.Url("/split.bin"), path), 0);
  const uint64_t id = MultiTaskDown::GetLastStartId();
  WaitBytes(id, 4 * 32768);
  ASSERT_EQ(manager_.StopDownloadById(id), 0);
  ASSERT_TRUE(PumpUntil([this] { return Ends() == 1; }));
  server.OpenGate();
  hostkit::PartialFile partial = hostkit::CheckPartialFile(server.Url("/split.bin"), path);
  EXPECT_EQ(partial.kind, hostkit::PartialFile::kContinuable);
  EXPECT_TRUE(partial.split);
  EXPECT_EQ(partial.held, 4u * 32768);
  EXPECT_GT(std::filesystem::file_size(path), partial.held);
  EXPECT_EQ(hostkit::CheckPartialFile(server.Url("/other.bin"), path).kind,
            hostkit::PartialFile::kOnDisk);
  // The engine's ended download shows the same.
  for (const auto& row : hostkit::EngineDownloads()) {
    if (row.id != id) continue;
    EXPECT_EQ(row.state, hostkit::RowState::kStopped);
    EXPECT_EQ(row.received, 4 * 32768);
  }
}

// Removing a download this process runs stops it first; its row, record,
// ranges and file are gone afterwards.
TEST_F(DownloadKitTest, RemoveStopsARunningDownloadFirstAndLeavesNothing) {
  TestServer server;
  const std::string body = Body(4 << 20);
  SetHeld(server, "/split.bin", body, 32768);
  server.CloseGate();
  MultiTaskDown::SetConnections(4, 64 * 1024);
  const std::string path = Path("split.bin");
  ASSERT_EQ(Start(server.Url("/split.bin"), path), 0);
  WaitBytes(MultiTaskDown::GetLastStartId(), 4 * 32768);
  hostkit::RemoveRequest request;
  request.save_path = path;
  request.delete_file = true;
  hostkit::RemoveResult result = hostkit::Remove(manager_, request);
  server.OpenGate();
  EXPECT_EQ(result.outcome, hostkit::RemoveResult::kRemoved);
  EXPECT_TRUE(result.stopped);
  EXPECT_TRUE(result.deleted);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(RunningRowsOf(path), 0);
  VXResumeRecord record;
  VXResumeRanges ranges;
  EXPECT_FALSE(VXResumeDb().Find(path.c_str(), &record));
  EXPECT_FALSE(VXResumeDb().FindRanges(path.c_str(), &ranges));
  EXPECT_TRUE(hostkit::TakeSnapshot({false, true, false}).empty());
}

// A file that another process's download holds is not removed: its rows,
// record and file stay.
TEST_F(DownloadKitTest, RemoveRefusesAFileAnotherDownloadHolds) {
  TestServer server;
  const std::string body = Body(200000);
  SetHeld(server, "/held.bin", body, 4000);
  server.CloseGate();
  const std::string path = Path("held.bin");
  ASSERT_EQ(Start(server.Url("/held.bin"), path), 0);
  const uint64_t id = MultiTaskDown::GetLastStartId();
  WaitBytes(id, 4000);
  ASSERT_EQ(manager_.StopDownloadById(id), 0);
  ASSERT_TRUE(PumpUntil([this] { return Ends() == 1; }));
  server.OpenGate();
  // The lock a download's writer holds, from an open file of its own.
  int held = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(held, F_OFD_SETLK, &lock), 0);
  hostkit::RemoveRequest request;
  request.save_path = path;
  request.delete_file = true;
  EXPECT_EQ(hostkit::Remove(manager_, request).outcome, hostkit::RemoveResult::kElsewhere);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(RunningRowsOf(path), 1);
  VXResumeRecord record;
  EXPECT_TRUE(VXResumeDb().Find(path.c_str(), &record));
  // The history's row of it shows it as another's.
  manager_.MultiUnInitialize();
  manager_.MultiInitialize();
  std::vector<hostkit::DownloadRow> rows = hostkit::TakeSnapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, hostkit::RowState::kElsewhere);
  close(held);
  EXPECT_EQ(hostkit::Remove(manager_, request).outcome, hostkit::RemoveResult::kRemoved);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The watcher tells of a change on its own thread, and ends at once when
// nothing changes.
TEST_F(DownloadKitTest, WatcherTellsOfChangesAndEndsWhenIdle) {
  TestServer server;
  server.Set("/w.bin", Response::Ok(Body(3000)));
  std::mutex mutex;
  std::condition_variable told;
  int changes = 0;
  {
    hostkit::StateWatcher watcher(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          ++changes;
          told.notify_all();
        },
        std::chrono::milliseconds(50));
    ASSERT_EQ(Start(server.Url("/w.bin"), Path("w.bin")), 0);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(told.wait_for(lock, std::chrono::minutes(1), [&] { return changes > 0; }));
  }
  ASSERT_TRUE(PumpUntil([this] { return Ends() == 1; }));
  // Made and ended with nothing to tell.
  {
    hostkit::StateWatcher idle([] {}, std::chrono::milliseconds(50));
  }
}

// Each job of the start queue knows the id of its download in the
// engine's snapshot, placed or refused.
TEST_F(DownloadKitTest, QueuedJobsKnowTheirDownloadsId) {
  TestServer server;
  server.Set("/q.bin", Response::Ok(Body(2000)));
  hostkit::StartQueue::Settings settings;
  settings.retries = 0;
  hostkit::StartQueue queue(manager_, settings);
  hostkit::StartRequest placed, refused;
  placed.kind = refused.kind = TARNEL_START_FILE;
  placed.link = server.Url("/q.bin");
  placed.path = Path("q.bin");
  refused.link = server.Url("/none.bin");
  refused.path = Path("none.bin");
  const hostkit::JobId first = queue.Add(placed), second = queue.Add(refused);
  ASSERT_TRUE(PumpUntil([&] {
    hostkit::JobView view;
    return queue.Find(second, &view) && view.Final() && queue.Find(first, &view) &&
           view.state != hostkit::JobState::kWaiting && view.state != hostkit::JobState::kStarting;
  }));
  for (hostkit::JobId id : {first, second}) {
    hostkit::JobView view;
    ASSERT_TRUE(queue.Find(id, &view));
    ASSERT_NE(view.download_id, 0u);
    bool found = false;
    for (const auto& row : hostkit::EngineDownloads()) {
      if (row.id != view.download_id) continue;
      found = true;
      EXPECT_EQ(row.save_path, id == first ? placed.path : refused.path);
      if (id == second) {
        EXPECT_EQ(row.state, hostkit::RowState::kFailed);
      }
    }
    EXPECT_TRUE(found);
  }
  ASSERT_TRUE(PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }));
}

}  // namespace
