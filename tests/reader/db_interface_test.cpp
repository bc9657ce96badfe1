#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DbInterface.h"
#include "UiInterface.h"
#include "VXDownDoneDb.h"
#include "VXDownloadDb.h"
#include "engine_scratch.h"
#include "list_window.h"
#include "winport.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

using tarnel_test::ListWindow;

Rows g_table_rows;
int CollectRow(void*, int count, char** values, char**) {
  std::vector<std::string> row;
  for (int i = 0; i < count; ++i) row.push_back(values[i] != nullptr ? values[i] : "<null>");
  g_table_rows.push_back(row);
  return 0;
}

Rows RunningRows() {
  g_table_rows.clear();
  VXDownloadDb().Queue(CollectRow);
  return g_table_rows;
}

void WriteRunning(std::string name, std::string progress = "0/100") {
  std::string size = "1.0MB\n", speed = "0.0Byte\n", url = "http://h/" + name,
              path = "/save/" + name;
  DbInterface::WriteDownloadDb(name.data(), size.data(), speed.data(), progress.data(), url.data(),
                               path.data());
}

void WriteDone(std::string name) {
  std::string size = "2.0KB\n", ext = "zip", path = "/save/" + name;
  DbInterface::WriteDoneDb(name.data(), size.data(), ext.data(), path.data());
}

int g_boxes = 0;
int CountBox(HWND, LPCWSTR, LPCWSTR, UINT) {
  ++g_boxes;
  return IDOK;
}

// A fresh current directory whose database files the running table and the
// finished tables of this test use, and a list control handed to UiInterface.
class DbInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running table was opened where the process started; reopen it here.
    ASSERT_TRUE(scratch_.Enter());
    g_boxes = 0;
    previous_handler_ = WpSetMessageBoxHandler(CountBox);
    window_ = std::make_unique<ListWindow>();
    UiInterface::InitDownloadHwnd(window_->hwnd());
    UiInterface::StopShowDown();
    UiInterface::StopShowDone();
  }

  void TearDown() override {
    UiInterface::StopShowDown();
    UiInterface::StopShowDone();
    UiInterface::InitDownloadHwnd(nullptr);
    window_.reset();
    EXPECT_EQ(g_boxes, 0);
    WpSetMessageBoxHandler(previous_handler_);
    scratch_.Leave();
  }

  static std::pair<int, int> Flags() {
    return {UiInterface::IsStopShowDown(), UiInterface::IsStopShowDone()};
  }

  std::unique_ptr<ListWindow> window_;

 private:
  tarnel_test::EngineScratch scratch_;
  WpMessageBoxHandler previous_handler_ = nullptr;
};

TEST_F(DbInterfaceTest, WritesGoToTheRunningTable) {
  DbInterface::DbInterfaceInit();
  DbInterface::DbInterfaceInit();  // the table is there already
  WriteRunning("a'b.zip");
  WriteRunning("c.zip");
  Rows rows = RunningRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "a'b.zip");
  EXPECT_EQ(rows[0][4], "http://h/a'b.zip");
  EXPECT_EQ(rows[0][5], "/save/a'b.zip");
  EXPECT_TRUE(std::regex_match(rows[0][6], std::regex("20[0-9]{2}(-[0-9]{2}){4}"))) << rows[0][6];

  std::string name = "renamed.zip", size = "3.0MB\n", speed = "4.0KB\n", progress = "75/100",
              url = "http://h/c.zip", path = "/elsewhere";
  DbInterface::UpdateDownloadDb(name.data(), size.data(), speed.data(), progress.data(), url.data(),
                                path.data());
  rows = RunningRows();
  EXPECT_EQ(rows[1], (std::vector<std::string>{"renamed.zip", "3.0MB\n", "4.0KB\n", "75/100",
                                               "http://h/c.zip", "/elsewhere", rows[1][6]}));

  std::string gone = "a'b.zip";
  DbInterface::RemoveDownloadDb(gone.data());
  rows = RunningRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "renamed.zip");
}

TEST_F(DbInterfaceTest, QueueDownloadDbShowsRunningRowsNewestFirst) {
  DbInterface::DbInterfaceInit();
  for (const char* name : {"one", "two", "three"}) WriteRunning(name);
  DbInterface::QueueDownloadDb();
  EXPECT_EQ(Flags(), std::make_pair(1, 0));
  EXPECT_EQ(window_->Read(), (Rows{{"three", "1.0MB\n", "0.0Byte\n", "0/100", "http://h/three"},
                                   {"two", "1.0MB\n", "0.0Byte\n", "0/100", "http://h/two"},
                                   {"one", "1.0MB\n", "0.0Byte\n", "0/100", "http://h/one"}}));

  // A second refresh replaces the rows instead of adding to them.
  DbInterface::QueueDownloadDb();
  EXPECT_EQ(window_->Read().size(), 3u);
}

// A refill of a list that shows the table already changes nothing in it; a
// row of the table that changed, or a row of the list that is not the
// table's, makes it refill.
TEST_F(DbInterfaceTest, QueueDownloadDbLeavesAListThatShowsTheTableAlone) {
  DbInterface::DbInterfaceInit();
  for (const char* name : {"one", "two"}) WriteRunning(name);
  DbInterface::QueueDownloadDb();
  const ULONGLONG filled = WpListViewRevision(window_->hwnd());
  DbInterface::QueueDownloadDb();
  EXPECT_EQ(WpListViewRevision(window_->hwnd()), filled);

  WriteRunning("two", "50/100");  // a second row of that name: the table changed
  DbInterface::QueueDownloadDb();
  EXPECT_GT(WpListViewRevision(window_->hwnd()), filled);
  EXPECT_EQ(window_->Names(), (std::vector<std::string>{"two", "two", "one"}));

  window_->Append("stale");
  DbInterface::QueueDownloadDb();
  EXPECT_EQ(window_->Names(), (std::vector<std::string>{"two", "two", "one"}));
}

TEST_F(DbInterfaceTest, QueueDownloadDbOnAnEmptyTableLeavesAnEmptyList) {
  DbInterface::DbInterfaceInit();
  UiInterface::StartShowDown();
  window_->Append("stale");
  DbInterface::QueueDownloadDb();
  EXPECT_EQ(Flags(), std::make_pair(1, 0));
  EXPECT_TRUE(window_->Read().empty());
}

TEST_F(DbInterfaceTest, FinishedRowsAreWrittenAndShownNewestFirst) {
  WriteDone("first.zip");  // makes the table
  WriteDone("it's.zip");
  DbInterface::QueueDoneDb();
  EXPECT_EQ(Flags(), std::make_pair(0, 1));
  Rows rows = window_->Read();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "it's.zip");
  EXPECT_EQ(rows[1], (std::vector<std::string>{"first.zip", "2.0KB\n", "zip", "/save/first.zip",
                                               rows[1][4]}));
  EXPECT_TRUE(std::regex_match(rows[1][4], std::regex("20[0-9]{2}(-[0-9]{2}){4}"))) << rows[1][4];
}

TEST_F(DbInterfaceTest, QueueDoneDbBeforeAnyFinishedShowsAnEmptyFinishedView) {
  UiInterface::StartShowDown();
  window_->Append("running");
  DbInterface::QueueDoneDb();
  EXPECT_EQ(Flags(), std::make_pair(0, 1));
  EXPECT_TRUE(window_->Read().empty());
  g_table_rows.clear();
  EXPECT_FALSE(VXDownDoneDb().Queue(CollectRow));  // and no table was made
}

// Every bridge operation from each state of the views: the flags afterwards,
// and the list as column 0 of its rows. "old" is a row that was there before.
TEST_F(DbInterfaceTest, ViewStateTable) {
  DbInterface::DbInterfaceInit();
  WriteRunning("r1");
  WriteRunning("r2");
  WriteDone("d1");

  enum Start { kNone, kDown, kDone };
  struct Case {
    const char* name;
    void (*operation)();
    Start start;
    std::pair<int, int> flags;
    std::vector<std::string> list;
  };
  const std::vector<std::string> running = {"r2", "r1"};
  const Case cases[] = {
      // Only a list of the active downloading view is emptied first.
      {"QueueDownloadDb", DbInterface::QueueDownloadDb, kNone, {1, 0}, {"r2", "r1", "old"}},
      {"QueueDownloadDb", DbInterface::QueueDownloadDb, kDown, {1, 0}, running},
      {"QueueDownloadDb", DbInterface::QueueDownloadDb, kDone, {0, 1}, {"old"}},
      {"QueueDoneDb", DbInterface::QueueDoneDb, kNone, {0, 1}, {"d1"}},
      {"QueueDoneDb", DbInterface::QueueDoneDb, kDown, {0, 1}, {"d1"}},
      {"QueueDoneDb", DbInterface::QueueDoneDb, kDone, {0, 1}, {"d1"}},
      {"StopAllDbAndUi", DbInterface::StopAllDbAndUi, kNone, {0, 0}, {}},
      {"StopAllDbAndUi", DbInterface::StopAllDbAndUi, kDown, {0, 0}, {}},
      {"StopAllDbAndUi", DbInterface::StopAllDbAndUi, kDone, {0, 0}, {}},
      {"StopDoneDbAndUi", DbInterface::StopDoneDbAndUi, kNone, {1, 0}, {}},
      {"StopDoneDbAndUi", DbInterface::StopDoneDbAndUi, kDown, {1, 0}, {}},
      {"StopDoneDbAndUi", DbInterface::StopDoneDbAndUi, kDone, {1, 0}, {}},
      {"DbInterfaceInit", DbInterface::DbInterfaceInit, kDown, {1, 0}, {"old"}},
      {"WriteDoneDb", [] { WriteDone("d2"); }, kDone, {0, 1}, {"old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from state " + std::to_string(c.start));
    UiInterface::StartShowDown();
    UiInterface::RemoveAllDownloadUi();
    window_->Append("old");
    UiInterface::StopShowDown();
    if (c.start == kDown) UiInterface::StartShowDown();
    if (c.start == kDone) UiInterface::StartShowDone();

    // Called from another thread, as the engine's workers do.
    std::thread caller(c.operation);
    caller.join();
    EXPECT_EQ(Flags(), c.flags);
    EXPECT_EQ(window_->Names(), c.list);
  }
}

TEST_F(DbInterfaceTest, ATurnAfterStoppingRefillsTheRunningRows) {
  DbInterface::DbInterfaceInit();
  WriteRunning("r1");
  for (void (*stop)() : {DbInterface::StopAllDbAndUi, DbInterface::StopDoneDbAndUi}) {
    UiInterface::StartShowDone();
    window_->Append("finished");
    stop();
    DbInterface::QueueDownloadDb();  // the refresh of the next turn
    EXPECT_EQ(Flags(), std::make_pair(1, 0));
    EXPECT_EQ(window_->Names(), std::vector<std::string>{"r1"});
  }
}

// The time of a new row is taken without localtime's shared buffer, so a
// result the host holds from its own call stays as it was.
TEST_F(DbInterfaceTest, RowTimesLeaveTheHostsLocaltimeResultAlone) {
  DbInterface::DbInterfaceInit();
  const time_t epoch = 0;
  const tm* host_time = localtime(&epoch);
  ASSERT_NE(host_time, nullptr);
  const int year = host_time->tm_year;  // 1969 or 1970, by the time zone
  WriteRunning("r1");
  WriteDone("d1");
  EXPECT_EQ(host_time->tm_year, year);
  ASSERT_EQ(RunningRows().size(), 1u);
}

TEST_F(DbInterfaceTest, RowCallbacksSkipRowsWithTooFewColumns) {
  UiInterface::StartShowDown();
  char a[] = "a", b[] = "b";
  char* values[] = {a, b};
  char* names[] = {a, b};
  EXPECT_EQ(DbInterface::SqlDownloadCallback(nullptr, 2, values, names), 0);
  UiInterface::StartShowDone();
  EXPECT_EQ(DbInterface::SqlDoneCallback(nullptr, 2, values, names), 0);
  EXPECT_TRUE(window_->Read().empty());
}

// Workers write, update and refresh the way transfer turns do, while the host
// switches views; the shared running table keeps every row.
TEST_F(DbInterfaceTest, WorkersAndHostAtOnceKeepEveryRow) {
  constexpr int kWorkers = 4;
  constexpr int kRowsEach = 25;
  DbInterface::DbInterfaceInit();
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([w] {
      for (int i = 0; i < kRowsEach; ++i) {
        std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        WriteRunning(name);
        std::string size = "1.0MB\n", speed = "8.0KB\n", progress = "100/100",
                    url = "http://h/" + name, path = "/save/" + name;
        DbInterface::UpdateDownloadDb(name.data(), size.data(), speed.data(), progress.data(),
                                      url.data(), path.data());
        DbInterface::QueueDownloadDb();
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 20; ++i) {
      DbInterface::QueueDoneDb();
      DbInterface::StopDoneDbAndUi();
    }
  });
  for (auto& thread : threads) thread.join();

  Rows rows = RunningRows();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kWorkers * kRowsEach));
  for (const auto& row : rows) EXPECT_EQ(row[3], "100/100") << row[0];
  DbInterface::StopAllDbAndUi();
  DbInterface::QueueDownloadDb();
  EXPECT_EQ(window_->Read().size(), rows.size());
}

// A refresh on a worker waits inside its row callback for the host's window
// thread; the host's thread meanwhile writes to the same running table, as a
// task start does. Neither may wait for the other.
TEST_F(DbInterfaceTest, HostWritesWhileAWorkerRefreshesTheList) {
  DbInterface::DbInterfaceInit();
  for (int i = 0; i < 5; ++i) WriteRunning("r" + std::to_string(i));
  std::atomic<int> host_writes{0};
  std::atomic<bool> refreshing{true};
  UiInterface::InitDownloadHwnd(nullptr);
  window_.reset();
  window_ = std::make_unique<ListWindow>([&] {
    if (refreshing && host_writes < 40) WriteRunning("host" + std::to_string(host_writes++));
  });
  UiInterface::InitDownloadHwnd(window_->hwnd());

  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread worker([&] {
    for (int i = 0; i < 20; ++i) DbInterface::QueueDownloadDb();
    refreshing = false;
    finished.set_value();
  });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // The two threads wait for each other for ever; nothing can be joined.
    fprintf(stderr, "worker and host thread deadlocked\n");
    std::abort();
  }
  worker.join();
  window_.reset();  // the host's thread ends; its writes are over
  EXPECT_EQ(RunningRows().size(), 5u + host_writes);
}

}  // namespace
