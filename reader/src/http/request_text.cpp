// The engine's request text and its two small link and header readers.
#include "http/request_text.h"

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "MultiTaskDown.h"
#include "TarnelHttpParser.h"
#include "parse_owners.h"

namespace {

// The fixed header block of every request, ending with the empty line.
const char kHeaderBlock[] =
    "User-Agent: Mozilla/5.0 (Windows NT 5.1; rv:26.0) Gecko/20100101 Firefox/26.0\r\n"
    "Cache-Control: max-age=0\r\n"
    "Accept: */*\r\n"
    "Accept-Charset: ISO-8859-1,UTF-8;q=0.7,*;q=0.7\r\n"
    "Accept-Language: de,en;q=0.7,en-us;q=0.3\r\n"
    "Referer: https://www.google.com/\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

}  // namespace

namespace tarnel_reader {

bool ReservedFieldName(const std::string& name) {
  static const char* const kReserved[] = {"Host", "Range", "Content-Length", "Transfer-Encoding",
                                          "Connection"};
  for (const char* reserved : kReserved)
    if (_stricmp(name.c_str(), reserved) == 0) return true;
  return false;
}

bool ValidField(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c == '\0' || !(isalnum(c) || strchr("!#$%&'*+-.^_`|~", c) != nullptr)) return false;
  }
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

const char* const kBrowserFields[] = {"User-Agent", "Cache-Control", "Accept-Charset",
                                      "Accept-Language", "Referer"};
const size_t kBrowserFieldCount = sizeof(kBrowserFields) / sizeof(kBrowserFields[0]);

namespace {

bool SameName(const std::string& line, const std::string& name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         _strnicmp(line.c_str(), name.c_str(), name.size()) == 0;
}

// The fixed block with fields put in, ending with the empty line.
std::string BlockWith(const std::vector<HeaderField>& fields) {
  if (fields.empty()) return kHeaderBlock;
  std::vector<bool> used(fields.size(), false);
  std::string block;
  const std::string fixed = kHeaderBlock;
  size_t at = 0;
  for (size_t end; (end = fixed.find("\r\n", at)) != std::string::npos && end > at; at = end + 2) {
    const std::string line = fixed.substr(at, end - at);
    // The first field of the line's name takes its place (or removes it);
    // later ones of that name are added below, as a host may repeat a field.
    bool replaced = false;
    for (size_t i = 0; i < fields.size() && !replaced; ++i) {
      if (!SameName(line, fields[i].name)) continue;
      replaced = used[i] = true;
      if (!fields[i].drop) block += fields[i].name + ": " + fields[i].value + "\r\n";
    }
    if (!replaced) block += line + "\r\n";
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!used[i] && !fields[i].drop) block += fields[i].name + ": " + fields[i].value + "\r\n";
  }
  return block + "\r\n";
}

}  // namespace

std::string RequestText(const char* method, const char* host, int port, const char* path,
                        const std::string& extra_lines, const std::vector<HeaderField>& fields) {
  std::string text;
  text.append(method != nullptr ? method : "").append(" /").append(path != nullptr ? path : "");
  text.append(" HTTP/1.1\r\nHost: ").append(host != nullptr ? host : "");
  text.append(":").append(std::to_string(port)).append("\r\n");
  text.append(extra_lines).append(BlockWith(fields));
  return text;
}

}  // namespace tarnel_reader

char* MultiTaskDown::GetReqHeader(const char* method, const char* host, int port,
                                  const char* path) {
  std::string text = tarnel_reader::RequestText(method, host, port, path);
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy != nullptr) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

bool MultiTaskDown::ParseUrl(char* url, char* host, char* path, int* port) {
  memset(host, 0, 4);
  memset(path, 0, 4);
  *port = 0;
  if (url == nullptr || *url == '\0') return false;
  const char* rest = url;
  if (strncmp(url, "http://", 7) == 0) {
    *port = 80;
    rest += 7;
  } else if (strncmp(url, "https://", 8) == 0) {
    *port = 443;
    rest += 8;
  }
  const char* slash = strchr(rest, '/');
  if (slash != nullptr) {
    size_t host_len = static_cast<size_t>(slash - rest);
    memcpy(host, rest, host_len);
    host[host_len] = '\0';
    strcpy(path, slash + 1);
  } else {
    strcpy(host, rest);
  }
  // The port as the parser reads it (the same rule for every link the
  // engine splits): 0 for one that is not a number from 1 to 65535.
  const char* colon = nullptr;
  if (host[0] == '[') {
    const char* close = strchr(host, ']');
    if (close != nullptr && close[1] == ':') colon = close + 1;
  } else {
    colon = strchr(host, ':');
  }
  if (colon != nullptr) {
    tarnel_parser::UrlObjPtr split(TarnelHttpParser::AllocParseUrlObj());
    if (!split) return false;
    std::string authority = "http://" + std::string(host);
    TarnelHttpParser::ParseUrl(&authority[0], split.get());
    *port = split->port;
  }
  return true;
}

unsigned long MultiTaskDown::GetReceiveLength(char* header) {
  static const char kName[] = "Content-Length:";
  constexpr size_t kNameLength = sizeof(kName) - 1;
  if (header == nullptr) return 0;
  const char* match = strstr(header, kName);
  // The value starts behind the name and one separator; a header that ends
  // right after the name has none.
  if (match == nullptr || match[kNameLength] == '\0') return 0;
  const char* value = match + kNameLength + 1;
  char digits[21] = {};
  for (size_t i = 0; i < 20 && value[i] != '\0' && value[i] != '\r' && value[i] != '\n'; ++i) {
    digits[i] = value[i];
  }
  // Leading digits, after blanks; a value beyond the type saturates.
  const char* p = digits;
  while (*p == ' ' || *p == '\t') ++p;
  unsigned long length = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    unsigned long digit = static_cast<unsigned long>(*p - '0');
    if (length > (ULONG_MAX - digit) / 10) return ULONG_MAX;
    length = length * 10 + digit;
  }
  return length;
}
