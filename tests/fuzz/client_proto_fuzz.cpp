// Requests from clients, and raw headers read for their Content-Length.
#include <cstring>
#include <string>

#include "TarnelHttpParser.h"
#include "fuzz_input.h"

// Gives each call its own terminated copy of the input, then checks the buffer or the parsed
// fields it leaves behind.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  TarnelHttpParser parser;

  auto header = tarnel_fuzz::Terminated(input);
  parser.GetReceiveLength(header.data());
  FUZZ_CHECK(std::string(header.data()) == input.c_str());

  ParseHttpProto* proto = parser.AllocParseHttpProto();
  if (proto == nullptr) return 0;
  auto request = tarnel_fuzz::Terminated(input);
  const bool ok = parser.ParseHttpClientProto(request.data(), proto);
  // strstr stops at the first NUL, so the blank line must come before it.
  FUZZ_CHECK(!ok || std::strstr(input.c_str(), "\r\n\r\n") != nullptr);
  // Checked for a refused request too: host and url must be terminated either way.
  FUZZ_CHECK(tarnel_fuzz::TerminatedWithin(proto->host, ParseHttpProto::kTextSize));
  FUZZ_CHECK(tarnel_fuzz::TerminatedWithin(proto->url, ParseHttpProto::kTextSize));
  FUZZ_CHECK(!ok || std::strncmp(proto->url, "http://", 7) == 0);
  parser.FreeParseHttpProto(proto);
  return 0;
}
