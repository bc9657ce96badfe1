// Internal: which proxy a connection goes through. A download's proxies are
// read once from its request options; each connection, every hop of a
// redirect walk among them, asks for its own link's scheme and host, so a
// hop to a host of the no-proxy list goes direct and a hop from an http://
// to an https:// link takes the https proxy.
#ifndef TARNEL_READER_PROXY_ROUTE_H
#define TARNEL_READER_PROXY_ROUTE_H

#include <string>

namespace tarnel_reader {

enum class ProxyKind {
  kNone,
  kHttp,     // absolute-form requests for http:// links, CONNECT tunnels for https://
  kHttps,    // the same over TLS to the proxy
  kSocks5,   // RFC 1928, the far end's name resolved here
  kSocks5h,  // RFC 1928, the far end's name handed to the proxy
};

struct ProxyServer {
  ProxyKind kind = ProxyKind::kNone;
  std::string host;  // a name or an address, without brackets
  int port = 0;
  bool has_credentials = false;
  std::string user;      // decoded
  std::string password;  // decoded

  bool Set() const { return kind != ProxyKind::kNone; }
  // "scheme://host:port": what messages name the proxy by. Never the
  // credentials.
  std::string Shown() const;
};

struct ProxySettings {
  ProxyServer http;   // for http:// links
  ProxyServer https;  // for https:// links
  std::string no_proxy;
};

// Reads a proxy link "[scheme://][user[:password]@]host[:port][/]" (no
// scheme: http; user and password percent-decoded; an IPv6 address in
// brackets). user_password ("USER:PASS", null or "" for none) gives the
// credentials when the link has none. Empty text: kNone. False, with
// *error (which never holds the credentials), for a link that cannot be read.
bool ParseProxyLink(const char* text, const char* user_password, ProxyServer* out,
                    std::string* error);

// True when host (a name, or an IPv4 or IPv6 address with or without
// brackets) is one the comma- or blank-separated list reaches directly: "*"
// alone matches every host; a name matches itself and its subdomains, a
// leading dot changes nothing, case and a final dot do not count; an
// address matches the same address, and a range "address/bits" every
// address of it (of its own family).
bool NoProxyMatches(const std::string& list, const std::string& host);

// The proxy of a connection to host for a link of the scheme (secure:
// https), or null when it goes direct.
const ProxyServer* RouteFor(const ProxySettings& settings, bool secure, const std::string& host);

// A plain http:// link through an HTTP or HTTPS proxy is asked of the proxy
// itself, in absolute form; every other proxied connection is a tunnel.
inline bool Forwards(const ProxyServer& proxy, bool secure) {
  return !secure && (proxy.kind == ProxyKind::kHttp || proxy.kind == ProxyKind::kHttps);
}

// "Proxy-Authorization: Basic ...\r\n" for the proxy's credentials; empty
// without them.
std::string ProxyAuthorizationLine(const ProxyServer& proxy);

// A request head for origin host:port made for a proxy that forwards it:
// its target in absolute form ("GET http://host:port/path HTTP/1.1") and
// the proxy's Proxy-Authorization after the request line.
std::string ForwardedRequest(const std::string& request, const std::string& host, int port,
                             const ProxyServer& proxy);

// The head as a log shows it: a Proxy-Authorization's credentials as "***".
std::string MaskedHead(const std::string& head);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_PROXY_ROUTE_H
