// Which connections go through a proxy: the no-proxy list, proxy links, and
// the request a forwarding proxy is sent.
#include <gtest/gtest.h>

#include <string>

#include "net/proxy_route.h"

namespace tarnel_reader {
namespace {

struct NoProxyCase {
  const char* list;
  const char* host;
  bool direct;  // the answer curl documents for CURLOPT_NOPROXY / no_proxy
};

TEST(NoProxyList, MatchesAsCurlDocumentsIt) {
  const NoProxyCase cases[] = {
      // "example.com matches example.com ... and www.example.com, but not
      // www.notanexample.com or example.com.othertld"
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", true},
      {"example.com", "a.b.example.com", true},
      {"example.com", "www.notanexample.com", false},
      {"example.com", "example.com.othertld", false},
      {"example.com", "notexample.com", false},
      // A leading dot: ".example.com" switches the proxy off for both
      // www.example.com and example.com.
      {".example.com", "example.com", true},
      {".example.com", "www.example.com", true},
      // Case and a host's final dot do not count.
      {"Example.COM", "WWW.example.com", true},
      {"example.com", "www.example.com.", true},
      // "*" alone matches every host; inside a name it is no wildcard.
      {"*", "anything.invalid", true},
      {"*", "10.1.2.3", true},
      {"*.example.com", "www.example.com", false},
      // A list: commas, blanks around them.
      {"a.test, example.com ,b.test", "www.example.com", true},
      {"a.test,b.test", "example.com", false},
      {"", "example.com", false},
      // IPv4 addresses and CIDR ranges.
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"192.168.0.0/16", "192.168.44.1", true},
      {"192.168.0.0/16", "192.169.0.1", false},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"0.0.0.0/0", "203.0.113.9", true},
      // A name never matches an address as a domain: 0.1 is no parent of 10.0.0.1.
      {"0.0.1", "10.0.0.1", false},
      // IPv6 addresses, bracketed or not, and CIDR ranges.
      {"::1", "::1", true},
      {"::1", "[::1]", true},
      {"[::1]", "::1", true},
      {"fe80::/10", "fe80::1234", true},
      {"fe80::/10", "fec0::1", false},
      {"2001:db8::/32", "[2001:db8:1::5]", true},
      // A range of one family never holds an address of the other.
      {"0.0.0.0/0", "::1", false},
      {"::/0", "127.0.0.1", false},
  };
  for (const NoProxyCase& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.list, c.host), c.direct)
        << "no_proxy=\"" << c.list << "\" host " << c.host;
  }
}

TEST(ProxyLinks, ReadSchemeHostPortAndCredentials) {
  struct Case {
    const char* link;
    const char* user_password;
    ProxyKind kind;
    const char* host;
    int port;
    bool credentials;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"http://proxy.test:3128", nullptr, ProxyKind::kHttp, "proxy.test", 3128, false, "", ""},
      // No scheme: http; no port: 1080 (443 for https), as curl takes them.
      {"proxy.test", nullptr, ProxyKind::kHttp, "proxy.test", 1080, false, "", ""},
      {"https://proxy.test/", nullptr, ProxyKind::kHttps, "proxy.test", 443, false, "", ""},
      {"SOCKS5://[::1]:9050", nullptr, ProxyKind::kSocks5, "::1", 9050, false, "", ""},
      {"socks5h://u%40x:p%3Aw@127.0.0.1:1080", nullptr, ProxyKind::kSocks5h, "127.0.0.1", 1080,
       true, "u@x", "p:w"},
      // --proxy-user counts only when the link has none.
      {"http://127.0.0.1:8080", "alice:s:cret", ProxyKind::kHttp, "127.0.0.1", 8080, true, "alice",
       "s:cret"},
      {"http://bob:pw@127.0.0.1:8080", "alice:other", ProxyKind::kHttp, "127.0.0.1", 8080, true,
       "bob", "pw"},
  };
  for (const Case& c : cases) {
    ProxyServer proxy;
    std::string error;
    ASSERT_TRUE(ParseProxyLink(c.link, c.user_password, &proxy, &error)) << c.link << ": " << error;
    EXPECT_EQ(proxy.kind, c.kind) << c.link;
    EXPECT_EQ(proxy.host, c.host) << c.link;
    EXPECT_EQ(proxy.port, c.port) << c.link;
    EXPECT_EQ(proxy.has_credentials, c.credentials) << c.link;
    EXPECT_EQ(proxy.user, c.user) << c.link;
    EXPECT_EQ(proxy.password, c.password) << c.link;
    EXPECT_EQ(proxy.Shown().find(c.password[0] != '\0' ? c.password : "\x01"), std::string::npos)
        << "a proxy's name shows no password";
  }
}

TEST(ProxyLinks, RefusedWithoutShowingTheirCredentials) {
  for (const char* link : {"ftp://user:secret@proxy.test:21", "http://user:secret@proxy.test:0",
                           "http://user:secret@proxy.test:99999", "http://user:secret@:8080",
                           "http://user:secret@[::1:8080", "http://user:secret@proxy.test:8x"}) {
    ProxyServer proxy;
    std::string error;
    EXPECT_FALSE(ParseProxyLink(link, nullptr, &proxy, &error)) << link;
    EXPECT_FALSE(error.empty()) << link;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
  ProxyServer none;
  std::string error;
  ASSERT_TRUE(ParseProxyLink("", "a:b", &none, &error));
  EXPECT_FALSE(none.Set());
}

TEST(ProxyRoutes, EachLinkTakesItsSchemesProxyUnlessItsHostGoesDirect) {
  ProxySettings settings;
  std::string error;
  ASSERT_TRUE(ParseProxyLink("http://127.0.0.1:3128", nullptr, &settings.http, &error));
  ASSERT_TRUE(ParseProxyLink("socks5h://127.0.0.1:1080", nullptr, &settings.https, &error));
  settings.no_proxy = "inside.test,10.0.0.0/8";
  const ProxyServer* http = RouteFor(settings, false, "files.test");
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->kind, ProxyKind::kHttp);
  EXPECT_TRUE(Forwards(*http, false));
  const ProxyServer* https = RouteFor(settings, true, "files.test");
  ASSERT_NE(https, nullptr);
  EXPECT_EQ(https->kind, ProxyKind::kSocks5h);
  EXPECT_FALSE(Forwards(*https, true));
  EXPECT_EQ(RouteFor(settings, false, "www.inside.test"), nullptr);
  EXPECT_EQ(RouteFor(settings, true, "10.1.1.1"), nullptr);
  ProxySettings none;
  EXPECT_EQ(RouteFor(none, false, "files.test"), nullptr);
}

TEST(ForwardedRequests, AskForTheWholeLinkWithTheProxysCredentialsOnly) {
  ProxyServer proxy;
  std::string error;
  ASSERT_TRUE(ParseProxyLink("http://pu:pw@127.0.0.1:3128", nullptr, &proxy, &error));
  const std::string request =
      "GET /a/b.bin?x=1 HTTP/1.1\r\nHost: files.test:8080\r\nAccept: */*\r\n\r\n";
  EXPECT_EQ(ForwardedRequest(request, "files.test", 8080, proxy),
            "GET http://files.test:8080/a/b.bin?x=1 HTTP/1.1\r\n"
            "Proxy-Authorization: Basic cHU6cHc=\r\n"
            "Host: files.test:8080\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(ForwardedRequest("GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "::1", 80, ProxyServer()),
            "GET http://[::1]:80/ HTTP/1.1\r\nHost: [::1]:80\r\n\r\n");
  EXPECT_EQ(MaskedHead("GET http://a.test:80/ HTTP/1.1\r\nProxy-Authorization: Basic cHU6cHc=\r\n"
                       "Host: a.test:80\r\n\r\n"),
            "GET http://a.test:80/ HTTP/1.1\r\nProxy-Authorization: Basic ***\r\n"
            "Host: a.test:80\r\n\r\n");
}

}  // namespace
}  // namespace tarnel_reader
