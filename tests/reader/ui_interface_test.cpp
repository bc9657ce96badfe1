/*
 * Exercises the static UiInterface calls against a real list window and compares the rows read
 * back from it with the expected texts. Two flags, one for the downloading view and one for the
 * finished view, decide which calls reach the list, and the window handle given to
 * InitDownloadHwnd decides which list that is. Both belong to the process rather than to a test,
 * so the fixture resets them before and after each of its tests. A test body therefore starts a
 * view first, then inserts, updates, removes, counts or queries rows.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "UiInterface.h"
#include "list_window.h"
#include "winport.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The view flags as the library came up, before any test touched them.
const int kDownAtLoad = UiInterface::IsStopShowDown();
// Despite the name, the result is 1 while the view is active and 0 once it is stopped; the flag
// table below relies on that sense.
const int kDoneAtLoad = UiInterface::IsStopShowDone();

using tarnel_test::ListWindow;

// Always gives five cells, with missing ones as empty strings, because rows read from the window
// are compared whole: Row("late") equals a row whose last four columns were never set.
std::vector<std::string> Row(std::string a, std::string b = "", std::string c = "",
                             std::string d = "", std::string e = "") {
  return {a, b, c, d, e};
}

// The texts are local strings because the interface takes writable char pointers, which data()
// gives only on a non-const string. They die on return.
void InitDown(std::string name, int index) {
  std::string size = "1.0MB\n", speed = "0.0Byte\n", progress = "0/100", url = "http://h/" + name;
  UiInterface::InitDownloadUi(name.data(), size.data(), speed.data(), progress.data(), url.data(),
                              index);
}

void InitDone(std::string name, int index) {
  std::string size = "2.0KB\n", ext = "zip", path = "/d/" + name, when = "2014-01-09-06-39";
  UiInterface::InitDownDoneUi(name.data(), size.data(), ext.data(), path.data(), when.data(),
                              index);
}

// Takes the text by value to get a writable buffer. A null pointer cannot pass through here, so
// the null case calls the interface directly.
bool Query(std::string text) { return UiInterface::QueryDownloadUi(text.data()); }

// Owns the window while UiInterface holds only its handle, so the handle must be withdrawn before
// the window goes.
class UiInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<ListWindow>();
    UiInterface::InitDownloadHwnd(window_->hwnd());
    UiInterface::StopShowDown();
    UiInterface::StopShowDone();
  }
  void TearDown() override {
    UiInterface::StopShowDown();
    UiInterface::StopShowDone();
    // Must come before the reset below, or the interface would keep the handle of a destroyed
    // window into the next test.
    UiInterface::InitDownloadHwnd(nullptr);
    window_.reset();
  }
  std::unique_ptr<ListWindow> window_;
};

TEST(UiInterfaceAtLoad, NoViewIsActive) {
  EXPECT_EQ(kDownAtLoad, 0);
  EXPECT_EQ(kDoneAtLoad, 0);
}

TEST_F(UiInterfaceTest, FlagOperationsFollowTheTableAndLeaveTheList) {
  struct Case {
    const char* name;
    void (*operation)();
    // Indexed by start state, as is done_after. Example: StopShowDown from state 2, which is
    // (0,1), expects down 0 and done 1, so stopping one view leaves the other alone, while
    // StartShowDown from there expects (1,0), as the views exclude each other.
    int down_after[3];  // from (0,0), (1,0), (0,1)
    int done_after[3];
  };
  const Case cases[] = {
      {"StartShowDown", UiInterface::StartShowDown, {1, 1, 1}, {0, 0, 0}},
      {"StartShowDone", UiInterface::StartShowDone, {0, 0, 0}, {1, 1, 1}},
      {"StopShowDown", UiInterface::StopShowDown, {0, 0, 0}, {0, 0, 1}},
      {"StopShowDone", UiInterface::StopShowDone, {0, 1, 0}, {0, 0, 0}},
  };
  const int start_down[3] = {0, 1, 0};
  // Put in through the window itself, since no view is active yet; switching views must neither
  // clear nor refill the list.
  window_->Append("kept");
  for (const Case& c : cases) {
    for (int s = 0; s < 3; ++s) {
      // Both flags are cleared for each combination, so that the previous operation's result does
      // not leak into the next start state.
      UiInterface::StopShowDown();
      UiInterface::StopShowDone();
      if (start_down[s]) UiInterface::StartShowDown();
      if (s == 2) UiInterface::StartShowDone();
      c.operation();
      EXPECT_EQ(UiInterface::IsStopShowDown(), c.down_after[s]) << c.name << " from state " << s;
      EXPECT_EQ(UiInterface::IsStopShowDone(), c.done_after[s]) << c.name << " from state " << s;
    }
  }
  EXPECT_EQ(window_->Read(), Rows{Row("kept")});
}

TEST_F(UiInterfaceTest, DownloadingViewRowsAndColumns) {
  UiInterface::StartShowDown();
  // Called from another thread, as a worker reporting a turn does.
  std::thread worker([] {
    // Each insert at index 0 pushes the earlier rows down, which is why the expected order is
    // three, two, one.
    for (const char* name : {"one", "two", "three"}) InitDown(name, 0);
  });
  worker.join();
  EXPECT_EQ(window_->Read(), (Rows{Row("three", "1.0MB\n", "0.0Byte\n", "0/100", "http://h/three"),
                                   Row("two", "1.0MB\n", "0.0Byte\n", "0/100", "http://h/two"),
                                   Row("one", "1.0MB\n", "0.0Byte\n", "0/100", "http://h/one")}));
  EXPECT_EQ(UiInterface::GetDownloadCountUi(), 3);
  EXPECT_EQ(UiInterface::GetDownDoneCountUi(), 0);

  char speed[] = "12.5KB\n", progress[] = "40/100";
  // Row 1 is "two"; only its speed and progress columns change, and the name, size and link must
  // survive.
  UiInterface::UpdateDownloadUi(speed, progress, 1);
  EXPECT_EQ(window_->Read()[1], Row("two", "1.0MB\n", "12.5KB\n", "40/100", "http://h/two"));

  UiInterface::RemoveDownloadUi(0);
  EXPECT_EQ(window_->Read()[0][0], "two");
  EXPECT_EQ(UiInterface::GetDownloadCountUi(), 2);
  UiInterface::RemoveAllDownloadUi();
  EXPECT_EQ(UiInterface::GetDownloadCountUi(), 0);
}

TEST_F(UiInterfaceTest, InsertPastTheEndKeepsOnlyTheName) {
  UiInterface::StartShowDown();
  InitDown("first", 0);
  InitDown("late", 7);  // the control appends; the other texts go to row 7, which is not there
  EXPECT_EQ(window_->Read(),
            (Rows{Row("first", "1.0MB\n", "0.0Byte\n", "0/100", "http://h/first"), Row("late")}));
}

TEST_F(UiInterfaceTest, FinishedViewRowsAndColumns) {
  UiInterface::StartShowDone();
  InitDone("a.zip", 0);
  InitDone("b.zip", 0);
  EXPECT_EQ(window_->Read(),
            (Rows{Row("b.zip", "2.0KB\n", "zip", "/d/b.zip", "2014-01-09-06-39"),
                  Row("a.zip", "2.0KB\n", "zip", "/d/a.zip", "2014-01-09-06-39")}));
  EXPECT_EQ(UiInterface::GetDownDoneCountUi(), 2);
  // The list holds two rows here, yet the downloading count is 0: a count answers for its own
  // view, not for whatever the control contains.
  EXPECT_EQ(UiInterface::GetDownloadCountUi(), 0);
  UiInterface::RemoveDownDoneUi(1);
  EXPECT_EQ(window_->Read().size(), 1u);
  UiInterface::RemoveAllDownDoneUi();
  EXPECT_EQ(UiInterface::GetDownDoneCountUi(), 0);
}

// Each operation of one view, run while only the other view (or none) is active.
TEST_F(UiInterfaceTest, OperationsDoNothingWhileTheirViewIsInactive) {
  struct Case {
    const char* name;
    // Selects which view counts as the other one when the operation runs.
    bool for_downloading_view;
    std::function<void()> operation;
  };
  const Case cases[] = {
      {"InitDownloadUi", true, [] { InitDown("new", 0); }},
      {"UpdateDownloadUi", true,
       [] {
         char speed[] = "1.0KB\n", progress[] = "9/100";
         UiInterface::UpdateDownloadUi(speed, progress, 0);
       }},
      {"RemoveDownloadUi", true, [] { UiInterface::RemoveDownloadUi(0); }},
      {"RemoveAllDownloadUi", true, [] { UiInterface::RemoveAllDownloadUi(); }},
      {"GetDownloadCountUi", true, [] { EXPECT_EQ(UiInterface::GetDownloadCountUi(), 0); }},
      {"QueryDownloadUi", true, [] { EXPECT_FALSE(Query("")); }},
      {"InitDownDoneUi", false, [] { InitDone("new", 0); }},
      {"RemoveDownDoneUi", false, [] { UiInterface::RemoveDownDoneUi(0); }},
      {"RemoveAllDownDoneUi", false, [] { UiInterface::RemoveAllDownDoneUi(); }},
      {"GetDownDoneCountUi", false, [] { EXPECT_EQ(UiInterface::GetDownDoneCountUi(), 0); }},
  };
  // One row makes index 0 valid, so an update or removal that ignored its flag would show up. It
  // also gives the count and query cases meaning: with their view active they would return 1 and
  // true.
  window_->Append("kept");
  const Rows before = window_->Read();
  for (const Case& c : cases) {
    for (bool other_view_active : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (other_view_active ? " with the other view" : ""));
      UiInterface::StopShowDown();
      UiInterface::StopShowDone();
      if (other_view_active) {
        if (c.for_downloading_view)
          UiInterface::StartShowDone();
        else
          UiInterface::StartShowDown();
      }
      c.operation();
      EXPECT_EQ(window_->Read(), before);
    }
  }
}

TEST_F(UiInterfaceTest, WithoutAWindowNothingHappensAndCountsAreZero) {
  auto check_no_window = [] {
    // Both views are tried, so that each operation also runs with its own flag set and only the
    // window is lacking.
    for (auto start : {UiInterface::StartShowDown, UiInterface::StartShowDone}) {
      start();
      InitDown("x", 0);
      InitDone("x", 0);
      char speed[] = "1.0KB\n", progress[] = "9/100";
      UiInterface::UpdateDownloadUi(speed, progress, 0);
      UiInterface::RemoveDownloadUi(0);
      UiInterface::RemoveAllDownDoneUi();
      EXPECT_EQ(UiInterface::GetDownloadCountUi(), 0);
      EXPECT_EQ(UiInterface::GetDownDoneCountUi(), 0);
      EXPECT_FALSE(Query(""));
    }
  };
  UiInterface::InitDownloadHwnd(nullptr);  // as before the host hands its control over
  check_no_window();

  UiInterface::InitDownloadHwnd(window_->hwnd());
  UiInterface::StartShowDown();
  InitDown("x", 0);
  // The interface still holds the old handle and a row had been inserted, so the zero counts below
  // cannot come from a null check or an empty list.
  window_->Destroy();  // the host closed its control
  check_no_window();
}

TEST_F(UiInterfaceTest, QueryMatchesTheStartOfANameInAnyCase) {
  UiInterface::StartShowDown();
  InitDown("movie.mkv", 0);
  InitDown("Report.PDF", 0);
  struct Case {
    const char* text;
    bool found;
  };
  // A text matches when it is a prefix of some row's name, ignoring case. "MOV" is found in the
  // second row, so the search goes past the first; "Report.PDFx" is longer than the name, "ovie"
  // starts too late, and the trailing space in "movie.mkv " is not trimmed.
  const Case cases[] = {
      {"report", true},       {"REPORT.pdf", true}, {"Report.PDF", true},
      {"Report.PDFx", false}, {"MOV", true},        {"movie.mkv ", false},
      {"ovie", false},        {"", true},           {"x-unlisted", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Query(c.text), c.found) << '"' << c.text << '"';
  EXPECT_FALSE(UiInterface::QueryDownloadUi(nullptr));

  UiInterface::StartShowDone();
  EXPECT_FALSE(Query("report"));  // the downloading view is not shown
}

TEST_F(UiInterfaceTest, QueryOnAnEmptyListIsFalse) {
  UiInterface::StartShowDown();
  // The empty text is a prefix of any name, but there must be a row to match.
  EXPECT_FALSE(Query(""));
}

TEST_F(UiInterfaceTest, ShowWindowAndTopMostShowsNormalInPlaceAndOnTop) {
  ListWindow other;  // the list control must not be the one that moves
  for (int start : {SW_HIDE, SW_SHOWMINIMIZED, SW_SHOWMAXIMIZED}) {
    SCOPED_TRACE(start);
    ShowWindow(other.hwnd(), start);
    RECT before{};
    // Measured after the start state is applied, so the comparison covers only what
    // ShowWindowAndTopMost itself changes.
    GetWindowRect(other.hwnd(), &before);
    UiInterface::ShowWindowAndTopMost(other.hwnd());
    EXPECT_TRUE(IsWindowVisible(other.hwnd()));
    EXPECT_FALSE(IsIconic(other.hwnd()));
    EXPECT_FALSE(IsZoomed(other.hwnd()));
    EXPECT_NE(GetWindowLongA(other.hwnd(), GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    RECT after{};
    GetWindowRect(other.hwnd(), &after);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
    EXPECT_EQ(after.right, before.right);
    EXPECT_EQ(after.bottom, before.bottom);
  }
  // The fixture's window is the one registered with the interface; it must stay hidden and not
  // topmost, as the call acts on its argument.
  EXPECT_FALSE(IsWindowVisible(window_->hwnd()));
  EXPECT_EQ(GetWindowLongA(window_->hwnd(), GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
}

TEST_F(UiInterfaceTest, WorkersInsertingAtOnceLoseNoRow) {
  constexpr int kWorkers = 4;
  constexpr int kRowsEach = 40;
  UiInterface::StartShowDown();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([w] {
      for (int i = 0; i < kRowsEach; ++i)
        InitDown("w" + std::to_string(w) + "-" + std::to_string(i), 0);
    });
  }
  // The host reads the flags and counts meanwhile.
  std::thread host([] {
    // The values are ignored because the count changes while the workers insert; these calls only
    // have to overlap with the inserts.
    for (int i = 0; i < 200; ++i) {
      UiInterface::IsStopShowDone();
      UiInterface::GetDownloadCountUi();
    }
  });
  for (auto& worker : workers) worker.join();
  host.join();
  Rows rows = window_->Read();
  // 4 workers with 40 rows each give 160. All of them insert at index 0, so the order is
  // unpredictable and only the number and the names are checked.
  ASSERT_EQ(rows.size(), static_cast<size_t>(kWorkers * kRowsEach));
  // Looks for each worker's last name, such as "w0-39". Queries match prefixes, so "w0-3" could be
  // satisfied by "w0-39", whereas no longer name starts with "w0-39".
  for (int w = 0; w < kWorkers; ++w)
    EXPECT_TRUE(Query("w" + std::to_string(w) + "-" + std::to_string(kRowsEach - 1)));
}

}  // namespace
