// The task table of MultiTaskDown: the add rule, removals and the count that
// bounds the scans, the Explorer call of a finished task, and a full table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "NetSocketEx.h"
#include "TlsChannel.h"
#include "VXDownloadDb.h"
#include "download/task_record.h"
#include "engine_host.h"
#include "engine_scratch.h"
#include "history/running_table.h"
#include "test_server.h"
#include "winport.h"

struct MultiTaskDownTestAccess {
  static void Initialize(MultiTaskDown& m) { m.Initialize(); }
  static void Uninitialize(MultiTaskDown& m) { m.Uninitialize(); }
  static TASK_INFO* At(MultiTaskDown& m, int i) { return m.GetTaskInfoByIndex(i); }
  static void Add(MultiTaskDown& m, TASK_INFO* info) { m.AddTaskInfoToArray(info); }
  static void Delete(MultiTaskDown& m, int i, bool open) { m.DeleteIndexTaskOrOpen(i, open); }
  static NetSocketEx* Connect(MultiTaskDown& m, int port) {
    char host[] = "127.0.0.1";
    return m.NewNetSocketEx(host, port);
  }
  static TASK_INFO* NewHttp(MultiTaskDown& m, NetSocketEx* sock, ParseServerResp* resp, int port,
                            const char* path, std::string save_path) {
    return m.AllocNewTaskInfoHTTP(sock, resp, "127.0.0.1", port, path, &save_path[0]);
  }
  static TASK_INFO* NewHttps(MultiTaskDown& m, ParseServerResp* resp, int port, const char* path,
                             std::string save_path) {
    return m.AllocNewTaskInfoHTTPS(resp, "127.0.0.1", port, path, &save_path[0]);
  }
};

namespace {

using Access = MultiTaskDownTestAccess;

std::mutex g_mutex;
std::vector<std::string> g_calls;

HINSTANCE RecordShell(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                      int show) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back(std::string(owner == nullptr ? "" : "owner|") + verb + "|" + file + "|" +
                    parameters + "|" + (directory == nullptr ? "" : directory) + "|" +
                    std::to_string(show));
  return WpShellExecuteDone();
}

// A record as a task creation leaves it, with its heap texts and, when path
// is given, an open file; it is never served (no connection).
TASK_INFO* Record(const std::string& path = "") {
  TASK_INFO* info =
      tarnel_reader::NewTaskRecord(tarnel_reader::TaskKind::kHttp, "h", "p", path.c_str());
  info->file_name = tarnel_reader::NewTaskText("name", 256);
  info->url = tarnel_reader::NewTaskText("http://h/p", 65535);
  if (!path.empty()) info->file = fopen(path.c_str(), "wb");
  return info;
}

class TaskTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    previous_ = WpSetShellExecuteHandler(RecordShell);
    Access::Initialize(manager_);
  }
  void TearDown() override {
    Access::Uninitialize(manager_);
    EXPECT_EQ(manager_.GetAllTaskCount(), 0u);
    WpSetShellExecuteHandler(previous_);
  }

  // The occupied slots below 8, as a text such as "x.x" (slot 1 empty).
  std::string Slots() {
    std::string text;
    for (int i = 0; i < 8; ++i) text += Access::At(manager_, i) != nullptr ? 'x' : '.';
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
  }

  MultiTaskDown manager_;
  WpShellExecuteHandler previous_ = nullptr;
};

TEST_F(TaskTableTest, AnEmptyTableHasNoTasks) {
  EXPECT_EQ(manager_.GetMaxTaskCount(), 256u);
  EXPECT_EQ(manager_.GetAllTaskCount(), 0u);
  for (int i : {-1, 0, 1, 255, 256}) EXPECT_EQ(Access::At(manager_, i), nullptr) << i;
  Access::Delete(manager_, 0, true);  // nothing to remove, nothing to show
  EXPECT_TRUE(g_calls.empty());
}

// Each step adds a record (+) or removes slot n (-n); the count stays one past
// the highest occupied slot, also when tasks end out of order.
TEST_F(TaskTableTest, CountStaysOnePastTheHighestOccupiedSlot) {
  struct Step {
    int remove;  // -1: add
    std::string slots;
    unsigned long count;
  } steps[] = {
      {-1, "x", 1}, {-1, "xx", 2}, {-1, "xxx", 3}, {1, "x.x", 3}, {-1, "xxx", 3}, {0, ".xx", 3},
      {2, ".x", 2}, {2, ".x", 2},  {-1, "xx", 2},  {1, "x", 1},   {0, "", 0},     {-1, "x", 1},
  };
  for (const Step& s : steps) {
    if (s.remove < 0) {
      Access::Add(manager_, Record());
    } else {
      Access::Delete(manager_, s.remove, false);
    }
    EXPECT_EQ(Slots(), s.slots) << "after " << s.remove;
    EXPECT_EQ(manager_.GetAllTaskCount(), s.count) << "after " << s.remove;
  }
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(TaskTableTest, RemovalWithOpenShowsTheFileSelected) {
  tarnel_test::ScratchDir scratch;
  ASSERT_TRUE(scratch.Make("table"));
  const std::string& dir = scratch.path();
  // Longer than the 260 bytes of a Windows path: passed whole, never cut.
  std::string long_path = dir + "/" + std::string(300, 'n') + ".zip";
  std::string short_path = dir + "/a b.zip";
  Access::Add(manager_, Record(short_path));
  Access::Add(manager_, Record(long_path));
  Access::Add(manager_, Record(dir + "/failed.zip"));
  Access::Delete(manager_, 2, false);
  Access::Delete(manager_, 0, true);
  Access::Delete(manager_, 1, true);
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{
                "open|explorer.exe|/select," + short_path + "||" + std::to_string(SW_SHOWNORMAL),
                "open|explorer.exe|/select," + long_path + "||" + std::to_string(SW_SHOWNORMAL)}));
  EXPECT_EQ(manager_.GetAllTaskCount(), 0u);
  // The files were closed: their names can go.
  std::filesystem::remove_all(dir);
}

TEST_F(TaskTableTest, AFullTableTakesNoMoreRecords) {
  for (int i = 0; i < 256; ++i) Access::Add(manager_, Record());
  EXPECT_EQ(manager_.GetAllTaskCount(), 256u);
  Access::Add(manager_, Record());  // released, not placed (LeakSanitizer sees to that)
  EXPECT_EQ(manager_.GetAllTaskCount(), 256u);
  Access::Delete(manager_, 17, false);
  Access::Add(manager_, Record());
  EXPECT_NE(Access::At(manager_, 17), nullptr);
}

// A start on a full table is refused before it connects: no request, no row,
// nothing new in the table, and -1 comes back.
TEST_F(TaskTableTest, AStartOnAFullTableIsRefused) {
  tarnel_test::EngineScratch scratch;
  ASSERT_TRUE(scratch.Enter());
  tarnel_reader::RunningTable().Create();
  const std::string& dir = scratch.path();

  tarnel_test::TestServer server;
  server.Set("/x.bin", tarnel_test::Response::Ok("body"));
  for (int i = 0; i < 256; ++i) Access::Add(manager_, Record());
  std::string url = server.Url("/x.bin"), save = dir + "/x.bin";
  EXPECT_EQ(manager_.TarnelFileReader(url.data(), save.data()), -1);
  EXPECT_EQ(server.Hits("/x.bin"), 0u);
  int rows = 0;
  static int* counter;
  counter = &rows;
  VXDownloadDb().Queue([](void*, int, char**, char**) {
    ++*counter;
    return 0;
  });
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(manager_.GetAllTaskCount(), 256u);
  scratch.Leave();
}

// A record as each task creation makes it is served by its turns to the end
// of its body, which completes it, and its connection is closed when it
// leaves the table: nothing but the record's kind tells the turns and the
// removal which connection it holds.
TEST_F(TaskTableTest, CreatedRecordsAreServedToTheirEndAndClosed) {
  tarnel_test::TestPki::Get().TrustTestCa();
  tarnel_test::EngineScratch scratch;
  ASSERT_TRUE(scratch.Enter());
  tarnel_reader::RunningTable().Create();
  const std::string body(10000, 'b');
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
    g_calls.clear();
    auto server = tls ? std::make_unique<tarnel_test::TestServer>(tarnel_test::TlsOptions{})
                      : std::make_unique<tarnel_test::TestServer>();
    server->Set("/f.bin", tarnel_test::Response::Ok(body));
    const std::string save = scratch.path() + "/f.bin";
    const int descriptors = tarnel_test::OpenDescriptors();
    ParseServerResp* resp = TarnelHttpParser::AllocParseServerResp();
    TASK_INFO* info = tls ? Access::NewHttps(manager_, resp, server->port(), "f.bin", save)
                          : Access::NewHttp(manager_, Access::Connect(manager_, server->port()),
                                            resp, server->port(), "f.bin", save);
    TarnelHttpParser::FreeParseServerResp(resp);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->total_len, body.size());
    info->file_name = tarnel_reader::NewTaskText("f.bin", 256);
    info->url = tarnel_reader::NewTaskText(server->Url("/f.bin").c_str(), 65535);
    Access::Add(manager_, info);
    for (int turn = 0; Access::At(manager_, 0) != nullptr && turn < 200; ++turn) {
      // The turns read what has arrived without waiting: wait for it first.
      WSAPOLLFD ready{tls ? static_cast<TlsChannel*>(info->conn)->GetSocketHandle()
                          : static_cast<NetSocketEx*>(info->conn)->GetSocketHandle(),
                      POLLIN, 0};
      WSAPoll(&ready, 1, 50);
      tls ? MultiTaskDown::ReadDataHTTPS(info, &manager_, 0)
          : MultiTaskDown::ReadDataHTTP(info, &manager_, 0);
    }
    EXPECT_EQ(Access::At(manager_, 0), nullptr);
    EXPECT_TRUE(tarnel_test::ReadFile(save) == body);
    EXPECT_EQ(g_calls.size(), 1u);  // completed: the file is shown
    EXPECT_EQ(tarnel_test::OpenDescriptors(), descriptors) << "the connection was left open";
  }
  scratch.Leave();
}

// ReadHeaderHTTP on a published task: the header read stops at the first
// empty line that ends at position 4 or later, one byte per receive, and a
// stream that ends first gives the task up.
TEST_F(TaskTableTest, HeaderOfAPublishedTaskIsReadToItsEmptyLine) {
  struct Case {
    const char* name;
    std::string answer;
    bool kept;         // the task is still in slot 0
    std::string rest;  // what the connection holds behind the header
  } const cases[] = {
      {"header", "HTTP/1.1 200 OK\r\n\r\nabc", true, "abc"},
      {"line ends at the start", "\r\n\r\nX\r\n\r\nabc", true, "abc"},
      {"line ends at the start only", "\r\n\r\nabc", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarnel_test::TestServer server;
    tarnel_test::Response answer = tarnel_test::Response::Raw(c.answer);
    answer.keep_alive = c.kept;
    server.Set("/h", answer);
    NetSocketEx* sock = new NetSocketEx();
    ASSERT_TRUE(sock->Create(0, SOCK_STREAM, nullptr));
    ASSERT_TRUE(sock->Connect("127.0.0.1", static_cast<unsigned>(server.port())));
    const std::string request = "GET /h HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(sock->Send(request.data(), static_cast<int>(request.size()), 0),
              static_cast<int>(request.size()));
    TASK_INFO* info = Record();
    info->conn = sock;
    Access::Add(manager_, info);

    EXPECT_TRUE(MultiTaskDown::ReadHeaderHTTP(info, &manager_, 0));
    ASSERT_EQ(Access::At(manager_, 0) != nullptr, c.kept);
    if (c.kept) {
      EXPECT_EQ(info->header_read, 1);
      EXPECT_FALSE(MultiTaskDown::ReadHeaderHTTP(info, &manager_, 0));  // consumed before
      char rest[16] = {};
      EXPECT_EQ(sock->Receive(rest, static_cast<int>(c.rest.size()), 0),
                static_cast<int>(c.rest.size()));
      EXPECT_EQ(std::string(rest), c.rest);
      Access::Delete(manager_, 0, false);
    }
  }
  EXPECT_TRUE(g_calls.empty());
}

}  // namespace
