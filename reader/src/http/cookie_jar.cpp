#include "http/cookie_jar.h"

#include <libpsl.h>
#include <time.h>

#include <algorithm>
#include <map>

namespace tarnel_reader {
namespace {

// The newest list libpsl has: the system's file when it is newer than the
// one built into the library. Loaded once, kept for the process's life
// (the context is only read afterwards, which libpsl allows from any
// thread).
const psl_ctx_t* SuffixList() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

}  // namespace

bool IsPublicSuffix(const std::string& domain) {
  if (domain.empty() || IsIpAddress(domain)) return false;
  const psl_ctx_t* list = SuffixList();
  // Without any list, every domain cookie is refused rather than one
  // allowed for a whole suffix.
  return list == nullptr || psl_is_public_suffix(list, domain.c_str()) != 0;
}

int64_t CookieClockNow() { return static_cast<int64_t>(time(nullptr)); }

CookieRefusal CookieJar::TakeSetCookie(const CookieTarget& from, const std::string& value,
                                       int64_t now) {
  Cookie cookie;
  const CookieRefusal refusal = ReadSetCookie(value, from, now, IsPublicSuffix, &cookie);
  if (refusal != CookieRefusal::kNone) return refusal;
  MutexLock lock(mutex_);
  StoreLocked(std::move(cookie), from.secure, now);
  return CookieRefusal::kNone;
}

void CookieJar::TakeAnswer(const CookieTarget& from, const std::string& head, int64_t now) {
  for (const std::string& value : SetCookieValues(head)) TakeSetCookie(from, value, now);
}

void CookieJar::StoreLocked(Cookie cookie, bool from_secure, int64_t now) {
  if (!from_secure && !cookie.secure) {
    for (const Kept& kept : cookies_) {
      const Cookie& old = kept.cookie;
      if (old.secure && old.name == cookie.name &&
          (DomainMatches(old.domain, cookie.domain) || DomainMatches(cookie.domain, old.domain)) &&
          PathMatches(cookie.path, old.path)) {
        return;
      }
    }
  }
  const bool expired = cookie.persistent && cookie.expires <= now;
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&cookie](const Kept& kept) {
    return kept.cookie.name == cookie.name && kept.cookie.domain == cookie.domain &&
           kept.cookie.path == cookie.path;
  });
  const uint64_t used = ++sequence_;
  if (same != cookies_.end()) {
    if (expired) {
      cookies_.erase(same);
    } else {
      same->cookie = std::move(cookie);
      same->used = used;
    }
    return;
  }
  if (expired) return;
  // Room for it: expired cookies go first, then the least recently used of
  // its domain, then of the whole jar.
  const std::string domain = cookie.domain;
  size_t of_domain = 0;
  for (const Kept& kept : cookies_) of_domain += kept.cookie.domain == domain ? 1 : 0;
  if (of_domain >= kMaxPerDomain || cookies_.size() >= kMaxCookies) DropExpiredLocked(now);
  of_domain = 0;
  for (const Kept& kept : cookies_) of_domain += kept.cookie.domain == domain ? 1 : 0;
  if (of_domain >= kMaxPerDomain) DropLeastUsedLocked(&domain);
  if (cookies_.size() >= kMaxCookies) DropLeastUsedLocked(nullptr);
  cookies_.push_back(Kept{std::move(cookie), used, used});
}

void CookieJar::DropLeastUsedLocked(const std::string* domain) {
  auto oldest = cookies_.end();
  for (auto it = cookies_.begin(); it != cookies_.end(); ++it) {
    if (domain != nullptr && it->cookie.domain != *domain) continue;
    if (oldest == cookies_.end() || it->used < oldest->used) oldest = it;
  }
  if (oldest != cookies_.end()) cookies_.erase(oldest);
}

void CookieJar::DropExpiredLocked(int64_t now) {
  cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(),
                                [now](const Kept& kept) {
                                  return kept.cookie.persistent && kept.cookie.expires <= now;
                                }),
                 cookies_.end());
}

std::string CookieJar::CookieFieldFor(const CookieTarget& target, int64_t now) {
  std::vector<Kept*> matching;
  MutexLock lock(mutex_);
  DropExpiredLocked(now);
  for (Kept& kept : cookies_)
    if (CookieMatches(kept.cookie, target)) matching.push_back(&kept);
  std::stable_sort(matching.begin(), matching.end(), [](const Kept* a, const Kept* b) {
    if (a->cookie.path.size() != b->cookie.path.size())
      return a->cookie.path.size() > b->cookie.path.size();
    return a->made < b->made;
  });
  std::string field;
  for (Kept* kept : matching) {
    if (!field.empty()) field += "; ";
    field += kept->cookie.name + "=" + kept->cookie.value;
    kept->used = ++sequence_;
  }
  return field;
}

bool CookieJar::Add(Cookie cookie, int64_t now) {
  if (cookie.persistent && cookie.expires <= now) return false;
  if (!cookie.host_only && IsPublicSuffix(cookie.domain)) return false;
  MutexLock lock(mutex_);
  StoreLocked(std::move(cookie), true, now);
  return true;
}

size_t CookieJar::ReadCookiesTxt(const std::string& text, int64_t now) {
  size_t added = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    Cookie cookie;
    if (ReadCookiesTxtLine(text.substr(start, end - start), &cookie) &&
        Add(std::move(cookie), now)) {
      ++added;
    }
    start = end + 1;
  }
  return added;
}

std::string CookieJar::CookiesTxt(int64_t now) {
  std::vector<Cookie> cookies;
  {
    MutexLock lock(mutex_);
    DropExpiredLocked(now);
    for (const Kept& kept : cookies_) cookies.push_back(kept.cookie);
  }
  std::string text = std::string(kCookiesTxtHeader) + "\n# Written by Tarnel.\n\n";
  for (const Cookie& cookie : cookies) {
    // Only a line that reads back as this cookie is written: a host no link
    // can name (one beginning with "#", say) would come back as another.
    const std::string line = CookiesTxtLine(cookie);
    Cookie again;
    if (!ReadCookiesTxtLine(line, &again) || CookiesTxtLine(again) != line) continue;
    text += line + "\n";
  }
  return text;
}

std::vector<Cookie> CookieJar::Cookies() {
  MutexLock lock(mutex_);
  std::vector<Cookie> cookies;
  for (const Kept& kept : cookies_) cookies.push_back(kept.cookie);
  return cookies;
}

}  // namespace tarnel_reader
