#include "progress_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "VXLanguage.h"
#include "wide_text.h"

namespace tarndown {
namespace {

size_t TerminalWidth(FILE* out) {
  struct winsize ws;
  if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return 100;
}

std::vector<std::string> Headers() {
  VXLanguage language;
  wchar_t** table = language.GetDownloadingDilogStringTable();
  std::vector<std::string> headers;
  for (int i = 0; i < 5; ++i) headers.push_back(ToUtf8(table[i]));
  return headers;
}

Row Cells(const Row& row) {
  Row cells = row;
  cells.resize(5);
  int percent = PercentOf(cells[3]);
  cells[2] += "/s";
  if (percent < 0 && !cells[3].empty() && cells[3] != "0/100") {
    // A body of unknown length: the engine gives the bytes received.
    while (!cells[3].empty() && (cells[3].back() == '\n' || cells[3].back() == ' ')) {
      cells[3].pop_back();
    }
    cells[3] += " received";
  } else {
    cells[3] = ProgressBar(percent, 20) + " " + std::to_string(percent < 0 ? 0 : percent) + "%";
  }
  return cells;
}

}  // namespace

ProgressView::ProgressView(FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

std::string ProgressView::Table(const std::vector<Row>& rows, size_t width) {
  std::vector<Row> cells;
  for (const auto& row : rows) cells.push_back(Cells(row));
  // Name and link share what the fixed columns leave.
  size_t flexible = width > 60 ? (width - 60) / 2 : 10;
  return FormatTable(Headers(), cells, std::max<size_t>(flexible, 28));
}

void ProgressView::Show(const std::vector<Row>& all_rows) {
  // The engine refills the list message by message; a row read in between has
  // its name but not yet its link, and is left for the next redraw.
  std::vector<Row> rows;
  for (const auto& row : all_rows)
    if (row.size() >= 5 && !row[4].empty()) rows.push_back(row);
  if (terminal_) {
    std::string table = Table(rows, TerminalWidth(out_));
    if (lines_drawn_ > 0) fprintf(out_, "\x1b[%dA\x1b[J", lines_drawn_);
    fputs(table.c_str(), out_);
    lines_drawn_ = 0;
    for (char c : table) lines_drawn_ += c == '\n';
  } else {
    for (const auto& row : rows) {
      Row cells = Cells(row);
      std::string line = cells[0] + "  " + cells[1] + "  " + cells[3] + "  " + cells[2];
      std::string& last = last_[cells.size() > 4 ? cells[4] : cells[0]];
      if (line != last) {
        fprintf(out_, "%s\n", line.c_str());
        last = line;
      }
    }
  }
  fflush(out_);
}

void ProgressView::Finish() {
  lines_drawn_ = 0;
  fflush(out_);
}

}  // namespace tarndown
