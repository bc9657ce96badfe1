// Faults of the process: a full task table, a long run of downloads, a
// shut-down while many run, and a kill in the middle of a download.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine_host.h"
#include "history/resume_record.h"
#include "history/running_table.h"
#include "ranged_answer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FAULT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FAULT_TEST_SANITIZED 1
#endif
#endif

namespace tarnel_test {
namespace {

using tarnel_test::Ranges;
using tarnel_test::Request;
using tarnel_test::Response;
using tarnel_test::ServerCert;
using tarnel_test::TestServer;
using tarnel_test::TlsOptions;

// Resident memory in KiB, from /proc/self/status.
long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Turns that wait for a held body must outlast the starts of a full table.
class LongTimeoutHost : public EngineHost {
 protected:
  DWORD NetTimeoutMs() const override { return 30000; }
};

// 256 downloads fill the table; the 257th is refused before it connects, so
// it leaves no row and does not empty a file already at its save path.
// The 256 are held after their first piece until then, and all complete.
TEST_F(LongTimeoutHost, TheTableHolds256AndRefusesThe257th) {
  // The finished view is shown, so turns do not refill the list: 256
  // refills of up to 256 rows each would measure the list, not the table.
  UiInterface::StartShowDone();
  TestServer server;
  server.CloseGate();
  const int kSlots = static_cast<int>(manager_.GetMaxTaskCount());
  ASSERT_EQ(kSlots, 256);
  for (int i = 0; i <= kSlots; ++i) {
    Response r = Response::Ok(Body(2000, static_cast<unsigned>(i)));
    r.pieces = {1000};
    r.gated = true;
    server.Set("/f" + std::to_string(i), r);
  }
  for (int i = 0; i < kSlots; ++i) {
    ASSERT_EQ(Start(server.Url("/f" + std::to_string(i)), SavePath("f" + std::to_string(i))), 0)
        << i;
  }
  EXPECT_EQ(manager_.GetAllTaskCount(), 256u);
  std::string refused = server.Url("/f256");
  { std::ofstream(SavePath("f256")) << "keep"; }
  EXPECT_EQ(Start(refused, SavePath("f256")), -1);
  EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_TABLE_FULL);
  EXPECT_EQ(server.Hits("/f256"), 0u);
  EXPECT_EQ(ReadFile(SavePath("f256")), "keep");
  // The rows follow the starts through the history's writer.
  ASSERT_TRUE(HistoryWritten());
  EXPECT_TRUE(RunningRowOf(refused).empty());
  EXPECT_EQ(RunningRows().size(), 256u);
  server.OpenGate();

  ASSERT_TRUE(PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }, 60000));
  // A slot is free again once the table drains.
  ASSERT_EQ(Start(refused, SavePath("f256")), 0);
  Finish();
  for (int i = 0; i <= kSlots; ++i) {
    EXPECT_EQ(ReadFile(SavePath("f" + std::to_string(i))), Body(2000, static_cast<unsigned>(i)))
        << i;
  }
  EXPECT_TRUE(RunningRows().empty());
  EXPECT_EQ(DoneRows().size(), 257u);
  EXPECT_EQ(ShownFiles().size(), 257u);
}

// Each download commits four transactions; in memory, where there is a
// memory file system, their syncs do not set the pace of a long run.
class InMemoryHost : public EngineHost {
 protected:
  std::filesystem::path ScratchParent() const override {
    std::error_code error;
    if (std::filesystem::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0) {
      return "/dev/shm";
    }
    return EngineHost::ScratchParent();
  }
};

// A thousand starts and completions, one after another: the descriptors
// come back to what they were with no download, and (without a sanitizer's
// own bookkeeping) resident memory after the first hundred grows by less
// than 4 KiB a download.
TEST_F(InMemoryHost, AThousandDownloadsInARowLeaveNothingBehind) {
  TestServer http;
  TestServer https(TlsOptions{ServerCert::kLocalhost});
  http.Set("/f.bin", Response::Ok(Body(3000, 1)));
  https.Set("/f.bin", Response::Ok(Body(3000, 1)));
  const int idle = OpenDescriptors();
  // A completed task leaves the table just before its connection and file
  // are closed, and the server closes its side when it sees the end: allow
  // for those two at the moment of a count.
  auto settled = [idle] { return OpenDescriptors() == idle; };
  long resident = 0;
  for (int i = 0; i < 1000; ++i) {
    TestServer& server = i % 4 == 3 ? https : http;
    ASSERT_EQ(Start(server.Url("/f.bin"), SavePath("f.bin")), 0) << i;
    ASSERT_TRUE(PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }, 30000, 1)) << i;
    if (i % 100 == 99) {
      ASSERT_LE(OpenDescriptors(), idle + 2) << i;
    }
    if (i == 99) resident = ResidentKib();
  }
  EXPECT_TRUE(PumpUntil(settled, 60000, 1))
      << OpenDescriptors() << " descriptors, " << idle << " before";
#ifndef FAULT_TEST_SANITIZED
  EXPECT_LT(ResidentKib() - resident, 900 * 4) << "KiB grown over 900 downloads";
#else
  (void)resident;  // LeakSanitizer checks memory in this build
#endif
  Finish();
  EXPECT_EQ(ReadFile(SavePath("f.bin")), Body(3000, 1));
  EXPECT_TRUE(RunningRows().empty());
  EXPECT_EQ(DoneRows().size(), 1000u);
  EXPECT_EQ(ShownFiles().size(), 1000u);
}

// Shut-down while 50 downloads wait for servers that no time-out of theirs
// gives up returns; every download keeps its row and its partial file.
TEST_F(LongTimeoutHost, ShutDownWhileFiftyRun) {
  SetNetTimeoutForTesting(tarnel_test::kNoNetTimeOutMs);
  TestServer http;
  TestServer https(TlsOptions{ServerCert::kLocalhost});
  std::string body = Body(1 << 20, 2);
  Response stalled = Response::Ok(body);
  stalled.pieces = {6000};
  stalled.piece_delay_ms = 30 * 60 * 1000;  // past any wait of the test
  http.Set("/big.bin", stalled);
  https.Set("/big.bin", stalled);
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) {
    names.push_back("big" + std::to_string(i) + ".bin");
    ASSERT_EQ(Start((i % 2 == 0 ? http : https).Url("/big.bin"), SavePath(names.back())), 0);
  }
  ASSERT_TRUE(PumpUntil([&] {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return !ReadFile(SavePath(n)).empty(); });
  }));
  ShutDown();
  EXPECT_EQ(manager_.GetAllTaskCount(), 0u);
  EXPECT_EQ(RunningRows().size(), 50u);
  for (const std::string& name : names) {
    std::string file = ReadFile(SavePath(name));
    EXPECT_TRUE(std::filesystem::exists(SavePath(name))) << name;
    EXPECT_EQ(file, body.substr(0, file.size())) << name;
  }
  EXPECT_TRUE(ShownFiles().empty());
  EXPECT_TRUE(DoneRows().empty());
}

// "ok" when SQLite finds the file sound (a journal left by the kill is
// rolled back first, as any later start would do).
std::string IntegrityOf(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    result = "cannot check";
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

// A child that runs child_test against port and writes its folder, then a
// line feed, once its download has reported a turn; it is killed with
// SIGKILL then. The folder ("" when the child never reported) and the
// child's status.
struct Killed {
  std::string dir;
  int status = -1;
};
Killed RunUntilReportedThenKill(const char* child_test, int port) {
  Killed killed;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return killed;
  pid_t child = SpawnChild(child_test, std::to_string(port) + " " + std::to_string(report[1]), 0,
                           {report[1]});
  close(report[1]);
  if (child <= 0) {
    close(report[0]);
    return killed;
  }
  for (;;) {
    pollfd wait{report[0], POLLIN, 0};
    char c;
    if (poll(&wait, 1, 30000) != 1 || read(report[0], &c, 1) != 1 || c == '\n') break;
    killed.dir.push_back(c);
  }
  close(report[0]);
  kill(child, SIGKILL);
  killed.status = WaitChild(child, 10000);
  return killed;
}

// The process is killed in the middle of a download, after one download had
// completed; started again in the same folder it finds both database files
// sound, the finished row, and the running row of the cut download.
TEST(KillTest, BothDatabasesSurviveAndTheRunningRowStays) {
  TestServer server;
  Response slow = Response::Ok(Body(1 << 20, 3));
  slow.pieces = {4095};
  slow.piece_delay_ms = 20;
  server.Set("/slow.bin", slow);
  server.Set("/small.bin", Response::Ok(Body(5000, 4)));

  const Killed killed =
      RunUntilReportedThenKill("FaultChild.DISABLED_DownloadsUntilKilled", server.port());
  const std::string& dir = killed.dir;
  ASSERT_FALSE(dir.empty()) << "the child never reported";
  ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL)
      << "status " << killed.status;

  EXPECT_EQ(IntegrityOf(dir + "/VXDownload.db"), "ok");
  EXPECT_EQ(IntegrityOf(dir + "/VXDownDone.db"), "ok");

  std::filesystem::path old_dir = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  tarnel_reader::ReopenRunningTable(nullptr);
  MultiTaskDown manager;
  manager.MultiInitialize();
  std::vector<std::string> row = RunningRowOf(server.Url("/slow.bin"));
  ASSERT_EQ(row.size(), 7u);
  EXPECT_EQ(row[0], "slow.bin");
  EXPECT_EQ(row[1], "1.0MB\n");
  EXPECT_NE(row[3], "0/100");
  EXPECT_EQ(row[5], dir + "/slow.bin");
  std::string part = ReadFile(dir + "/slow.bin");
  EXPECT_GT(part.size(), 0u);
  EXPECT_EQ(part, Body(1 << 20, 3).substr(0, part.size()));
  Rows done = DoneRows();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0][3], dir + "/small.bin");
  manager.MultiUnInitialize();
  std::filesystem::current_path(old_dir);
  tarnel_reader::ReopenRunningTable(nullptr);
  std::filesystem::remove_all(dir);
}

// The process is killed in the middle of a download over several
// connections: started again, it continues the file from the ranges that
// were recorded, asking for the missing ones alone, and ends with the file
// whole.
TEST(KillTest, ASplitDownloadContinuesWithTheMissingRanges) {
  const std::string body = Body(2 << 20, 5);
  TestServer server;
  std::atomic<bool> slow{true};
  server.Set("/split.bin", [&body, &slow](const Request& r) {
    return slow ? Ranges(r, body, "\"k\"", 4096, 20) : Ranges(r, body, "\"k\"");
  });
  const Killed killed =
      RunUntilReportedThenKill("FaultChild.DISABLED_SplitsUntilKilled", server.port());
  const std::string& dir = killed.dir;
  ASSERT_FALSE(dir.empty()) << "the child never reported";
  ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL)
      << "status " << killed.status;
  slow = false;

  std::filesystem::path old_dir = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  tarnel_reader::ReopenRunningTable(nullptr);
  const std::string path = dir + "/split.bin";
  VXResumeRanges row;
  tarnel_reader::ByteRanges held;
  ASSERT_TRUE(tarnel_reader::ResumeTable().FindRanges(path.c_str(), &row));
  ASSERT_TRUE(tarnel_reader::ReadRangesText(row.done, body.size(), &held)) << row.done;
  ASSERT_GT(held.size(), 1u) << row.done;
  const std::string kept = ReadFile(path);
  for (const tarnel_reader::ByteRange& r : held) {
    ASSERT_LE(r.end, kept.size());
    EXPECT_TRUE(kept.compare(r.first, r.end - r.first, body, r.first, r.end - r.first) == 0)
        << r.first << "-" << r.end;
  }
  MultiTaskDown::SetConnections(4, 64 * 1024);
  MultiTaskDown manager;
  manager.MultiInitialize();
  // The killed child's requests are all in before the continuation's.
  ASSERT_TRUE(server.WaitForNoOpenConnections());
  const size_t before = server.Requests().size();
  std::string url = server.Url("/split.bin");
  std::string target = path;
  ASSERT_EQ(manager.TarnelFileReaderContinue(&url[0], &target[0]), 0);
  EXPECT_EQ(MultiTaskDown::GetLastContinue().start, TARNEL_CONTINUE_APPENDED);
  EXPECT_TRUE(PumpUntil([&] { return manager.GetAllTaskCount() == 0; }, 20000));
  manager.MultiUnInitialize();
  MultiTaskDown::SetConnections(1, 0);
  EXPECT_TRUE(ReadFile(path) == body);
  ExpectOnlyMissingAsked(server.Requests(), before, "/split.bin", held, body.size(), "\"k\"");
  Rows done = DoneRows();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0][3], path);
  std::filesystem::current_path(old_dir);
  tarnel_reader::ReopenRunningTable(nullptr);
  std::filesystem::remove_all(dir);
}

class FaultChild : public EngineHost {};

TEST_F(FaultChild, DISABLED_SplitsUntilKilled) {
  const char* arg = ChildArg();
  if (arg == nullptr) GTEST_SKIP() << "runs only as a child of KillTest";
  int port = 0, report = -1;
  ASSERT_EQ(sscanf(arg, "%d %d", &port, &report), 2);
  MultiTaskDown::SetConnections(4, 64 * 1024);
  const std::string path = SavePath("split.bin");
  ASSERT_EQ(Start("http://127.0.0.1:" + std::to_string(port) + "/split.bin", path), 0);
  // Reported once the ranges recorded show holes between them.
  ASSERT_TRUE(PumpUntil([&] {
    VXResumeRanges row;
    return tarnel_reader::ResumeTable().FindRanges(path.c_str(), &row) &&
           std::count(row.done.begin(), row.done.end(), ',') >= 1;
  }));
  std::string line = scratch_.path() + "\n";
  ASSERT_EQ(write(report, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  PumpUntil([] { return false; }, 30000);
  ADD_FAILURE() << "not killed";
}

TEST_F(FaultChild, DISABLED_DownloadsUntilKilled) {
  const char* arg = ChildArg();
  if (arg == nullptr) GTEST_SKIP() << "runs only as a child of KillTest";
  int port = 0, report = -1;
  ASSERT_EQ(sscanf(arg, "%d %d", &port, &report), 2);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(Start(base + "/small.bin", SavePath("small.bin")), 0);
  ASSERT_TRUE(PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }));
  ASSERT_EQ(Start(base + "/slow.bin", SavePath("slow.bin")), 0);
  ASSERT_TRUE(PumpUntil([&] {
    std::vector<std::string> row = RunningRowOf(base + "/slow.bin");
    return row.size() == 7 && row[3] != "0/100";
  }));
  std::string line = scratch_.path() + "\n";
  ASSERT_EQ(write(report, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // Downloads on until the parent kills this process.
  PumpUntil([] { return false; }, 30000);
  ADD_FAILURE() << "not killed";
}

}  // namespace
}  // namespace tarnel_test
