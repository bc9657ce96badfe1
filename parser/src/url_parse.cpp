// Splitting download links into ParseUrlObj records.
#include <cstring>
#include <memory>
#include <new>

#include "TarnelHttpParser.h"
#include "text_scan.h"

using tarnel_parser::CopyBounded;
using tarnel_parser::NewZeroedText;

namespace {

constexpr char kHttpPrefix[] = "http://";
constexpr char kHttpsPrefix[] = "https://";
constexpr char kIndexName[] = "index.html";

// The port written in text (length bytes): decimal digits only, with a value
// from 1 to 65535 (RFC 3986 section 3.2.3 allows digits alone; TCP has no
// port 0 to connect to and none above 65535). Anything else (a sign, a
// blank, other characters, no digits at all, 0, a larger number) is no port
// and gives 0, which the engine refuses as a bad link before it connects:
// read loosely, "73537" would wrap to 8001 and "8001abc" pass for 8001.
int32_t PortOf(const char* text, size_t length) {
  if (length == 0) return 0;
  int32_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + (text[i] - '0');
    if (value > 65535) return 0;
  }
  return value;
}

}  // namespace

ParseUrlObj* TarnelHttpParser::AllocParseUrlObj() {
  std::unique_ptr<ParseUrlObj> obj(new (std::nothrow) ParseUrlObj());
  auto host = NewZeroedText(ParseUrlObj::kTextSize);
  auto path = NewZeroedText(ParseUrlObj::kTextSize);
  auto file_name = NewZeroedText(ParseUrlObj::kTextSize);
  if (!obj || !host || !path || !file_name) return nullptr;
  obj->scheme = 0;
  obj->port = 0;
  obj->host = host.release();
  obj->path = path.release();
  obj->file_name = file_name.release();
  return obj.release();
}

void TarnelHttpParser::FreeParseUrlObj(ParseUrlObj* obj) {
  if (obj == nullptr) return;
  delete[] obj->host;
  delete[] obj->path;
  delete[] obj->file_name;
  delete obj;
}

ParseUrlObj* TarnelHttpParser::ParseUrl(char* link, ParseUrlObj* obj) {
  if (obj == nullptr) return nullptr;
  if (link == nullptr || link[0] == '\0') {
    obj->scheme = 0;
    return obj;
  }

  // The prefixes are matched with regard to case: "HTTP://" is not a scheme
  // here, and such a link is split like one without a prefix.
  const char* rest = link;
  if (strncmp(link, kHttpPrefix, sizeof kHttpPrefix - 1) == 0) {
    obj->scheme = 1;
    obj->port = 80;
    rest = link + sizeof kHttpPrefix - 1;
  } else if (strncmp(link, kHttpsPrefix, sizeof kHttpsPrefix - 1) == 0) {
    obj->scheme = 2;
    obj->port = 443;
    rest = link + sizeof kHttpsPrefix - 1;
  }

  const char* slash = strchr(rest, '/');
  size_t host_len;
  if (slash != nullptr) {
    host_len = static_cast<size_t>(slash - rest);
    CopyBounded(obj->path, ParseUrlObj::kTextSize, slash + 1);
    const char* last_slash = strrchr(slash, '/');
    if (last_slash[1] == '\0') {
      CopyBounded(obj->file_name, ParseUrlObj::kTextSize, kIndexName);
    } else {
      CopyBounded(obj->file_name, ParseUrlObj::kTextSize, last_slash + 1);
    }
  } else {
    host_len = strlen(rest);
  }

  // The port is read from the link itself rather than from the host buffer,
  // so a host cut to fit its buffer still yields the port the link names.
  // An IPv6 address is written in brackets, its own ":"s inside them
  // (RFC 3986 section 3.2.2); the host keeps the brackets, as the "Host:"
  // line wants them (RFC 9110 section 7.2), and the port follows "]:".
  // Without a "]", or with anything but a ":" behind it, the whole authority
  // stays the host, which then names no address.
  const void* colon = nullptr;
  if (host_len > 0 && rest[0] == '[') {
    const void* close = memchr(rest, ']', host_len);
    if (close != nullptr) {
      size_t after = static_cast<size_t>(static_cast<const char*>(close) - rest) + 1;
      if (after < host_len && rest[after] == ':') colon = rest + after;
    }
  } else {
    colon = memchr(rest, ':', host_len);
  }
  if (colon != nullptr) {
    const char* port_text = static_cast<const char*>(colon) + 1;
    obj->port = PortOf(port_text, host_len - static_cast<size_t>(port_text - rest));
    host_len = static_cast<size_t>(static_cast<const char*>(colon) - rest);
  }
  CopyBounded(obj->host, ParseUrlObj::kTextSize, rest, host_len);
  return obj;
}
