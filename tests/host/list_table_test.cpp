// Reading the list control and laying its rows out as a table.
#include "list_table.h"

#include <gtest/gtest.h>

#include "winport.h"

namespace {

TEST(ListTable, ReadsEveryRowAndColumnWithoutLineFeeds) {
  HWND hwnd =
      CreateWindowExA(0, WC_LISTVIEWA, "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  const char* cells[][3] = {{"a.zip", "1.0KB\n", "3/100\n"}, {"b.iso", "2.0MB\n", "0/100"}};
  for (int r = 0; r < 2; ++r) {
    LVITEMA item{};
    item.mask = LVIF_TEXT;
    item.iItem = r;
    item.pszText = const_cast<char*>(cells[r][0]);
    SendMessageA(hwnd, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
    for (int c = 1; c < 3; ++c) {
      item.iSubItem = c;
      item.pszText = const_cast<char*>(cells[r][c]);
      SendMessageA(hwnd, LVM_SETITEMTEXTA, r, reinterpret_cast<LPARAM>(&item));
    }
  }
  auto rows = tarndown::ReadRows(hwnd, 4);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (tarndown::Row{"a.zip", "1.0KB", "3/100", ""}));
  EXPECT_EQ(rows[1], (tarndown::Row{"b.iso", "2.0MB", "0/100", ""}));
  DestroyWindow(hwnd);
}

TEST(ListTable, ProgressBars) {
  EXPECT_EQ(tarndown::ProgressBar(50, 10), "[#####.....]");
  EXPECT_EQ(tarndown::ProgressBar(-1, 4), "[....]");
  EXPECT_EQ(tarndown::ProgressBar(250, 4), "[####]");
}

TEST(ListTable, ColumnsAlignByDisplayWidth) {
  std::string table = tarndown::FormatTable(
      {"Name", "Size"}, {{"\xE4\xB8\x8B\xE8\xBD\xBD", "1.0KB"}, {"abcdefghij", "2KB"}}, 6);
  // The wide name counts four columns; the long one is cut with a mark.
  EXPECT_EQ(table,
            "Name    Size\n"
            "\xE4\xB8\x8B\xE8\xBD\xBD    1.0KB\n"
            "abcde\xE2\x80\xA6  2KB\n");
  EXPECT_EQ(tarndown::DisplayWidth("\xE4\xB8\x8B"
                                   "a"),
            3u);
}

TEST(ListTable, FitTextCutsOnWholeCharacters) {
  const struct {
    std::string text;
    size_t width;
    std::string out;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde\xE2\x80\xA6"},
      {"\xE4\xB8\x8B\xE8\xBD\xBD\xE4\xB8\xAD", 5, "\xE4\xB8\x8B\xE8\xBD\xBD\xE2\x80\xA6"},
      {"\xE4\xB8\x8B\xE8\xBD\xBD\xE4\xB8\xAD", 4, "\xE4\xB8\x8B\xE2\x80\xA6"},
      {"abc", 1, "\xE2\x80\xA6"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarndown::FitText(c.text, c.width), c.out) << c.text << " in " << c.width;
    EXPECT_LE(tarndown::DisplayWidth(tarndown::FitText(c.text, c.width)), c.width);
  }
}

}  // namespace

// Control characters and broken UTF-8 from a server never reach the terminal;
// whole characters of any script do.
TEST(ListTable, PrintableKeepsTextAndDropsControls) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain name.bin", "plain name.bin"},
      {"\x1b]0;PWNED\a\x1b[2J.bin", "?]0;PWNED??[2J.bin"},
      {"tab\tand\nline\r", "tab?and?line?"},
      {"del\x7f", "del?"},
      {"c1 \xc2\x9b control \xc2\x85", "c1 ? control ?"},
      // Bidirectional controls would show "report\u202Efdp.exe" as
      // "reportexe.pdf": each is one "?", as a shell pattern matches it.
      {"report\u202Efdp.exe", "report?fdp.exe"},
      {"\u202A\u202B\u202C\u202D\u200E\u200F", "??????"},
      {"\u2066a\u2067\u2068\u2069\u061C", "?a????"},
      // Their neighbours stand: a dash, a non-breaking space, Arabic letters.
      {"\u2014 \u00A0 \u0628\u061B", "\u2014 \u00A0 \u0628\u061B"},
      {"\xe2\x82\xac rates \xe4\xb8\xad\xe6\x96\x87",
       "\xe2\x82\xac rates \xe4\xb8\xad\xe6\x96\x87"},
      {"cut \xe2\x82", "cut ??"},
      {"stray \xff\xfe", "stray ??"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarndown::Printable(c.in), c.out) << c.in;
}
