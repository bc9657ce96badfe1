// The host's control of single downloads: StopDownload, the continuation of
// a stopped one, and the snapshot of every download (GetDownloadStates).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "end_recording_host.h"
#include "test_server.h"

namespace {

using tarnel_test::Body;
using tarnel_test::PumpUntil;
using tarnel_test::ReadFile;
using tarnel_test::Request;
using tarnel_test::Response;
using tarnel_test::RunningRows;
using tarnel_test::ShownFiles;
using tarnel_test::TestServer;
using tarnel_test::TlsOptions;

using End = tarnel_test::DownloadEnd;

// One download of the snapshot, its texts copied.
struct Shot {
  bool found = false;
  std::string url;
  uint64_t received = 0;
  int64_t total = 0;
  uint64_t speed = 0;
  int32_t state = -1;
  TarnelFailure how{};
};

std::vector<TarnelDownloadState> Snapshot() {
  std::vector<TarnelDownloadState> states(4);
  for (;;) {
    int count = MultiTaskDown::GetDownloadStates(states.data(), static_cast<int>(states.size()));
    if (count <= static_cast<int>(states.size())) {
      states.resize(static_cast<size_t>(count));
      return states;
    }
    MultiTaskDown::FreeDownloadStates(states.data(), static_cast<int>(states.size()));
    states.resize(static_cast<size_t>(count));
  }
}

Shot ShotOf(const std::string& save_path) {
  std::vector<TarnelDownloadState> states = Snapshot();
  Shot shot;
  for (const TarnelDownloadState& s : states) {
    if (save_path != s.save_path) continue;
    shot = {true, s.url, s.received, s.total, s.bytes_per_second, s.state, s.how};
  }
  MultiTaskDown::FreeDownloadStates(states.data(), static_cast<int>(states.size()));
  return shot;
}

class DownloadControlTest : public tarnel_test::EndRecordingHost {};

// A download stopped mid-body ends as "stopped" with its row and its partial
// file kept, the snapshot's figures those of the file; continued, it
// completes byte for byte the server's file, over HTTP and over TLS.
TEST_F(DownloadControlTest, StoppedDownloadKeepsItsPartAndContinues) {
  TestServer http;
  TestServer https(TlsOptions{});
  const size_t size = 600000, first = 65536;
  for (TestServer* server : {&http, &https}) {
    SCOPED_TRACE(server->tls() ? "tls" : "plain");
    const std::string body = Body(size, server->tls() ? 2 : 1);
    const std::string path = SavePath(server->tls() ? "tls.bin" : "plain.bin");
    const std::string url = server->Url("/f.bin");
    server->Set("/f.bin", [body](const Request& request) {
      Response answer = Response::Ranged(request, body, "\"v1\"");
      if (request.Header("Range").empty()) {
        // The first piece, then nothing until the gate opens.
        answer.pieces = {first};
        answer.gated = true;
      }
      return answer;
    });
    server->CloseGate();
    ASSERT_EQ(Start(url, path), 0);
    ASSERT_TRUE(PumpUntil([&] { return ShotOf(path).received == first; }));
    Shot running = ShotOf(path);
    EXPECT_EQ(running.state, TARNEL_STATE_DOWNLOADING);
    EXPECT_EQ(running.total, static_cast<int64_t>(size));
    EXPECT_EQ(running.url, url);

    ASSERT_EQ(manager_.StopDownload(path.c_str()), 0);
    WaitEnds(path, 1);
    server->OpenGate();
    End stopped = EndsOf(path)[0];
    EXPECT_FALSE(stopped.completed);
    EXPECT_EQ(stopped.how.cause, TARNEL_CAUSE_STOPPED);
    EXPECT_STREQ(stopped.how.text, "stopped");
    Shot after = ShotOf(path);
    EXPECT_EQ(after.state, TARNEL_STATE_STOPPED);
    EXPECT_EQ(after.how.cause, TARNEL_CAUSE_STOPPED);
    EXPECT_EQ(after.speed, 0u);
    EXPECT_EQ(after.received, std::filesystem::file_size(path));
    EXPECT_EQ(after.received, first);
    int rows = 0;
    for (const auto& row : RunningRows()) rows += row.size() > 5 && row[5] == path ? 1 : 0;
    EXPECT_EQ(rows, 1);
    std::vector<std::string> shown = ShownFiles();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), path), 0);

    ASSERT_EQ(Continue(url, path), 0);
    EXPECT_EQ(MultiTaskDown::GetLastContinue().start, TARNEL_CONTINUE_APPENDED);
    WaitEnds(path, 2);
    EXPECT_TRUE(EndsOf(path)[1].completed);
    EXPECT_TRUE(ReadFile(path) == body);
    Shot done = ShotOf(path);
    EXPECT_EQ(done.state, TARNEL_STATE_FINISHED);
    EXPECT_EQ(done.received, size);
    EXPECT_EQ(done.total, static_cast<int64_t>(size));
    EXPECT_EQ(done.how.cause, TARNEL_CAUSE_NONE);
  }
  Finish();
  // Only the last run of each path is in the snapshot.
  std::vector<TarnelDownloadState> states = Snapshot();
  EXPECT_EQ(states.size(), 2u);
  MultiTaskDown::FreeDownloadStates(states.data(), static_cast<int>(states.size()));
}

// A body that only the server's close ends is not taken as complete when
// the stop closes its connection.
TEST_F(DownloadControlTest, StoppedBodyWithoutLengthIsNotComplete) {
  TestServer server;
  Response answer = Response::Ok(Body(100000, 4));
  answer.add_content_length = false;
  answer.pieces = {3000};
  answer.gated = true;
  server.Set("/open.bin", answer);
  server.CloseGate();
  const std::string path = SavePath("open.bin");
  ASSERT_EQ(Start(server.Url("/open.bin"), path), 0);
  ASSERT_TRUE(PumpUntil([&] { return ShotOf(path).received == 3000; }));
  EXPECT_EQ(ShotOf(path).total, -1);
  ASSERT_EQ(manager_.StopDownload(path.c_str()), 0);
  WaitEnds(path, 1);
  server.OpenGate();
  EXPECT_FALSE(EndsOf(path)[0].completed);
  EXPECT_EQ(EndsOf(path)[0].how.cause, TARNEL_CAUSE_STOPPED);
  EXPECT_EQ(ShotOf(path).state, TARNEL_STATE_STOPPED);
  Finish();
  EXPECT_TRUE(tarnel_test::DoneRows().empty());
}

// Starts that were refused show in the snapshot with their cause; a stop
// names only a download that runs; the shut-down stops what is left.
TEST_F(DownloadControlTest, SnapshotShowsRefusalsAndShutDown) {
  TestServer server;
  server.Set("/slow.bin", [](const Request&) {
    Response answer = Response::Ok(Body(200000, 3));
    answer.pieces = {1000};
    answer.gated = true;
    return answer;
  });
  server.CloseGate();
  EXPECT_EQ(manager_.StopDownload(SavePath("none.bin").c_str()), -1);
  EXPECT_EQ(manager_.StopDownload(nullptr), -1);
  EXPECT_EQ(Start(server.Url("/missing"), SavePath("missing.bin")), -1);
  Shot missing = ShotOf(SavePath("missing.bin"));
  EXPECT_EQ(missing.state, TARNEL_STATE_FAILED);
  EXPECT_EQ(missing.how.cause, TARNEL_CAUSE_HTTP_STATUS);
  EXPECT_EQ(missing.how.detail, 404);
  EXPECT_EQ(missing.total, -1);

  ASSERT_EQ(Start(server.Url("/slow.bin"), SavePath("slow.bin")), 0);
  ASSERT_TRUE(PumpUntil([&] { return ShotOf(SavePath("slow.bin")).received == 1000; }));
  ShutDown();
  server.OpenGate();
  Shot slow = ShotOf(SavePath("slow.bin"));
  EXPECT_EQ(slow.state, TARNEL_STATE_STOPPED);
  EXPECT_EQ(slow.how.cause, TARNEL_CAUSE_SHUT_DOWN);
  EXPECT_EQ(slow.received, 1000u);
  EXPECT_EQ(std::filesystem::file_size(SavePath("slow.bin")), 1000u);
}

// A stop asked for while the start waits for its answer refuses the start
// when the answer comes; the file is not made.
TEST_F(DownloadControlTest, StopDuringTheStartRefusesIt) {
  const std::string path = SavePath("late.bin");
  std::atomic<bool> stopped{false};
  TestServer server;  // after what its handler reads
  server.Set("/late.bin", [&](const Request&) {
    // The stop comes while the start waits for this answer.
    EXPECT_EQ(manager_.StopDownload(path.c_str()), 0);
    stopped = true;
    return Response::Ok("late");
  });
  EXPECT_EQ(Start(server.Url("/late.bin"), path), -1);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_STOPPED);
  Shot shot = ShotOf(path);
  EXPECT_EQ(shot.state, TARNEL_STATE_STOPPED);
  EXPECT_EQ(shot.how.cause, TARNEL_CAUSE_STOPPED);
  EXPECT_TRUE(EndsOf(path).empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
