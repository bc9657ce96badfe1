// The printf conversions of a format text, for the tests that check that a
// translation reads the arguments its English reads.
#ifndef TARNEL_TESTS_SUPPORT_PRINTF_CONVERSIONS_H
#define TARNEL_TESTS_SUPPORT_PRINTF_CONVERSIONS_H

#include <string.h>

#include <string>
#include <vector>

namespace tarnel_test {

// The printf conversions of format in order, each as what decides the
// argument it reads: a "*" per star, the length modifier and the conversion
// ("s", "llu", "*d"). Flags, widths and precisions are left out: they may
// differ between the languages. A positional ("%1$s") or unfinished
// conversion gives "?", which matches nothing sane.
inline std::vector<std::string> Conversions(const char* format) {
  std::vector<std::string> out;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    std::string conversion;
    p += strspn(p, "-+ #0'");
    for (int part = 0; part < 2; ++part) {  // the width, then the precision
      if (part == 1) {
        if (*p != '.') break;
        ++p;
      }
      if (*p == '*') {
        conversion += '*';
        ++p;
      }
      p += strspn(p, "0123456789");
    }
    if (*p == '$') {
      out.push_back("?");
      break;
    }
    size_t length = strspn(p, "hljztL");
    conversion.append(p, length);
    p += length;
    if (*p == '\0' || strchr("diouxXeEfFgGaAcspn", *p) == nullptr) {
      out.push_back("?");
      break;
    }
    conversion += *p;
    out.push_back(conversion);
  }
  return out;
}

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SUPPORT_PRINTF_CONVERSIONS_H
