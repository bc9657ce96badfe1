// Set-Cookie fields and cookies.txt lines from anywhere, read the way the
// jar reads them. Beyond not crashing: a cookie taken has a name and value
// that can split neither a Cookie field nor a cookies.txt line, a domain
// its host is inside, and a path that begins with "/"; the Cookie field a
// jar gives never holds a line break or a NUL; and a jar written as
// cookies.txt and read again writes the same text.
//
// Input: the answering host, its path, then Set-Cookie values and
// cookies.txt text, cut at NUL bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "http/cookie_jar.h"
#include "http/cookie_rules.h"

namespace {

using tarnel_reader::Cookie;

bool Splits(const std::string& text) {
  for (unsigned char c : text)
    if (c == ';' || c == '\r' || c == '\n' || c == '\0' || c == 0x7F) return true;
  return false;
}

bool SomeSuffixes(const std::string& domain) { return domain == "com" || domain == "co.uk"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = tarnel_fuzz::SplitAtNul(data, size, 8);
  const bool secure = size > 0 && (data[0] & 1) != 0;
  const tarnel_reader::CookieTarget from =
      tarnel_reader::TargetOf(parts[0], parts.size() > 1 ? parts[1] : "/", secure);
  const int64_t now = 1700000000;
  tarnel_reader::CookieJar jar;
  for (size_t i = 2; i < parts.size(); ++i) {
    Cookie cookie;
    if (tarnel_reader::ReadSetCookie(parts[i], from, now, SomeSuffixes, &cookie) ==
        tarnel_reader::CookieRefusal::kNone) {
      FUZZ_CHECK(!cookie.name.empty() && !Splits(cookie.name) && !Splits(cookie.value));
      FUZZ_CHECK(cookie.name.find('=') == std::string::npos);
      FUZZ_CHECK(tarnel_reader::DomainMatches(from.host, cookie.domain));
      FUZZ_CHECK(!cookie.path.empty() && cookie.path[0] == '/');
      FUZZ_CHECK(!cookie.secure || secure);
      FUZZ_CHECK(cookie.name.find('\t') == std::string::npos &&
                 cookie.value.find('\t') == std::string::npos &&
                 cookie.path.find('\t') == std::string::npos);
    }
    jar.TakeSetCookie(from, parts[i], now);
    jar.ReadCookiesTxt(parts[i], now);
  }
  const std::string field = jar.CookieFieldFor(from, now);
  FUZZ_CHECK(field.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
  // What the jar writes, it reads back as it was.
  const std::string text = jar.CookiesTxt(now);
  tarnel_reader::CookieJar again;
  again.ReadCookiesTxt(text, now);
  FUZZ_CHECK(again.CookiesTxt(now) == text);
  return 0;
}
