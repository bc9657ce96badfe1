#include "link_text.h"

#include <strings.h>

#include <vector>

#include "TarnelUrlsParser.h"

namespace tarndown {
namespace {

// The parser works on writable texts and may change them (it lowercases or
// cuts them), so every call gets a copy.
struct Scratch {
  explicit Scratch(const std::string& text) : bytes(text.begin(), text.end()) {
    bytes.push_back('\0');
  }
  char* get() { return bytes.data(); }
  std::vector<char> bytes;
};

std::string Take(const char* result) { return result != nullptr ? result : ""; }

}  // namespace

std::string UnwrapLink(const std::string& link) {
  TarnelUrlsParser parser;
  std::string current = link;
  // Forms may wrap each other; a handful of layers is more than any tool makes.
  for (int layer = 0; layer < 4; ++layer) {
    Scratch text(current);
    std::string next;
    if (parser.IsKnownProtocol(text.get(), TarnelUrlsParser::sig_thunder))
      next = Take(parser.DupThunderLink(text.get()));
    else if (parser.IsKnownProtocol(text.get(), TarnelUrlsParser::sig_flashget))
      next = Take(parser.DupFlashgetLink(text.get()));
    else if (parser.IsKnownProtocol(text.get(), TarnelUrlsParser::sig_qqdl))
      next = Take(parser.DupQqdlLink(text.get()));
    else if (parser.IsKnownProtocol(text.get(), TarnelUrlsParser::sig_rayfile))
      next = Take(parser.DupRayfileLink(text.get()));
    else
      return current;
    if (next.empty()) return std::string();
    current = next;
  }
  return current;
}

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
  Scratch position_text(text);
  int position = parser.first_protocol_of_pos(position_text.get());
  if (position < 0) return std::string();
  Scratch cut_text(text);
  std::string lowered = Take(parser.dup_protocol_link(cut_text.get()));
  if (lowered.empty()) return std::string();
  size_t start = static_cast<size_t>(position);
  // The cut link may begin after an opening mark at position.
  size_t found = std::string(position_text.get()).find(lowered, start);
  if (found != std::string::npos) start = found;
  return text.substr(start, lowered.size());
}

std::string KivoLink(const std::string& link) {
  TarnelUrlsParser parser;
  Scratch text(link);
  return Take(parser.dup_to_kivo_link(text.get()));
}

}  // namespace tarndown
