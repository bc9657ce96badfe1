// Whole-string conversions between UTF-8, wide text and the ANSI code page,
// and percent-decoding of links.
#include <cstdio>
#include <string>

#include "TarnelHttpParser.h"

namespace {

// The text up to its first NUL, as a conversion result is taken.
template <typename S>
S UpToFirstNul(S text) {
  auto nul = text.find(typename S::value_type());
  if (nul != S::npos) text.resize(nul);
  return text;
}

}  // namespace

std::wstring TarnelHttpParser::Utf8DeocdeToString(std::string utf8) {
  try {
    // Ask for the size first (it counts the terminator, as -1 asks), then
    // convert into a zeroed buffer two characters longer.
    int needed = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    if (needed <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(needed) + 2, L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &wide[0], needed + 2) <= 0)
      return std::wstring();
    return UpToFirstNul(std::move(wide));
  } catch (...) {
    return std::wstring();
  }
}

std::string TarnelHttpParser::UnicodeDecodeToAnsi(std::wstring wide) {
  try {
    int needed = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::string();
    std::string ansi(static_cast<size_t>(needed) + 2, '\0');
    int written =
        WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, &ansi[0], needed + 2, nullptr, nullptr);
    if (written <= 0) return std::string();
    return UpToFirstNul(std::move(ansi));
  } catch (...) {
    return std::string();
  }
}

std::wstring TarnelHttpParser::UrlDecodeToString(std::string encoded) {
  try {
    std::string bytes;
    bytes.reserve(encoded.size());
    for (size_t i = 0; i < encoded.size(); ++i) {
      char c = encoded[i];
      if (c != '%') {
        bytes += c;
        continue;
      }
      // The escape is read as "%x" reads a number, from the two characters
      // behind the "%" at most, so " a", "a" followed by a non-digit and
      // signed forms all give a value. A "%" that starts no number at all is
      // kept with what follows it, rather than turned into a byte.
      char digits[3] = {0, 0, 0};
      size_t avail = encoded.size() - i - 1;
      for (size_t k = 0; k < 2 && k < avail; ++k) digits[k] = encoded[i + 1 + k];
      unsigned int value = 0;
      if (digits[0] != '\0' && std::sscanf(digits, "%x", &value) == 1) {
        bytes += static_cast<char>(value & 0xFF);
        i += avail < 2 ? avail : 2;
      } else {
        bytes += c;
      }
    }
    return Utf8DeocdeToString(std::move(bytes));
  } catch (...) {
    return std::wstring();
  }
}
