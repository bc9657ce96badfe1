// Internal: the rules of HTTP cookies (RFC 6265) as pure functions: reading
// a Set-Cookie field into a cookie, matching cookies to a request, and the
// lines of a Netscape cookies.txt file. No state, no clock of their own:
// the caller says what time it is.
#ifndef TARNEL_READER_COOKIE_RULES_H
#define TARNEL_READER_COOKIE_RULES_H

#include <stdint.h>

#include <string>
#include <vector>

namespace tarnel_reader {

// One cookie as a jar keeps it (the fields of RFC 6265 section 5.3).
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // lower case, without a leading dot
  std::string path;    // begins with "/"
  // Seconds since the epoch at which it expires; only with persistent (a
  // cookie without Expires or Max-Age lasts as long as the jar).
  int64_t expires = 0;
  bool persistent = false;
  bool host_only = true;  // sent to domain itself only, not to its subdomains
  bool secure = false;    // sent over https only
  bool http_only = false;
};

// Where a request goes, as far as cookies care.
struct CookieTarget {
  std::string host;  // as CanonicalHost gives it
  std::string path;  // the request path without its query, "/" at least
  bool secure = false;
};

// host as cookies compare it: lower case, an IPv6 address without its
// brackets, a port and a trailing dot dropped.
std::string CanonicalHost(const std::string& host);
// The target of a request to host for path (a query and fragment are cut
// off), over TLS or not.
CookieTarget TargetOf(const std::string& host, const std::string& path, bool secure);
// True for an IPv4 or IPv6 address (never a name a domain can match).
bool IsIpAddress(const std::string& host);

// RFC 6265 section 5.1.3: host is domain, or a name ending in "." domain
// that is not an address.
bool DomainMatches(const std::string& host, const std::string& domain);
// Section 5.1.4: the cookie path is the request path, or a prefix of it
// that ends in "/" or is followed by "/".
bool PathMatches(const std::string& request_path, const std::string& cookie_path);
// Section 5.1.4: the default path of a request path: up to its last "/",
// "/" when that is the first.
std::string DefaultCookiePath(const std::string& request_path);
// Section 5.1.1: a cookie date ("Wed, 09 Jun 2021 10:18:14 GMT" and the
// other forms servers write) as seconds since the epoch; false when it is
// none.
bool ParseCookieDate(const std::string& text, int64_t* seconds);

// The most bytes of a cookie's name and value together, and of one
// attribute's value; longer ones are ignored.
constexpr size_t kMaxCookieBytes = 4096;
constexpr size_t kMaxCookieAttributeBytes = 1024;

// Why a Set-Cookie field was not taken.
enum class CookieRefusal {
  kNone,            // taken
  kMalformed,       // no "=", an empty name, a control byte, or too long
  kPublicSuffix,    // a Domain that is a public suffix (and not the host itself)
  kOtherDomain,     // a Domain the host is not inside
  kSecureOverHttp,  // Secure, but received over plain http
};

// Reads one Set-Cookie value that from's answer carried at now (seconds
// since the epoch) by sections 5.2 and 5.3: a Max-Age wins over an
// Expires, and one of zero or less, or an Expires in the past, gives a
// cookie that has expired (expires <= now), which deletes its namesake from
// a jar. is_public_suffix says whether a domain is a public suffix. A
// cookie with Secure is refused from plain http, as browsers refuse it.
CookieRefusal ReadSetCookie(const std::string& value, const CookieTarget& from, int64_t now,
                            bool (*is_public_suffix)(const std::string& domain), Cookie* out);

// True when cookie goes with a request to target (section 5.4, step 1).
bool CookieMatches(const Cookie& cookie, const CookieTarget& target);

// The values of an answer head's Set-Cookie fields, in order (the name in
// any case; a folded or a malformed line is no field).
std::vector<std::string> SetCookieValues(const std::string& head);

// Netscape cookies.txt: "domain TAB subdomains TAB path TAB secure TAB
// expires TAB name TAB value", TRUE or FALSE for the flags, 0 for a cookie
// of the session, and "#HttpOnly_" before the domain of an HttpOnly one, as
// browsers' export tools and curl write it. False for a comment, a blank
// line, or a line that is not a cookie (a bad number, a control byte, a ";"
// in the name or value).
bool ReadCookiesTxtLine(const std::string& line, Cookie* out);
// The line of a cookie (without its line end).
std::string CookiesTxtLine(const Cookie& cookie);
// The first line of a file written by CookiesTxtLine's.
constexpr const char* kCookiesTxtHeader = "# Netscape HTTP Cookie File";

}  // namespace tarnel_reader

#endif  // TARNEL_READER_COOKIE_RULES_H
