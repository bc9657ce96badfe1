// Many downloads ending at once: the turns never wait for the host's window
// thread, and the list is refilled once for a burst of ends, not once per
// end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MultiTaskDown.h"
#include "UiInterface.h"
#include "engine/task_turn.h"
#include "engine_host.h"
#include "hold.h"
#include "test_server.h"
#include "winport.h"

namespace {

using tarnel_test::Body;
using tarnel_test::EngineHost;
using tarnel_test::PumpUntil;
using tarnel_test::Response;
using tarnel_test::RunningRows;
using tarnel_test::TestServer;
using Clock = std::chrono::steady_clock;

// The ends the engine reported, with when they came.
struct Ends {
  std::mutex mutex;
  std::vector<Clock::time_point> at;
  size_t completed = 0;
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return at.size();
  }
};
Ends g_ends;

void RecordEnd(void*, const char*, const char*, int completed, const TarnelFailure*) {
  std::lock_guard<std::mutex> lock(g_ends.mutex);
  g_ends.at.push_back(Clock::now());
  g_ends.completed += completed != 0 ? 1 : 0;
}

// A small file whose first piece comes at once and the rest once the
// server's gate opens.
Response Gated(unsigned seed) {
  Response r = Response::Ok(Body(16 * 1024, seed));
  r.pieces = {4096};
  r.gated = true;
  return r;
}

class ListBurstTest : public EngineHost {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_ends.mutex);
      g_ends.at.clear();
      g_ends.completed = 0;
    }
    MultiTaskDown::SetEndCallback(RecordEnd, nullptr);
    EngineHost::SetUp();
  }
  void TearDown() override {
    EngineHost::TearDown();
    MultiTaskDown::SetEndCallback(nullptr, nullptr);
  }
  // Gated downloads stay silent for seconds.
  DWORD NetTimeoutMs() const override { return 60000; }
  // Hundreds of rows written one by one: a folder in memory where there is one.
  std::filesystem::path ScratchParent() const override {
    std::error_code error;
    if (std::filesystem::is_directory("/dev/shm", error)) return "/dev/shm";
    return EngineHost::ScratchParent();
  }

  // Columns 0 (name) and 4 (link) of the list's rows, read without a message.
  std::vector<std::pair<std::string, std::string>> ListNamesAndLinks() const {
    std::vector<std::pair<std::string, std::string>> rows;
    WpListViewReadRows(
        hwnd_,
        [](void* context, int, int columns, const char* const* texts) {
          static_cast<std::vector<std::pair<std::string, std::string>>*>(context)->push_back(
              {texts[0], columns > 4 ? texts[4] : ""});
        },
        &rows);
    return rows;
  }
  // The same of the running table's rows, as a refill shows them: the last
  // row of the table at the top.
  static std::vector<std::pair<std::string, std::string>> TableNamesAndLinks() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& row : RunningRows()) rows.push_back({row[0], row[4]});
    std::reverse(rows.begin(), rows.end());
    return rows;
  }
};

// 256 downloads run (the table is full): 16 that go on and 240 that end in a
// burst once their server lets them, while this thread, the list's owner,
// starts 60 more in the slots they leave (300 ends) and handles no message
// at all. Every end still comes, and the list comes to show the table's
// rows. The notices of the changes wait in this thread's queue as one.
TEST_F(ListBurstTest, EndsComeWhileTheWindowThreadHandlesNothing) {
  constexpr size_t kStaying = 16, kBurst = 240, kLater = 60;
  TestServer staying, ending;
  staying.CloseGate();
  ending.CloseGate();
  for (size_t i = 0; i < kStaying; ++i)
    staying.Set("/stay" + std::to_string(i), Gated(static_cast<unsigned>(i)));
  for (size_t i = 0; i < kBurst; ++i)
    ending.Set("/end" + std::to_string(i), Gated(static_cast<unsigned>(100 + i)));
  for (size_t i = 0; i < kLater; ++i)
    ending.Set("/later" + std::to_string(i), Response::Ok(Body(16 * 1024, 1000 + i)));
  for (size_t i = 0; i < kStaying; ++i) {
    std::string name = "stay" + std::to_string(i);
    ASSERT_GE(Start(staying.Url("/" + name), SavePath(name)), 0) << name;
  }
  for (size_t i = 0; i < kBurst; ++i) {
    std::string name = "end" + std::to_string(i);
    ASSERT_GE(Start(ending.Url("/" + name), SavePath(name)), 0) << name;
  }
  // Whatever was sent so far is handled; from here on nothing is.
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);

  ending.OpenGate();
  const size_t kEnds = kBurst + kLater;
  size_t later = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (g_ends.Count() < kEnds && Clock::now() < deadline) {
    // A slot is free once more downloads have ended than were started late.
    if (later < kLater && g_ends.Count() > later) {
      std::string name = "later" + std::to_string(later);
      EXPECT_GE(Start(ending.Url("/" + name), SavePath(name)), 0) << name;
      ++later;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool all_ended = g_ends.Count() == kEnds;
  EXPECT_TRUE(all_ended) << g_ends.Count() << " of " << kEnds
                         << " ended while the window thread handled no message";
  // The refill that the ends asked for comes without this thread: the list
  // shows the table's rows, the sixteen that stay.
  std::vector<std::pair<std::string, std::string>> table;
  bool shown = false;
  const auto patience = Clock::now() + std::chrono::seconds(30);
  while (all_ended && !shown && Clock::now() < patience) {
    table = TableNamesAndLinks();
    shown = table.size() == kStaying && ListNamesAndLinks() == table;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (all_ended) {
    EXPECT_TRUE(shown) << "the list never showed the table's " << table.size() << " rows";
    {
      std::lock_guard<std::mutex> lock(g_ends.mutex);
      EXPECT_EQ(g_ends.completed, kEnds);
    }
    // The list's notice comes from a thread of its own, after the rows:
    // waited for, taking nothing. One stands for every change; taking it
    // may let one more in, for the changes made after it was posted.
    bool noticed = false;
    for (const auto hang = Clock::now() + std::chrono::minutes(1);
         !(noticed = PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) && Clock::now() < hang;)
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    EXPECT_TRUE(noticed);
    int notices = 0;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      EXPECT_EQ(msg.message, WP_LVN_ROWSCHANGED);
      EXPECT_EQ(msg.hwnd, hwnd_);
      ++notices;
    }
    EXPECT_GE(notices, 1);
    EXPECT_LE(notices, 2);
  }
  staying.OpenGate();
  Finish(60000);
}

// A window procedure of the host's own as the list: it runs on the thread
// that made the window, which does nothing else, and counts how often the
// list was emptied for a refill. kHoldList keeps that thread busy until
// g_list_hold opens, as a host's window thread busy with something else.
std::atomic<int> g_emptied{0};
constexpr UINT kHoldList = WM_USER + 1;
tarnel_test::Hold* g_list_hold = nullptr;
std::atomic<bool> g_list_held{false};
LRESULT CountingList(HWND, UINT msg, WPARAM, LPARAM) {
  if (msg == LVM_DELETEALLITEMS) ++g_emptied;
  if (msg == kHoldList) {
    g_list_held = true;
    g_list_hold->Wait();
    g_list_held = false;
    return 0;
  }
  return msg == LVM_INSERTITEMA ? 0 : TRUE;
}

class HostListWindow {
 public:
  HostListWindow() {
    static const bool registered = [] {
      WNDCLASSA window_class{};
      window_class.lpfnWndProc = CountingList;
      window_class.lpszClassName = "TarnelCountingList";
      return RegisterClassA(&window_class) != 0;
    }();
    EXPECT_TRUE(registered);
    std::atomic<HWND> made{nullptr};
    thread_ = std::thread([this, &made] {
      thread_id_ = GetCurrentThreadId();
      made = CreateWindowExA(0, "TarnelCountingList", "", 0, 0, 0, 10, 10, nullptr, nullptr,
                             nullptr, nullptr);
      MSG msg;
      while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    });
    while (made.load() == nullptr) std::this_thread::yield();
    hwnd_ = made;
  }
  ~HostListWindow() {
    PostThreadMessageA(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }

 private:
  std::thread thread_;
  std::atomic<DWORD> thread_id_{0};
  HWND hwnd_ = nullptr;
};

// Fifty downloads end while the list's thread is busy: however the ends are
// spread in time, the refills they ask for while one waits for that thread
// are one refill, so the list is emptied at most twice (the refill under way
// and the one for every end after it), not once for each end.
TEST_F(ListBurstTest, ABurstOfEndsRefillsTheListOnce) {
  constexpr size_t kDownloads = 50;
  HostListWindow list;
  UiInterface::InitDownloadHwnd(list.hwnd());
  TestServer server;
  server.CloseGate();
  for (size_t i = 0; i < kDownloads; ++i) {
    std::string name = "f" + std::to_string(i);
    server.Set("/" + name, Gated(static_cast<unsigned>(i)));
    ASSERT_GE(Start(server.Url("/" + name), SavePath(name)), 0) << name;
  }
  ASSERT_TRUE(tarnel_test::HistoryWritten());  // the starts' own rows and refills
  tarnel_test::Hold hold;
  g_list_hold = &hold;
  PostMessageA(list.hwnd(), kHoldList, 0, 0);
  ASSERT_TRUE(PumpUntil([] { return g_list_held.load(); }, 60000));
  g_emptied = 0;  // a refill under way emptied the list before this
  server.OpenGate();
  // Every end has left the table and posted its refill, or merged it with
  // one that waits: none is left for later.
  EXPECT_TRUE(PumpUntil(
      [this] { return manager_.GetAllTaskCount() == 0 && tarnel_reader::RefillDueMs() == 0; },
      120000));
  hold.Open();
  EXPECT_TRUE(PumpUntil([] { return g_ends.Count() == kDownloads; }, 120000));
  ASSERT_TRUE(tarnel_test::HistoryWritten());
  EXPECT_GE(g_emptied.load(), 1);
  EXPECT_LE(g_emptied.load(), 2);
  Finish();
  UiInterface::InitDownloadHwnd(hwnd_);
  g_list_hold = nullptr;
}

// The list's rows are in the running table's order, the last started at the
// top, while the task table fills its slots from the first: the end of the
// first download removes its own row, not the row at its slot's index.
std::vector<std::pair<std::string, std::string>> g_shown_at_end;
HWND g_list_at_end = nullptr;
void ReadListAtEnd(void*, const char*, const char*, int, const TarnelFailure*) {
  std::lock_guard<std::mutex> lock(g_ends.mutex);
  g_shown_at_end.clear();
  WpListViewReadRows(
      g_list_at_end,
      [](void*, int, int columns, const char* const* texts) {
        g_shown_at_end.push_back({texts[0], columns > 4 ? texts[4] : ""});
      },
      nullptr);
  g_ends.at.push_back(Clock::now());
}

TEST_F(ListBurstTest, AnEndRemovesItsOwnRow) {
  TestServer first, second, third;
  TestServer* servers[] = {&first, &second, &third};
  const char* names[] = {"first", "second", "third"};
  int slots[3];
  for (int i = 0; i < 3; ++i) {
    servers[i]->CloseGate();
    servers[i]->Set(std::string("/") + names[i], Gated(static_cast<unsigned>(i)));
    slots[i] = Start(servers[i]->Url(std::string("/") + names[i]), SavePath(names[i]));
    ASSERT_GE(slots[i], 0) << names[i];
  }
  const auto links = [&](int i) { return servers[i]->Url(std::string("/") + names[i]); };
  const std::vector<std::pair<std::string, std::string>> all = {
      {names[2], links(2)}, {names[1], links(1)}, {names[0], links(0)}};
  ASSERT_TRUE(PumpUntil([&] { return ListNamesAndLinks() == all; }, 10000));
  ASSERT_NE(slots[0], 2) << "the first download's slot is its row's index";

  g_list_at_end = hwnd_;
  MultiTaskDown::SetEndCallback(ReadListAtEnd, nullptr);
  first.OpenGate();
  ASSERT_TRUE(PumpUntil([] { return g_ends.Count() == 1; }, 10000));
  {
    std::lock_guard<std::mutex> lock(g_ends.mutex);
    EXPECT_EQ(g_shown_at_end, (std::vector<std::pair<std::string, std::string>>{all[0], all[1]}));
  }
  second.OpenGate();
  third.OpenGate();
  Finish();
}

}  // namespace
