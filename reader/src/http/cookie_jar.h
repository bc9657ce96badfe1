// Internal: the cookies of one run, kept in memory and shared by every
// download a host starts with the same jar (TarnelCookieJar.h): each answer's
// Set-Cookie fields go in, each request takes the Cookie field that matches
// it. Safe from any thread: one mutex guards the cookies and is held for
// nothing but their list (no I/O under it; see base/lock_order.h).
#ifndef TARNEL_READER_COOKIE_JAR_H
#define TARNEL_READER_COOKIE_JAR_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "http/cookie_rules.h"

namespace tarnel_reader {

// True when libpsl knows domain (lower case) as a public suffix ("co.uk",
// "github.io"), a name with one label included. Addresses are none.
bool IsPublicSuffix(const std::string& domain);

// The wall clock in seconds since the epoch, which cookies expire by.
int64_t CookieClockNow();

class CookieJar {
 public:
  // The most cookies a jar holds, and of one domain: past them the least
  // recently used go first (RFC 6265 section 6.1 asks for at least these).
  static constexpr size_t kMaxCookies = 3000;
  static constexpr size_t kMaxPerDomain = 50;

  CookieJar() = default;
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Takes one Set-Cookie value from an answer to from at now: replaces the
  // cookie of the same name, domain and path (keeping when it was made), or
  // deletes it when the new one has expired (RFC 6265 section 5.3 step 11).
  // A plain-http answer does not replace a secure cookie (RFC 6265bis
  // section 5.7, step 16). Returns why it was not taken, kNone when it was.
  CookieRefusal TakeSetCookie(const CookieTarget& from, const std::string& value, int64_t now);
  // Every Set-Cookie field of an answer head, in order.
  void TakeAnswer(const CookieTarget& from, const std::string& head, int64_t now);
  // The value of the Cookie field for a request to target at now ("" when no
  // cookie matches): longer paths first, then the older (section 5.4).
  std::string CookieFieldFor(const CookieTarget& target, int64_t now);

  // Adds a cookie read from a file, as it stands but for a domain cookie of
  // a public suffix, which is refused, and one that expired before now.
  bool Add(Cookie cookie, int64_t now);
  // Reads cookies.txt text: the cookies of its lines (see ReadCookiesTxtLine)
  // are added; other lines are passed over. Returns how many were added.
  size_t ReadCookiesTxt(const std::string& text, int64_t now);
  // The jar as cookies.txt text: kCookiesTxtHeader, then one line per cookie
  // not expired at now, those of the session with expiry 0.
  std::string CookiesTxt(int64_t now);
  // The cookies held (expired ones included until they are next looked at).
  std::vector<Cookie> Cookies();

 private:
  struct Kept {
    Cookie cookie;
    uint64_t made;  // order of creation
    uint64_t used;  // order of the last use, for eviction
  };
  void StoreLocked(Cookie cookie, bool from_secure, int64_t now) TARNEL_REQUIRES(mutex_);
  void DropExpiredLocked(int64_t now) TARNEL_REQUIRES(mutex_);
  // Drops the least recently used cookie of domain (null: of the jar).
  void DropLeastUsedLocked(const std::string* domain) TARNEL_REQUIRES(mutex_);

  Mutex mutex_;
  std::vector<Kept> cookies_ TARNEL_GUARDED_BY(mutex_);
  uint64_t sequence_ TARNEL_GUARDED_BY(mutex_) = 0;
};

}  // namespace tarnel_reader

// The exported handle (TarnelCookieJar.h): the jar, shared with the options
// of every download started with it, so a download that outlives the
// host's handle keeps the jar it writes to.
struct TarnelCookieJar {
  std::shared_ptr<tarnel_reader::CookieJar> jar;
};

#endif  // TARNEL_READER_COOKIE_JAR_H
