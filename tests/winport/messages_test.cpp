// Windows, sent messages across threads, the pump and the message-aware wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "winport.h"

namespace {

// Checks who handles a message, when a blocked sender is let go, and what the pump and the
// message-aware wait report. TestProc answers private messages with a sum, the handling thread's
// id or a nested send, so the result alone shows whether and where the procedure ran. MakeWindow
// gives the calling thread a window; WindowThread does so on a second thread that pumps, while
// other tests hold back their own pump to keep senders blocked. The last tests cover the active
// window and window placement.
constexpr UINT kAdd = WM_USER + 1;       // returns wparam + lparam
constexpr UINT kWhoAmI = WM_USER + 2;    // returns the handling thread's id
constexpr UINT kSendBack = WM_USER + 3;  // sends kAdd to the window in wparam

// Atomic because windows are destroyed on several threads. Tests compare it with an earlier
// reading, since it keeps counting across tests.
std::atomic<int> g_destroyed{0};

LRESULT TestProc(HWND, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case kAdd:
      return static_cast<LRESULT>(wparam) + lparam;
    case kWhoAmI:
      return GetCurrentThreadId();
    case kSendBack:
      return SendMessageA(reinterpret_cast<HWND>(wparam), kAdd, 40, 2);
    case WM_DESTROY:
      ++g_destroyed;
      return 0;
  }
  return DefWindowProcA(nullptr, msg, wparam, lparam);
}

HWND MakeWindow() {
  // The static initializer registers the class once, even when two threads make their first window
  // together.
  static const bool registered = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = TestProc;
    wc.lpszClassName = "TarnelTestWindow";
    return RegisterClassA(&wc) != 0;
  }();
  EXPECT_TRUE(registered);
  return CreateWindowExA(0, "TarnelTestWindow", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                         nullptr);
}

// Runs a window on its own thread, pumping until WM_QUIT.
class WindowThread {
 public:
  WindowThread() {
    std::atomic<HWND> made{nullptr};
    thread_ = std::thread([this, &made] {
      // Stored before made, so the id is already valid when the constructor sees the window and
      // returns.
      thread_id_ = GetCurrentThreadId();
      made = MakeWindow();
      MSG msg;
      while (pumping_ && GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    });
    while (made.load() == nullptr) std::this_thread::yield();
    hwnd_ = made;
  }
  ~WindowThread() {
    // WM_QUIT makes GetMessageA return 0 and ends the loop; without it the join would wait for
    // ever.
    PostMessageA(hwnd_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }
  DWORD thread_id() const { return thread_id_; }

 private:
  std::atomic<bool> pumping_{true};
  HWND hwnd_ = nullptr;
  std::atomic<DWORD> thread_id_{0};
  std::thread thread_;
};

TEST(WinportMessages, SameThreadSendCallsProcedureDirectly) {
  HWND hwnd = MakeWindow();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(SendMessageA(hwnd, kAdd, 2, 3), 5);
  EXPECT_EQ(static_cast<DWORD>(SendMessageA(hwnd, kWhoAmI, 0, 0)), GetCurrentThreadId());
  EXPECT_EQ(GetWindowThreadProcessId(hwnd, nullptr), GetCurrentThreadId());
  int before = g_destroyed;
  EXPECT_TRUE(DestroyWindow(hwnd));
  EXPECT_EQ(g_destroyed, before + 1);
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST(WinportMessages, MessagesToInvalidHandlesReturnZeroAtOnce) {
  HWND hwnd = MakeWindow();
  ASSERT_TRUE(DestroyWindow(hwnd));
  // A handled message would give 2, so 0 shows that the procedure did not run.
  EXPECT_EQ(SendMessageA(hwnd, kAdd, 1, 1), 0);
  EXPECT_EQ(SendMessageA(nullptr, kAdd, 1, 1), 0);
  EXPECT_EQ(SendMessageA(reinterpret_cast<HWND>(0x1234), kAdd, 1, 1), 0);
  EXPECT_FALSE(PostMessageA(hwnd, kAdd, 0, 0));
  EXPECT_FALSE(DestroyWindow(hwnd));
}

TEST(WinportMessages, CrossThreadSendRunsOnOwnerAndReturnsResult) {
  WindowThread owner;
  EXPECT_EQ(SendMessageA(owner.hwnd(), kAdd, 20, 22), 42);
  EXPECT_EQ(static_cast<DWORD>(SendMessageA(owner.hwnd(), kWhoAmI, 0, 0)), owner.thread_id());
}

TEST(WinportMessages, SenderBlocksUntilOwnerPumps) {
  HWND hwnd = MakeWindow();
  std::atomic<bool> returned{false};
  std::atomic<LRESULT> result{0};
  std::thread sender([&] {
    // The result is stored before returned is set, so the main thread can read it once its loop
    // ends.
    result = SendMessageA(hwnd, kAdd, 1, 2);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned) << "the sender must wait for the owner's pump";
  MSG msg;
  while (!returned) {
    PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE);  // handles sent messages
    std::this_thread::yield();
  }
  sender.join();
  EXPECT_EQ(result, 3);
  DestroyWindow(hwnd);
}

TEST(WinportMessages, DestroyingWindowReleasesBlockedSenders) {
  HWND hwnd = MakeWindow();
  std::atomic<int> released{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i)
    senders.emplace_back([&] {
      // 5 + 5 would give 10 if the message were handled; 0 means the sender was let go by the
      // destruction.
      EXPECT_EQ(SendMessageA(hwnd, kAdd, 5, 5), 0);
      ++released;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(released, 0);
  DestroyWindow(hwnd);  // without handling any of them
  for (auto& t : senders) t.join();
  EXPECT_EQ(released, 3);
}

TEST(WinportMessages, ThreadEndDestroysItsWindowsAndReleasesSenders) {
  std::atomic<HWND> hwnd{nullptr};
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    hwnd = MakeWindow();
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // never pumps
  });
  while (hwnd.load() == nullptr) std::this_thread::yield();
  std::thread sender([&] { EXPECT_EQ(SendMessageA(hwnd, kAdd, 1, 1), 0); });
  // Gives the sender time to block before the owner thread ends, so that the thread's end is what
  // releases it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  owner.join();
  sender.join();
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST(WinportMessages, OwnerWaitingInSendStillServesItsOwnWindows) {
  // The main thread sends to a window of another thread whose procedure sends
  // back to a window of the main thread: neither may wait for ever.
  HWND mine = MakeWindow();
  WindowThread other;
  // The main thread waits for kSendBack while the other thread waits for kAdd on mine. The main
  // thread must handle that kAdd, 40 + 2, inside its own wait, and the 42 passes back through both
  // sends.
  EXPECT_EQ(SendMessageA(other.hwnd(), kSendBack, reinterpret_cast<WPARAM>(mine), 0), 42);
  DestroyWindow(mine);
}

TEST(WinportMessages, MsgWaitHandlesSentMessagesWhileWaitingForEvent) {
  HWND hwnd = MakeWindow();
  // Manual-reset and initially unset, so it stays signalled once the worker has finished.
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread worker([&] {
    // A worker reports through the window and then signals it is finished,
    // as the engine's workers do while the host waits for them.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(SendMessageA(hwnd, kAdd, i, 1), i + 1);
    SetEvent(done);
  });
  DWORD result;
  do {
    // With one handle, WAIT_OBJECT_0 means the event and WAIT_OBJECT_0 + 1 means input, which only
    // repeats the wait. A time-out also leaves the loop and then fails the check.
    result = MsgWaitForMultipleObjects(1, &done, FALSE, 5000, QS_ALLINPUT);
  } while (result == WAIT_OBJECT_0 + 1);
  EXPECT_EQ(result, WAIT_OBJECT_0);
  worker.join();
  CloseHandle(done);
  DestroyWindow(hwnd);
}

TEST(WinportMessages, MsgWaitReportsPostedInputAndTimeout) {
  HWND hwnd = MakeWindow();
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT), WAIT_TIMEOUT);
  PostMessageA(hwnd, kAdd, 1, 1);
  // With no handles, input is reported as WAIT_OBJECT_0 + 0. The wait leaves the message in the
  // queue, where PeekMessageA finds it below.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_ALLINPUT), WAIT_OBJECT_0);
  // Only sent messages asked for: the posted one does not end the wait.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_SENDMESSAGE), WAIT_TIMEOUT);
  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, kAdd);
  EXPECT_EQ(DispatchMessageA(&msg), 2);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  DestroyWindow(hwnd);
}

TEST(WinportMessages, GetMessageEndsOnQuit) {
  // Queued before the loop starts; the exit code 7 comes back in wParam.
  PostQuitMessage(7);
  MSG msg;
  EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);
}

TEST(WinportWindows, ActiveWindowIsPerThreadAndNoneByDefault) {
  EXPECT_EQ(GetActiveWindow(), nullptr);
  HWND hwnd = MakeWindow();
  SetActiveWindow(hwnd);
  EXPECT_EQ(GetActiveWindow(), hwnd);
  // A new thread sees no active window although this thread has just set one.
  std::thread([] { EXPECT_EQ(GetActiveWindow(), nullptr); }).join();
  DestroyWindow(hwnd);
  EXPECT_EQ(GetActiveWindow(), nullptr);
}

TEST(WinportWindows, PlacementKeepsVisibilityTopmostAndRect) {
  HWND hwnd =
      CreateWindowExA(0, WC_LISTVIEWA, "", 0, 10, 20, 300, 200, nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(IsWindowVisible(hwnd));
  ShowWindow(hwnd, SW_MINIMIZE);
  EXPECT_TRUE(IsIconic(hwnd));
  ShowWindow(hwnd, SW_SHOWNORMAL);
  EXPECT_TRUE(IsWindowVisible(hwnd));
  EXPECT_FALSE(IsIconic(hwnd));
  EXPECT_FALSE(IsZoomed(hwnd));
  // The two flags make the zeros for position and size ignored, so the rectangle below is still
  // the one given at creation.
  SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_EQ(GetWindowLongA(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST, WS_EX_TOPMOST);
  RECT r;
  ASSERT_TRUE(GetWindowRect(hwnd, &r));
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.top, 20);
  // The rectangle holds edges, not sizes: 10 + 300 is 310 and 20 + 200 is 220.
  EXPECT_EQ(r.right, 310);
  EXPECT_EQ(r.bottom, 220);
  // Without flags the numbers count: top 6 plus height 8 puts the bottom at 14.
  SetWindowPos(hwnd, HWND_NOTOPMOST, 5, 6, 7, 8, 0);
  EXPECT_EQ(GetWindowLongA(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  ASSERT_TRUE(GetWindowRect(hwnd, &r));
  EXPECT_EQ(r.left, 5);
  EXPECT_EQ(r.bottom, 14);
  DestroyWindow(hwnd);
}

}  // namespace
