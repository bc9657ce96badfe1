// Small scanning helpers shared by the header, link and path parsers: bounded
// copies into fixed buffers, the one decimal reader, and zero-filled buffers.
#ifndef TARNEL_PARSER_TEXT_SCAN_H
#define TARNEL_PARSER_TEXT_SCAN_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace tarnel_parser {

// Copies len bytes of src into dst (which has dst_size bytes) and terminates
// it; a text that does not fit is cut to dst_size - 1 bytes.
inline void CopyBounded(char* dst, size_t dst_size, const char* src, size_t len) {
  if (dst == nullptr || dst_size == 0) return;
  if (len > dst_size - 1) len = dst_size - 1;
  if (len > 0) memmove(dst, src, len);
  dst[len] = '\0';
}

inline void CopyBounded(char* dst, size_t dst_size, const char* src) {
  CopyBounded(dst, dst_size, src, src != nullptr ? strlen(src) : 0);
}

inline bool IsBlankForNumber(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a decimal number the way every parser here does: leading white space
// skipped, an optional sign, digits up to the first other character, 0 when
// there are none, and a value beyond [lo, hi] saturating at that bound. At
// most limit characters are looked at, and never past a NUL.
inline int64_t ReadDecimal(const char* p, size_t limit, int64_t lo, int64_t hi) {
  if (p == nullptr) return 0;
  size_t i = 0;
  while (i < limit && p[i] != '\0' && IsBlankForNumber(p[i])) ++i;
  bool negative = false;
  if (i < limit && (p[i] == '+' || p[i] == '-')) {
    negative = p[i] == '-';
    ++i;
  }
  // Accumulate towards the bound on the value's own side so that the most
  // negative value is reachable without overflow.
  int64_t value = 0;
  bool saturated = false;
  for (; i < limit && p[i] >= '0' && p[i] <= '9'; ++i) {
    if (saturated) continue;
    int digit = p[i] - '0';
    if (negative) {
      if (value < (lo + digit) / 10) {
        value = lo;
        saturated = true;
      } else {
        value = value * 10 - digit;
      }
    } else {
      if (value > (hi - digit) / 10) {
        value = hi;
        saturated = true;
      } else {
        value = value * 10 + digit;
      }
    }
  }
  return value;
}

inline int32_t ReadDecimal32(const char* p, size_t limit = SIZE_MAX) {
  return static_cast<int32_t>(ReadDecimal(p, limit, INT32_MIN, INT32_MAX));
}

inline int64_t ReadDecimal64(const char* p, size_t limit = SIZE_MAX) {
  return ReadDecimal(p, limit, INT64_MIN, INT64_MAX);
}

// A zero-filled text buffer of size bytes, or null when memory runs out.
inline std::unique_ptr<char[]> NewZeroedText(size_t size) {
  return std::unique_ptr<char[]>(new (std::nothrow) char[size]());
}

}  // namespace tarnel_parser

#endif  // TARNEL_PARSER_TEXT_SCAN_H
