#include "link_text.h"

#include <strings.h>

#include <vector>

#include "TarnelHttpParser.h"
#include "TarnelUrlsParser.h"
#include "engine_calls.h"
#include "parse_owners.h"
#include "unwrap_link.h"

namespace tarndown {
namespace {

using tarnel_parser::UrlObjPtr;

std::string Take(const char* result) { return result != nullptr ? result : ""; }

// True when authority (host and port, no userinfo) has no port, an empty
// one, or one the engine reads as a port.
bool PortReadable(const std::string& authority) {
  size_t colon = authority[0] == '[' ? authority.find("]:") : authority.find(':');
  if (colon == std::string::npos) return true;
  if (authority[0] == '[') ++colon;
  if (colon + 1 == authority.size()) return true;
  UrlObjPtr split(TarnelHttpParser::AllocParseUrlObj());
  if (!split) return true;
  std::vector<char> text = Writable("http://" + authority);
  TarnelHttpParser::ParseUrl(text.data(), split.get());
  return split->port != 0;
}

}  // namespace

// The parser works on writable texts and may change them (it lowercases or
// cuts them), so every call below gets a copy.

std::string UnwrapLink(const std::string& link) { return tarnel_parser::UnwrapLink(link); }

bool IsDownloadable(const std::string& link) {
  if (strncasecmp(link.c_str(), "http://", 7) == 0) return link.size() > 7;
  if (strncasecmp(link.c_str(), "https://", 8) == 0) return link.size() > 8;
  return false;
}

std::string FirstLinkIn(const std::string& text) {
  TarnelUrlsParser parser;
  // The parser lowercases the text it scans, and a link's path and a wrapped
  // link's payload are case-sensitive: find where the link starts and how long
  // it is, then cut it from the text as the user wrote it.
  std::vector<char> position_text = Writable(text);
  int position = parser.first_protocol_of_pos(position_text.data());
  if (position < 0) return std::string();
  std::vector<char> cut_text = Writable(text);
  std::string lowered = Take(parser.dup_protocol_link(cut_text.data()));
  if (lowered.empty()) return std::string();
  size_t start = static_cast<size_t>(position);
  // The cut link may begin after an opening mark at position.
  size_t found = std::string(position_text.data()).find(lowered, start);
  if (found != std::string::npos) start = found;
  std::string link = text.substr(start, lowered.size());
  // A link ends at the first blank or quote, as a pasted one does in a
  // sentence ("see http://h/x.txt now").
  size_t end = link.find_first_of(" \t\r\n\"'<>");
  return end == std::string::npos ? link : link.substr(0, end);
}

std::string KivoLink(const std::string& link) {
  TarnelUrlsParser parser;
  std::vector<char> text = Writable(link);
  return Take(parser.dup_to_kivo_link(text.data()));
}

std::string WithoutUserinfo(const std::string& link) {
  size_t scheme = link.find("://");
  if (scheme == std::string::npos) return link;
  size_t authority = scheme + 3;
  size_t end = link.find_first_of("/?#", authority);
  size_t at = link.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at != std::string::npos && at >= authority) {
    return link.substr(0, authority) + link.substr(at + 1);
  }
  // A "/", "?" or "#" in a password ends the authority early: what is left
  // of it ("user:p" of "user:p/w@host") then names no port. Such a link is
  // refused; shown, it loses everything up to the "@" that was meant to end
  // the userinfo.
  if (end == std::string::npos || PortReadable(link.substr(authority, end - authority))) {
    return link;
  }
  size_t meant = link.rfind('@', link.find_first_of("?#", end));
  if (meant == std::string::npos || meant < end) return link;
  return link.substr(0, authority) + link.substr(meant + 1);
}

}  // namespace tarndown
