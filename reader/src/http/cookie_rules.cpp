#include "http/cookie_rules.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <limits>

namespace tarnel_reader {
namespace {

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string TrimmedBlanks(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// A control byte (but a tab) never goes into a cookie: it could end the
// field it is sent in (RFC 6265bis section 5.6, step 3).
bool HasControl(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}

// A tab inside a name, a value or a path would split its cookies.txt line.
bool HasControlOrTab(const std::string& text) {
  return HasControl(text) || text.find('\t') != std::string::npos;
}

bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Section 5.1.1's delimiter.
bool IsDateDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Leading digits of token, at least least and at most most of them, followed
// by nothing or by a byte that is not a digit; -1 otherwise.
int LeadingNumber(const std::string& token, size_t least, size_t most, size_t* used = nullptr) {
  size_t n = 0;
  while (n < token.size() && token[n] >= '0' && token[n] <= '9') ++n;
  if (n < least || n > most) return -1;
  if (used != nullptr) *used = n;
  return std::stoi(token.substr(0, n));
}

// Section 5.1.1's time: 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT, then anything
// after a byte that is not a digit.
bool ReadTime(const std::string& token, int* hour, int* minute, int* second) {
  int parts[3];
  size_t at = 0;
  for (int k = 0; k < 3; ++k) {
    size_t used = 0;
    const std::string rest = token.substr(at);
    parts[k] = LeadingNumber(rest, 1, 2, &used);
    if (parts[k] < 0) return false;
    at += used;
    if (k < 2) {
      if (at >= token.size() || token[at] != ':') return false;
      ++at;
    }
  }
  *hour = parts[0];
  *minute = parts[1];
  *second = parts[2];
  return true;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(
        line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

bool ReadFlag(const std::string& text, bool* flag) {
  if (strcasecmp(text.c_str(), "TRUE") == 0) {
    *flag = true;
    return true;
  }
  if (strcasecmp(text.c_str(), "FALSE") == 0) {
    *flag = false;
    return true;
  }
  return false;
}

}  // namespace

std::string CanonicalHost(const std::string& host) {
  std::string out = host;
  if (!out.empty() && out[0] == '[') {
    const size_t close = out.find(']');
    out = out.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    return Lower(out);
  }
  // A port, unless the colons are an IPv6 address's.
  const size_t colon = out.find(':');
  if (colon != std::string::npos && out.find(':', colon + 1) == std::string::npos) {
    out.erase(colon);
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return Lower(out);
}

CookieTarget TargetOf(const std::string& host, const std::string& path, bool secure) {
  CookieTarget target;
  target.host = CanonicalHost(host);
  target.path = path.substr(0, path.find_first_of("?#"));
  if (target.path.empty() || target.path[0] != '/') target.path.insert(0, "/");
  target.secure = secure;
  return target;
}

bool IsIpAddress(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

bool DomainMatches(const std::string& host, const std::string& domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.' && !IsIpAddress(host);
}

bool PathMatches(const std::string& request_path, const std::string& cookie_path) {
  if (request_path == cookie_path) return true;
  if (request_path.compare(0, cookie_path.size(), cookie_path) != 0) return false;
  return (!cookie_path.empty() && cookie_path.back() == '/') ||
         (request_path.size() > cookie_path.size() && request_path[cookie_path.size()] == '/');
}

std::string DefaultCookiePath(const std::string& request_path) {
  if (request_path.empty() || request_path[0] != '/') return "/";
  const size_t last = request_path.rfind('/');
  return last == 0 ? "/" : request_path.substr(0, last);
}

bool ParseCookieDate(const std::string& text, int64_t* seconds) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  bool found_time = false, found_day = false, found_month = false, found_year = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && IsDateDelimiter(static_cast<unsigned char>(text[at]))) ++at;
    size_t end = at;
    while (end < text.size() && !IsDateDelimiter(static_cast<unsigned char>(text[end]))) ++end;
    if (end == at) break;
    const std::string token = text.substr(at, end - at);
    at = end;
    if (!found_time && ReadTime(token, &hour, &minute, &second)) {
      found_time = true;
      continue;
    }
    int number = -1;
    if (!found_day && (number = LeadingNumber(token, 1, 2)) >= 0) {
      day = number;
      found_day = true;
      continue;
    }
    if (!found_month && token.size() >= 3) {
      const std::string prefix = Lower(token.substr(0, 3));
      for (int m = 0; m < 12; ++m) {
        if (prefix == kMonths[m]) {
          month = m + 1;
          found_month = true;
          break;
        }
      }
      if (found_month) continue;
    }
    if (!found_year && (number = LeadingNumber(token, 2, 4)) >= 0) {
      year = number;
      found_year = true;
      continue;
    }
  }
  if (!found_time || !found_day || !found_month || !found_year) return false;
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (year < 1601 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  *seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

CookieRefusal ReadSetCookie(const std::string& value, const CookieTarget& from, int64_t now,
                            bool (*is_public_suffix)(const std::string& domain), Cookie* out) {
  // Section 5.2: the name-value pair up to the first ";", then attributes.
  const size_t semicolon = value.find(';');
  const std::string pair = value.substr(0, semicolon);
  const size_t equals = pair.find('=');
  if (equals == std::string::npos) return CookieRefusal::kMalformed;
  Cookie cookie;
  cookie.name = TrimmedBlanks(pair.substr(0, equals));
  cookie.value = TrimmedBlanks(pair.substr(equals + 1));
  if (cookie.name.empty() || HasControlOrTab(cookie.name) || HasControlOrTab(cookie.value) ||
      cookie.name.size() + cookie.value.size() > kMaxCookieBytes) {
    return CookieRefusal::kMalformed;
  }
  bool has_max_age = false;
  int64_t max_age_expiry = 0;
  bool has_expires = false;
  int64_t expires = 0;
  std::string domain;
  std::string path;
  size_t at = semicolon;
  while (at != std::string::npos) {
    const size_t next = value.find(';', at + 1);
    const std::string attribute =
        value.substr(at + 1, next == std::string::npos ? next : next - at - 1);
    at = next;
    const size_t eq = attribute.find('=');
    const std::string name = TrimmedBlanks(attribute.substr(0, eq));
    const std::string given =
        eq == std::string::npos ? std::string() : TrimmedBlanks(attribute.substr(eq + 1));
    // RFC 6265bis section 5.6, step 9: an attribute this long is ignored.
    if (given.size() > kMaxCookieAttributeBytes) continue;
    if (strcasecmp(name.c_str(), "Expires") == 0) {
      int64_t when = 0;
      if (ParseCookieDate(given, &when)) {
        has_expires = true;
        expires = when;
      }
    } else if (strcasecmp(name.c_str(), "Max-Age") == 0) {
      // Section 5.2.2: a leading "-" or digits only; otherwise ignored.
      const bool negative = !given.empty() && given[0] == '-';
      const std::string digits = negative ? given.substr(1) : given;
      if (!AllDigits(digits)) continue;
      has_max_age = true;
      if (negative) {
        max_age_expiry = std::numeric_limits<int64_t>::min();
      } else {
        // Digits past what a year of seconds needs only make it longer.
        const int64_t delta = digits.size() > 12 ? int64_t{999999999999} : std::stoll(digits);
        max_age_expiry = delta == 0 ? std::numeric_limits<int64_t>::min() : now + delta;
      }
    } else if (strcasecmp(name.c_str(), "Domain") == 0) {
      // Section 5.2.3: an empty one is ignored, a leading dot dropped.
      if (given.empty()) continue;
      domain = Lower(given[0] == '.' ? given.substr(1) : given);
    } else if (strcasecmp(name.c_str(), "Path") == 0) {
      // Section 5.2.4: one not beginning with "/" stands for the default.
      path = !given.empty() && given[0] == '/' ? given : std::string();
    } else if (strcasecmp(name.c_str(), "Secure") == 0) {
      cookie.secure = true;
    } else if (strcasecmp(name.c_str(), "HttpOnly") == 0) {
      cookie.http_only = true;
    }
  }
  if (has_max_age) {
    cookie.persistent = true;
    cookie.expires = max_age_expiry;
  } else if (has_expires) {
    cookie.persistent = true;
    cookie.expires = expires;
  }
  // No host, no cookie: it could match nothing.
  if (from.host.empty()) return CookieRefusal::kOtherDomain;
  // Section 5.3 steps 5 and 6.
  if (!domain.empty()) {
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    if (domain.empty() || HasControlOrTab(domain)) return CookieRefusal::kOtherDomain;
    if (is_public_suffix != nullptr && is_public_suffix(domain)) {
      if (domain != from.host) return CookieRefusal::kPublicSuffix;
      domain.clear();  // the host's own: host-only
    }
  }
  if (!domain.empty()) {
    if (!DomainMatches(from.host, domain)) return CookieRefusal::kOtherDomain;
    cookie.host_only = false;
    cookie.domain = domain;
  } else {
    cookie.host_only = true;
    cookie.domain = from.host;
  }
  cookie.path = path.empty() || HasControlOrTab(path) ? DefaultCookiePath(from.path) : path;
  if (HasControlOrTab(cookie.path)) cookie.path = "/";
  // RFC 6265bis section 5.6, step 14: only a secure answer sets a secure
  // cookie.
  if (cookie.secure && !from.secure) return CookieRefusal::kSecureOverHttp;
  *out = std::move(cookie);
  return CookieRefusal::kNone;
}

bool CookieMatches(const Cookie& cookie, const CookieTarget& target) {
  const bool domain =
      cookie.host_only ? target.host == cookie.domain : DomainMatches(target.host, cookie.domain);
  return domain && PathMatches(target.path, cookie.path) && (!cookie.secure || target.secure);
}

std::vector<std::string> SetCookieValues(const std::string& head) {
  std::vector<std::string> values;
  static const char kName[] = "set-cookie:";
  const size_t name_size = sizeof(kName) - 1;
  // The status line is no field.
  size_t start = head.find('\n');
  while (start != std::string::npos && start + 1 < head.size()) {
    ++start;
    size_t end = head.find('\n', start);
    std::string line = head.substr(start, end == std::string::npos ? end : end - start);
    start = end;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < name_size || strncasecmp(line.c_str(), kName, name_size) != 0) continue;
    values.push_back(TrimmedBlanks(line.substr(name_size)));
  }
  return values;
}

bool ReadCookiesTxtLine(const std::string& given, Cookie* out) {
  std::string line = given;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  Cookie cookie;
  static const char kHttpOnly[] = "#HttpOnly_";
  if (line.compare(0, sizeof(kHttpOnly) - 1, kHttpOnly) == 0) {
    cookie.http_only = true;
    line.erase(0, sizeof(kHttpOnly) - 1);
  } else if (line.empty() || line[0] == '#') {
    return false;
  }
  std::vector<std::string> fields = SplitTabs(line);
  // A cookie with an empty value may be written without its last tab.
  if (fields.size() == 6) fields.emplace_back();
  if (fields.size() != 7) return false;
  for (const std::string& field : fields)
    if (HasControl(field)) return false;
  bool subdomains = false;
  if (!ReadFlag(fields[1], &subdomains) || !ReadFlag(fields[3], &cookie.secure)) return false;
  cookie.domain = CanonicalHost(fields[0][0] == '.' ? fields[0].substr(1) : fields[0]);
  if (cookie.domain.empty()) return false;
  cookie.host_only = !subdomains;
  cookie.path = fields[2].empty() || fields[2][0] != '/' ? "/" : fields[2];
  if (!AllDigits(fields[4]) || fields[4].size() > 12) return false;
  cookie.expires = std::stoll(fields[4]);
  cookie.persistent = cookie.expires != 0;
  cookie.name = fields[5];
  cookie.value = fields[6];
  if (cookie.name.empty() || cookie.name.find_first_of(";=") != std::string::npos ||
      cookie.value.find(';') != std::string::npos ||
      cookie.name.size() + cookie.value.size() > kMaxCookieBytes) {
    return false;
  }
  *out = std::move(cookie);
  return true;
}

std::string CookiesTxtLine(const Cookie& cookie) {
  std::string line = cookie.http_only ? "#HttpOnly_" : "";
  line += cookie.host_only ? cookie.domain : "." + cookie.domain;
  line += cookie.host_only ? "\tFALSE\t" : "\tTRUE\t";
  line += cookie.path;
  line += cookie.secure ? "\tTRUE\t" : "\tFALSE\t";
  line += std::to_string(cookie.persistent ? std::max<int64_t>(cookie.expires, 1) : 0);
  line += "\t" + cookie.name + "\t" + cookie.value;
  return line;
}

}  // namespace tarnel_reader
