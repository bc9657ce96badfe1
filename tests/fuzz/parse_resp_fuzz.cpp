// Response headers from servers, read the way the engine reads a redirect
// chain: two responses (split at a NUL byte of the input) into one record.
#include <cstring>
#include <string>

#include "TarnelHttpParser.h"
#include "fuzz_input.h"
#include "parse_owners.h"

namespace {

void CheckRecord(const ParseServerResp* resp) {
  const int32_t s = resp->status;
  FUZZ_CHECK(s == 0 || s == -1 || s == 200 || s == 301 || s == 302 || s == 307);
  FUZZ_CHECK(TarnelHttpParser::IsMovedOrginalUrl(const_cast<ParseServerResp*>(resp)) ==
             (s == 301 || s == 302 || s == 307));
  FUZZ_CHECK(tarnel_fuzz::TerminatedWithin(resp->version, ParseServerResp::kVersionSize));
  FUZZ_CHECK(tarnel_fuzz::TerminatedWithin(resp->location, ParseServerResp::kTextSize));
  FUZZ_CHECK(tarnel_fuzz::TerminatedWithin(resp->file_name, ParseServerResp::kTextSize));
  FUZZ_CHECK(resp->version[0] == '\0' || std::strcmp(resp->version, "HTTP/1.0") == 0 ||
             std::strcmp(resp->version, "HTTP/1.1") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = tarnel_fuzz::SplitAtNul(data, size, 2);
  tarnel_parser::RespPtr resp(TarnelHttpParser::AllocParseServerResp());
  if (!resp) return 0;
  for (const std::string& part : parts) {
    auto header = tarnel_fuzz::Terminated(part);
    FUZZ_CHECK(TarnelHttpParser::ParseRespFromServer(header.data(), resp.get()) == resp.get());
    FUZZ_CHECK(std::string(header.data()) == part.c_str());  // the header is not changed
    CheckRecord(resp.get());
  }
  return 0;
}
