// The scanners over pasted text: the first known link in it, the known-prefix
// test, white-space trimming, and parameter and hash lookups with names and
// kinds taken from the input (parts split at NUL bytes).
#include <cstring>
#include <string>

#include "TarnelUrlsParser.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = tarnel_fuzz::SplitAtNul(data, size, 3);
  const std::string text = parts.back();
  const std::string name = parts.size() > 1 ? parts[0] : "xt";
  const std::string kind = parts.size() > 2 ? parts[1] : "urn:btih";
  TarnelUrlsParser parser;

  {
    auto copy = tarnel_fuzz::Terminated(text);
    const int pos = parser.first_protocol_of_pos(copy.data());
    FUZZ_CHECK(pos >= -1 && (pos < 0 || static_cast<size_t>(pos) < std::strlen(copy.data())));
  }
  {
    auto copy = tarnel_fuzz::Terminated(text);
    const char* link = parser.dup_protocol_link(copy.data());
    if (link != nullptr) FUZZ_CHECK(std::strlen(link) <= text.size());
  }
  for (int sig = TarnelUrlsParser::sig_thunder; sig <= TarnelUrlsParser::sig_https; ++sig) {
    auto copy = tarnel_fuzz::Terminated(text);
    parser.IsKnownProtocol(copy.data(), static_cast<TarnelUrlsParser::protocol_sig>(sig));
  }
  {
    auto copy = tarnel_fuzz::Terminated(text);
    const char* trimmed = parser.skip_white_space(copy.data());
    if (trimmed != nullptr) FUZZ_CHECK(std::strlen(trimmed) <= std::strlen(copy.data()));
  }
  for (unsigned char ch : text) parser.first_prefix_of_chr(static_cast<char>(ch));

  auto haystack = tarnel_fuzz::Terminated(text);
  auto name_text = tarnel_fuzz::Terminated(name);
  auto kind_text = tarnel_fuzz::Terminated(kind);
  char* const begin = haystack.data();
  char* const end = begin + std::strlen(begin);
  // Both lookups point into the text or return the empty failure value.
  char* param = parser.get_param(begin, name_text.data());
  FUZZ_CHECK(param == nullptr || (param >= begin && param <= end) || *param == '\0');
  char* hash = parser.get_hash(begin, name_text.data(), kind_text.data());
  FUZZ_CHECK(hash == nullptr || (hash >= begin && hash <= end) || *hash == '\0');
  if (hash != nullptr) FUZZ_CHECK(std::strlen(hash) <= text.size());
  return 0;
}
