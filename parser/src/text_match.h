// Case-insensitive (ASCII letters only) comparisons and searches shared by the
// link decoders, the kivo link builder and the response header reader.
#ifndef TARNEL_PARSER_TEXT_MATCH_H
#define TARNEL_PARSER_TEXT_MATCH_H

#include <cstddef>

namespace tarnel_parser {

inline unsigned char LowerAscii(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') ? static_cast<unsigned char>(ch - 'A' + 'a') : ch;
}

// Compares at most n characters of a and b with A-Z mapped to a-z, stopping
// after the end of a; the difference at the first mismatch, or 0.
int CompareNoCase(const char* a, const char* b, size_t n);

// True when text begins with prefix, case ignored.
bool StartsWithNoCase(const char* text, const char* prefix);

// The first place in text where name occurs, case ignored, or null. An empty
// name is found at the start of a text that is not empty.
const char* FindNoCase(const char* text, const char* name);

}  // namespace tarnel_parser

#endif  // TARNEL_PARSER_TEXT_MATCH_H
