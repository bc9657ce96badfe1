#include "list_table.h"

#include <ctype.h>
#include <math.h>
#include <stdlib.h>

#include <algorithm>

namespace tarndown {
namespace {

// Decodes the UTF-8 character at text[i], advancing i; invalid bytes count
// as one narrow character each.
char32_t NextChar(const std::string& text, size_t& i) {
  auto c = static_cast<unsigned char>(text[i++]);
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  char32_t cp = extra != 0 ? (c & (0x3F >> extra)) : c;
  for (int k = 0;
       k < extra && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
       ++k, ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return cp;
}

// True for the UTF-8 sequence of length bytes at p that encodes a C1
// control (U+0080 to U+009F) or a bidirectional control: U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069.
bool IsHiddenMark(const unsigned char* p, size_t length) {
  if (length == 2) return (p[0] == 0xc2 && p[1] < 0xa0) || (p[0] == 0xd8 && p[1] == 0x9c);
  if (length != 3 || p[0] != 0xe2) return false;
  if (p[1] == 0x80) return p[2] == 0x8e || p[2] == 0x8f || (p[2] >= 0xaa && p[2] <= 0xae);
  return p[1] == 0x81 && p[2] >= 0xa6 && p[2] <= 0xa9;
}

int CharWidth(char32_t cp) {
  // The wide ranges that matter for file names: CJK, Hangul, full-width forms.
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
      (cp >= 0x20000 && cp <= 0x3FFFD))
    return 2;
  return 1;
}

// text cut to at most width display columns, with mark (one column wide)
// ending a cut.
std::string Cut(const std::string& text, size_t width, const char* mark) {
  if (DisplayWidth(text) <= width) return text;
  if (width == 0) return std::string();
  std::string out;
  size_t used = 0, i = 0;
  while (i < text.size()) {
    size_t start = i;
    size_t w = CharWidth(NextChar(text, i));
    if (used + w + 1 > width) break;
    out.append(text, start, i - start);
    used += w;
  }
  return out + mark;
}

// tarndown list keeps its plain ASCII mark.
// A cut is marked as everywhere else in tarndown.
std::string Fit(const std::string& text, size_t width) { return Cut(text, width, "\xE2\x80\xA6"); }

}  // namespace

size_t DisplayWidth(const std::string& text) {
  size_t width = 0, i = 0;
  while (i < text.size()) width += CharWidth(NextChar(text, i));
  return width;
}

std::string FitText(const std::string& text, size_t width) {
  return Cut(text, width, "\xE2\x80\xA6");
}

std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A whole UTF-8 sequence stands, unless it is a C1 control (U+0080 to
    // U+009F) or a bidirectional control, which would make a terminal show
    // "exe.txt" for "\u202Etxt.exe" or reorder the rest of the line: those
    // become one "?" each, as control characters, DEL and stray bytes do.
    size_t length = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool whole = length > 0 && i + length <= n;
    for (size_t k = 1; whole && k < length; ++k) whole = (p[i + k] & 0xc0) == 0x80;
    if (whole && !IsHiddenMark(p + i, length)) {
      out.append(text, i, length);
      i += length;
    } else {
      out += '?';
      i += whole ? length : 1;
    }
  }
  return out;
}

std::vector<Row> ReadRows(HWND hwnd, int columns) {
  struct Reading {
    size_t columns;
    std::vector<Row> rows;
  } reading{columns > 0 ? static_cast<size_t>(columns) : 0, {}};
  // One snapshot of the control's rows, copied as they stand under its lock;
  // the rest of the work is done after it.
  WpListViewReadRows(
      hwnd,
      [](void* context, int, int count, const char* const* texts) {
        auto* reading = static_cast<Reading*>(context);
        Row row(reading->columns);
        for (size_t c = 0; c < row.size() && c < static_cast<size_t>(count); ++c) row[c] = texts[c];
        reading->rows.push_back(std::move(row));
      },
      &reading);
  for (Row& row : reading.rows) {
    for (std::string& cell : row) {
      while (!cell.empty() && (cell.back() == '\n' || cell.back() == '\r')) cell.pop_back();
      // Names and links come from servers: nothing in them may steer the
      // terminal.
      cell = Printable(cell);
    }
  }
  return std::move(reading.rows);
}

std::string ProgressBar(int percent, int width) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  int filled = percent * width / 100;
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

std::string FormatTable(const std::vector<std::string>& headers, const std::vector<Row>& rows,
                        size_t max_width) {
  std::vector<size_t> widths;
  for (const auto& h : headers) widths.push_back(std::min(DisplayWidth(h), max_width));
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size() && c < widths.size(); ++c)
      widths[c] = std::max(widths[c], std::min(DisplayWidth(row[c]), max_width));
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t c = 0; c < widths.size(); ++c) {
      std::string cell = Fit(c < cells.size() ? cells[c] : "", max_width);
      out += cell;
      if (c + 1 < widths.size()) out += std::string(widths[c] - DisplayWidth(cell) + 2, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = line(headers);
  for (const auto& row : rows) out += line(row);
  return out;
}

}  // namespace tarndown
