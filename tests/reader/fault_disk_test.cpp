// Faults on disk: save paths that cannot be written, a full disk, and
// database files that are read-only, locked by another process or corrupt.
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DbInterface.h"
#include "engine_host.h"

namespace tarnel_test {
namespace {

using tarnel_test::Response;
using tarnel_test::TestServer;

bool Shown(const std::string& path) {
  std::vector<std::string> shown = ShownFiles();
  return std::find(shown.begin(), shown.end(), path) != shown.end();
}

// A download paced over about half a second.
Response Healthy(unsigned seed) {
  Response r = Response::Ok(Body(30 * 4095 + 7, seed));
  r.pieces = {4095};
  r.piece_delay_ms = 15;
  return r;
}

struct SavePathCase {
  const char* name;
  std::string (*save_path)(const std::string& dir);
  bool needs_permissions;  // root writes through permission bits
};

const SavePathCase kSavePathCases[] = {
    {"MissingFolder", [](const std::string& dir) { return dir + "/missing/x.bin"; }, false},
    {"FolderIsAFile", [](const std::string&) { return std::string("/dev/null/x.bin"); }, false},
    {"PathIsAFolder", [](const std::string& dir) { return dir; }, false},
    {"EmptyPath", [](const std::string&) { return std::string(); }, false},
    {"ReadOnlyFolder",
     [](const std::string& dir) {
       mkdir((dir + "/ro").c_str(), 0555);
       return dir + "/ro/x.bin";
     },
     true},
};

void PrintTo(const SavePathCase& c, std::ostream* os) { *os << c.name; }

class SavePathFaultTest : public EngineHost, public ::testing::WithParamInterface<SavePathCase> {};

// The output file is opened before the task is published: a path that
// cannot be written refuses the start, leaves no row and no connection.
TEST_P(SavePathFaultTest, RefusesTheStart) {
  if (GetParam().needs_permissions && geteuid() == 0) {
    GTEST_SKIP() << "running as root: permission bits do not stop its writes";
  }
  TestServer server;
  server.Set("/healthy.bin", Healthy(1));
  server.Set("/x.bin", Response::Ok(Body(5000, 2)));
  ASSERT_EQ(Start(server.Url("/healthy.bin"), SavePath("healthy.bin")), 0);
  std::string path = GetParam().save_path(scratch_.path());
  EXPECT_EQ(Start(server.Url("/x.bin"), path), -1);
  Finish();
  if (path != scratch_.path()) {
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_TRUE(RunningRowOf(server.Url("/x.bin")).empty());
  EXPECT_EQ(ReadFile(SavePath("healthy.bin")), Body(30 * 4095 + 7, 1));
  EXPECT_EQ(ShownFiles(), std::vector<std::string>{SavePath("healthy.bin")});
}

INSTANTIATE_TEST_SUITE_P(Faults, SavePathFaultTest, ::testing::ValuesIn(kSavePathCases),
                         [](const ::testing::TestParamInfo<SavePathCase>& info) {
                           return std::string(info.param.name);
                         });

// A full disk: the child process has a file-size limit; the big download
// fails at it, the small one beside it completes.
constexpr long kFileSizeLimit = 256 * 1024;
const size_t kBigSize = 1 << 20;
const size_t kSmallSize = 20000;

TEST(FullDiskTest, TheTransferFailsAtTheLimitAndTheRowStays) {
  pid_t child =
      SpawnChild("FaultChild.DISABLED_DownloadsPastAFileSizeLimit", "full-disk", kFileSizeLimit);
  ASSERT_GT(child, 0);
  int status = WaitChild(child, 40000);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}

class FaultChild : public EngineHost {};

TEST_F(FaultChild, DISABLED_DownloadsPastAFileSizeLimit) {
  if (ChildArg() == nullptr) GTEST_SKIP() << "runs only as a child of FullDiskTest";
  TestServer server;
  server.Set("/big.bin", Response::Ok(Body(kBigSize, 3)));
  server.Set("/small.bin", Response::Ok(Body(kSmallSize, 4)));
  ASSERT_EQ(Start(server.Url("/big.bin"), SavePath("big.bin")), 0);
  ASSERT_EQ(Start(server.Url("/small.bin"), SavePath("small.bin")), 0);
  Finish();
  std::string big = ReadFile(SavePath("big.bin"));
  EXPECT_LE(big.size(), static_cast<size_t>(kFileSizeLimit));
  EXPECT_GT(big.size(), 0u);
  EXPECT_EQ(big, Body(kBigSize, 3).substr(0, big.size()));
  std::vector<std::string> row = RunningRowOf(server.Url("/big.bin"));
  ASSERT_EQ(row.size(), 7u);
  EXPECT_EQ(row[1], "1.0MB\n");
  EXPECT_EQ(row[3], "24/100\n");  // the chunks written whole: 64 of 4095 bytes
  EXPECT_FALSE(Shown(SavePath("big.bin")));
  EXPECT_EQ(ReadFile(SavePath("small.bin")), Body(kSmallSize, 4));
  EXPECT_TRUE(Shown(SavePath("small.bin")));
  EXPECT_EQ(DoneRows().size(), 1u);
}

// The database faults: the engine cannot keep rows it cannot write, but the
// downloads go on and nothing crashes.
class DatabaseFaultTest : public EngineHost {
 protected:
  // One download that completes and one whose server closes halfway.
  void StartBoth(TestServer& server) {
    server.Set("/whole.bin", Healthy(5));
    server.Set("/cut.bin",
               Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + Body(5000, 6)));
    ASSERT_EQ(Start(server.Url("/whole.bin"), SavePath("whole.bin")), 0);
    ASSERT_EQ(Start(server.Url("/cut.bin"), SavePath("cut.bin")), 0);
  }
  void ExpectFiles() {
    EXPECT_EQ(ReadFile(SavePath("whole.bin")), Body(30 * 4095 + 7, 5));
    EXPECT_EQ(ReadFile(SavePath("cut.bin")), Body(5000, 6));
    EXPECT_EQ(ShownFiles(), std::vector<std::string>{SavePath("whole.bin")});
  }
};

TEST_F(DatabaseFaultTest, ReadOnlyFilesKeepNoRowsButTheDownloadsRun) {
  if (geteuid() == 0) GTEST_SKIP() << "running as root: a read-only mode does not stop its writes";
  VXDownDoneDb().Create();
  ASSERT_EQ(chmod("VXDownload.db", 0444), 0);
  ASSERT_EQ(chmod("VXDownDone.db", 0444), 0);
  tarnel_reader::ReopenRunningTable(nullptr);  // SQLite opens them read-only now
  TestServer server;
  StartBoth(server);
  Finish();
  ExpectFiles();
  EXPECT_TRUE(RunningRows().empty());
  EXPECT_TRUE(DoneRows().empty());
}

// Another process that holds the running table's file in an exclusive
// transaction: a child of this test binary (FaultLocker below), holding it
// until Release or for hold_ms at most.
class HistoryLocker {
 public:
  HistoryLocker(const std::string& db_file, int hold_ms) {
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
    // The child reports on ready[1] and holds the lock until release[1]
    // closes.
    std::string arg = std::to_string(ready[1]) + " " + std::to_string(release[0]) + " " + db_file +
                      " " + std::to_string(hold_ms);
    child_ =
        SpawnChild("FaultLocker.DISABLED_HoldsTheRunningTable", arg, 0, {ready[1], release[0]});
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char byte = 0;
    pollfd wait_ready{ready[0], POLLIN, 0};
    locked_ = child_ > 0 && poll(&wait_ready, 1, 20000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~HistoryLocker() { Release(); }
  // The lock is taken.
  bool locked() const { return locked_; }
  // The child still holds it (it has not ended).
  bool Holding() const { return child_ > 0 && waitpid(child_, nullptr, WNOHANG) == 0; }
  // Lets go; true when the child committed and ended well.
  bool Release() {
    if (release_ >= 0) close(release_);
    release_ = -1;
    if (child_ <= 0) return false;
    int status = WaitChild(child_, 20000);
    child_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t child_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

// The same with a receive time-out that outlasts the lock below.
class LockedTableTest : public DatabaseFaultTest {
 protected:
  DWORD NetTimeoutMs() const override { return 20000; }
};

// Another process holds the running table in an exclusive transaction for
// longer than the busy time-out (5 s) while one download waits for its
// server and another starts, runs and is cut off. Nothing waits for the
// lock but the history's writer: the rows that the start, the turns and the
// ends write are all written once the lock is gone, in their order. The
// file keeps a write-ahead log, so reading it is not held up.
TEST_F(LockedTableTest, LockedByAnotherProcessDelaysTheRowsAndLosesNone) {
  TestServer server;
  // The whole one is held back until the lock is gone, so it ends after.
  Response whole = Healthy(5);
  whole.gated = true;
  server.CloseGate();
  server.Set("/whole.bin", whole);
  server.Set("/cut.bin",
             Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + Body(5000, 6)));
  ASSERT_EQ(Start(server.Url("/whole.bin"), SavePath("whole.bin")), 0);
  ASSERT_TRUE(HistoryWritten());
  ASSERT_EQ(RunningRows().size(), 1u);

  HistoryLocker locker(SavePath("VXDownload.db"), 60000);
  ASSERT_TRUE(locker.locked());
  ASSERT_EQ(Start(server.Url("/cut.bin"), SavePath("cut.bin")), 0);
  // The cut one runs to its end while the lock is held: its bytes are in the
  // file and it has left the table.
  EXPECT_TRUE(PumpUntil([this] {
    return manager_.GetAllTaskCount() <= 1 && ReadFile(SavePath("cut.bin")).size() == 5000;
  }));
  EXPECT_TRUE(locker.Holding());
  EXPECT_TRUE(locker.Release());
  server.OpenGate();
  Finish();
  ExpectFiles();
  // The completed download moved to the finished table; the cut one keeps
  // its row with the progress it had.
  Rows running = RunningRows();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0][5], SavePath("cut.bin"));
  EXPECT_EQ(running[0][3], "50/100\n");
  Rows done = DoneRows();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0][3], SavePath("whole.bin"));
}

// Sixteen paced downloads run while another process holds the running
// table's file: each keeps receiving bytes while the lock is held, and once
// it is gone every download's rows follow (all finished rows there, no
// running row left).
TEST_F(LockedTableTest, DownloadsGoOnWhileTheHistoryIsLockedAndTheirRowsFollow) {
  constexpr int kDownloads = 16;
  // What each must receive while the lock is held, at about 512 KiB a
  // second: about 2 s of its pace, when the lock is held for up to 10 s.
  // Turns that wait for the lock hold each other up for the busy time-out
  // (5 s) at a time, which left each download less than half of that.
  constexpr uintmax_t kDuringLock = 1024 * 1024;
  const size_t size = 3 * 1024 * 1024;
  TestServer server;
  std::vector<std::string> paths;
  for (int i = 0; i < kDownloads; ++i) {
    Response paced = Response::Ok(Body(size, 100 + i));
    paced.pieces = {4096};
    paced.piece_delay_ms = 8;
    const std::string name = "paced" + std::to_string(i);
    server.Set("/" + name, paced);
    paths.push_back(SavePath(name));
    ASSERT_EQ(Start(server.Url("/" + name), paths.back()), 0) << name;
  }
  auto received = [](const std::string& path) {
    std::error_code error;
    uintmax_t bytes = std::filesystem::file_size(path, error);
    return error ? 0 : bytes;
  };
  HistoryLocker locker(SavePath("VXDownload.db"), 10000);
  ASSERT_TRUE(locker.locked());
  std::vector<uintmax_t> at_lock;
  for (const std::string& path : paths) at_lock.push_back(received(path));
  std::vector<bool> went_on(kDownloads, false);
  // Until each has received that much more, or the child let go.
  PumpUntil([&] {
    if (!locker.Holding()) return true;
    bool all = true;
    for (int i = 0; i < kDownloads; ++i) {
      // Seen while the child still held the lock.
      if (!went_on[i] && received(paths[i]) >= at_lock[i] + kDuringLock) {
        went_on[i] = locker.Holding();
      }
      all = all && went_on[i];
    }
    return all;
  });
  for (int i = 0; i < kDownloads; ++i) {
    EXPECT_TRUE(went_on[i]) << paths[i] << ": " << received(paths[i]) - at_lock[i]
                            << " bytes while the history was locked";
  }
  EXPECT_TRUE(locker.Release());
  Finish();
  for (int i = 0; i < kDownloads; ++i) EXPECT_EQ(ReadFile(paths[i]), Body(size, 100 + i));
  EXPECT_TRUE(RunningRows().empty());
  std::vector<std::string> finished;
  for (const auto& row : DoneRows()) finished.push_back(row[3]);
  std::sort(finished.begin(), finished.end());
  std::vector<std::string> expected = paths;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(finished, expected);
}

struct CorruptCase {
  const char* name;
  const char* file;
  size_t keep;                     // leading bytes kept (100: SQLite's file header)
  size_t running_rows, done_rows;  // what the tables give back afterwards
};

const CorruptCase kCorruptCases[] = {
    {"RunningTableGarbage", "VXDownload.db", 0, 0, 1},
    {"RunningTablePagesGarbage", "VXDownload.db", 100, 0, 1},
    {"FinishedTableGarbage", "VXDownDone.db", 0, 1, 0},
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class CorruptDatabaseTest : public DatabaseFaultTest,
                            public ::testing::WithParamInterface<CorruptCase> {};

// Garbage in a database file: its table keeps no rows, the other table and
// the downloads work, and the file is left as it was.
TEST_P(CorruptDatabaseTest, DownloadsRunAndTheFileIsLeftAlone) {
  const CorruptCase& c = GetParam();
  VXDownDoneDb().Create();
  std::string bytes = ReadFile(c.file);
  const std::string original = bytes;
  ASSERT_GE(bytes.size(), 4096u);
  bytes = bytes.substr(0, c.keep) + Body(bytes.size() - c.keep, 7);
  std::ofstream(c.file, std::ios::binary | std::ios::trunc) << bytes;
  // The file's write-ahead log holds its latest pages: garbage in the file
  // alone would be read through them.
  for (const char* companion : {"-wal", "-shm"}) unlink((std::string(c.file) + companion).c_str());
  tarnel_reader::ReopenRunningTable(nullptr);
  DbInterface::DbInterfaceInit();
  TestServer server;
  StartBoth(server);
  Finish();
  ExpectFiles();
  EXPECT_EQ(RunningRows().size(), c.running_rows);
  EXPECT_EQ(DoneRows().size(), c.done_rows);
  EXPECT_EQ(ReadFile(c.file), bytes);
  // Back as the host found it, so that its count of descriptors holds.
  std::ofstream(c.file, std::ios::binary | std::ios::trunc) << original;
  scratch_.Reopen();
}

INSTANTIATE_TEST_SUITE_P(Faults, CorruptDatabaseTest, ::testing::ValuesIn(kCorruptCases),
                         [](const ::testing::TestParamInfo<CorruptCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(FaultLocker, DISABLED_HoldsTheRunningTable) {
  const char* arg = ChildArg();
  if (arg == nullptr) GTEST_SKIP() << "runs only as a child of DatabaseFaultTest";
  int ready = -1, release = -1, hold_ms = 60000;
  char path[4096] = {};
  ASSERT_GE(sscanf(arg, "%d %d %4095s %d", &ready, &release, path, &hold_ms), 3);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path, &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  char byte = 'L';
  ASSERT_EQ(write(ready, &byte, 1), 1);
  // Until the parent lets go, or hold_ms at most.
  pollfd wait_release{release, POLLIN, 0};
  poll(&wait_release, 1, hold_ms);
  EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

}  // namespace
}  // namespace tarnel_test
