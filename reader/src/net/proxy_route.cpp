// Proxy links, the no-proxy list and the proxy each connection takes.
#include "net/proxy_route.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <vector>

namespace tarnel_reader {
namespace {

// The cast to unsigned char matters: tolower is undefined for negative values, which a char above
// 127 can be.
std::string Lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of one hex digit in either case, or -1, which PercentDecoded uses to tell a real
// escape from a bare percent sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %40 into @, for instance (4 * 16 + 0 = 64). A percent sign without two hex digits after it
// stays as it is, so "50%" comes out unchanged.
std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Takes off one pair of brackets and only when both are there; other text comes back unchanged.
std::string Unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// An address of either family, as bytes; false for a name.
bool AddressBytes(const std::string& text, std::vector<unsigned char>* bytes) {
  unsigned char buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) {
    bytes->assign(buffer, buffer + 4);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
    bytes->assign(buffer, buffer + 16);
    return true;
  }
  return false;
}

// Compares the first bits of two addresses, byte by byte. For 20 bits, two bytes are compared
// whole, the third with mask 0xf0, and bits then falls to -4 and ends the loop. 0 bits match any
// address of the same length.
bool SamePrefix(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                int bits) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; bits > 0 && i < a.size(); ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool EntryMatches(std::string entry, const std::string& host, bool host_is_address,
                  const std::vector<unsigned char>& host_bytes) {
  if (host_is_address) {
    // Brackets may enclose the whole entry or just the address before the slash, so they are taken
    // off here and again once the slash is cut.
    entry = Unbracketed(entry);
    int bits = -1;
    const size_t slash = entry.find('/');
    if (slash != std::string::npos) {
      const std::string count = entry.substr(slash + 1);
      // At most three digits, so stoi can neither throw nor overflow.
      if (count.empty() || count.size() > 3 ||
          count.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      bits = std::stoi(count);
      entry = Unbracketed(entry.substr(0, slash));
    }
    std::vector<unsigned char> entry_bytes;
    // Names in the list drop out here, as do addresses of the other family: an IPv4 entry does not
    // match an IPv6 host.
    if (!AddressBytes(entry, &entry_bytes) || entry_bytes.size() != host_bytes.size()) {
      return false;
    }
    const int width = static_cast<int>(entry_bytes.size()) * 8;
    // Without a slash every bit has to match: 32 for IPv4, 128 for IPv6.
    if (bits < 0) bits = width;
    if (bits > width) return false;
    return SamePrefix(entry_bytes, host_bytes, bits);
  }
  // ".example.com" and "example.com." mean the same as "example.com", so the domain itself matches
  // a leading-dot entry too.
  if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  if (!entry.empty() && entry.back() == '.') entry.pop_back();
  entry = Lowered(entry);
  if (entry.empty()) return false;
  if (host == entry) return true;
  // The character before the suffix must be a dot: example.com matches a.example.com but not
  // badexample.com.
  return host.size() > entry.size() &&
         host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
         host[host.size() - entry.size() - 1] == '.';
}

const char* SchemeName(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::kHttp:
      return "http";
    case ProxyKind::kHttps:
      return "https";
    case ProxyKind::kSocks5:
      return "socks5";
    case ProxyKind::kSocks5h:
      return "socks5h";
    case ProxyKind::kNone:
      break;
  }
  return "";
}

std::string Base64(const std::string& text) {
  // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a zero byte: 5
  // bytes need 8 + 1. The returned length leaves that zero out.
  std::vector<unsigned char> encoded(4 * ((text.size() + 2) / 3) + 1);
  const int length =
      EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<size_t>(length));
}

}  // namespace

// Leaves the user and password out, so the text can go into failures. host is kept without
// brackets, and they are put back around an IPv6 address.
std::string ProxyServer::Shown() const {
  const bool bracket = host.find(':') != std::string::npos;
  return std::string(SchemeName(kind)) + "://" + (bracket ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

// Reads the link from left to right: scheme, authority, credentials, then host and port. An empty
// or null link gives true with *out at its defaults. On false *error says why, and *out may be
// partly filled.
bool ParseProxyLink(const char* text, const char* user_password, ProxyServer* out,
                    std::string* error) {
  *out = ProxyServer();
  std::string link = text != nullptr ? text : "";
  if (link.empty()) return true;
  if (link.find_first_of(" \t\r\n") != std::string::npos) {
    *error = "a proxy link with a blank or a line break in it";
    return false;
  }
  // A link without a scheme, such as "proxy:8080", is taken as an HTTP proxy.
  std::string scheme = "http";
  const size_t sep = link.find("://");
  if (sep != std::string::npos) {
    scheme = Lowered(link.substr(0, sep));
    link.erase(0, sep + 3);
  }
  if (scheme == "http") {
    out->kind = ProxyKind::kHttp;
  } else if (scheme == "https") {
    out->kind = ProxyKind::kHttps;
  } else if (scheme == "socks5") {
    out->kind = ProxyKind::kSocks5;
  } else if (scheme == "socks5h") {
    out->kind = ProxyKind::kSocks5h;
  } else {
    *error = "a proxy scheme other than http, https, socks5 and socks5h: " + scheme.substr(0, 16);
    return false;
  }
  // The authority ends at the first "/" (a trailing one is usual), "?" or "#".
  link = link.substr(0, link.find_first_of("/?#"));
  // The last @ parts the credentials from the host, so a password may have a plain @ in it:
  // u:a@b@host gives the password a@b.
  const size_t at = link.rfind('@');
  std::string credentials;
  if (at != std::string::npos) {
    credentials = link.substr(0, at);
    link.erase(0, at + 1);
    // The first colon ends the user, so later ones belong to the password. With no colon all of it
    // is the user and the password stays empty.
    const size_t colon = credentials.find(':');
    out->user = PercentDecoded(credentials.substr(0, colon));
    if (colon != std::string::npos) out->password = PercentDecoded(credentials.substr(colon + 1));
    out->has_credentials = true;
  } else if (user_password != nullptr && user_password[0] != '\0') {
    // Used only when the link itself has no credentials, and taken as given, with no percent
    // decoding.
    const std::string given = user_password;
    const size_t colon = given.find(':');
    out->user = given.substr(0, colon);
    if (colon != std::string::npos) out->password = given.substr(colon + 1);
    out->has_credentials = true;
  }
  std::string port;
  // A bracketed host is read apart, because its own colons would otherwise be taken for the
  // port's.
  if (!link.empty() && link.front() == '[') {
    const size_t close = link.find(']');
    if (close == std::string::npos) {
      *error = "a proxy's IPv6 address without its closing bracket";
      return false;
    }
    // The host is kept without its brackets, the form that Shown expects.
    out->host = link.substr(1, close - 1);
    const std::string rest = link.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      *error = "a proxy link whose port cannot be read";
      return false;
    }
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const size_t colon = link.rfind(':');
    out->host = link.substr(0, colon);
    if (colon != std::string::npos) port = link.substr(colon + 1);
  }
  if (out->host.empty()) {
    *error = "a proxy link without a host";
    return false;
  }
  // An absent port and a bare colon after the host both come here and give the default for the
  // proxy's kind.
  if (port.empty()) {
    out->port = out->kind == ProxyKind::kHttps ? 443 : 1080;
  } else if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
             std::stoi(port) < 1 || std::stoi(port) > 65535) {
    *error = "a proxy port that is not a number from 1 to 65535";
    return false;
  } else {
    out->port = std::stoi(port);
  }
  // The SOCKS5 login carries each length in one byte, which SocksTunnel relies on. Sizes are taken
  // after percent decoding, as the decoded bytes are what is sent.
  if ((out->kind == ProxyKind::kSocks5 || out->kind == ProxyKind::kSocks5h) &&
      out->has_credentials && (out->user.size() > 255 || out->password.size() > 255)) {
    *error = "a SOCKS5 user or password longer than 255 bytes";
    return false;
  }
  return true;
}

// Entries are parted by commas, blanks or tabs, and the first match decides. The host is
// normalised once here for all of them; a lone "*" matches every host.
bool NoProxyMatches(const std::string& list, const std::string& given_host) {
  std::string host = Lowered(Unbracketed(given_host));
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::vector<unsigned char> host_bytes;
  const bool host_is_address = AddressBytes(host, &host_bytes);
  size_t at = 0;
  while (at < list.size()) {
    // Without a further separator find_first_of gives npos, which min turns into the list's end.
    // at then passes the size and the loop stops.
    const size_t end = std::min(list.find_first_of(", \t", at), list.size());
    const std::string entry = list.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (EntryMatches(entry, host, host_is_address, host_bytes)) return true;
  }
  return false;
}

// Null means go direct. Otherwise the pointer leads into settings and is good only as long as they
// are. secure is about the link being fetched, not about the kind of proxy.
const ProxyServer* RouteFor(const ProxySettings& settings, bool secure, const std::string& host) {
  const ProxyServer& proxy = secure ? settings.https : settings.http;
  if (!proxy.Set() || NoProxyMatches(settings.no_proxy, host)) return nullptr;
  return &proxy;
}

// Comes with its own line break, or empty, so callers can put it into a head without asking
// whether there are credentials.
std::string ProxyAuthorizationLine(const ProxyServer& proxy) {
  if (!proxy.has_credentials) return std::string();
  return "Proxy-Authorization: Basic " + Base64(proxy.user + ":" + proxy.password) + "\r\n";
}

std::string ForwardedRequest(const std::string& request, const std::string& host, int port,
                             const ProxyServer& proxy) {
  const size_t space = request.find(' ');
  const size_t line_end = request.find("\r\n");
  // Without a blank inside the first line there is no target to rewrite, and the request is
  // returned as it came.
  if (space == std::string::npos || line_end == std::string::npos || space > line_end) {
    return request;
  }
  const std::string bare = Unbracketed(host);
  const std::string authority =
      (bare.find(':') != std::string::npos ? "[" + bare + "]" : bare) + ":" + std::to_string(port);
  return request.substr(0, space + 1) + "http://" + authority +
         request.substr(space + 1, line_end + 2 - space - 1) + ProxyAuthorizationLine(proxy) +
         request.substr(line_end + 2);
}

// Copies a head line by line and hides the credentials of each Proxy-Authorization line, whatever
// the case of its name.
std::string MaskedHead(const std::string& head) {
  std::string out;
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    end = end == std::string::npos ? head.size() : end + 2;
    std::string line = head.substr(at, end - at);
    static const char kName[] = "Proxy-Authorization:";
    if (strncasecmp(line.c_str(), kName, sizeof(kName) - 1) == 0) {
      // The scheme stays readable: "Proxy-Authorization: Basic abc" becomes "Proxy-Authorization:
      // Basic ***". When no blank follows the first word, that word may be the secret itself, so
      // everything after the name is replaced.
      const size_t scheme = line.find_first_not_of(' ', sizeof(kName) - 1);
      const size_t blank = scheme == std::string::npos ? std::string::npos : line.find(' ', scheme);
      line = line.substr(0, blank == std::string::npos ? sizeof(kName) - 1 : blank) + " ***\r\n";
    }
    out += line;
    at = end;
  }
  return out;
}

}  // namespace tarnel_reader
