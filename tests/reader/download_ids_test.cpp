// Downloads as hosts see them by id: the snapshot with ids, connections and
// options (GetDownloadStatesEx), its revision that hosts wait on, the calls
// by id, and what a host asks of a download's file: whether it can be
// continued (CheckPartialFile) and its removal (RemoveDownload).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "MultiTaskDown.h"
#include "VXResumeDb.h"
#include "end_recording_host.h"
#include "history/resume_record.h"
#include "history/running_table.h"
#include "test_server.h"

namespace {

using tarnel_test::Body;
using tarnel_test::PumpUntil;
using tarnel_test::Request;
using tarnel_test::Response;
using tarnel_test::RunningRows;
using tarnel_test::TestServer;

// One download of the snapshot with its texts copied.
struct Entry {
  bool found = false;
  TarnelDownloadStateEx state{};
  std::string url, save_path;
};

std::vector<Entry> Entries() {
  std::vector<TarnelDownloadStateEx> states(4);
  const uint32_t size = sizeof(TarnelDownloadStateEx);
  for (;;) {
    int count =
        MultiTaskDown::GetDownloadStatesEx(states.data(), static_cast<int>(states.size()), size);
    if (count <= static_cast<int>(states.size())) {
      states.resize(static_cast<size_t>(count));
      break;
    }
    MultiTaskDown::FreeDownloadStatesEx(states.data(), static_cast<int>(states.size()), size);
    states.resize(static_cast<size_t>(count));
  }
  std::vector<Entry> entries;
  for (const TarnelDownloadStateEx& s : states) {
    entries.push_back({true, s, s.url, s.save_path});
    entries.back().state.url = entries.back().state.save_path = nullptr;
  }
  MultiTaskDown::FreeDownloadStatesEx(states.data(), static_cast<int>(states.size()), size);
  return entries;
}

Entry EntryOf(uint64_t id) {
  for (const Entry& entry : Entries())
    if (entry.state.id == id) return entry;
  return Entry{};
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class DownloadIdsTest : public tarnel_test::EndRecordingHost {
 protected:
  void TearDown() override {
    EndRecordingHost::TearDown();
    MultiTaskDown::SetConnections(1, 0);
  }
  // Silent connections beside others are given up after half of it: long
  // enough for a gated answer to wait for the test.
  DWORD NetTimeoutMs() const override { return 20000; }

  // A download of url into path over several connections, each range's
  // answer held after its first piece bytes until the gate opens; returns
  // its id once every connection has written that piece.
  uint64_t StartHeldSplit(TestServer& server, const std::string& url, const std::string& path,
                          const std::string& body, size_t piece, int connections) {
    MultiTaskDown::SetConnections(connections, 64 * 1024);
    server.Set("/split.bin", [body, piece](const Request& request) {
      Response answer = Response::Ranged(request, body, "\"s1\"");
      answer.pieces = {piece};
      answer.gated = true;
      return answer;
    });
    server.CloseGate();
    EXPECT_EQ(Start(url, path), 0);
    const uint64_t id = MultiTaskDown::GetLastStartId();
    EXPECT_TRUE(PumpUntil([&] {
      Entry entry = EntryOf(id);
      return entry.state.connections == connections &&
             entry.state.received == piece * static_cast<uint64_t>(connections);
    })) << EntryOf(id).state.received;
    return id;
  }
};

// The bytes of a download over several connections are those its ranges
// wrote, every connection counted, while the file's size already reaches
// past its holes to the last range's first bytes.
TEST_F(DownloadIdsTest, SplitDownloadCountsTheBytesItsRangesWroteNotTheFileSize) {
  TestServer server;
  const std::string body = Body(4 << 20, 7);
  const std::string path = SavePath("split.bin");
  const size_t piece = 64 * 1024;
  const uint64_t id = StartHeldSplit(server, server.Url("/split.bin"), path, body, piece, 4);
  Entry entry = EntryOf(id);
  ASSERT_TRUE(entry.found);
  EXPECT_EQ(entry.state.state, TARNEL_STATE_DOWNLOADING);
  EXPECT_EQ(entry.state.received, 4 * piece);
  EXPECT_EQ(entry.state.total, static_cast<int64_t>(body.size()));
  EXPECT_EQ(entry.state.connections_asked, 4);
  // The file's size is the end of the last range's bytes.
  EXPECT_GT(std::filesystem::file_size(path), body.size() * 3 / 4);
  // The old snapshot tells the same bytes.
  std::vector<TarnelDownloadState> old(8);
  int count = MultiTaskDown::GetDownloadStates(old.data(), static_cast<int>(old.size()));
  ASSERT_GE(count, 1);
  EXPECT_EQ(old[0].received, 4 * piece);
  MultiTaskDown::FreeDownloadStates(old.data(), std::min(count, 8));

  ASSERT_EQ(manager_.StopDownloadById(id), 0);
  // Once the snapshot says it ended, what it keeps for a continuation is
  // written: its ranges, the bytes it counted.
  ASSERT_TRUE(PumpUntil([&] { return EntryOf(id).state.state == TARNEL_STATE_STOPPED; }));
  VXResumeRanges row;
  tarnel_reader::ByteRanges held;
  ASSERT_TRUE(tarnel_reader::ResumeTable().FindRanges(path.c_str(), &row));
  ASSERT_TRUE(tarnel_reader::ReadRangesText(row.done, body.size(), &held)) << row.done;
  EXPECT_EQ(tarnel_reader::RangesSize(held), 4 * piece);
  WaitEnds(path, 1);
  server.OpenGate();
  entry = EntryOf(id);
  EXPECT_EQ(entry.state.state, TARNEL_STATE_STOPPED);
  EXPECT_EQ(entry.state.connections, 0);
  EXPECT_EQ(entry.state.received, 4 * piece);
}

// Each start, placed or refused, has an id of its own that the snapshot
// shows it by, with the options it runs with; stop and speed limit act by
// it.
TEST_F(DownloadIdsTest, EachStartHasAnIdThatTheHostActsBy) {
  TestServer server;
  server.Set("/held.bin", [](const Request&) {
    Response answer = Response::Ok(Body(300000, 2));
    answer.pieces = {1000};
    answer.gated = true;
    return answer;
  });
  server.CloseGate();
  EXPECT_EQ(Start(server.Url("/none"), SavePath("none.bin")), -1);
  const uint64_t refused = MultiTaskDown::GetLastStartId();
  EXPECT_NE(refused, 0u);
  EXPECT_EQ(EntryOf(refused).state.state, TARNEL_STATE_FAILED);
  EXPECT_EQ(EntryOf(refused).state.how.detail, 404);

  MultiTaskDown::SetConnections(3, 0);
  const std::string url = server.Url("/held.bin");
  const std::string path = SavePath("held.bin");
  TarnelRequestOptions options{};
  options.insecure = 1;
  options.rate_limit = 1 << 20;
  ASSERT_EQ(StartWith(url, path, options), 0);
  const uint64_t id = MultiTaskDown::GetLastStartId();
  EXPECT_NE(id, refused);
  Entry entry = EntryOf(id);
  ASSERT_TRUE(entry.found);
  EXPECT_EQ(entry.url, url);
  EXPECT_EQ(entry.save_path, path);
  EXPECT_EQ(entry.state.size, sizeof(TarnelDownloadStateEx));
  EXPECT_EQ(entry.state.connections_asked, 3);
  EXPECT_EQ(entry.state.insecure, 1);
  EXPECT_EQ(entry.state.rate_limit, 1u << 20);
  ASSERT_TRUE(PumpUntil([&] { return EntryOf(id).state.received == 1000; }));
  // A server without ranges: one connection.
  EXPECT_EQ(EntryOf(id).state.connections, 1);

  EXPECT_EQ(manager_.SetDownloadRateLimitById(id, 4096), 0);
  EXPECT_EQ(EntryOf(id).state.rate_limit, 4096u);
  EXPECT_EQ(manager_.SetDownloadRateLimitById(refused, 4096), -1);
  EXPECT_EQ(manager_.StopDownloadById(refused), -1);
  EXPECT_EQ(manager_.StopDownloadById(0), -1);
  ASSERT_EQ(manager_.StopDownloadById(id), 0);
  WaitEnds(path, 1);
  server.OpenGate();
  EXPECT_EQ(EndsOf(path)[0].cause, TARNEL_CAUSE_STOPPED);
  EXPECT_EQ(EntryOf(id).state.state, TARNEL_STATE_STOPPED);
}

// A host learns the id of its start as soon as the start has it, and a
// stop by that id reaches the start while it waits for its answer.
TEST_F(DownloadIdsTest, StopByIdRefusesAStartStillWaiting) {
  TestServer server;
  const std::string url = server.Url("/late.bin");
  const std::string path = SavePath("late.bin");
  std::atomic<uint64_t> begun{0};
  std::atomic<int> stopped{-1};
  server.Set("/late.bin", [&](const Request&) {
    // The start's own entry, still starting.
    EXPECT_EQ(EntryOf(begun).state.state, TARNEL_STATE_STARTING);
    stopped = manager_.StopDownloadById(begun);
    return Response::Ok("late");
  });
  TarnelRequestOptions options{};
  options.on_begin = [](void* context, uint64_t id) {
    static_cast<std::atomic<uint64_t>*>(context)->store(id);
  };
  options.begin_context = &begun;
  EXPECT_EQ(StartWith(url, path, options), -1);
  EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_STOPPED);
  EXPECT_EQ(stopped.load(), 0);
  EXPECT_NE(begun.load(), 0u);
  EXPECT_EQ(begun.load(), MultiTaskDown::GetLastStartId());
  EXPECT_EQ(EntryOf(begun).state.state, TARNEL_STATE_STOPPED);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A start refused before it began has no id.
  options.fields = nullptr;
  options.user_agent = "bad\nagent";
  begun = 0;
  EXPECT_EQ(StartWith(url, path, options), -1);
  EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_BAD_OPTION);
  EXPECT_EQ(MultiTaskDown::GetLastStartId(), 0u);
  EXPECT_EQ(begun.load(), 0u);
}

// A host waits for the revision to pass the one it saw: a start, its bytes
// and its end each wake it; a wake ends a wait without a change.
TEST_F(DownloadIdsTest, WaitersHearOfChangesWithoutPolling) {
  TestServer server;
  server.Set("/f.bin", Response::Ok(Body(5000, 1)));
  uint64_t seen = MultiTaskDown::GetDownloadStatesRevision();
  std::atomic<uint64_t> woke{0};
  std::thread waiter([&] { woke = MultiTaskDown::WaitDownloadStates(seen, 60000); });
  const std::string path = SavePath("f.bin");
  ASSERT_EQ(Start(server.Url("/f.bin"), path), 0);
  waiter.join();
  EXPECT_GT(woke.load(), seen);
  WaitEnds(path, 1);
  const uint64_t id = MultiTaskDown::GetLastStartId();
  Entry entry = EntryOf(id);
  EXPECT_EQ(entry.state.state, TARNEL_STATE_FINISHED);
  EXPECT_LE(entry.state.revision, MultiTaskDown::GetDownloadStatesRevision());
  EXPECT_GT(entry.state.revision, seen);

  // Nothing changes: only a wake ends the wait, with the same revision.
  seen = MultiTaskDown::GetDownloadStatesRevision();
  std::atomic<bool> done{false};
  uint64_t after = 0;
  std::thread idle([&] {
    after = MultiTaskDown::WaitDownloadStates(seen, -1);
    done = true;
  });
  ASSERT_TRUE(PumpUntil([&] {
    MultiTaskDown::WakeDownloadStatesWaiters();
    return done.load();
  }));
  idle.join();
  EXPECT_EQ(after, seen);
  EXPECT_EQ(MultiTaskDown::WaitDownloadStates(seen, 0), seen);
}

// A record of a newer, longer layout gets the fields both know and zeroes
// past them; one shorter than the first layout is refused.
TEST_F(DownloadIdsTest, RecordsOfANewerLayoutGetTheFieldsBothKnow) {
  EXPECT_EQ(Start("http://127.0.0.1:1/x", SavePath("x.bin")), -1);
  struct Newer {
    TarnelDownloadStateEx known;
    uint64_t later[3];
  };
  Newer records[2];
  memset(records, 0xAB, sizeof records);
  int count = MultiTaskDown::GetDownloadStatesEx(&records[0].known, 2, sizeof(Newer));
  ASSERT_EQ(count, 1);
  EXPECT_EQ(records[0].known.size, sizeof(TarnelDownloadStateEx));
  EXPECT_EQ(records[0].known.id, MultiTaskDown::GetLastStartId());
  EXPECT_STREQ(records[0].known.save_path, SavePath("x.bin").c_str());
  for (uint64_t later : records[0].later) EXPECT_EQ(later, 0u);
  MultiTaskDown::FreeDownloadStatesEx(&records[0].known, count, sizeof(Newer));
  EXPECT_EQ(records[0].known.url, nullptr);
  EXPECT_EQ(MultiTaskDown::GetDownloadStatesEx(&records[0].known, 2, 8), -1);
  EXPECT_EQ(MultiTaskDown::GetDownloadStatesEx(nullptr, 0, 0), 1);
}

// Whether a partial file can be continued is judged by the link it is
// asked for and by the validators and ranges recorded for it: a split
// download's mark is no validator, and what a split file holds is its
// ranges, not its size.
TEST_F(DownloadIdsTest, PartialFileIsJudgedByItsLinkAndItsRealValidators) {
  const std::string link = "http://127.0.0.1:9/file.bin";
  struct Case {
    const char* name;
    size_t size;  // bytes in the file; 0 with missing
    bool missing;
    const char* record;  // "strong", "weak", "dated", "split", "split-ranges" or ""
    uint64_t total;      // the recorded length
    const char* asked;   // the link asked with
    int32_t kind;
    bool split;
    uint64_t held;
  } cases[] = {
      {"missing", 0, true, "strong", 1000, link.c_str(), TARNEL_PARTIAL_MISSING, false, 0},
      {"no-record", 300, false, "", 0, link.c_str(), TARNEL_PARTIAL_ON_DISK, false, 300},
      {"strong", 300, false, "strong", 1000, link.c_str(), TARNEL_PARTIAL_CONTINUABLE, false, 300},
      {"last-hop", 300, false, "strong", 1000, "http://127.0.0.1:9/final.bin",
       TARNEL_PARTIAL_CONTINUABLE, false, 300},
      {"other-link", 300, false, "strong", 1000, "http://127.0.0.1:9/other.bin",
       TARNEL_PARTIAL_ON_DISK, false, 300},
      {"weak-only", 300, false, "weak", 1000, link.c_str(), TARNEL_PARTIAL_ON_DISK, false, 300},
      {"dated", 300, false, "dated", 1000, link.c_str(), TARNEL_PARTIAL_CONTINUABLE, false, 300},
      {"too-long", 1200, false, "strong", 1000, link.c_str(), TARNEL_PARTIAL_ON_DISK, false, 1200},
      {"empty", 0, false, "strong", 1000, link.c_str(), TARNEL_PARTIAL_ON_DISK, false, 0},
      {"split-mark-only", 6000, false, "split", 10000, link.c_str(), TARNEL_PARTIAL_ON_DISK, true,
       0},
      {"split-ranges", 6000, false, "split-ranges", 10000, link.c_str(), TARNEL_PARTIAL_CONTINUABLE,
       true, 2000},
      {"split-other-link", 6000, false, "split-ranges", 10000, "http://127.0.0.1:9/other.bin",
       TARNEL_PARTIAL_ON_DISK, true, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = SavePath(std::string(c.name) + ".part");
    if (!c.missing) WriteFile(path, std::string(c.size, 'x'));
    const std::string kind = c.record;
    tarnel_reader::HeadFacts facts;
    if (kind == "strong") facts.etag = "\"v1\"";
    if (kind == "weak") facts.etag = "W/\"v1\"";
    if (kind == "dated") facts.last_modified = "Mon, 04 Jan 2027 10:00:00 GMT";
    if (kind == "strong" || kind == "weak" || kind == "dated") {
      tarnel_reader::RecordStart(link.c_str(), "http://127.0.0.1:9/final.bin", path.c_str(), facts,
                                 c.total);
    } else if (kind == "split" || kind == "split-ranges") {
      ASSERT_TRUE(
          tarnel_reader::RecordSplitStart(link.c_str(), link, path.c_str(), c.total, "\"s1\""));
      if (kind == "split-ranges") {
        tarnel_reader::RecordSplitRanges(path.c_str(), "\"s1\"", "", {{0, 1000}, {5000, 6000}});
      }
    }
    // The check reads the tables by a connection of its own.
    ASSERT_TRUE(tarnel_test::HistoryWritten());
    TarnelPartialFile partial{};
    ASSERT_EQ(MultiTaskDown::CheckPartialFile(c.asked, path.c_str(), &partial), 0);
    EXPECT_EQ(partial.kind, c.kind);
    EXPECT_EQ(partial.split != 0, c.split);
    EXPECT_EQ(partial.held, c.held);
    EXPECT_EQ(partial.total, c.missing || kind.empty() ? 0 : c.total);
  }
  TarnelPartialFile partial{};
  EXPECT_EQ(MultiTaskDown::CheckPartialFile(nullptr, "x", &partial), -1);
}

// Removing a stopped download forgets its row, its record and its ranges,
// and deletes its file when asked; a download that runs is refused, in this
// process and when another open file holds it.
TEST_F(DownloadIdsTest, RemoveForgetsEverythingOfAStoppedDownloadAndRefusesARunningOne) {
  TestServer server;
  const std::string body = Body(4 << 20, 9);
  const std::string path = SavePath("split.bin");
  const std::string url = server.Url("/split.bin");
  const uint64_t id = StartHeldSplit(server, url, path, body, 64 * 1024, 4);
  int error = -1;
  EXPECT_EQ(MultiTaskDown::RemoveDownload(path.c_str(), TARNEL_REMOVE_FILE, &error),
            TARNEL_REMOVE_RUNNING);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_EQ(manager_.StopDownloadById(id), 0);
  WaitEnds(path, 1);
  server.OpenGate();
  VXResumeRecord record;
  VXResumeRanges ranges;
  ASSERT_TRUE(tarnel_reader::ResumeTable().Find(path.c_str(), &record));
  ASSERT_TRUE(tarnel_reader::ResumeTable().FindRanges(path.c_str(), &ranges));
  auto rows_of = [&] {
    int rows = 0;
    for (const auto& row : RunningRows()) rows += row.size() > 5 && row[5] == path;
    return rows;
  };
  ASSERT_EQ(rows_of(), 1);

  // Another open file's lock, as a download of another process holds one.
  int held = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(held, F_OFD_SETLK, &lock), 0);
  EXPECT_EQ(MultiTaskDown::RemoveDownload(path.c_str(), TARNEL_REMOVE_FILE, &error),
            TARNEL_REMOVE_IN_USE);
  TarnelPartialFile partial{};
  ASSERT_EQ(MultiTaskDown::CheckPartialFile(url.c_str(), path.c_str(), &partial), 0);
  EXPECT_EQ(partial.in_use, 1);
  EXPECT_EQ(rows_of(), 1);
  EXPECT_TRUE(tarnel_reader::ResumeTable().Find(path.c_str(), &record));
  close(held);
  ASSERT_EQ(MultiTaskDown::CheckPartialFile(url.c_str(), path.c_str(), &partial), 0);
  EXPECT_EQ(partial.in_use, 0);
  EXPECT_EQ(partial.kind, TARNEL_PARTIAL_CONTINUABLE);
  EXPECT_EQ(partial.held, 4u * 64 * 1024);

  EXPECT_EQ(MultiTaskDown::RemoveDownload(path.c_str(), TARNEL_REMOVE_FILE, &error),
            TARNEL_REMOVED);
  EXPECT_EQ(rows_of(), 0);
  EXPECT_FALSE(EntryOf(id).found);  // nor does the snapshot keep its end
  EXPECT_FALSE(tarnel_reader::ResumeTable().Find(path.c_str(), &record));
  EXPECT_FALSE(tarnel_reader::ResumeTable().FindRanges(path.c_str(), &ranges));
  EXPECT_FALSE(std::filesystem::exists(path));
  // Nothing left: removing it again is no fault.
  EXPECT_EQ(MultiTaskDown::RemoveDownload(path.c_str(), TARNEL_REMOVE_FILE, &error),
            TARNEL_REMOVED);
}

// The finished rows go only when asked, and a folder in a file's place is
// never deleted.
TEST_F(DownloadIdsTest, RemoveTakesFinishedRowsWhenAskedAndNoFolder) {
  TestServer server;
  server.Set("/f.bin", Response::Ok(Body(2000, 3)));
  const std::string path = SavePath("f.bin");
  ASSERT_EQ(Start(server.Url("/f.bin"), path), 0);
  WaitEnds(path, 1);
  ASSERT_TRUE(PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }));
  ASSERT_EQ(tarnel_test::DoneRows().size(), 1u);
  EXPECT_EQ(MultiTaskDown::RemoveDownload(path.c_str(), 0, nullptr), TARNEL_REMOVED);
  EXPECT_EQ(tarnel_test::DoneRows().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(MultiTaskDown::RemoveDownload(path.c_str(), TARNEL_REMOVE_FINISHED_ROWS, nullptr),
            TARNEL_REMOVED);
  EXPECT_TRUE(tarnel_test::DoneRows().empty());

  const std::string folder = SavePath("folder.bin");
  std::filesystem::create_directory(folder);
  int error = 0;
  EXPECT_EQ(MultiTaskDown::RemoveDownload(folder.c_str(), TARNEL_REMOVE_FILE, &error),
            TARNEL_REMOVE_FILE_KEPT);
  EXPECT_EQ(error, EISDIR);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

}  // namespace
