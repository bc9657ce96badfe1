// The printf conversions of a format text, and the check of a text catalog
// with them: every translation reads the arguments its English reads.
#ifndef TARNEL_TESTS_SUPPORT_PRINTF_CONVERSIONS_H
#define TARNEL_TESTS_SUPPORT_PRINTF_CONVERSIONS_H

#include <gtest/gtest.h>
#include <string.h>

#include <set>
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

// Each of count entries (with english and chinese texts) has a Chinese text
// that takes its English one's conversions in order and keeps its closing
// line feed, and no English text stands twice.
template <typename Entry>
void ExpectCatalogKeepsArguments(const Entry* entries, size_t count) {
  ASSERT_GT(count, 0u);
  std::set<std::string> keys;
  for (size_t i = 0; i < count; ++i) {
    const Entry& e = entries[i];
    ASSERT_NE(e.chinese, nullptr) << e.english;
    EXPECT_TRUE(keys.insert(e.english).second) << "twice in the catalog: " << e.english;
    EXPECT_NE(e.chinese[0], '\0') << e.english;
    EXPECT_EQ(Conversions(e.chinese), Conversions(e.english)) << e.english << "\n" << e.chinese;
    // A line keeps its line feeds, so that what follows it stays in place.
    const std::string english = e.english, chinese = e.chinese;
    EXPECT_EQ(english.back() == '\n', chinese.back() == '\n') << e.english;
  }
}

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SUPPORT_PRINTF_CONVERSIONS_H
