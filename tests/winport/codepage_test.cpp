// UTF-8 and UTF-16 conversions with the Windows calling conventions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "winport.h"

namespace {

// Runs strings through MultiByteToWideChar and WideCharToMultiByte and compares the resulting
// units, bytes, counts and error codes. Both helpers first ask for the size with a null buffer,
// then convert into a buffer of exactly that size and expect the same count again, so the two
// answers must agree. They pass lengths explicitly, which keeps embedded NULs and leaves no
// terminator in the result.
std::vector<unsigned> ToUnits(const std::string& utf8, UINT cp = CP_UTF8) {
  int n = MultiByteToWideChar(cp, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::vector<wchar_t> out(n);
  EXPECT_EQ(MultiByteToWideChar(cp, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n),
            n);
  // One wchar_t carries one UTF-16 unit, so a character beyond U+FFFF comes out as two elements.
  return std::vector<unsigned>(out.begin(), out.end());
}

std::string FromUnits(const std::vector<wchar_t>& units) {
  int n = WideCharToMultiByte(CP_UTF8, 0, units.data(), static_cast<int>(units.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n, '\0');
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, units.data(), static_cast<int>(units.size()), &out[0],
                                n, nullptr, nullptr),
            n);
  return out;
}

// The number of U+FFFD units depends on where a sequence breaks: E4 B8 is a valid start and gives
// one, while A0 may not follow ED, so ED, A0 and 80 give one apiece. F0 9F 98 80 is U+1F600; less
// 0x10000 that is 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give D83D and DE00.
TEST(WinportCodePage, Utf8ToUtf16Units) {
  struct Case {
    std::string in;
    std::vector<unsigned> units;
  } cases[] = {
      {"abc", {'a', 'b', 'c'}},
      {"\xC3\xA9", {0xE9}},
      {"\xE4\xB8\xAD", {0x4E2D}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},  // beyond U+FFFF: a surrogate pair
      {"a\xFF"
       "b",
       {'a', 0xFFFD, 'b'}},                        // invalid byte
      {"\xE4\xB8", {0xFFFD}},                      // cut-off sequence
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // encoded surrogate
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},              // overlong
      {std::string("a\0b", 3), {'a', 0, 'b'}},     // explicit length keeps NULs
  };
  for (const auto& c : cases) EXPECT_EQ(ToUnits(c.in), c.units) << c.in;
  EXPECT_EQ(ToUnits("\xE4\xB8\xAD", CP_ACP), std::vector<unsigned>{0x4E2D});
  EXPECT_EQ(ToUnits("\xE4\xB8\xAD", CP_OEMCP), std::vector<unsigned>{0x4E2D});
}

TEST(WinportCodePage, Utf16ToUtf8) {
  EXPECT_EQ(FromUnits({L'h', L'i'}), "hi");
  EXPECT_EQ(FromUnits({0x4E2D}), "\xE4\xB8\xAD");
  EXPECT_EQ(FromUnits({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(FromUnits({0xD83D, L'x'}), "\xEF\xBF\xBDx");  // lone surrogate
  EXPECT_EQ(FromUnits({0xDE00}), "\xEF\xBF\xBD");
}

TEST(WinportCodePage, TerminatedInputCountsTheTerminator) {
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, nullptr, 0), 3);
  // Filled with ones so that a zero in out[2] shows the terminator was written.
  wchar_t out[3] = {1, 1, 1};
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, out, 3), 3);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"ab", -1, nullptr, 0, nullptr, nullptr), 3);
}

TEST(WinportCodePage, ErrorsFollowWindows) {
  wchar_t small[1];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, small, 1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Without the flag 0xFF would become U+FFFD; with it even the size query fails.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 0, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, nullptr, 0), 0);
  BOOL used = FALSE;
  // For UTF-8 the default character and the used flag must be null, so this call fails.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a", 1, nullptr, 0, "?", &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  char one[1];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"ab", 2, one, 1, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(WinportCodePage, RoundTripOfValidText) {
  std::string text = "Tarndown \xE4\xB8\x8B\xE8\xBD\xBD \xF0\x9F\x98\x80 caf\xC3\xA9";
  std::vector<unsigned> units = ToUnits(text);
  std::vector<wchar_t> wide(units.begin(), units.end());
  EXPECT_EQ(FromUnits(wide), text);
}

}  // namespace
