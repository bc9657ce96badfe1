// Wide (UTF-16) texts of the language library as UTF-8 for the terminal.
#ifndef TARNDOWN_WIDE_TEXT_H
#define TARNDOWN_WIDE_TEXT_H

#include <string>

#include "winport.h"

namespace tarndown {

inline std::string ToUtf8(const wchar_t* text) {
  if (text == nullptr || text[0] == 0) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

}  // namespace tarndown

#endif  // TARNDOWN_WIDE_TEXT_H
