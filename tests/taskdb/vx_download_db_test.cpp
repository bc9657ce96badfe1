#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VXDownloadDb.h"
#include "table_test_fixture.h"

namespace {

const char kFile[] = "VXDownload.db";
const char kSelectAll[] = "select * from VXDownloadDb;";

tm LocalTime(int year, int month, int day, int hour, int minute) {
  tm time{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  return time;
}

// The texts are lent as char*, the way the engine passes them.
bool InsertRow(VXDownloadDb& table, std::string name, std::string url,
               tm time = LocalTime(2014, 1, 9, 6, 39)) {
  std::string size = "1.0MB\n", speed = "0.0Byte\n", progress = "0/100", path = "/tmp/" + name;
  return table.Insert(name.data(), size.data(), speed.data(), progress.data(), url.data(),
                      path.data(), &time);
}

class VXDownloadDbTest : public TableTest {};

TEST_F(VXDownloadDbTest, CreateMakesTheTableOnceAndKeepsRows) {
  VXDownloadDb table;
  EXPECT_TRUE(table.Create());
  ASSERT_TRUE(InsertRow(table, "a.zip", "http://h/a.zip"));
  EXPECT_TRUE(table.Create());  // the table exists: nothing changes

  VXDownloadDb reopened;  // a later run finds the file and its table
  EXPECT_TRUE(reopened.Create());
  EXPECT_EQ(ReadRows(kFile, kSelectAll).size(), 1u);
  EXPECT_EQ(ReadRows(kFile, "select sql from sqlite_master where name = 'VXDownloadDb';"),
            (Rows{{"CREATE TABLE VXDownloadDb(filename text, filesize text, speed text, "
                   "progress text, downurl text,save_path text,doneday datetime)"}}));
}

TEST_F(VXDownloadDbTest, InsertStoresTextsAsGivenInTableOrder) {
  VXDownloadDb table;
  table.Create();
  const std::vector<std::string> texts = {
      "it's.zip", "a'); DROP TABLE VXDownloadDb;--", "%s %d \\ \"", "中文 名.rar", "", "?1 ?"};
  for (size_t i = 0; i < texts.size(); ++i)
    ASSERT_TRUE(InsertRow(table, texts[i], "http://h/" + texts[i] + std::to_string(i))) << i;

  Rows rows = ReadRows(kFile, kSelectAll);
  ASSERT_EQ(rows.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(rows[i], (std::vector<std::string>{texts[i], "1.0MB\n", "0.0Byte\n", "0/100",
                                                 "http://h/" + texts[i] + std::to_string(i),
                                                 "/tmp/" + texts[i], "2014-01-09-06-39"}));
  }
}

TEST_F(VXDownloadDbTest, NullTextsAreStoredAsNull) {
  VXDownloadDb table;
  table.Create();
  tm time = LocalTime(2014, 1, 9, 6, 39);
  char url[] = "http://h/x";
  ASSERT_TRUE(table.Insert(nullptr, nullptr, nullptr, nullptr, url, nullptr, &time));
  EXPECT_EQ(ReadRows(kFile, kSelectAll),
            (Rows{{kNull, kNull, kNull, kNull, "http://h/x", kNull, "2014-01-09-06-39"}}));
  EXPECT_FALSE(table.Insert(url, url, url, url, url, url, nullptr));  // no time, no row
  EXPECT_EQ(ReadRows(kFile, kSelectAll).size(), 1u);
}

TEST_F(VXDownloadDbTest, DoneDayIsTheLocalTimeToTheMinute) {
  struct Case {
    tm time;
    const char* text;
  };
  const Case cases[] = {
      {LocalTime(2014, 1, 9, 6, 39), "2014-01-09-06-39"},
      {LocalTime(2005, 1, 3, 7, 5), "2005-01-03-07-05"},
      {LocalTime(2000, 2, 29, 0, 0), "2000-02-29-00-00"},
      {LocalTime(2023, 12, 31, 23, 59), "2023-12-31-23-59"},
      {LocalTime(1999, 10, 1, 12, 0), "2099-10-01-12-00"},  // the century is always 20
  };
  VXDownloadDb table;
  table.Create();
  for (const Case& c : cases) ASSERT_TRUE(InsertRow(table, c.text, c.text, c.time));
  Rows rows = ReadRows(kFile, "select filename, doneday from VXDownloadDb;");
  ASSERT_EQ(rows.size(), std::size(cases));
  for (const auto& row : rows) EXPECT_EQ(row[1], row[0]);
}

TEST_F(VXDownloadDbTest, UpdateChangesEveryRowWithTheLinkAndNothingElse) {
  VXDownloadDb table;
  table.Create();
  ASSERT_TRUE(InsertRow(table, "one", "http://h/1"));
  ASSERT_TRUE(InsertRow(table, "two", "http://h/2"));
  ASSERT_TRUE(InsertRow(table, "two again", "http://h/2"));

  char name[] = "new'name", size[] = "2.0MB\n", speed[] = "5.0KB\n", progress[] = "50/100",
       path[] = "/tmp/new";
  char nowhere[] = "http://h/none";
  EXPECT_TRUE(table.Update(name, size, speed, progress, nowhere, path));
  Rows before = ReadRows(kFile, kSelectAll);

  char url[] = "http://h/2";
  EXPECT_TRUE(table.Update(name, size, speed, progress, url, path));
  Rows after = ReadRows(kFile, kSelectAll);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0]);
  for (int i : {1, 2}) {
    EXPECT_EQ(after[i], (std::vector<std::string>{"new'name", "2.0MB\n", "5.0KB\n", "50/100",
                                                  "http://h/2", "/tmp/new", "2014-01-09-06-39"}));
  }
}

TEST_F(VXDownloadDbTest, RemoveDeletesEveryRowWithTheFileName) {
  VXDownloadDb table;
  table.Create();
  ASSERT_TRUE(InsertRow(table, "same.zip", "http://a/same.zip"));
  ASSERT_TRUE(InsertRow(table, "other.zip", "http://a/other.zip"));
  ASSERT_TRUE(InsertRow(table, "same.zip", "http://b/same.zip"));

  char absent[] = "absent.zip";
  EXPECT_TRUE(table.Remove(absent));
  char name[] = "same.zip";
  EXPECT_TRUE(table.Remove(name));
  EXPECT_EQ(ReadRows(kFile, "select filename from VXDownloadDb;"), (Rows{{"other.zip"}}));
}

// Rows seen by the Queue callbacks below.
std::vector<std::vector<std::string>> g_seen;
std::vector<std::string> g_names;
void* g_context = reinterpret_cast<void*>(1);

int Collect(void* context, int count, char** values, char** names) {
  g_context = context;
  std::vector<std::string> row;
  g_names.clear();
  for (int i = 0; i < count; ++i) {
    row.push_back(values[i] != nullptr ? values[i] : kNull);
    g_names.push_back(names[i]);
  }
  g_seen.push_back(row);
  return 0;
}

int CollectOne(void* context, int count, char** values, char** names) {
  Collect(context, count, values, names);
  return 1;
}

TEST_F(VXDownloadDbTest, QueueCallsBackOncePerRowInTableOrder) {
  g_seen.clear();
  VXDownloadDb table;
  table.Create();
  EXPECT_TRUE(table.Queue(Collect));
  EXPECT_TRUE(g_seen.empty());

  for (const char* name : {"one", "two", "three"})
    ASSERT_TRUE(InsertRow(table, name, std::string("http://h/") + name));
  EXPECT_TRUE(table.Queue(Collect));
  ASSERT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(g_seen[0][0], "one");
  EXPECT_EQ(g_seen[2],
            (std::vector<std::string>{"three", "1.0MB\n", "0.0Byte\n", "0/100", "http://h/three",
                                      "/tmp/three", "2014-01-09-06-39"}));
  EXPECT_EQ(g_names, (std::vector<std::string>{"filename", "filesize", "speed", "progress",
                                               "downurl", "save_path", "doneday"}));
  EXPECT_EQ(g_context, nullptr);

  g_seen.clear();
  EXPECT_TRUE(table.Queue(CollectOne));  // the callback stops the query; not a failure
  EXPECT_EQ(g_seen.size(), 1u);
}

// The engine's row callbacks wait for the host's thread, which may be writing
// through the same table at that moment.
VXDownloadDb* g_shared = nullptr;
bool g_written_from_callback = false;
int WriteFromAnotherThread(void*, int, char**, char**) {
  auto written = std::async(std::launch::async, [] { return InsertRow(*g_shared, "b", "u-b"); });
  if (written.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    fprintf(stderr, "the insert waits for the query's callback\n");
    std::abort();  // the two threads wait for each other; nothing can be joined
  }
  g_written_from_callback = written.get();
  return 1;
}

TEST_F(VXDownloadDbTest, QueueCallbackMayWaitForAWriteOnTheSameConnection) {
  VXDownloadDb table;
  table.Create();
  ASSERT_TRUE(InsertRow(table, "a", "u-a"));
  g_shared = &table;
  EXPECT_TRUE(table.Queue(WriteFromAnotherThread));
  EXPECT_TRUE(g_written_from_callback);
  EXPECT_EQ(ReadRows(kFile, kSelectAll).size(), 2u);
}

TEST_F(VXDownloadDbTest, FailedWritesAndQueriesReportFalseAndKeepTheConnection) {
  g_seen.clear();
  VXDownloadDb table;
  // No table yet: every statement fails.
  EXPECT_FALSE(InsertRow(table, "early.zip", "http://h/early"));
  EXPECT_FALSE(table.Queue(Collect));
  char name[] = "early.zip";
  EXPECT_FALSE(table.Remove(name));
  EXPECT_FALSE(table.Update(name, name, name, name, name, name));

  // The same object still works once the table is there.
  EXPECT_TRUE(table.Create());
  EXPECT_TRUE(InsertRow(table, "late.zip", "http://h/late"));
  EXPECT_TRUE(table.Queue(Collect));
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0][0], "late.zip");
}

TEST_F(VXDownloadDbTest, FileThatCannotBeOpenedLeavesNoConnection) {
  ASSERT_EQ(mkdir(kFile, 0700), 0);  // a directory where the file should be
  VXDownloadDb table;
  EXPECT_TRUE(table.Create());
  EXPECT_FALSE(InsertRow(table, "a.zip", "http://h/a"));
  EXPECT_FALSE(table.Queue(Collect));
  char name[] = "a.zip";
  EXPECT_FALSE(table.Remove(name));
  EXPECT_TRUE(Boxes().empty());
}

class VXDownloadDbPathTest : public TableTest, public ::testing::WithParamInterface<size_t> {};

// The file goes to the current directory, a separator and "VXDownload.db"
// (14 characters); the whole path must stay below 260.
TEST_P(VXDownloadDbPathTest, PathOf260OrMoreIsRefusedWithAMessage) {
  const size_t dir_length = GetParam();
  EnterDirectoryOfLength(dir_length);
  const bool fits = dir_length + 14 < 260;
  {
    VXDownloadDb table;
    table.Create();
    EXPECT_EQ(InsertRow(table, "a.zip", "http://h/a"), fits);
  }
  EXPECT_EQ(std::filesystem::exists(kFile), fits);
  if (fits) {
    EXPECT_TRUE(Boxes().empty());
  } else {
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0], L"获取数据库路径失败,软件可能出现错误.");
    EXPECT_EQ(Captions()[0], L"提示");
  }
}

INSTANTIATE_TEST_SUITE_P(DirectoryLengths, VXDownloadDbPathTest,
                         ::testing::Values(245u, 246u, 250u, 300u));

TEST_F(VXDownloadDbTest, CopiesShareOneConnectionClosedByTheLast) {
  auto table = std::make_unique<VXDownloadDb>();
  table->Create();
  ASSERT_EQ(OpenDescriptors(kFile), 1);
  auto copy = std::make_unique<VXDownloadDb>(*table);
  EXPECT_EQ(OpenDescriptors(kFile), 1);
  // A second connection until the assignment drops it. SQLite keeps its
  // descriptor until the file's last connection closes (closing it would
  // release the locks of the others in this process), and no more.
  VXDownloadDb assigned;
  assigned = *copy;
  const int shared = OpenDescriptors(kFile);
  EXPECT_LE(shared, 2);

  table.reset();
  EXPECT_TRUE(InsertRow(*copy, "a.zip", "http://h/a"));
  copy.reset();
  EXPECT_TRUE(InsertRow(assigned, "b.zip", "http://h/b"));
  EXPECT_EQ(OpenDescriptors(kFile), shared);
  VXDownloadDb& same = assigned;
  assigned = same;  // self-assignment keeps it
  EXPECT_TRUE(InsertRow(assigned, "c.zip", "http://h/c"));
  assigned = VXDownloadDb();
  EXPECT_EQ(ReadRows(kFile, kSelectAll).size(), 3u);
}

// Also after statements ran on it, whose prepared forms the tables keep
// for their next runs.
TEST_F(VXDownloadDbTest, LastCopyGoneClosesTheFile) {
  {
    VXDownloadDb table;
    VXDownloadDb copy(table);
    ASSERT_EQ(OpenDescriptors(kFile), 1);
    table.Create();
    ASSERT_TRUE(InsertRow(table, "a.zip", "http://h/a"));
    ASSERT_TRUE(InsertRow(copy, "b.zip", "http://h/b"));
    EXPECT_TRUE(copy.Queue([](void*, int, char**, char**) { return 0; }));
  }
  EXPECT_EQ(OpenDescriptors(kFile), 0);
  EXPECT_EQ(ReadRows(kFile, kSelectAll).size(), 2u);
}

TEST_F(VXDownloadDbTest, WaitsForAnotherConnectionsWriteLock) {
  VXDownloadDb table;
  table.Create();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(kFile, &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close_v2);
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other.get(), "COMMIT;", nullptr, nullptr, nullptr);
  });
  EXPECT_TRUE(InsertRow(table, "a.zip", "http://h/a"));  // waits instead of failing at once
  holder.join();
  EXPECT_EQ(ReadRows(kFile, kSelectAll).size(), 1u);
}

// A write that meets another connection's lock past the busy time-out says
// so, and the same write succeeds once the lock is gone; a write that fails
// for any other reason (no table) or succeeds does not.
TEST_F(VXDownloadDbTest, WasLockedTellsALockFromOtherFailures) {
  VXDownloadDb table;
  EXPECT_FALSE(InsertRow(table, "early.zip", "http://h/early"));  // no table yet
  EXPECT_FALSE(VXDownloadDb::WasLocked());
  table.Create();
  EXPECT_TRUE(InsertRow(table, "a.zip", "http://h/a"));
  EXPECT_FALSE(VXDownloadDb::WasLocked());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(kFile, &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close_v2);
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(table.BeginBatch());  // after the busy time-out
  EXPECT_TRUE(VXDownloadDb::WasLocked());
  ASSERT_EQ(sqlite3_exec(other.get(), "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(InsertRow(table, "b.zip", "http://h/b"));
  EXPECT_FALSE(VXDownloadDb::WasLocked());
  EXPECT_EQ(ReadRows(kFile, kSelectAll).size(), 2u);
}

// A batch's statements reach the file together at its end, and a reader of
// another connection does not hold the commit up (the file keeps a
// write-ahead log).
TEST_F(VXDownloadDbTest, BatchesCommitTogetherOrNotAtAll) {
  VXDownloadDb table;
  table.Create();
  ASSERT_TRUE(table.BeginBatch());
  EXPECT_FALSE(table.BeginBatch());  // one at a time
  ASSERT_TRUE(InsertRow(table, "a.zip", "http://h/a"));
  ASSERT_TRUE(InsertRow(table, "b.zip", "http://h/b"));
  EXPECT_TRUE(ReadRows(kFile, kSelectAll).empty());  // another connection sees nothing yet
  EXPECT_TRUE(table.EndBatch());
  EXPECT_EQ(ReadRows(kFile, kSelectAll).size(), 2u);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(kFile, &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close_v2);
  // A reader of another connection in the middle of its query no longer
  // holds the commit up: it goes on seeing the rows of its start.
  ASSERT_TRUE(table.BeginBatch());
  ASSERT_TRUE(InsertRow(table, "c.zip", "http://h/c"));
  sqlite3_stmt* read = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other.get(), kSelectAll, -1, &read, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
  EXPECT_TRUE(table.EndBatch());
  int seen = 1;
  while (sqlite3_step(read) == SQLITE_ROW) ++seen;
  EXPECT_EQ(seen, 2);
  sqlite3_finalize(read);
  EXPECT_EQ(ReadRows(kFile, kSelectAll).size(), 3u);

  EXPECT_TRUE(table.BeginBatch());  // the batch is over
  EXPECT_TRUE(table.EndBatch());
}

TEST_F(VXDownloadDbTest, ThreadsSharingTheConnectionLoseNoRow) {
  constexpr int kThreads = 4;
  constexpr int kRowsEach = 250;
  VXDownloadDb table;
  table.Create();
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&table, &failures, t] {
      VXDownloadDb mine(table);  // a copy shares the connection
      for (int i = 0; i < kRowsEach; ++i) {
        std::string name = "f" + std::to_string(t) + "-" + std::to_string(i);
        std::string url = "http://h/" + name;
        if (!InsertRow(mine, name, url)) ++failures[t];
        std::string size = "1.0MB\n", speed = "9.0KB\n", progress = "100/100", path = "/done";
        if (!mine.Update(name.data(), size.data(), speed.data(), progress.data(), url.data(),
                         path.data()))
          ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

  Rows rows = ReadRows(kFile, "select downurl, progress, save_path from VXDownloadDb;");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kRowsEach));
  std::set<std::string> urls;
  for (const auto& row : rows) {
    urls.insert(row[0]);
    EXPECT_EQ(row[1], "100/100");
    EXPECT_EQ(row[2], "/done");
  }
  EXPECT_EQ(urls.size(), rows.size());
}

// A continuation replaces the rows that earlier runs of its file left, and
// no other download's.
TEST_F(VXDownloadDbTest, RemoveSavePathDeletesTheRowsOfThatFileOnly) {
  VXDownloadDb table;
  table.Create();
  ASSERT_TRUE(InsertRow(table, "a.zip", "http://h/a.zip"));  // path /tmp/a.zip
  ASSERT_TRUE(InsertRow(table, "a.zip", "http://h/moved"));  // the same file, another run
  ASSERT_TRUE(InsertRow(table, "b.zip", "http://h/a.zip"));  // another file of that link
  std::string path = "/tmp/a.zip";
  EXPECT_TRUE(table.RemoveSavePath(path.data()));
  EXPECT_EQ(ReadRows(kFile, "select filename, save_path from VXDownloadDb;"),
            (Rows{{"b.zip", "/tmp/b.zip"}}));
}

}  // namespace
