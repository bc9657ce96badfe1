// Links as the host hands them over, split the way the engine does for each
// hop: on a fresh record, then on the same record again, and the request
// header composed from what the split gave.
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
