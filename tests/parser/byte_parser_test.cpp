/*
 * Checks a byte parser that converts between byte values and hex digits, and between UTF-8 and
 * 16-bit units held in wchar_t. Most tests feed a table of inputs and compare the results exactly,
 * including malformed, truncated and oversized input. Output limits are checked with filler values
 * placed behind the permitted size, or with heap buffers of the exact size, where AddressSanitizer
 * can see an overrun. The last test chains the conversions, first on known units and then on
 * random bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TarnelByteParser.h"

namespace {

// Output buffers come with guard bytes behind out_size, which must survive.
constexpr unsigned char kGuard = 0xAB;

// Values 0 to 15 become the digits '0' to 'F' and anything else becomes 0xFF. The result goes to
// the output and also over the input, so callers lose their original bytes.
TEST(ByteParserHex, StrToHexChr) {
  TarnelByteParser parser;
  char values[] = {0, 9, 10, 15, 16, -1, 127};
  const unsigned char expected[] = {'0', '9', 'A', 'F', 0xFF, 0xFF, 0xFF};
  unsigned char out[sizeof values + 1];
  memset(out, kGuard, sizeof out);
  parser.StrToHexChr(values, sizeof values, out, sizeof values);
  EXPECT_EQ(memcmp(out, expected, sizeof expected), 0);
  EXPECT_EQ(memcmp(values, expected, sizeof expected), 0) << "the input is rewritten too";
  EXPECT_EQ(out[sizeof values], kGuard) << "no terminator";

  // A small out receives only what fits; the input is still converted whole.
  char more[] = {1, 2, 3, 4};
  unsigned char small[3];
  memset(small, kGuard, sizeof small);
  // The limit of 2 applies to the output alone: small gets '1' and '2', while more[3] still turns
  // from 4 into '4'.
  parser.StrToHexChr(more, 4, small, 2);
  EXPECT_EQ(small[0], '1');
  EXPECT_EQ(small[1], '2');
  EXPECT_EQ(small[2], kGuard);
  EXPECT_EQ(more[3], '4');

  char untouched[] = {5};
  parser.StrToHexChr(untouched, 0, small, sizeof small);
  // A zero or negative count must convert nothing, not even the input in place.
  parser.StrToHexChr(untouched, -3, small, sizeof small);
  EXPECT_EQ(untouched[0], 5);
}

TEST(ByteParserHex, HexToAsciiChr) {
  TarnelByteParser parser;
  // Besides both letter cases, this takes the neighbours of the valid ranges: '/' and ':' enclose
  // '0' to '9' in ASCII, and 'g' and 'G' follow the last hex letters.
  char digits[] = {'0', '9', 'A', 'F', 'a', 'f', 'g', 'G', '/', ':', '\0'};
  const unsigned char expected[] = {0, 9, 10, 15, 10, 15, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  unsigned char out[sizeof digits + 1];
  memset(out, kGuard, sizeof out);
  parser.HexToAsciiChr(digits, sizeof digits, out, sizeof digits);
  EXPECT_EQ(memcmp(out, expected, sizeof expected), 0);
  EXPECT_EQ(memcmp(digits, expected, sizeof expected), 0);
  EXPECT_EQ(out[sizeof digits], kGuard);

  char two[] = {'1', '2'};
  unsigned char one[2] = {kGuard, kGuard};
  parser.HexToAsciiChr(two, 2, one, 1);
  EXPECT_EQ(one[0], 1);
  EXPECT_EQ(one[1], kGuard);
}

TEST(ByteParserHex, HexToHexStr) {
  TarnelByteParser parser;
  char bytes[] = {0x00, static_cast<char>(0xFF), static_cast<char>(0x80), 0x3C};
  unsigned char out[16];
  memset(out, kGuard, sizeof out);
  // Each byte takes two digits and the text one terminator, so 2 bytes need exactly 2 * 2 + 1 = 5.
  parser.HexToHexStr(bytes, 2, out, 5);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "00FF");
  parser.HexToHexStr(bytes, 4, out, sizeof out);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "00FF803C");
  parser.HexToHexStr(bytes, 0, out, sizeof out);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "");

  // Too small: whole pairs that fit, then the terminator, nothing beyond.
  struct {
    unsigned out_size;
    const char* text;
  } const cases[] = {{1, ""}, {2, ""}, {3, "00"}, {4, "00"}, {6, "00FF"}, {8, "00FF80"}};
  // A size n holds (n - 1) / 2 whole pairs: 4 gives one pair with a byte to spare, 8 gives three.
  // No half pair is written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out_size);
    memset(out, kGuard, sizeof out);
    parser.HexToHexStr(bytes, 4, out, c.out_size);
    EXPECT_STREQ(reinterpret_cast<char*>(out), c.text);
    EXPECT_EQ(out[c.out_size], kGuard);
  }
  memset(out, kGuard, sizeof out);
  // With size 0 there is no room even for the terminator, so the buffer must stay as it was.
  parser.HexToHexStr(bytes, 4, out, 0);
  EXPECT_EQ(out[0], kGuard);
}

TEST(ByteParserUtf8, IsEncodingUtf) {
  struct {
    std::string text;
    unsigned long length;
    bool utf8;
  } const cases[] = {
      {"index.html", 10, true},
      {"", 0, true},
      {"abc", 0, true},
      {"\xC3\xA9", 2, true},      // é
      {"\xE4\xB8\xAD", 3, true},  // a CJK character
      {"\xE9", 1, false},         // é in Latin-1
      {"\xE9t\xE9", 3, false},
      {"\xF0\x9F\x98\x80", 4, false},  // four-byte forms are refused
      {"\x80", 1, false},              // a lone continuation byte
      {"\xC3\x28", 2, false},
      {"\xE4\xB8", 2, false},  // cut short by length
      {"\xE4\xB8\xAD", 2, false},
      {"\xC0\x80", 2, true},                 // overlong forms are not checked
      {"\xED\xA0\x80", 3, true},             // nor surrogates
      {std::string("ab\0cd", 5), 5, false},  // the NUL comes before length
      {"ab", 3, false},
  };
  TarnelByteParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Exactly length bytes, so that ASan sees any read beyond them.
    std::vector<unsigned char> bytes(c.text.begin(), c.text.end());
    // Pads "ab" with a NUL up to its stated length of 3; the next line cuts the longer texts, such
    // as "abc" down to nothing.
    if (bytes.size() < c.length) bytes.resize(c.length, 0);
    bytes.resize(c.length);
    EXPECT_EQ(parser.IsEncodingUtf(bytes.data(), c.length), c.utf8);
  }
}

TEST(ByteParserUtf8, UtfToUnicode) {
  TarnelByteParser parser;
  wchar_t out[16];
  // The filler 0x7777 differs from every expected unit, so a write past the result shows up.
  std::fill(std::begin(out), std::end(out), static_cast<wchar_t>(0x7777));
  char ascii[] = "index.html";
  ASSERT_EQ(parser.UtfToUnicode(ascii, 10, out, 16), 10);
  EXPECT_EQ(std::wstring(out, 10), L"index.html");
  EXPECT_EQ(out[10], 0x7777) << "no terminator";

  // Payload bits are joined and cut to 16. For "\xC3(" that is 3 << 6 | 0x28 = 0xE8. The stray
  // 0x80 consumes five bytes, of which the last three leave 0x4E2D once the higher bits are
  // dropped.
  struct {
    std::string utf8;
    std::vector<unsigned> units;
  } const cases[] = {
      {"\xC3\xA9", {0xE9}},
      {"\xE4\xB8\xAD"
       "a",
       {0x4E2D, 'a'}},
      {"\xF0\x9F\x98\x80", {0xF600}},      // only the low 16 bits of U+1F600
      {"\x80\x80\xE4\xB8\xAD", {0x4E2D}},  // five-byte rule for a stray byte
      {"\xC3(", {0xE8}},                   // continuation bytes are not checked
      // A sequence cut off by the end of the input is not stored.
      {"a\xE4\xB8", {'a'}},
      {"\xF0\x9F\x98", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    std::vector<char> in(c.utf8.begin(), c.utf8.end());  // exactly length bytes
    // One unit more than expected, so the output size never ends the conversion early and a
    // surplus unit would change the count.
    std::vector<wchar_t> wide(c.units.size() + 1, 0x7777);
    int n = parser.UtfToUnicode(in.data(), static_cast<unsigned>(in.size()), wide.data(),
                                static_cast<unsigned>(wide.size()));
    ASSERT_EQ(n, static_cast<int>(c.units.size()));
    for (size_t i = 0; i < c.units.size(); ++i)
      EXPECT_EQ(static_cast<unsigned>(wide[i]), c.units[i]);
  }

  // An output smaller than the input stops the conversion.
  wchar_t two[3] = {0x7777, 0x7777, 0x7777};
  EXPECT_EQ(parser.UtfToUnicode(ascii, 10, two, 2), 2);
  EXPECT_EQ(two[2], 0x7777);
}

TEST(ByteParserUtf8, UnicodeToUtf) {
  TarnelByteParser parser;
  // Includes the last values of the one-byte and two-byte forms, 0x7F and 0x7FF. A lone surrogate
  // is encoded like any other three-byte unit.
  struct {
    unsigned unit;
    std::string utf8;
  } const cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x4E2D, "\xE4\xB8\xAD"},
      {0xD83D, "\xED\xA0\xBD"},  // a surrogate on its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    wchar_t unit = static_cast<wchar_t>(c.unit);
    char out[4] = {0, 0, 0, 0};
    ASSERT_EQ(parser.UnicodeToUtf(&unit, 1, out, sizeof out), static_cast<int>(c.utf8.size()));
    EXPECT_EQ(std::string(out, c.utf8.size()), c.utf8);
  }

  wchar_t cjk = 0x4E2D;
  char small[3] = {'x', 'x', 'x'};
  // The three-byte form doesn't fit in 2, so nothing of it is written and the count is 0.
  EXPECT_EQ(parser.UnicodeToUtf(&cjk, 1, small, 2), 0);
  EXPECT_EQ(small[0], 'x');

  // Stops before the first form that does not fit, after the ones that do.
  wchar_t mixed[] = {'a', 0xE9, 0x4E2D, 'b'};
  char out[8];
  memset(out, 'x', sizeof out);
  // 'a' and 0xE9 use 3 of the 5 bytes and the next form needs 3 more. Conversion ends there,
  // although 'b' alone would still fit.
  EXPECT_EQ(parser.UnicodeToUtf(mixed, 4, out, 5), 3);
  EXPECT_EQ(std::string(out, 4), "a\xC3\xA9x");
  EXPECT_EQ(parser.UnicodeToUtf(mixed, 4, out, sizeof out), 7);
}

TEST(ByteParserUtf8, BothDirectionsAgreeAndStayInBounds) {
  TarnelByteParser parser;
  std::vector<wchar_t> units;
  for (unsigned u : {0x41u, 0xE9u, 0x7FFu, 0x800u, 0x4E2Du, 0xFFFDu}) units.push_back(u);
  // Three bytes per unit is the most a 16-bit value needs. These six take 1 + 2 + 2 + 3 + 3 + 3 =
  // 14 of the 18, and the resize below drops the rest.
  std::vector<char> utf8(units.size() * 3);
  int bytes = parser.UnicodeToUtf(units.data(), static_cast<unsigned>(units.size()), utf8.data(),
                                  static_cast<unsigned>(utf8.size()));
  utf8.resize(static_cast<size_t>(bytes));
  EXPECT_TRUE(parser.IsEncodingUtf(reinterpret_cast<unsigned char*>(utf8.data()),
                                   static_cast<unsigned long>(utf8.size())));
  std::vector<wchar_t> back(units.size());
  ASSERT_EQ(parser.UtfToUnicode(utf8.data(), static_cast<unsigned>(utf8.size()), back.data(),
                                static_cast<unsigned>(back.size())),
            static_cast<int>(units.size()));
  EXPECT_EQ(back, units);

  // Random bytes in buffers of exactly the given sizes: ASan reports any
  // access beyond them.
  std::mt19937 rng(2024);
  // The fixed seed makes every run repeat the same data. Results are mostly ignored here, as the
  // point is memory access; the + 1 keeps each buffer from being empty.
  for (int round = 0; round < 300; ++round) {
    std::vector<char> in(rng() % 70 + 1);
    for (char& c : in) c = static_cast<char>(rng());
    std::vector<wchar_t> wide(rng() % 70 + 1);
    parser.IsEncodingUtf(reinterpret_cast<unsigned char*>(in.data()),
                         static_cast<unsigned long>(in.size()));
    int n = parser.UtfToUnicode(in.data(), static_cast<unsigned>(in.size()), wide.data(),
                                static_cast<unsigned>(wide.size()));
    std::vector<char> out(rng() % 100 + 1);
    // Passes n, the number of units really stored, and not the size of wide.
    parser.UnicodeToUtf(wide.data(), static_cast<unsigned>(n), out.data(),
                        static_cast<unsigned>(out.size()));
    std::vector<unsigned char> hex(rng() % 100 + 1);
    parser.HexToHexStr(in.data(), static_cast<int>(in.size()), hex.data(),
                       static_cast<unsigned>(hex.size()));
    // Must come after the other uses of in, because it overwrites the random bytes. The call below
    // then reads only hex digits and 0xFF.
    parser.StrToHexChr(in.data(), static_cast<int>(in.size()), hex.data(),
                       static_cast<unsigned>(hex.size()));
    parser.HexToAsciiChr(in.data(), static_cast<int>(in.size()), hex.data(),
                         static_cast<unsigned>(hex.size()));
  }
  // 0xE4 opens a three-byte form and the bytes after it aren't checked, so each three give one
  // unit: 23333 units from 69999 bytes, with the last byte dropped as incomplete. The length is
  // above 65535, so a 16-bit counter would wrap.
  std::string big(70000, '\xE4');
  std::vector<wchar_t> wide(70000);
  EXPECT_EQ(parser.UtfToUnicode(&big[0], static_cast<unsigned>(big.size()), wide.data(),
                                static_cast<unsigned>(wide.size())),
            70000 / 3);
}

}  // namespace
