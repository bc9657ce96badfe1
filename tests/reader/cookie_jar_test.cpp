// Cookies by the rules of RFC 6265: Set-Cookie fields read into cookies,
// cookies matched to requests, the jar's replacement, deletion and bounds,
// public suffixes refused through libpsl, and the cookies.txt lines and
// files. No network: the time is given, the hosts are only names.
#include "http/cookie_jar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "TarnelCookieJar.h"
#include "http/cookie_rules.h"
#include "scratch_dir.h"

namespace {

using tarnel_reader::Cookie;
using tarnel_reader::CookieJar;
using tarnel_reader::CookieRefusal;
using tarnel_reader::CookieTarget;
using tarnel_reader::TargetOf;

// 2021-06-09 10:18:14 UTC.
constexpr int64_t kNow = 1623233894;

// The seconds expected are UTC. For 29 Feb 2020: 50 years of 365 days, 12 leap days before 2020
// and 59 days within it make 18321 days, times 86400 is 1582934400.
TEST(CookieDate, FormsServersWrite) {
  struct Case {
    const char* text;
    bool valid;
    int64_t seconds;
  } const cases[] = {
      {"Wed, 09 Jun 2021 10:18:14 GMT", true, kNow},
      {"Wednesday, 09-Jun-21 10:18:14 GMT", true, kNow},  // two-digit year
      {"Wed Jun  9 10:18:14 2021", true, kNow},           // asctime
      {"09 jun 2021 10:18:14", true, kNow},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
      {"Sat, 29 Feb 2020 00:00:00 GMT", true, 1582934400},
      {"Sun, 29 Feb 2021 00:00:00 GMT", false, 0},  // no such day
      {"Wed, 09 Jun 2021 24:00:00 GMT", false, 0},
      {"Wed, 09 Jun 1600 10:18:14 GMT", false, 0},
      {"Wed, 09 2021 10:18:14 GMT", false, 0},  // no month
      {"tomorrow", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at -1, not 0, so that the 1970 case, whose right answer is 0, passes only if the
    // parser really stored it.
    int64_t seconds = -1;
    EXPECT_EQ(tarnel_reader::ParseCookieDate(c.text, &seconds), c.valid);
    if (c.valid) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

TEST(CookieMatch, DomainsAndPaths) {
  struct DomainCase {
    const char* host;
    const char* domain;
    bool matches;
  } const domains[] = {
      {"example.com", "example.com", true},
      {"www.example.com", "example.com", true},
      {"wwwexample.com", "example.com", false},
      {"example.com", "www.example.com", false},
      {"127.0.0.1", "0.0.1", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"a.b.example.com", "example.com", true},
      {"example.com", "", false},
  };
  for (const DomainCase& c : domains) {
    SCOPED_TRACE(std::string(c.host) + " " + c.domain);
    EXPECT_EQ(tarnel_reader::DomainMatches(c.host, c.domain), c.matches);
  }
  struct PathCase {
    const char* request;
    const char* cookie;
    bool matches;
  } const paths[] = {
      {"/", "/", true},
      {"/docs", "/docs", true},
      {"/docs/a", "/docs", true},
      {"/docs/a", "/docs/", true},
      {"/docsets", "/docs", false},
      {"/", "/docs", false},
      {"/Docs/a", "/docs", false},
  };
  // A cookie path matches as a prefix that ends at a slash. /docsets begins with /docs, but the
  // next character is an s, so it is another directory. Case counts in paths, unlike in host
  // names.
  for (const PathCase& c : paths) {
    SCOPED_TRACE(std::string(c.request) + " " + c.cookie);
    EXPECT_EQ(tarnel_reader::PathMatches(c.request, c.cookie), c.matches);
  }
  // The default is the request path up to, but without, its last slash. When that slash is the
  // first character, or there is none, the result is / and never an empty path.
  EXPECT_EQ(tarnel_reader::DefaultCookiePath("/a/b/c.bin"), "/a/b");
  EXPECT_EQ(tarnel_reader::DefaultCookiePath("/c.bin"), "/");
  EXPECT_EQ(tarnel_reader::DefaultCookiePath(""), "/");
  EXPECT_EQ(tarnel_reader::CanonicalHost("WWW.Example.COM."), "www.example.com");
  // The colons inside the brackets belong to the IPv6 address; just the one behind the bracket
  // starts a port.
  EXPECT_EQ(tarnel_reader::CanonicalHost("[::1]:8080"), "::1");
  EXPECT_EQ(tarnel_reader::CanonicalHost("host:8080"), "host");
  // The query goes before the path is used, or the slash in x=/c would count as a directory, and
  // the missing leading slash is added.
  EXPECT_EQ(TargetOf("h", "a/b?x=/c", false).path, "/a/b");
}

// The suffix check handed to ReadSetCookie below. It calls no domain a public suffix, so those
// cases turn on the field's own rules and not on libpsl's list.
bool NoSuffix(const std::string&) { return false; }

TEST(SetCookie, ReadByTheRules) {
  const CookieTarget from = TargetOf("www.example.com", "/dir/file.bin", true);
  const CookieTarget plain = TargetOf("www.example.com", "/dir/file.bin", false);
  // The defaults let a refused case give its first three members alone; the loop goes on to the
  // next case before it would read the others.
  struct Case {
    const char* field;
    CookieTarget from;
    CookieRefusal refusal;
    const char* name = "";
    const char* value = "";
    const char* domain = "";
    bool host_only = false;
    const char* path = "";
    bool secure = false;
    bool persistent = false;
    int64_t expires = 0;
  } const cases[] = {
      {"a=1", from, CookieRefusal::kNone, "a", "1", "www.example.com", true, "/dir", false, false,
       0},
      {" a = 1 ; Path=/; Domain=.Example.com; Secure; HttpOnly", from, CookieRefusal::kNone, "a",
       "1", "example.com", false, "/", true, false, 0},
      {"a=", from, CookieRefusal::kNone, "a", "", "www.example.com", true, "/dir", false, false, 0},
      {"a=1; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:00 GMT", from, CookieRefusal::kNone, "a",
       "1", "www.example.com", true, "/dir", false, true, kNow + 60},
      {"a=1; Expires=Wed, 09 Jun 2021 10:19:14 GMT", from, CookieRefusal::kNone, "a", "1",
       "www.example.com", true, "/dir", false, true, kNow + 60},
      {"a=1; Max-Age=0", from, CookieRefusal::kNone, "a", "1", "www.example.com", true, "/dir",
       false, true, INT64_MIN},
      {"a=1; Max-Age=-5", from, CookieRefusal::kNone, "a", "1", "www.example.com", true, "/dir",
       false, true, INT64_MIN},
      {"a=1; Max-Age=soon", from, CookieRefusal::kNone, "a", "1", "www.example.com", true, "/dir",
       false, false, 0},
      {"a=1; Path=relative", from, CookieRefusal::kNone, "a", "1", "www.example.com", true, "/dir",
       false, false, 0},
      {"a=1; Domain=", from, CookieRefusal::kNone, "a", "1", "www.example.com", true, "/dir", false,
       false, 0},
      {"noequals", from, CookieRefusal::kMalformed},
      {"=1", from, CookieRefusal::kMalformed},
      {"a=1\x01", from, CookieRefusal::kMalformed},
      // A tab inside would split its cookies.txt line.
      {"a=1\t2", from, CookieRefusal::kMalformed},
      {"a=1; Domain=other.com", from, CookieRefusal::kOtherDomain},
      {"a=1; Domain=sub.www.example.com", from, CookieRefusal::kOtherDomain},
      {"a=1; Secure", plain, CookieRefusal::kSecureOverHttp},
  };
  // Max-Age wins over Expires: 60 gives kNow + 60 although Expires says 1970. Expires 10:19:14 is
  // one minute after kNow's 10:18:14, so it gives the same. A Max-Age of 0 or less becomes
  // INT64_MIN, which is past at whatever time is asked about. An attribute that cannot be read
  // (soon, relative, an empty Domain) is ignored and the cookie kept with its default.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Cookie cookie;
    ASSERT_EQ(tarnel_reader::ReadSetCookie(c.field, c.from, kNow, NoSuffix, &cookie), c.refusal);
    if (c.refusal != CookieRefusal::kNone) continue;
    EXPECT_EQ(cookie.name, c.name);
    EXPECT_EQ(cookie.value, c.value);
    EXPECT_EQ(cookie.domain, c.domain);
    EXPECT_EQ(cookie.host_only, c.host_only);
    EXPECT_EQ(cookie.path, c.path);
    EXPECT_EQ(cookie.secure, c.secure);
    EXPECT_EQ(cookie.persistent, c.persistent);
    // A session cookie has no expiry of its own, so the field is compared for persistent ones
    // alone.
    if (c.persistent) {
      EXPECT_EQ(cookie.expires, c.expires);
    }
  }
  Cookie cookie;
  // The value alone is kMaxCookieBytes long; the name and the equals sign take the field two bytes
  // further.
  const std::string huge = "a=" + std::string(tarnel_reader::kMaxCookieBytes, 'x');
  EXPECT_EQ(tarnel_reader::ReadSetCookie(huge, from, kNow, NoSuffix, &cookie),
            CookieRefusal::kMalformed);
}

TEST(SetCookie, ValuesOfAnAnswerHead) {
  const std::string head =
      "HTTP/1.1 302 Found\r\nSet-Cookie: a=1\r\nLocation: /x\r\nset-cookie:b=2; Path=/\r\n"
      "X-Set-Cookie: c=3\r\nSet-Cookie2: d=4\r\n\r\n";
  // The field name is compared whole and without case, so neither X-Set-Cookie nor Set-Cookie2 is
  // taken. The space after the colon may be missing, and the values keep the order of the head.
  EXPECT_EQ(tarnel_reader::SetCookieValues(head), (std::vector<std::string>{"a=1", "b=2; Path=/"}));
}

// libpsl's list: a cookie for a suffix under which anyone may register is
// refused, one for a registered name under it is kept; the suffix's own
// host may set a host-only cookie.
TEST(CookieJarSuffix, PublicSuffixesRefused) {
  EXPECT_TRUE(tarnel_reader::IsPublicSuffix("co.uk"));
  EXPECT_TRUE(tarnel_reader::IsPublicSuffix("com"));
  EXPECT_TRUE(tarnel_reader::IsPublicSuffix("github.io"));
  EXPECT_FALSE(tarnel_reader::IsPublicSuffix("example.co.uk"));
  EXPECT_FALSE(tarnel_reader::IsPublicSuffix("127.0.0.1"));
  CookieJar jar;
  const CookieTarget shop = TargetOf("shop.example.co.uk", "/", true);
  EXPECT_EQ(jar.TakeSetCookie(shop, "all=1; Domain=co.uk", kNow), CookieRefusal::kPublicSuffix);
  // The leading dot and the case are put aside before the suffix is looked up. The host does lie
  // under uk, so the refusal comes from the list and not from a foreign domain.
  EXPECT_EQ(jar.TakeSetCookie(shop, "all=1; Domain=.UK", kNow), CookieRefusal::kPublicSuffix);
  EXPECT_EQ(jar.TakeSetCookie(shop, "site=1; Domain=example.co.uk", kNow), CookieRefusal::kNone);
  const CookieTarget suffix_host = TargetOf("co.uk", "/", true);
  EXPECT_EQ(jar.TakeSetCookie(suffix_host, "own=1; Domain=co.uk", kNow), CookieRefusal::kNone);
  EXPECT_EQ(jar.CookieFieldFor(TargetOf("www.example.co.uk", "/", true), kNow), "site=1");
  // Empty for two reasons: site=1 belongs to example.co.uk, and own=1 was kept as host-only
  // although its field named a Domain, so it does not spread to hosts under co.uk.
  EXPECT_EQ(jar.CookieFieldFor(TargetOf("other.co.uk", "/", true), kNow), "");
  EXPECT_EQ(jar.CookieFieldFor(suffix_host, kNow), "own=1");
  // A file cannot bring one either.
  Cookie loaded;
  // The line itself is well formed and is read; it is Add that applies the suffix rule. Code that
  // loads cookies has to go through Add to keep it.
  ASSERT_TRUE(tarnel_reader::ReadCookiesTxtLine(".co.uk\tTRUE\t/\tFALSE\t0\tx\t1", &loaded));
  EXPECT_FALSE(jar.Add(loaded, kNow));
}

TEST(CookieJarMatch, SentWhereTheyMatch) {
  CookieJar jar;
  // The path matters for host=1, which names none and so gets the directory /docs. It is therefore
  // missing from the request for / below.
  const CookieTarget secure_origin = TargetOf("www.example.com", "/docs/file", true);
  ASSERT_EQ(jar.TakeSetCookie(secure_origin, "host=1", kNow), CookieRefusal::kNone);
  ASSERT_EQ(jar.TakeSetCookie(secure_origin, "wide=2; Domain=example.com; Path=/", kNow),
            CookieRefusal::kNone);
  ASSERT_EQ(jar.TakeSetCookie(secure_origin, "deep=3; Path=/docs/file", kNow),
            CookieRefusal::kNone);
  ASSERT_EQ(jar.TakeSetCookie(secure_origin, "safe=4; Secure; Path=/", kNow), CookieRefusal::kNone);
  struct Case {
    const char* host;
    const char* path;
    bool secure;
    const char* field;
  } const cases[] = {
      // Longest path first, then the oldest.
      {"www.example.com", "/docs/file", true, "deep=3; host=1; wide=2; safe=4"},
      {"www.example.com", "/docs/other", true, "host=1; wide=2; safe=4"},
      {"www.example.com", "/docs/file", false, "deep=3; host=1; wide=2"},
      {"www.example.com", "/", true, "wide=2; safe=4"},
      // host=1 and safe=4 are the host's alone.
      {"img.example.com", "/docs/file", true, "wide=2"},
      {"example.com", "/", false, "wide=2"},
      {"example.org", "/docs/file", true, ""},
      {"notexample.com", "/", true, ""},
  };
  // All four cookies were taken at the same kNow, so age among equal paths has to follow the order
  // of taking: wide=2 before safe=4, both on /.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + c.path + (c.secure ? " https" : " http"));
    EXPECT_EQ(jar.CookieFieldFor(TargetOf(c.host, c.path, c.secure), kNow), c.field);
  }
}

TEST(CookieJarStore, ReplacedDeletedAndExpired) {
  CookieJar jar;
  const CookieTarget at = TargetOf("h.test", "/", false);
  jar.TakeSetCookie(at, "a=1", kNow);
  jar.TakeSetCookie(at, "b=1; Max-Age=10", kNow);
  jar.TakeSetCookie(at, "c=1", kNow);
  jar.TakeSetCookie(at, "a=2", kNow);  // replaced, keeps its place among the oldest
  EXPECT_EQ(jar.CookieFieldFor(at, kNow), "a=2; b=1; c=1");
  // An expiry in the past is how a server deletes: the stored c=1 goes, and the new value is not
  // kept in its place.
  jar.TakeSetCookie(at, "c=gone; Expires=Thu, 01 Jan 1970 00:00:00 GMT", kNow);
  EXPECT_EQ(jar.CookieFieldFor(at, kNow), "a=2; b=1");
  // Max-Age ran out.
  EXPECT_EQ(jar.CookieFieldFor(at, kNow + 10), "a=2");
  jar.TakeSetCookie(at, "a=x; Max-Age=0", kNow);
  // At kNow b=1 would still have ten seconds to live. The empty field shows that asking at kNow +
  // 10 removed it from the jar rather than just passing it over.
  EXPECT_EQ(jar.CookieFieldFor(at, kNow), "");
  // The same name on another path is another cookie.
  jar.TakeSetCookie(at, "p=1; Path=/x", kNow);
  jar.TakeSetCookie(at, "p=2; Path=/", kNow);
  EXPECT_EQ(jar.CookieFieldFor(TargetOf("h.test", "/x/y", false), kNow), "p=1; p=2");
}

// Both cookies have the same name, host and path, so the second would normally replace the first.
// The empty field for plain http shows two things: the secure cookie is not sent there, and the
// forged one was not stored beside it.
TEST(CookieJarStore, PlainHttpLeavesSecureCookiesAlone) {
  CookieJar jar;
  jar.TakeSetCookie(TargetOf("h.test", "/", true), "id=good; Secure", kNow);
  jar.TakeSetCookie(TargetOf("h.test", "/", false), "id=forged", kNow);
  EXPECT_EQ(jar.CookieFieldFor(TargetOf("h.test", "/", true), kNow), "id=good");
  EXPECT_EQ(jar.CookieFieldFor(TargetOf("h.test", "/", false), kNow), "");
}

TEST(CookieJarStore, BoundedLeastRecentlyUsedFirst) {
  CookieJar jar;
  // One host, so that both share the bound per domain, but separate paths, so that asking for keep
  // marks only its own cookie as used.
  const CookieTarget keep = TargetOf("one.test", "/keep/", false);
  const CookieTarget other = TargetOf("one.test", "/other/", false);
  jar.TakeSetCookie(keep, "keep=1", kNow);
  // With keep=1 this makes kMaxPerDomain + 11 cookies, so eleven must go. The time given stays
  // kNow, so what was used last has to be told from the order of the calls.
  for (size_t i = 0; i < CookieJar::kMaxPerDomain + 10; ++i) {
    jar.TakeSetCookie(other, "n" + std::to_string(i) + "=1", kNow);
    // Used, so never the least recently used.
    jar.CookieFieldFor(keep, kNow);
  }
  EXPECT_EQ(jar.Cookies().size(), CookieJar::kMaxPerDomain);
  EXPECT_EQ(jar.CookieFieldFor(keep, kNow), "keep=1");
  // The oldest of the others went.
  EXPECT_EQ(jar.CookieFieldFor(other, kNow).find("n0=1"), std::string::npos);
  // Ten cookies on each of many hosts, so that the bound of the whole jar is met and not that of a
  // domain. Even with the division rounded down, they are at least 91 more than kMaxCookies.
  for (size_t d = 0; d < CookieJar::kMaxCookies / 10 + 10; ++d) {
    for (int i = 0; i < 10; ++i) {
      jar.TakeSetCookie(TargetOf("d" + std::to_string(d) + ".test", "/", false),
                        "c" + std::to_string(i) + "=1", kNow);
    }
  }
  EXPECT_EQ(jar.Cookies().size(), CookieJar::kMaxCookies);
}

TEST(CookiesTxt, LinesReadAndWritten) {
  struct Case {
    const char* line;
    bool cookie;
    const char* written;  // as written back; null: as read
  } const cases[] = {
      {".example.com\tTRUE\t/\tFALSE\t1900000000\tsid\tabc", true, nullptr},
      {"www.example.com\tFALSE\t/docs\tTRUE\t0\tsession\tx=y", true, nullptr},
      {"#HttpOnly_.example.com\tTRUE\t/\tTRUE\t1900000000\th\t1", true, nullptr},
      {"example.com\tFALSE\t/\tFALSE\t0\tempty", true, "example.com\tFALSE\t/\tFALSE\t0\tempty\t"},
      {"Example.COM\tfalse\t/\tfalse\t0\tn\tv\r", true, "example.com\tFALSE\t/\tFALSE\t0\tn\tv"},
      {"# Netscape HTTP Cookie File", false, nullptr},
      {"", false, nullptr},
      {"example.com\tMAYBE\t/\tFALSE\t0\tn\tv", false, nullptr},
      {"example.com\tFALSE\t/\tFALSE\tsoon\tn\tv", false, nullptr},
      {"example.com\tFALSE\t/\tFALSE\t0\tn\tv;w", false, nullptr},
      {"example.com\tFALSE\t/\tFALSE\t0\tn\tv\x7f", false, nullptr},
      {"example.com FALSE / FALSE 0 n v", false, nullptr},
  };
  // #HttpOnly_ marks a cookie, though other lines that begin with # are comments. A line may lack
  // its value and is written back with an empty one behind a last tab. Case is made uniform and a
  // CR from a CRLF file is dropped. An expiry of 0 means a session cookie.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Cookie cookie;
    ASSERT_EQ(tarnel_reader::ReadCookiesTxtLine(c.line, &cookie), c.cookie);
    if (!c.cookie) continue;
    EXPECT_EQ(tarnel_reader::CookiesTxtLine(cookie), c.written != nullptr ? c.written : c.line);
  }
}

// A jar written to a file and read into another holds the same cookies;
// the file is the user's alone, and replaces the one that was there.
TEST(CookiesTxt, FileRoundTripIsPrivate) {
  tarnel_test::ScratchDir scratch;
  ASSERT_TRUE(scratch.Make("cookie-jar"));
  const std::string path = scratch.path() + "/cookies.txt";
  {
    // An older file that others may read, so the save has to replace its content and also must not
    // take over its mode. chmod sets the mode outright because the umask applies to what fopen
    // creates.
    FILE* old = fopen(path.c_str(), "w");
    ASSERT_NE(old, nullptr);
    fputs("old\n", old);
    fclose(old);
    chmod(path.c_str(), 0644);
  }
  TarnelCookieJar* jar = TarnelCookieJarCreate();
  ASSERT_NE(jar, nullptr);
  // The real time, unlike in the other tests: loading the file is given no time, and a day counted
  // from kNow would have run out in 2021.
  const int64_t now = tarnel_reader::CookieClockNow();
  const CookieTarget at = TargetOf("files.test", "/a/b", true);
  jar->jar->TakeSetCookie(at, "session=1", now);
  // Differs from session=1 in each flag of a line: domain-wide, secure, HttpOnly and with an
  // expiry. Between them the two cookies carry both values of each through the file.
  jar->jar->TakeSetCookie(at, "kept=2; Max-Age=86400; Domain=files.test; Path=/; Secure; HttpOnly",
                          now);
  jar->jar->TakeSetCookie(at, "gone=3; Max-Age=0", now);
  int error = -1;
  ASSERT_EQ(TarnelCookieJarSaveFile(jar, path.c_str(), &error), 0) << error;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TarnelCookieJar* again = TarnelCookieJarCreate();
  int32_t added = -1;
  ASSERT_EQ(TarnelCookieJarLoadFile(again, path.c_str(), &added, &error), 0);
  EXPECT_EQ(added, 2);
  EXPECT_EQ(TarnelCookieJarCount(again), 2);
  // Compared by index, so the order has to survive the file as well, and as cookies.txt lines,
  // which hold what a file can carry.
  const std::vector<Cookie> before = jar->jar->Cookies();
  const std::vector<Cookie> after = again->jar->Cookies();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(tarnel_reader::CookiesTxtLine(after[i]), tarnel_reader::CookiesTxtLine(before[i]));
  }
  // session=1 has the default path /a, longer than the / of kept=2, and so comes first.
  EXPECT_EQ(again->jar->CookieFieldFor(at, now), "session=1; kept=2");

  EXPECT_EQ(TarnelCookieJarLoadFile(again, (path + ".missing").c_str(), &added, &error), -1);
  EXPECT_EQ(error, ENOENT);
  TarnelCookieJarFree(jar);
  TarnelCookieJarFree(again);
}

// Many threads taking and asking at once (run under TSan).
TEST(CookieJarThreads, TakesAndAsksAtOnce) {
  CookieJar jar;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&jar, t] {
      // Eight threads share two hosts, four on each, so that they replace and read the same
      // cookies and not just the same jar.
      const CookieTarget at = TargetOf("t" + std::to_string(t % 2) + ".test", "/", false);
      for (int i = 0; i < 200; ++i) {
        jar.TakeSetCookie(at, "c" + std::to_string(i % 20) + "=" + std::to_string(i), kNow);
        jar.CookieFieldFor(at, kNow);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 20 names on 2 hosts make 40, whatever the order of the threads. The values are not checked,
  // since the last one to write a name differs from run to run.
  EXPECT_EQ(jar.Cookies().size(), 40u);
}

}  // namespace
