// The running table as tarndown draws it: its layout at a terminal's width,
// its figures, the batch's line, and the redraws.
#include "progress_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "list_table.h"
#include "scratch_dir.h"

namespace {

using tarndown::Batch;
using tarndown::DisplayWidth;
using tarndown::Download;
using tarndown::Figures;
using tarndown::ProgressView;
using tarndown::ViewRow;

const std::string kCut = "\xE2\x80\xA6";  // "…"

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A download of the engine's snapshot: its name, bytes written, length,
// speed and link, receiving into save_path.
ViewRow Shown(const std::string& name, int64_t done, int64_t total, double speed,
              const std::string& link, const std::string& save_path = "",
              int state = TARNEL_STATE_DOWNLOADING) {
  ViewRow row;
  row.name = name;
  row.done = done;
  row.total = total;
  row.speed = speed;
  row.link = link;
  row.save_path = save_path;
  row.state = state;
  return row;
}

Figures Running(int64_t done, int64_t total, double speed) {
  Figures f;
  f.done = done;
  f.total = total;
  f.speed = speed;
  return f;
}

class ProgressViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // English captions, whatever the locale the tests run in.
    setenv("LANG", "C", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
  }
};

TEST_F(ProgressViewTest, EtaTexts) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {-1, "--"},
      {NAN, "--"},
      {INFINITY, "--"},
      {0, "0:00"},
      {0.2, "0:01"},
      {59, "0:59"},
      {61, "1:01"},
      {3599, "59:59"},
      {3600, "1:00:00"},
      {86399, "23:59:59"},
      {86400, "1d00h"},
      {3 * 86400 + 4 * 3600, "3d04h"},
      {99 * 86400 + 86399, "99d23h"},
      {100 * 86400, ">99d"},
      {1e300, ">99d"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarndown::FormatEta(c.seconds), c.text) << c.seconds;
}

TEST_F(ProgressViewTest, ByteTexts) {
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {-5, "0B"},
      {0, "0B"},
      {999, "999B"},
      {1000, "1.0KiB"},
      {1536, "1.5KiB"},
      {1023 * 1024, "1.0MiB"},
      {20 << 20, "20.0MiB"},
      {1LL << 40, "1.0TiB"},
      {INT64_MAX, "8.0EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarndown::FormatBytes(c.bytes), c.text) << c.bytes;
}

// Every line fits the width; the link column goes first, names are cut with
// a mark, wide characters count two.
TEST_F(ProgressViewTest, TableFitsTheWidth) {
  const std::string long_name = Repeat("report-", 14) + ".bin";                  // 102 columns
  const std::string cjk_name = Repeat("\xE4\xB8\x8B\xE8\xBD\xBD", 15) + ".zip";  // 64 columns
  const std::string link = "http://127.0.0.1:8080/files/" + Repeat("x", 40) + "/short.bin";
  std::vector<ViewRow> rows = {
      Shown("short.bin", 4823449, 20971520, 409600, link),
      Shown(long_name, 53687091, 1073741824, 1048576, "http://127.0.0.1/long"),
      Shown(cjk_name, 0, 3145728, 0, "http://127.0.0.1/cjk"),
      Shown("stream", 13107200, -1, 10035, "http://127.0.0.1/stream"),
  };
  std::vector<Figures> figures = {Running(5242880, 20971520, 409600), Figures{}, Figures{},
                                  Figures{}};
  Batch batch;
  batch.files = 4;
  const struct {
    size_t width;
    bool link_shown;
    bool long_name_cut;
  } cases[] = {{80, false, true}, {120, true, true}, {200, true, false}, {40, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    std::string frame = ProgressView::Frame(rows, figures, batch, c.width);
    std::vector<std::string> lines = Lines(frame);
    ASSERT_EQ(lines.size(), rows.size() + 2) << frame;
    for (const auto& line : lines) EXPECT_LE(DisplayWidth(line), c.width) << line;
    EXPECT_EQ(lines[0].find("URL") != std::string::npos, c.link_shown) << frame;
    EXPECT_EQ(frame.find("http://127.0.0") != std::string::npos, c.link_shown) << frame;
    EXPECT_EQ(lines[2].find(long_name) == std::string::npos, c.long_name_cut) << frame;
    EXPECT_EQ(lines[2].rfind("report-report", 0), 0u) << frame;
    EXPECT_NE(lines[2].find(c.long_name_cut ? kCut : long_name), std::string::npos) << frame;
    // The wide name is cut with the long one, on a character, never inside one.
    EXPECT_EQ(lines[3].rfind("\xE4\xB8\x8B\xE8\xBD\xBD", 0), 0u) << frame;
    EXPECT_NE(lines[3].find(c.long_name_cut ? kCut : cjk_name), std::string::npos) << frame;
    EXPECT_EQ(tarndown::Printable(lines[3]), lines[3]);
  }
  // Wide enough, the link stands whole too, and the bar is drawn.
  std::string wide = ProgressView::Frame(rows, figures, batch, 250);
  EXPECT_NE(wide.find(link), std::string::npos) << wide;
  EXPECT_NE(wide.find("5.0MiB/20.0MiB  [#####...............]  25%  400.0KiB/s   0:39"),
            std::string::npos)
      << wide;
}

// In Chinese the captions and tarndown's own words are twice as wide per
// character; the table still fits, and the batch's line reads in Chinese.
TEST_F(ProgressViewTest, ChineseTableFitsTheWidth) {
  setenv("LANG", "zh_CN.UTF-8", 1);
  const std::string link = "http://127.0.0.1:8080/files/" + Repeat("x", 40) + "/a.bin";
  std::vector<ViewRow> rows = {
      Shown("\xE6\x8A\xA5\xE5\x91\x8A.bin", 4823449, 20971520, 409600, link),  // "报告.bin"
      Shown("done.bin", 1048576, 1048576, 0, "http://127.0.0.1/done.bin"),
  };
  Figures completed = Running(1048576, 1048576, -1);
  completed.state = Download::kCompleted;
  std::vector<Figures> figures = {Running(5242880, 20971520, 409600), completed};
  Batch batch;
  batch.files = 4;
  batch.completed = 1;
  batch.failed = 1;
  batch.waiting = 1;
  for (size_t width : {80, 200}) {
    SCOPED_TRACE(width);
    std::string frame = ProgressView::Frame(rows, figures, batch, width);
    std::vector<std::string> lines = Lines(frame);
    ASSERT_EQ(lines.size(), rows.size() + 2) << frame;
    for (const auto& line : lines) EXPECT_LE(DisplayWidth(line), width) << line;
    EXPECT_EQ(lines[0].rfind("文件名", 0), 0u) << frame;
    EXPECT_NE(lines[0].find("剩余时间"), std::string::npos) << frame;
    EXPECT_NE(lines[2].find("完成"), std::string::npos) << frame;
    EXPECT_EQ(lines[3].rfind("1/4 个文件, 1 个失败", 0), 0u) << frame;
  }
  std::string wide = ProgressView::Frame(rows, figures, batch, 200);
  EXPECT_NE(wide.find("剩余 "), std::string::npos) << wide;
  EXPECT_NE(wide.find("1 个等待中"), std::string::npos) << wide;
}

// What a line shows: its download's figures when known, else its row's own.
TEST_F(ProgressViewTest, LineFigures) {
  Figures completed = Running(1000000, 1000000, -1);
  completed.state = Download::kCompleted;
  Figures completed_unknown_total = Running(6, -1, -1);
  completed_unknown_total.state = Download::kCompleted;
  Figures failed = Running(300000, 1000000, 5000);
  failed.state = Download::kFailed;
  const struct {
    ViewRow row;
    Figures figures;
    std::vector<std::string> shown;
  } cases[] = {
      // Its download's bytes, the announced length, its speed.
      {Shown("a.bin", 290000, 1000000, 0, "l"),
       Running(300000, 1000000, 100000),
       {"293.0KiB/976.6KiB", " 30%", "97.7KiB/s", "0:07"}},
      // Stalled: no time left can be told.
      {Shown("a.bin", 290000, 1000000, 0, "l"), Running(300000, 1000000, 0), {"0B/s", "--"}},
      // Nothing but the row: its bytes, length and speed.
      {Shown("b.bin", 524288, 1048576, 102400, "l"),
       Figures{},
       {"512.0KiB/1.0MiB", " 50%", "100.0KiB/s", "0:06"}},
      // A body of unknown length: bytes only.
      {Shown("c.bin", 13107200, -1, 10035, "l"), Figures{}, {"12.5MiB ", "--", "9.8KiB/s"}},
      {Shown("d.bin", 990000, 1000000, 0, "l"), completed, {"976.6KiB/976.6KiB", "100%", "done"}},
      {Shown("e.bin", 6, -1, 0, "l"), completed_unknown_total, {"6B/6B", "100%"}},
      {Shown("f.bin", 290000, 1000000, 5017, "l"), failed, {"293.0KiB/976.6KiB", " 30%"}},
  };
  Batch batch;
  for (const auto& c : cases) {
    std::string frame = ProgressView::Frame({c.row}, {c.figures}, batch, 120);
    std::vector<std::string> lines = Lines(frame);
    ASSERT_EQ(lines.size(), 3u) << frame;
    for (const auto& text : c.shown) EXPECT_NE(lines[1].find(text), std::string::npos) << lines[1];
  }
  // An ended download shows no speed and no time left.
  std::string frame = ProgressView::Frame({cases[6].row}, {failed}, batch, 120);
  EXPECT_EQ(frame.find("4.9KiB/s"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("done"), std::string::npos) << frame;
}

TEST_F(ProgressViewTest, BatchLine) {
  auto batch = [](size_t files, size_t completed, size_t failed, size_t waiting, int64_t done,
                  int64_t total, double speed) {
    Batch b;
    b.files = files;
    b.completed = completed;
    b.failed = failed;
    b.waiting = waiting;
    b.done = done;
    b.total = total;
    b.speed = speed;
    return b;
  };
  const int64_t mb = 1 << 20;
  const struct {
    Batch batch;
    size_t width;
    std::string line;
  } cases[] = {
      {batch(5, 2, 1, 1, 3 * mb, 10 * mb, mb), 120,
       "2/5 files, 1 failed  3.0MiB/10.0MiB 30%  1.0MiB/s  ETA 0:07  1 waiting"},
      {batch(2, 0, 0, 0, 1536, -1, -1), 120, "0/2 files  1.5KiB  --  ETA --"},
      {batch(300, 0, 0, 44, 0, -1, 0), 120, "0/300 files  0B  0B/s  ETA --  44 waiting"},
      {batch(1, 1, 0, 0, 6, 6, -1), 120, "1/1 files  6B/6B 100%"},
      {batch(2, 1, 1, 0, 6, 6, -1), 120, "1/2 files, 1 failed  6B/6B 100%"},
      // Narrow: whole parts are left off from the end.
      {batch(5, 2, 1, 1, 3 * mb, 10 * mb, mb), 40, "2/5 files, 1 failed  3.0MiB/10.0MiB 30%"},
      {batch(5, 2, 1, 1, 3 * mb, 10 * mb, mb), 12, "2/5 files, " + kCut},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = Lines(ProgressView::Frame({}, {}, c.batch, c.width));
    ASSERT_EQ(lines.size(), 1u);  // no rows, no header
    EXPECT_EQ(lines[0], c.line);
  }
}

// A terminal shorter than the table: the rows that do not fit are counted on
// the batch's line, so the redraw never scrolls its own header away.
TEST_F(ProgressViewTest, TableFitsTheHeight) {
  std::vector<ViewRow> rows(10, Shown("a.bin", 104857, 1048576, 1024, "http://127.0.0.1/a"));
  Batch batch;
  batch.files = 10;
  std::vector<std::string> lines = Lines(ProgressView::Frame(rows, {}, batch, 80, 8));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines.back().find("5 more not shown"), std::string::npos) << lines.back();
  EXPECT_EQ(Lines(ProgressView::Frame(rows, {}, batch, 80, 13)).size(), 12u);
}

// The view itself, drawing into memory as it would on a terminal: figures
// from the engine's snapshot, the redraw over the last frame, the final
// frame.
class DrawnView : public ProgressViewTest {
 protected:
  void SetUp() override {
    ProgressViewTest::SetUp();
    ASSERT_TRUE(scratch_.Make("progress-view"));
    dir_ = scratch_.path();
    out_ = open_memstream(&buffer_, &size_);
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    fclose(out_);
    free(buffer_);
  }
  std::string path() const { return dir_ + "/a.bin"; }
  // What was drawn since the last call.
  std::string Drawn() {
    fflush(out_);
    std::string text(buffer_, size_);
    std::string fresh = text.substr(seen_);
    seen_ = text.size();
    return fresh;
  }

  tarnel_test::ScratchDir scratch_;
  std::string dir_;
  FILE* out_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
  size_t seen_ = 0;
};

TEST_F(DrawnView, RedrawsInPlaceAndEndsAtTheEnginesFigures) {
  const std::string link = "http://127.0.0.1:9/a.bin";
  Download a;
  a.state = Download::kRunning;
  a.link = link;
  a.save_path = path();
  a.length = 1000000;
  Download waiting;  // not probed yet
  // A download of another path is not this run's, and is left out.
  std::vector<ViewRow> rows = {
      Shown("old.bin", 524288, 1048576, 0, "http://127.0.0.1:9/old", dir_ + "/old.bin"),
      Shown("a.bin", 300000, 1000000, 40960, link, path())};

  ProgressView view(out_, ProgressView::kTable);
  view.Show(rows, {a, waiting});
  std::string first = Drawn();
  EXPECT_EQ(first.find('\x1b'), std::string::npos) << first;
  EXPECT_NE(first.find("293.0KiB/976.6KiB"), std::string::npos) << first;
  EXPECT_NE(first.find("0/2 files  293.0KiB  40.0KiB/s  ETA --  1 waiting"), std::string::npos)
      << first;
  EXPECT_EQ(first.find("old.bin"), std::string::npos) << first;

  // The next frame goes over the header, its one row and the batch's line.
  rows[1].done = 400000;
  view.Show(rows, {a, waiting});
  std::string second = Drawn();
  EXPECT_EQ(second.rfind("\r\x1b[3A\x1b[J", 0), 0u) << second;
  EXPECT_NE(second.find("390.6KiB/976.6KiB"), std::string::npos) << second;

  // An error goes above the table, which is drawn again below it; the next
  // frame goes over the table alone.
  view.Above([this] { fputs("tarndown: b: 404 Not Found\n", out_); });
  std::string above = Drawn();
  EXPECT_EQ(above.rfind("\r\x1b[3A\x1b[Jtarndown: b: 404 Not Found\nFileName", 0), 0u) << above;
  EXPECT_NE(above.find("390.6KiB/976.6KiB"), std::string::npos) << above;
  view.Show(rows, {a, waiting});
  EXPECT_EQ(Drawn().rfind("\r\x1b[3A\x1b[J", 0), 0u);

  // The row is gone once the file is complete; the final frame still shows
  // it, at 100 %.
  rows[1].done = 1000000;
  rows[1].state = TARNEL_STATE_FINISHED;
  a.state = Download::kCompleted;
  waiting.state = Download::kFailed;
  view.Finish(rows, {a, waiting});
  std::string last = Drawn();
  EXPECT_EQ(last.rfind("\r\x1b[3A\x1b[J", 0), 0u) << last;
  EXPECT_NE(last.find("976.6KiB/976.6KiB"), std::string::npos) << last;
  EXPECT_NE(last.find("100%"), std::string::npos) << last;
  EXPECT_NE(last.find("1/2 files, 1 failed  976.6KiB/976.6KiB 100%\n"), std::string::npos) << last;
  for (const auto& line : Lines(last)) EXPECT_LE(DisplayWidth(line), 80u) << line;

  // Left on screen: what comes next is drawn below it.
  view.Show(rows, {a, waiting});
  EXPECT_EQ(Drawn().find('\x1b'), std::string::npos);
}

// A terminal of its own: the view draws into its far end, and the test
// reads what arrives at the near end and sets its size as a resize does.
class TerminalView : public ProgressViewTest {
 protected:
  void SetUp() override {
    ProgressViewTest::SetUp();
    near_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(near_, 0);
    ASSERT_EQ(grantpt(near_), 0);
    ASSERT_EQ(unlockpt(near_), 0);
    int far = open(ptsname(near_), O_RDWR | O_NOCTTY);
    ASSERT_GE(far, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(far, &raw), 0);
    cfmakeraw(&raw);  // the bytes as drawn, no "\r\n" for "\n"
    ASSERT_EQ(tcsetattr(far, TCSANOW, &raw), 0);
    out_ = fdopen(far, "w");
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    if (out_ != nullptr) fclose(out_);
    if (near_ >= 0) close(near_);
  }
  void Resize(unsigned short columns, unsigned short rows) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    ASSERT_EQ(ioctl(fileno(out_), TIOCSWINSZ, &size), 0);
  }
  // What was drawn since the last call: a mark is written behind it and the
  // near end read up to the mark.
  std::string Drawn() {
    fputc('\x01', out_);
    fflush(out_);
    std::string text;
    while (text.empty() || text.back() != '\x01') {
      pollfd ready{near_, POLLIN, 0};
      if (poll(&ready, 1, 30000) != 1) break;
      char buffer[4096];
      ssize_t n = read(near_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_FALSE(text.empty() || text.back() != '\x01') << "the mark did not arrive";
    if (!text.empty() && text.back() == '\x01') text.pop_back();
    return text;
  }

  int near_ = -1;
  FILE* out_ = nullptr;
};

// A terminal made narrower rewraps the table's lines at once, and tells the
// program by a signal it handles later. The next frame is laid out for the
// size the terminal has as it is drawn, and goes up over every row the last
// frame takes at that size.
TEST_F(TerminalView, DrawsForTheSizeTheTerminalHasAsItDraws) {
  const std::string link = "http://127.0.0.1:9/" + std::string(150, 'l') + "/a.bin";
  Download a;
  a.state = Download::kRunning;
  a.link = link;
  a.save_path = "/nonexistent/a.bin";
  a.length = 1000000;
  std::vector<ViewRow> rows = {Shown("a.bin", 200000, 1000000, 40960, link, a.save_path)};
  Resize(200, 30);
  ProgressView view(out_, ProgressView::kTable);
  view.Show(rows, {a});
  const std::vector<std::string> wide = Lines(Drawn());
  size_t rows_at_80 = 0, widest = 0;
  for (const auto& line : wide) {
    const size_t width = DisplayWidth(line);
    widest = std::max(widest, width);
    rows_at_80 += width == 0 ? 1 : (width + 79) / 80;
  }
  ASSERT_GT(widest, 80u) << "the link column is shown at 200 columns";

  Resize(80, 30);  // Resized() is not called: the signal is still on its way
  view.Show(rows, {a});
  const std::string narrow = Drawn();
  EXPECT_EQ(narrow.rfind("\r\x1b[" + std::to_string(rows_at_80) + "A\x1b[J", 0), 0u) << narrow;
  const std::vector<std::string> lines = Lines(narrow.substr(narrow.find("\x1b[J") + 3));
  ASSERT_EQ(lines.size(), wide.size());
  for (const auto& line : lines) EXPECT_LE(DisplayWidth(line), 79u) << line;
}

TEST_F(DrawnView, PlainLinesAndQuiet) {
  // A download of another path is not this run's to show.
  std::vector<ViewRow> rows = {
      Shown("a.bin", 104857, 1048576, 1024, "http://127.0.0.1/a", "/t/a.bin"),
      Shown("old.bin", 524288, 1048576, 0, "http://127.0.0.1/old", "/t/old.bin"),
      Shown("\xE4\xB8\x8B", 10035, -1, 2048, "http://127.0.0.1/b", "/t/b")};
  std::vector<Download> run(2);
  run[0].state = run[1].state = Download::kRunning;
  run[0].link = "http://127.0.0.1/a";
  run[0].save_path = "/t/a.bin";
  run[1].link = "http://127.0.0.1/b";
  run[1].save_path = "/t/b";
  {
    ProgressView quiet(out_, ProgressView::kQuiet);
    quiet.Show(rows, {});
    quiet.Above([this] { fputs("error\n", out_); });
    quiet.Finish(rows, {});
    EXPECT_EQ(Drawn(), "error\n");
  }
  {
    // At the default pace a line waits ten seconds: none for these.
    ProgressView paced(out_, ProgressView::kLines);
    paced.Show(rows, run);
    rows[0].done = 115343;
    paced.Show(rows, run);
    paced.Finish(rows, run);
    EXPECT_EQ(Drawn(), "");
  }
  rows[0].done = 104857;
  ProgressView plain(out_, ProgressView::kLines, std::chrono::milliseconds(0));
  plain.Show(rows, run);
  plain.Show(rows, run);  // nothing changed: nothing printed
  rows[0].done = 209715;
  plain.Show(rows, run);
  plain.Finish(rows, run);
  // tarndown's own units.
  EXPECT_EQ(Drawn(),
            "a.bin  102.4KiB/1.0MiB  [#...................] 9%  1.0KiB/s\n"
            "\xE4\xB8\x8B  9.8KiB  received  2.0KiB/s\n"
            "a.bin  204.8KiB/1.0MiB  [###.................] 19%  1.0KiB/s\n");
}

}  // namespace
