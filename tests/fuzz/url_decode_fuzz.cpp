// Percent-encoded link texts from the host, decoded to wide text.
#include <string>

#include "TarnelHttpParser.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string encoded(reinterpret_cast<const char*>(data), size);
  const std::wstring wide = TarnelHttpParser::UrlDecodeToString(encoded);
  // Decoding never makes a text longer, and a decoded NUL ends it.
  FUZZ_CHECK(wide.size() <= encoded.size());
  FUZZ_CHECK(wide.find(L'\0') == std::wstring::npos);
  return 0;
}
