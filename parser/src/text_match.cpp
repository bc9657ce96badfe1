#include "text_match.h"

#include <cstring>

namespace tarnel_parser {

int CompareNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ca = LowerAscii(static_cast<unsigned char>(a[i]));
    const unsigned char cb = LowerAscii(static_cast<unsigned char>(b[i]));
    if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
    if (ca == '\0') break;
  }
  return 0;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  return CompareNoCase(text, prefix, std::strlen(prefix)) == 0;
}

const char* FindNoCase(const char* text, const char* name) {
  const size_t text_length = std::strlen(text);
  const size_t name_length = std::strlen(name);
  // A match needs name_length characters left, so the last places of a long
  // text are not compared at all.
  for (size_t i = 0; i < text_length && text_length - i >= name_length; ++i) {
    if (CompareNoCase(text + i, name, name_length) == 0) return text + i;
  }
  return nullptr;
}

}  // namespace tarnel_parser
