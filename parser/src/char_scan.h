// Character helpers shared by the parser's name and field readers: hex
// digits and well-formed UTF-8.
#ifndef TARNEL_PARSER_CHAR_SCAN_H
#define TARNEL_PARSER_CHAR_SCAN_H

#include <cstddef>
#include <string>

namespace tarnel_parser {

// The value of a hex digit, -1 for any other character.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 character at text[i] (no overlong
// forms, no surrogates, nothing above U+10FFFF), 0 when there is none.
inline size_t Utf8CharLength(const std::string& text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  size_t more;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the byte after the lead byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    more = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    more = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    more = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i - 1 < more) return 0;
  for (size_t k = 1; k <= more; ++k) {
    const unsigned char b = static_cast<unsigned char>(text[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return more + 1;
}

// Whether all of text is well-formed UTF-8.
inline bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8CharLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace tarnel_parser

#endif  // TARNEL_PARSER_CHAR_SCAN_H
