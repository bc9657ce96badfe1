// FormatSizeText and FormatProgressText.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "MultiTaskDown.h"

namespace {

// The formatters hand over malloc'd text, so it is copied and freed here. Null becomes "(null)",
// which fails the comparison readably instead of crashing.
std::string Take(char* text) {
  std::string copy = text != nullptr ? text : "(null)";
  free(text);
  return copy;
}

// The unit is chosen before rounding: 1048575 is still under 1 MB, so 1023.999 KB is shown as
// "1024.0KB".
TEST(FormatSizeText, OneDecimalAndTheLargestUnitUpToGb) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } const cases[] = {
      {0, "0.0Byte\n"},
      {1023, "1023.0Byte\n"},
      {1024, "1.0KB\n"},
      {1536, "1.5KB\n"},
      {1048575, "1024.0KB\n"},
      {1048576, "1.0MB\n"},
      {4294967295u, "4.0GB\n"},
      {5368709120ull, "5.0GB\n"},        // past 32 bits
      {1099511627776ull, "1024.0GB\n"},  // 1 TiB stays in GB
      {UINT64_MAX, "17179869184.0GB\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Take(FormatSizeText(c.bytes)), c.text) << c.bytes;
}

// The share is cut, not rounded: 999 of 1000 is 99.9 and gives 99. The largest share that fits a
// signed 32-bit number is 21474836 * 100 = 2147483600; one byte more would pass 2147483647 and is
// clamped.
TEST(FormatProgressText, PercentTruncatedTowardZero) {
  struct Case {
    uint64_t received;
    uint64_t total;
    const char* text;
  } const cases[] = {
      {0, 1000, "0/100"},
      {0, 0, "0/100"},
      {1, 1000, "0/100"},
      {10, 1000, "1/100\n"},
      {999, 1000, "99/100\n"},
      {1000, 1000, "100/100\n"},
      {5, 0, "0/100\n"},
      {3000000000ull, 6000000000ull, "50/100\n"},  // past 32 bits
      {1500, 1000, "150/100\n"},                   // more than announced
      {21474836, 1, "2147483600/100\n"},           // the largest share that fits
      {1ull << 40, 1, "2147483647/100\n"},         // and beyond it, clamped
      {UINT64_MAX, 1, "2147483647/100\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Take(FormatProgressText(c.received, c.total)), c.text)
        << c.received << "/" << c.total;
  }
}

}  // namespace
