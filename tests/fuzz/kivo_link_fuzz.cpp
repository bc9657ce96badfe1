// Links of every kind turned into kivo links.
#include <cstring>
#include <string>

#include "TarnelUrlsParser.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The result may be this very buffer, so it must live until the checks below are done.
  auto link = tarnel_fuzz::Terminated(input);
  TarnelUrlsParser parser;
  const char* kivo = parser.dup_to_kivo_link(link.data());
  if (kivo != nullptr) {
    const size_t len = std::strlen(kivo);
    // The last test compares addresses, not text: a mixed-case "Kivo" passes only as the pointer
    // handed in.
    FUZZ_CHECK(len == 0 || std::strncmp(kivo, "kivo", 4) == 0 ||
               std::strncmp(kivo, "KIVO", 4) == 0 || kivo == link.data());
  }
  return 0;
}
