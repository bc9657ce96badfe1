// How tarndown shows running downloads: on a terminal, a table redrawn in
// place that fits the terminal's width; otherwise one plain line whenever a
// download's progress changes; with -q nothing.
#ifndef TARNDOWN_PROGRESS_VIEW_H
#define TARNDOWN_PROGRESS_VIEW_H

#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "list_table.h"

namespace tarndown {

// One link of a get, as the command knows it.
struct Download {
  enum State {
    kWaiting,    // not started yet: queued, being probed or waiting for a free slot
    kRunning,    // started, not ended
    kCompleted,  // the whole file is saved
    kFailed,     // never started, or ended before it was complete
  };
  State state = kWaiting;
  std::string link;       // as the engine's row shows it; empty until probed
  std::string save_path;  // empty until chosen
  int64_t length = -1;    // bytes the server announced, -1 when it gave no length
  // kFailed: it had started, so its file holds what it received (kept as a
  // partial file); false for a link that never started.
  bool started = false;
};

// One download of the engine's snapshot as the table shows it: numbers,
// formatted only when drawn.
struct ViewRow {
  std::string name;       // the file's name
  std::string link;       // the last hop's
  std::string save_path;  // pairs the row with its download of the run
  int state = 0;          // a TarnelDownloadStateKind
  int64_t done = -1;      // bytes written: of a split download its ranges together
  int64_t total = -1;     // bytes in all, -1 unknown
  double speed = -1;      // bytes per second over every connection
};

// What one row of the table shows beside its name and link. A -1 is unknown,
// and the row's own figures stand in for it.
struct Figures {
  int64_t done = -1;   // bytes received
  int64_t total = -1;  // bytes in all
  double speed = -1;   // bytes per second
  Download::State state = Download::kRunning;
};

// The whole run, for the table's last line.
struct Batch {
  size_t files = 0;  // links of the run
  size_t completed = 0;
  size_t failed = 0;
  size_t waiting = 0;  // not started yet
  int64_t done = 0;    // bytes received by every download that started
  int64_t total = -1;  // bytes of all but those that never started; -1 while one is unknown
  double speed = -1;   // bytes per second, all running downloads together
};

// "512B", "9.8KiB", "1.5MiB", ... (1024 to the next unit, at most 8 columns).
std::string FormatBytes(int64_t bytes);
// Time left: "0:42", "59:59", "1:02:03", "3d04h", ">99d"; "--" when unknown
// (negative, infinite or not a number).
std::string FormatEta(double seconds);

class ProgressView {
 public:
  enum Mode {
    kTable,  // a terminal: redraw the table in place
    kLines,  // anything else: one plain line per change
    kQuiet,  // -q: nothing
  };
  // Any thread may call the members; one at a time draws.
  // kLines prints a download's line at most once per plain_interval.
  ProgressView(FILE* out, Mode mode,
               std::chrono::milliseconds plain_interval = std::chrono::seconds(10));

  // Reads the terminal's size again; the next Show draws for it (after
  // SIGWINCH).
  void Resized();

  // Runs write, which prints to the terminal (an error, say), with the table
  // taken off the screen, and draws the table again below what it printed.
  void Above(const std::function<void()>& write);

  // Shows the engine's downloads (its snapshot, in its order) that belong to
  // this run's downloads and are receiving or ended without completing,
  // each with the engine's figures: its bytes written and its speed over
  // every connection. Downloads of other save paths are left out.
  // downloads are all the links of the run, in the same order on every call.
  void Show(const std::vector<ViewRow>& rows, const std::vector<Download>& downloads);

  // After the downloads have ended: redraws the last table once more with the
  // final figures of rows (completed files at 100 %) and leaves it on screen.
  void Finish(const std::vector<ViewRow>& rows, const std::vector<Download>& downloads);

  // The table as drawn: a header, one line per row (figures[i] goes with
  // rows[i]; missing figures are unknown) and a line for the batch, no line
  // wider than width display columns and, for a height, fewer lines than
  // height (0: any number).
  static std::string Frame(const std::vector<ViewRow>& rows, const std::vector<Figures>& figures,
                           const Batch& batch, size_t width, size_t height = 0);

 private:
  using Clock = std::chrono::steady_clock;

  // Each download's figures: those of its latest row (the engine's last
  // start of its path).
  static std::vector<Figures> Measure(const std::vector<ViewRow>& rows,
                                      const std::vector<Download>& downloads);
  static Batch BatchOf(const std::vector<Download>& downloads, const std::vector<Figures>& figures);
  // The index of each row's download, by its save path; -1 for none.
  static std::vector<long> Pair(const std::vector<ViewRow>& rows,
                                const std::vector<Download>& downloads);
  // Reads the terminal's size into columns_ and lines_ (mutex_ held).
  void ReadSize();
  size_t Width() const;
  // The cursor moves up over the table on screen, clearing it.
  std::string Erase() const;
  void Draw(const std::string& frame);
  void ShowLines(const std::vector<ViewRow>& rows, const std::vector<Figures>& figures,
                 Clock::time_point now);

  FILE* const out_;
  const Mode mode_;
  std::mutex mutex_;  // guards the members below, and out_
  size_t columns_ = 80;
  size_t lines_ = 0;                // terminal rows, 0 when unknown
  std::string frame_;               // the table on screen, "" for none
  std::vector<size_t> drawn_;       // display width of each of its lines
  std::vector<ViewRow> last_rows_;  // the rows of the last table
  std::vector<long> last_paired_;   // their downloads' indexes, -1 for none
  struct Plain {
    std::string line;      // the last plain line printed, "" for none
    Clock::time_point at;  // when it was printed, or the download first seen
  };
  const std::chrono::milliseconds plain_interval_;
  std::map<std::string, Plain> last_;  // link -> its plain line
};

}  // namespace tarndown

#endif  // TARNDOWN_PROGRESS_VIEW_H
