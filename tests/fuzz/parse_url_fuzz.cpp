// Links as the host hands them over, split the way the engine does for each
// hop: on a fresh record, then on the same record again, and the request
// header composed from what the split gave. The port must be what the rule
// makes of the link's port text: 1 to 65535 in digits, anything else 0.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TarnelHttpParser.h"
#include "fuzz_input.h"

namespace {

void CheckRecord(const ParseUrlObj* obj) {
  FUZZ_CHECK(obj->scheme >= 0 && obj->scheme <= 2);
  FUZZ_CHECK(tarnel_fuzz::TerminatedWithin(obj->host, ParseUrlObj::kTextSize));
  FUZZ_CHECK(tarnel_fuzz::TerminatedWithin(obj->path, ParseUrlObj::kTextSize));
  FUZZ_CHECK(tarnel_fuzz::TerminatedWithin(obj->file_name, ParseUrlObj::kTextSize));
  FUZZ_CHECK(std::strchr(obj->host, '/') == nullptr);
  FUZZ_CHECK(obj->port >= 0 && obj->port <= 65535);
}

// The port of link as the rule reads it, told apart from ParseUrl's own
// scanning: -1 when the link names none (no ":" where a port goes), else the
// value of its port text when that is 1 to 65535 in decimal digits, else 0.
long ExpectedPort(const std::string& link) {
  size_t begin = 0;
  if (link.compare(0, 7, "http://") == 0) {
    begin = 7;
  } else if (link.compare(0, 8, "https://") == 0) {
    begin = 8;
  }
  std::string authority = link.substr(begin, link.find('/', begin) - begin);
  size_t colon;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos || close + 1 >= authority.size() || authority[close + 1] != ':')
      return -1;
    colon = close + 1;
  } else {
    colon = authority.find(':');
    if (colon == std::string::npos) return -1;
  }
  std::string text = authority.substr(colon + 1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  // Leading zeros count for nothing, however many there are.
  text.erase(0, std::min(text.find_first_not_of('0'), text.size()));
  if (text.size() > 5) return 0;
  long value = std::strtol(text.c_str(), nullptr, 10);
  return value >= 1 && value <= 65535 ? value : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A NUL in the input separates the first link from the next hop's.
  auto parts = tarnel_fuzz::SplitAtNul(data, size, 2);
  ParseUrlObj* obj = TarnelHttpParser::AllocParseUrlObj();
  if (obj == nullptr) return 0;
  for (const std::string& part : parts) {
    auto link = tarnel_fuzz::Terminated(part);
    FUZZ_CHECK(TarnelHttpParser::ParseUrl(link.data(), obj) == obj);
    FUZZ_CHECK(std::string(link.data()) == part.c_str());  // the link is not changed
    CheckRecord(obj);
    // The link is cut at its first NUL as ParseUrl reads it.
    long port = ExpectedPort(part.c_str());
    if (port >= 0) FUZZ_CHECK(obj->port == port);

    TarnelHttpParser parser;
    char* request = parser.GetReqHeader("GET", obj->host, obj->port, obj->path);
    FUZZ_CHECK(request != nullptr);
    FUZZ_CHECK(std::strstr(request, "\r\n\r\n") != nullptr);
    std::free(request);
  }
  FUZZ_CHECK(TarnelHttpParser::ParseUrl(nullptr, obj) == obj && obj->scheme == 0);
  TarnelHttpParser::FreeParseUrlObj(obj);
  return 0;
}
