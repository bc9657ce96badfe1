#include "progress_view.h"

#include <math.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "MultiTaskDown.h"
#include "VXLanguage.h"
#include "host_text.h"
#include "wide_text.h"

namespace tarndown {
namespace {

constexpr size_t kGap = 2;   // spaces between columns
constexpr size_t kBar = 20;  // cells of the progress bar, when there is room
constexpr size_t kShortBar = 10;
constexpr size_t kPercent = 4;   // "100%"
constexpr size_t kMinLink = 16;  // narrower than this the link column is dropped

// The downloading view's captions: name, size, speed, progress, link.
std::vector<std::string> Headers() {
  VXLanguage language;
  wchar_t** table = language.GetDownloadingDilogStringTable();
  std::vector<std::string> headers;
  for (int i = 0; i < 5; ++i) headers.push_back(ToUtf8(table[i]));
  return headers;
}

// Whole percent of done in total, rounded down; -1 when unknown.
int ShareOf(int64_t done, int64_t total) {
  if (done < 0 || total <= 0) return -1;
  double share = floor(100.0 * static_cast<double>(done) / static_cast<double>(total));
  return static_cast<int>(std::min(100.0, std::max(0.0, share)));
}

// f with what it leaves unknown taken from the row's own figures.
Figures Resolve(const ViewRow& row, Figures f) {
  if (f.total < 0) f.total = row.total;
  if (f.done < 0) f.done = row.done;
  if (f.speed < 0) f.speed = row.speed;
  if (f.state == Download::kCompleted) {
    if (f.done < 0) f.done = f.total;
    f.total = f.done;
  }
  // A length announced by the probe that the file has outgrown says nothing.
  if (f.done >= 0 && f.total >= 0 && f.done > f.total) f.total = -1;
  return f;
}

// The texts of one line of the table.
struct Line {
  std::string name, size, percent, speed, eta, link;
  int bar = -1;  // the bar's percent; -1 leaves it blank
};

Line LineOf(const ViewRow& row, const Figures& figures) {
  Figures f = Resolve(row, figures);
  Line line;
  line.name = row.name;
  line.link = row.link;
  if (f.done >= 0) {
    line.size = FormatBytes(f.done);
    if (f.total >= 0) line.size += "/" + FormatBytes(f.total);
  } else {
    line.size = "--";
  }
  int percent = f.state == Download::kCompleted ? 100 : ShareOf(f.done, f.total);
  line.bar = percent;
  line.percent = percent < 0 ? "--" : std::to_string(percent) + "%";
  line.speed = "--";
  line.eta = "--";
  if (f.state == Download::kCompleted) {
    line.eta = Tr("done");
  } else if (f.state == Download::kRunning) {
    if (f.speed >= 0) line.speed = FormatBytes(llround(f.speed)) + "/s";
    if (f.done >= 0 && f.total >= 0 && f.speed > 0)
      line.eta = FormatEta(static_cast<double>(f.total - f.done) / f.speed);
  }
  return line;
}

// text cut to width columns and filled with spaces to width, on the left
// for right alignment.
std::string Pad(const std::string& text, size_t width, bool right) {
  std::string cell = FitText(text, width);
  std::string fill(width - DisplayWidth(cell), ' ');
  return right ? fill + cell : cell + fill;
}

std::string Trimmed(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// The header and lines laid out in width columns. Where they do not fit at
// their widest, the link is cut, then dropped; then the name is cut and the
// bar shortened, then the bar dropped, then speed and time left; a line that
// still does not fit is cut.
std::string Table(const std::vector<Line>& lines, size_t width) {
  std::vector<std::string> headers = Headers();
  Line head;
  head.name = headers[0];
  head.size = headers[1];
  head.speed = headers[2];
  head.eta = Tr("ETA");  // tarndown's column; the others are the engine's captions
  head.link = headers[4];
  const std::string& progress = headers[3];
  size_t name_w = DisplayWidth(head.name), size_w = DisplayWidth(head.size);
  size_t speed_w = DisplayWidth(head.speed), eta_w = DisplayWidth(head.eta);
  size_t link_w = DisplayWidth(head.link);
  for (const auto& line : lines) {
    name_w = std::max(name_w, DisplayWidth(line.name));
    size_w = std::max(size_w, DisplayWidth(line.size));
    speed_w = std::max(speed_w, DisplayWidth(line.speed));
    eta_w = std::max(eta_w, DisplayWidth(line.eta));
    link_w = std::max(link_w, DisplayWidth(line.link));
  }
  const struct {
    size_t bar;
    bool link;
    bool rates;   // speed and time left
    size_t name;  // the name's least width in this layout
  } layouts[] = {{kBar, true, true, 24}, {kBar, false, true, 24}, {kShortBar, false, true, 16},
                 {0, false, true, 12},   {0, false, false, 8},    {0, false, false, 0}};
  size_t bar = 0, progress_w = 0, name = 0, link = 0;
  bool rates = true;
  for (const auto& layout : layouts) {
    bar = layout.bar;
    rates = layout.rates;
    progress_w = std::max(DisplayWidth(progress), bar > 0 ? bar + 2 + 1 + kPercent : kPercent);
    size_t fixed = size_w + progress_w + 2 * kGap + (rates ? speed_w + eta_w + 2 * kGap : 0);
    size_t room = width > fixed ? width - fixed : 0;  // for the name and the link
    size_t least = std::min(name_w, layout.name);
    if (layout.link) {
      size_t least_link = std::min(link_w, kMinLink);
      if (room < least + kGap + least_link) continue;
      name = std::min(name_w, room - kGap - least_link);
      link = std::min(link_w, room - kGap - name);
    } else {
      if (room < least) continue;
      name = std::min(name_w, room);
      link = 0;
    }
    break;
  }
  const std::string gap(kGap, ' ');
  auto render = [&](const Line& line, const std::string& progress_cell) {
    std::string out = Pad(line.name, name, false) + gap + Pad(line.size, size_w, true) + gap +
                      Pad(progress_cell, progress_w, false);
    if (rates) out += gap + Pad(line.speed, speed_w, true) + gap + Pad(line.eta, eta_w, true);
    if (link > 0) out += gap + FitText(line.link, link);
    return FitText(Trimmed(out), width) + "\n";
  };
  std::string out = render(head, progress);
  for (const auto& line : lines) {
    std::string cell;
    if (bar > 0) {
      cell =
          line.bar >= 0 ? ProgressBar(line.bar, static_cast<int>(bar)) : std::string(bar + 2, ' ');
      cell += " ";
    }
    out += render(line, cell + Pad(line.percent, kPercent, true));
  }
  return out;
}

// The batch's line: as many of its parts as fit in width, most telling first.
std::string BatchLine(const Batch& batch, size_t hidden, size_t width) {
  std::vector<std::string> parts;
  std::string files = Format("%zu/%zu files", batch.completed, batch.files);
  if (batch.failed > 0) files += Format(", %zu failed", batch.failed);
  parts.push_back(files);
  std::string bytes = FormatBytes(batch.done);
  if (batch.total >= 0) {
    bytes += "/" + FormatBytes(batch.total);
    int percent = ShareOf(batch.done, batch.total);
    if (percent >= 0) bytes += " " + std::to_string(percent) + "%";
  }
  parts.push_back(bytes);
  if (batch.completed + batch.failed < batch.files) {
    parts.push_back(batch.speed >= 0 ? FormatBytes(llround(batch.speed)) + "/s" : "--");
    double left = static_cast<double>(batch.total - batch.done);
    std::string eta =
        batch.total >= 0 && batch.speed > 0 ? FormatEta(left / batch.speed) : std::string("--");
    parts.push_back(Format("ETA %s", eta.c_str()));
  }
  if (batch.waiting > 0) parts.push_back(Format("%zu waiting", batch.waiting));
  if (hidden > 0) parts.push_back(Format("%zu more not shown", hidden));
  std::string line = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    if (DisplayWidth(line) + kGap + DisplayWidth(parts[i]) > width) break;
    line += std::string(kGap, ' ') + parts[i];
  }
  return FitText(line, width);
}

}  // namespace

std::string FormatBytes(int64_t bytes) {
  if (bytes < 1000) return std::to_string(std::max<int64_t>(bytes, 0)) + "B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 999.95 and up would print as 1000.0.
  while (value >= 999.95 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  snprintf(text, sizeof text, "%.1f%s", value, kUnits[unit]);
  return text;
}

std::string FormatEta(double seconds) {
  if (!(seconds >= 0) || isinf(seconds)) return "--";
  constexpr long long kDay = 86400;
  // Whole seconds, rounded up: "0:00" only once nothing is left.
  long long s = seconds < 100.0 * kDay ? static_cast<long long>(ceil(seconds)) : 100 * kDay;
  if (s >= 100 * kDay) return ">99d";
  char text[32];
  if (s >= kDay) {
    snprintf(text, sizeof text, "%lldd%02lldh", s / kDay, s / 3600 % 24);
  } else if (s >= 3600) {
    snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

ProgressView::ProgressView(FILE* out, Mode mode, std::chrono::milliseconds plain_interval)
    : out_(out), mode_(mode), plain_interval_(plain_interval) {
  if (mode_ == kTable) Resized();
}

void ProgressView::Resized() {
  std::lock_guard<std::mutex> lock(mutex_);
  ReadSize();
}

void ProgressView::ReadSize() {
  struct winsize ws;
  if (ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    columns_ = ws.ws_col;
    lines_ = ws.ws_row;
  }
}

std::string ProgressView::Frame(const std::vector<ViewRow>& rows,
                                const std::vector<Figures>& figures, const Batch& batch,
                                size_t width, size_t height) {
  // The header and the batch's line take two of the lines.
  size_t shown = rows.size();
  if (height > 0 && shown + 2 > height - 1) shown = height - 1 >= 3 ? height - 3 : 0;
  std::vector<Line> lines;
  for (size_t i = 0; i < shown; ++i)
    lines.push_back(LineOf(rows[i], i < figures.size() ? figures[i] : Figures{}));
  std::string out;
  if (!lines.empty()) out = Table(lines, width);
  return out + BatchLine(batch, rows.size() - shown, width) + "\n";
}

std::vector<Figures> ProgressView::Measure(const std::vector<ViewRow>& rows,
                                           const std::vector<Download>& downloads) {
  // The latest row of each path: a retry of a download starts it again.
  std::map<std::string, const ViewRow*> latest;
  for (const ViewRow& row : rows)
    if (!row.save_path.empty()) latest[row.save_path] = &row;
  std::vector<Figures> figures(downloads.size());
  for (size_t i = 0; i < downloads.size(); ++i) {
    const Download& d = downloads[i];
    Figures& f = figures[i];
    f.state = d.state;
    f.total = d.length;
    if (d.state == Download::kWaiting) continue;
    auto found = latest.find(d.save_path);
    if (found != latest.end()) {
      const ViewRow& row = *found->second;
      f.done = row.done;
      if (row.total >= 0) f.total = row.total;
      if (d.state == Download::kRunning) f.speed = row.speed;
    }
    if (d.state == Download::kCompleted) {
      if (f.done < 0) f.done = d.length;
      f.total = f.done;
    }
  }
  return figures;
}

Batch ProgressView::BatchOf(const std::vector<Download>& downloads,
                            const std::vector<Figures>& figures) {
  Batch batch;
  batch.files = downloads.size();
  int64_t total = 0;
  bool total_known = true, speed_known = false;
  double speed = 0;
  for (size_t i = 0; i < downloads.size() && i < figures.size(); ++i) {
    const Figures& f = figures[i];
    switch (downloads[i].state) {
      case Download::kFailed:
        ++batch.failed;
        // A partial file kept counts with what it holds.
        if (!downloads[i].started) continue;
        batch.done += std::max<int64_t>(f.done, 0);
        break;
      case Download::kWaiting:
        ++batch.waiting;
        break;
      case Download::kCompleted:
        ++batch.completed;
        batch.done += std::max<int64_t>(f.done, 0);
        break;
      case Download::kRunning:
        batch.done += std::max<int64_t>(f.done, 0);
        if (f.speed >= 0) {
          speed += f.speed;
          speed_known = true;
        }
        break;
    }
    if (f.total >= 0) {
      total += f.total;
    } else {
      total_known = false;
    }
  }
  batch.total = total_known ? total : -1;
  batch.speed = speed_known ? speed : -1;
  return batch;
}

std::vector<long> ProgressView::Pair(const std::vector<ViewRow>& rows,
                                     const std::vector<Download>& downloads) {
  // A run names each file once: its save path pairs a row with its download.
  std::map<std::string, size_t> by_path;
  for (size_t i = 0; i < downloads.size(); ++i)
    if (downloads[i].state != Download::kWaiting && !downloads[i].save_path.empty())
      by_path[downloads[i].save_path] = i;
  std::vector<long> paired(rows.size(), -1);
  for (size_t r = 0; r < rows.size(); ++r) {
    auto found = by_path.find(rows[r].save_path);
    if (found != by_path.end()) paired[r] = static_cast<long>(found->second);
  }
  return paired;
}

void ProgressView::Show(const std::vector<ViewRow>& all_rows,
                        const std::vector<Download>& downloads) {
  if (mode_ == kQuiet) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // One row per file, its latest download's (a retry starts it again), shown
  // while it receives and once it has ended without completing; the
  // engine's downloads of other paths are not this run's.
  std::map<std::string, size_t> latest;
  for (size_t r = 0; r < all_rows.size(); ++r) latest[all_rows[r].save_path] = r;
  std::vector<long> all_paired = Pair(all_rows, downloads);
  std::vector<ViewRow> rows;
  std::vector<long> paired;
  for (size_t r = 0; r < all_rows.size(); ++r) {
    const ViewRow& row = all_rows[r];
    if (all_paired[r] < 0 || latest[row.save_path] != r || row.state == TARNEL_STATE_STARTING ||
        row.state == TARNEL_STATE_FINISHED)
      continue;
    rows.push_back(row);
    rows.back().name = Printable(row.name);
    rows.back().link = Printable(row.link);
    paired.push_back(all_paired[r]);
  }
  const Clock::time_point now = Clock::now();
  std::vector<Figures> figures = Measure(all_rows, downloads);
  std::vector<Figures> row_figures;
  for (size_t r = 0; r < rows.size(); ++r) {
    Figures& f = figures[static_cast<size_t>(paired[r])];
    f = Resolve(rows[r], f);
    row_figures.push_back(f);
  }
  if (mode_ == kLines) {
    ShowLines(rows, row_figures, now);
    return;
  }
  // The size as it is now: a resize whose signal has not been handled yet
  // has already rewrapped the table on screen.
  ReadSize();
  Draw(Frame(rows, row_figures, BatchOf(downloads, figures), Width(), lines_));
  last_rows_ = rows;
  last_paired_ = paired;
}

void ProgressView::Above(const std::function<void()>& write) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mode_ != kTable || frame_.empty()) {
    write();
    return;
  }
  ReadSize();
  fputs(Erase().c_str(), out_);
  fflush(out_);
  write();
  fflush(stderr);
  std::string frame = frame_;
  frame_.clear();
  Draw(frame);
}

void ProgressView::Finish(const std::vector<ViewRow>& rows,
                          const std::vector<Download>& downloads) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mode_ != kTable) {
    fflush(out_);
    return;
  }
  std::vector<Figures> figures = Measure(rows, downloads);
  std::vector<Figures> row_figures;
  for (size_t r = 0; r < last_rows_.size(); ++r) {
    long d = r < last_paired_.size() ? last_paired_[r] : -1;
    if (d < 0 || static_cast<size_t>(d) >= downloads.size()) {
      // Ended, but whether it completed is not known.
      Figures unknown;
      unknown.state = Download::kFailed;
      row_figures.push_back(unknown);
      continue;
    }
    Figures& f = figures[static_cast<size_t>(d)];
    f = Resolve(last_rows_[r], f);
    row_figures.push_back(f);
  }
  ReadSize();
  Draw(Frame(last_rows_, row_figures, BatchOf(downloads, figures), Width(), lines_));
  // Left on screen: what is printed next goes below it.
  frame_.clear();
}

size_t ProgressView::Width() const {
  // The last column is left free: a line that fills it leaves the cursor
  // waiting to wrap, which some terminals do at once.
  return columns_ > 1 ? columns_ - 1 : 1;
}

std::string ProgressView::Erase() const {
  if (frame_.empty()) return std::string();
  // The rows the table takes now: a terminal made narrower since it was drawn
  // may have wrapped its lines.
  size_t up = 0;
  for (size_t width : drawn_) up += width == 0 ? 1 : (width + columns_ - 1) / columns_;
  return "\r\x1b[" + std::to_string(up) + "A\x1b[J";
}

void ProgressView::Draw(const std::string& frame) {
  fputs((Erase() + frame).c_str(), out_);
  fflush(out_);
  frame_ = frame;
  drawn_.clear();
  for (size_t start = 0, end; (end = frame.find('\n', start)) != std::string::npos; start = end + 1)
    drawn_.push_back(DisplayWidth(frame.substr(start, end - start)));
}

void ProgressView::ShowLines(const std::vector<ViewRow>& rows, const std::vector<Figures>& figures,
                             Clock::time_point now) {
  for (size_t r = 0; r < rows.size() && r < figures.size(); ++r) {
    Line line = LineOf(rows[r], figures[r]);
    std::string text = line.name + "  " + line.size + "  ";
    if (line.bar >= 0) {
      text += ProgressBar(line.bar, 20) + " " + line.percent;
    } else {
      text += Tr("received");
    }
    text += "  " + line.speed;
    // One line per download per interval at most, the first once it has
    // run that long: a download done sooner is said by its "saved" line.
    auto found = last_.find(line.link);
    if (found == last_.end()) found = last_.emplace(line.link, Plain{std::string(), now}).first;
    Plain& last = found->second;
    if (text == last.line || now - last.at < plain_interval_) continue;
    fprintf(out_, "%s\n", text.c_str());
    last.line = text;
    last.at = now;
  }
  fflush(out_);
}

}  // namespace tarndown
