// The list-view control's index and text rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "winport.h"

namespace {

// Drives a list-view control through SendMessageA and checks what it stores, what a snapshot of
// its rows returns and how it announces changes. The fixture makes a fresh control for each test
// on the test's own thread, which therefore owns the window and receives its posted notices.
// Changes raise a revision number and lead either to a posted WP_LVN_ROWSCHANGED or, once one is
// set, to a callback. The later tests write from other threads while the owner reads, waits or
// takes the callback away.
class ListView : public ::testing::Test {
 protected:
  void SetUp() override {
    hwnd_ =
        CreateWindowExA(0, WC_LISTVIEWA, "", 0, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd_, nullptr);
  }
  void TearDown() override { DestroyWindow(hwnd_); }

  LRESULT Insert(int index, const char* text) {
    LVITEMA item{};
    item.mask = LVIF_TEXT;
    item.iItem = index;
    item.pszText = const_cast<char*>(text);
    return SendMessageA(hwnd_, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
  }
  // The row travels in wparam here, while Insert passes it in item.iItem.
  LRESULT SetText(int row, int sub, const char* text) {
    LVITEMA item{};
    item.mask = LVIF_TEXT;
    item.iSubItem = sub;
    item.pszText = const_cast<char*>(text);
    return SendMessageA(hwnd_, LVM_SETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
  }
  // The buffer starts full of X, so a missing terminator or a wrong returned length shows up in
  // the comparison with strlen. With max at 0 one byte is still allocated and handed back raw,
  // which lets a test see that it was not touched.
  std::string Text(int row, int sub, int max = 256) {
    std::string buf(max > 0 ? max : 1, 'X');
    LVITEMA item{};
    item.iSubItem = sub;
    item.pszText = &buf[0];
    item.cchTextMax = max;
    LRESULT n = SendMessageA(hwnd_, LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
    if (max <= 0) return buf;
    EXPECT_EQ(static_cast<size_t>(n), strlen(buf.c_str()));
    return buf.c_str();
  }
  LRESULT Count() { return SendMessageA(hwnd_, LVM_GETITEMCOUNT, 0, 0); }

  HWND hwnd_ = nullptr;
};

// The rows go from b to a, b, then a, b, d, and the insert at 2 pushes d down to row 3. The
// refused index -1 leaves the count at 4.
TEST_F(ListView, InsertPlacesRowsAndAppendsPastTheEnd) {
  EXPECT_EQ(Insert(0, "b"), 0);
  EXPECT_EQ(Insert(0, "a"), 0);   // index 0 inserts at the top
  EXPECT_EQ(Insert(99, "d"), 2);  // past the end appends and answers the new row
  EXPECT_EQ(Insert(2, "c"), 2);
  EXPECT_EQ(Insert(-1, "x"), -1);
  ASSERT_EQ(Count(), 4);
  EXPECT_EQ(Text(0, 0), "a");
  EXPECT_EQ(Text(1, 0), "b");
  EXPECT_EQ(Text(2, 0), "c");
  EXPECT_EQ(Text(3, 0), "d");
}

TEST_F(ListView, SubItemTextsAndMissingRows) {
  Insert(0, "name");
  EXPECT_TRUE(SetText(0, 1, "10.0KB\n"));
  EXPECT_TRUE(SetText(0, 4, "http://x/"));
  EXPECT_FALSE(SetText(1, 1, "nowhere"));  // no such row
  EXPECT_EQ(Text(0, 1), "10.0KB\n");
  EXPECT_EQ(Text(0, 2), "");  // never set
  EXPECT_EQ(Text(0, 4), "http://x/");
  // Reading a missing row must still terminate the buffer, or the X filling would come back.
  EXPECT_EQ(Text(5, 0), "");
  EXPECT_TRUE(SetText(0, 2, nullptr));  // a null text reads as empty
  EXPECT_EQ(Text(0, 2), "");
  Insert(0, nullptr);
  EXPECT_EQ(Text(0, 0), "");
}

TEST_F(ListView, GetTextCopiesAtMostMaxMinusOneAndTerminates) {
  Insert(0, "abcdef");
  EXPECT_EQ(Text(0, 0, 4), "abc");
  EXPECT_EQ(Text(0, 0, 1), "");
  std::string untouched = Text(0, 0, 0);
  EXPECT_EQ(untouched, "X");  // no room at all: nothing written
}

TEST_F(ListView, DeleteOneAndAll) {
  Insert(0, "a");
  Insert(1, "b");
  Insert(2, "c");
  EXPECT_TRUE(SendMessageA(hwnd_, LVM_DELETEITEM, 1, 0));
  EXPECT_FALSE(SendMessageA(hwnd_, LVM_DELETEITEM, 7, 0));
  ASSERT_EQ(Count(), 2);
  // Deleting row 1 moves c up from row 2.
  EXPECT_EQ(Text(1, 0), "c");
  EXPECT_TRUE(SendMessageA(hwnd_, LVM_DELETEALLITEMS, 0, 0));
  EXPECT_EQ(Count(), 0);
}

TEST_F(ListView, ColumnsKeepTheirHeaders) {
  char name[] = "FileName";
  LVCOLUMNA column{};
  column.mask = LVCF_TEXT | LVCF_WIDTH;
  column.pszText = name;
  column.cx = 120;
  EXPECT_EQ(SendMessageA(hwnd_, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column)), 0);
  char buf[16] = {};
  LVCOLUMNA out{};
  out.mask = LVCF_TEXT | LVCF_WIDTH;
  out.pszText = buf;
  out.cchTextMax = sizeof buf;
  ASSERT_TRUE(SendMessageA(hwnd_, LVM_GETCOLUMNA, 0, reinterpret_cast<LPARAM>(&out)));
  EXPECT_STREQ(buf, "FileName");
  EXPECT_EQ(out.cx, 120);
  EXPECT_FALSE(SendMessageA(hwnd_, LVM_GETCOLUMNA, 1, reinterpret_cast<LPARAM>(&out)));
}

using Rows = std::vector<std::vector<std::string>>;

void CollectRow(void* context, int index, int columns, const char* const* texts) {
  auto* rows = static_cast<Rows*>(context);
  // The index must equal the number of rows already taken, which proves that they arrive in order
  // without gaps or repeats.
  EXPECT_EQ(static_cast<size_t>(index), rows->size());
  // Copies the texts into strings, so the snapshot does not depend on the control's pointers after
  // the callback returns. It needs every pointer to be non-null, so an unset cell must arrive as
  // an empty string.
  rows->emplace_back(texts, texts + columns);
}

Rows Snapshot(HWND hwnd, ULONGLONG* revision = nullptr) {
  Rows rows;
  // Rows and revision come from the same call, so a test can tell whether the control has changed
  // since the snapshot.
  ULONGLONG read = WpListViewReadRows(hwnd, CollectRow, &rows);
  if (revision != nullptr) *revision = read;
  return rows;
}

// Takes every posted notice for hwnd off this thread's queue.
int TakeNotices(HWND hwnd) {
  int notices = 0;
  MSG msg;
  // The null window filter takes messages for any window of this thread, so a stray one fails the
  // checks below.
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    EXPECT_EQ(msg.message, WP_LVN_ROWSCHANGED);
    EXPECT_EQ(msg.hwnd, hwnd);
    ++notices;
  }
  return notices;
}

// Waits, taking nothing, until a notice is queued for the window's thread;
// false when none came within a minute, a bound against a hang only.
bool WaitForNotice() {
  const auto hang = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  MSG msg;
  while (!PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
    if (std::chrono::steady_clock::now() > hang) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
  return true;
}

TEST_F(ListView, ReadRowsGivesEveryRowInOrderAndTheRevision) {
  EXPECT_EQ(Snapshot(hwnd_), Rows{});
  const ULONGLONG empty = WpListViewRevision(hwnd_);
  Insert(0, "b");
  Insert(0, "a");
  SetText(1, 2, "two");
  ULONGLONG read = 0;
  // A row is as long as its highest set sub-item: b was given sub-item 2, so the unset sub-item 1
  // is filled in as empty.
  EXPECT_EQ(Snapshot(hwnd_, &read), (Rows{{"a"}, {"b", "", "two"}}));
  EXPECT_EQ(read, WpListViewRevision(hwnd_));
  EXPECT_GT(read, empty);
  // A text set to what it already is, a failed message and a read change nothing.
  SetText(1, 2, "two");
  SetText(9, 0, "nowhere");
  Text(0, 0);
  EXPECT_EQ(WpListViewRevision(hwnd_), read);
  SetText(1, 2, "2");
  EXPECT_GT(WpListViewRevision(hwnd_), read);
  // Rows reach at least the control's columns.
  char header[] = "h";
  LVCOLUMNA column{};
  column.mask = LVCF_TEXT;
  column.pszText = header;
  for (int c = 0; c < 4; ++c)
    SendMessageA(hwnd_, LVM_INSERTCOLUMNA, c, reinterpret_cast<LPARAM>(&column));
  // With four columns, a grows from one text to four and b from three to four.
  EXPECT_EQ(Snapshot(hwnd_), (Rows{{"a", "", "", ""}, {"b", "", "2", ""}}));
  // Not a list-view: nothing is read.
  EXPECT_EQ(WpListViewRevision(nullptr), 0u);
  // The null context is harmless because CollectRow must not be called here.
  EXPECT_EQ(WpListViewReadRows(nullptr, CollectRow, nullptr), 0u);
}

// Other threads' list messages are handled while the owner handles nothing,
// in each sender's order, and the owner then finds one notice.
TEST_F(ListView, OtherThreadsWriteRowsWithoutTheOwner) {
  TakeNotices(hwnd_);
  constexpr int kThreads = 4, kRows = 200;
  std::vector<std::future<void>> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.push_back(std::async(std::launch::async, [this, t] {
      for (int r = 0; r < kRows; ++r) {
        std::string name = std::to_string(t) + ":" + std::to_string(r);
        LRESULT at = Insert(1 << 20, name.c_str());
        SetText(static_cast<int>(at), 1, name.c_str());
      }
    }));
  }
  bool all_done = true;
  for (auto& writer : writers)
    all_done &= writer.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  EXPECT_TRUE(all_done) << "a sender waited for the owner";
  // Should a sender wait for the owner after all, let it go before failing.
  while (!all_done) {
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    all_done = true;
    for (auto& writer : writers)
      all_done &= writer.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
  }
  Rows rows = Snapshot(hwnd_);
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kRows));
  std::vector<int> next(kThreads, 0);
  for (const auto& row : rows) {
    int t = row[0][0] - '0';
    EXPECT_EQ(row[0], std::to_string(t) + ":" + std::to_string(next[t]++));
    EXPECT_EQ(row[1], row[0]);
  }
  // One notice was queued for all of it; taking it may let one more in,
  // for the changes that came after the first was posted.
  ASSERT_TRUE(WaitForNotice());
  const int notices = TakeNotices(hwnd_);
  EXPECT_GE(notices, 1);
  EXPECT_LE(notices, 2);
}

// A thousand changes while the window takes nothing leave one notice queued,
// not one per change: taking it may let one more in, for the changes made
// after the first was posted, and no other.
TEST_F(ListView, NoticesAreCoalesced) {
  Insert(0, "row");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 1000; ++i) SetText(0, 1, std::to_string(round * 1000 + i).c_str());
    ASSERT_TRUE(WaitForNotice());
    const int notices = TakeNotices(hwnd_);
    EXPECT_GE(notices, 1);
    EXPECT_LE(notices, 2);
  }
}

// Shared by the thread that runs the callback and the test thread: the mutex guards the list, and
// the two atomics are used without it.
struct Calls {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::atomic<bool> returned{false};  // the caller took the callback away
  std::atomic<int> late{0};           // calls that began after that
};

void CountCall(HWND, void* context) {
  auto* calls = static_cast<Calls*>(context);
  // Checked on entry, so a call already under way when the callback is taken away does not count
  // as late.
  if (calls->returned) ++calls->late;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a host forwarding it
  std::lock_guard<std::mutex> lock(calls->mutex);
  calls->threads.push_back(std::this_thread::get_id());
}

// The callback stands in for the posted notice, from a thread that is not the
// window's, and not once it is taken away or the control is gone.
TEST_F(ListView, NotifyCallbackReplacesTheNoticeUntilTakenAway) {
  for (bool by_destroy : {false, true}) {
    SCOPED_TRACE(by_destroy ? "destroyed" : "taken away");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last round's notice
    TakeNotices(hwnd_);
    Calls calls;
    WpListViewSetNotify(hwnd_, CountCall, &calls);
    Insert(0, "a");
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(calls.mutex);
        if (!calls.threads.empty() || std::chrono::steady_clock::now() > until) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
      std::lock_guard<std::mutex> lock(calls.mutex);
      ASSERT_EQ(calls.threads.size(), 1u);
      EXPECT_NE(calls.threads[0], std::this_thread::get_id());
    }
    EXPECT_EQ(TakeNotices(hwnd_), 0);
    std::atomic<bool> stop{false};
    HWND list = hwnd_;
    std::thread writer([&] {
      for (int i = 0; !stop; ++i) {
        char text[16];
        snprintf(text, sizeof text, "%d", i);
        LVITEMA item{};
        item.mask = LVIF_TEXT;
        item.iSubItem = 1;
        item.pszText = text;
        SendMessageA(list, LVM_SETITEMTEXTA, 0, reinterpret_cast<LPARAM>(&item));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (by_destroy) {
      DestroyWindow(hwnd_);
    } else {
      WpListViewSetNotify(hwnd_, nullptr, nullptr);
    }
    calls.returned = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    writer.join();
    EXPECT_EQ(calls.late, 0);
  }
  hwnd_ =
      CreateWindowExA(0, WC_LISTVIEWA, "", 0, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
}

// A call held by the host, as a slow host would: the changes made meanwhile,
// however many, bring one call after it, and then no other.
struct HeldCalls {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool released = false;
};

void HoldFirstCall(HWND, void* context) {
  auto* held = static_cast<HeldCalls*>(context);
  std::unique_lock<std::mutex> lock(held->mutex);
  ++held->calls;
  held->changed.notify_all();
  held->changed.wait(lock, [held] { return held->released; });
}

TEST_F(ListView, ChangesDuringAHeldCallBringOneCall) {
  HeldCalls held;
  WpListViewSetNotify(hwnd_, HoldFirstCall, &held);
  Insert(0, "row");
  auto calls_reach = [&held](int count) {
    std::unique_lock<std::mutex> lock(held.mutex);
    return held.changed.wait_for(lock, std::chrono::minutes(1),
                                 [&] { return held.calls >= count; });
  };
  ASSERT_TRUE(calls_reach(1));
  for (int i = 0; i < 1000; ++i) SetText(0, 1, std::to_string(i).c_str());
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    held.released = true;
    held.changed.notify_all();
  }
  ASSERT_TRUE(calls_reach(2));
  WpListViewSetNotify(hwnd_, nullptr, nullptr);  // waits for a call under way
  std::lock_guard<std::mutex> lock(held.mutex);
  EXPECT_EQ(held.calls, 2);
}

}  // namespace
