// FormatSizeText and FormatProgressText: the texts of every size, speed and
// progress value the engine stores and shows.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "MultiTaskDown.h"

namespace {

char* CopyText(const char* text) {
  size_t size = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(size));
  if (copy != nullptr) memcpy(copy, text, size);
  return copy;
}

}  // namespace

char* FormatSizeText(uint64_t bytes) {
  static const char* const kUnits[] = {"Byte", "KB", "MB", "GB"};
  constexpr int kLastUnit = 3;
  uint64_t quotient = bytes;
  uint64_t remainder = 0;
  int unit = 0;
  // The quotient is printed with the last remainder as its fraction; the
  // table ends at GB, so larger counts stay in GB.
  while (quotient >= 1024 && unit < kLastUnit) {
    remainder = quotient % 1024;
    quotient /= 1024;
    ++unit;
  }
  char text[64];
  snprintf(text, sizeof(text), "%.1f%s\n",
           static_cast<double>(quotient) + static_cast<double>(remainder) / 1024.0, kUnits[unit]);
  return CopyText(text);
}

char* FormatProgressText(uint64_t received, uint64_t total) {
  if (received == 0) return CopyText("0/100");
  if (total == 0) return CopyText("0/100\n");
  double ratio = static_cast<double>(received) / static_cast<double>(total);
  if (ratio < 0.01) return CopyText("0/100");
  // A count far past its total (a server that sends more than it announced)
  // would not fit the int of the format: the share stops at the largest one.
  double percent = ratio * 100;
  int shown = percent < static_cast<double>(INT_MAX) ? static_cast<int>(percent) : INT_MAX;
  char text[64];
  snprintf(text, sizeof(text), "%d/100\n", shown);
  return CopyText(text);
}
