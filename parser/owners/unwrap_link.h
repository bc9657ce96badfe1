// The one reading of the wrapped links of other download tools that the
// hosts (tarndown, the desktop window) show and start.
#ifndef TARNEL_PARSER_OWNERS_UNWRAP_LINK_H
#define TARNEL_PARSER_OWNERS_UNWRAP_LINK_H

#include <string>
#include <vector>

#include "TarnelUrlsParser.h"

namespace tarnel_parser {

// The link that a thunder://, Flashget://, qqdl:// or fs2you:// link stands
// for, unwrapped layer by layer; link itself when it is none of them; "" when
// a form cannot be read.
inline std::string UnwrapLink(const std::string& link) {
  TarnelUrlsParser parser;
  // The parser works on writable texts and may change them, and its results
  // live in its own buffers until its next call: each step gets a copy.
  auto writable = [](const std::string& text) {
    std::vector<char> out(text.begin(), text.end());
    out.push_back('\0');
    return out;
  };
  auto take = [](const char* result) { return std::string(result != nullptr ? result : ""); };
  std::string current = link;
  // Forms may wrap each other; a handful of layers is more than any tool makes.
  for (int layer = 0; layer < 4; ++layer) {
    std::vector<char> text = writable(current);
    std::string next;
    if (parser.IsKnownProtocol(text.data(), TarnelUrlsParser::sig_thunder))
      next = take(parser.DupThunderLink(text.data()));
    else if (parser.IsKnownProtocol(text.data(), TarnelUrlsParser::sig_flashget))
      next = take(parser.DupFlashgetLink(text.data()));
    else if (parser.IsKnownProtocol(text.data(), TarnelUrlsParser::sig_qqdl))
      next = take(parser.DupQqdlLink(text.data()));
    else if (parser.IsKnownProtocol(text.data(), TarnelUrlsParser::sig_rayfile))
      next = take(parser.DupRayfileLink(text.data()));
    else
      return current;
    if (next.empty()) return std::string();
    current = next;
  }
  return current;
}

}  // namespace tarnel_parser

#endif  // TARNEL_PARSER_OWNERS_UNWRAP_LINK_H
