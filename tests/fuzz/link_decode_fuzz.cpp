// The link decoders of other download tools' forms, each given the input
// behind its own prefix, and the base64 decoder on the bare input.
#include <cstring>
#include <memory>
#include <string>

#include "TarnelUrlsParser.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  TarnelUrlsParser parser;
  using Decoder = const char* (TarnelUrlsParser::*)(char*);
  const struct {
    const char* prefix;
    Decoder decode;
  } decoders[] = {
      {"thunder://", &TarnelUrlsParser::DupThunderLink},
      {"Flashget://", &TarnelUrlsParser::DupFlashgetLink},
      {"qqdl://", &TarnelUrlsParser::DupQqdlLink},
      {"fs2you://", &TarnelUrlsParser::DupRayfileLink},
  };
  for (const auto& d : decoders) {
    auto link = tarnel_fuzz::Terminated(d.prefix + payload);
    const char* result = (parser.*d.decode)(link.data());
    // Results never pass the decoder's work area (the rayfile form adds its
    // "http://").
    if (result != nullptr) FUZZ_CHECK(std::strlen(result) < 4096 + 7);
  }

  // The caller sizes the output: 3 bytes per 4 characters, plus one.
  const int len = static_cast<int>(size);
  std::unique_ptr<unsigned char[]> dst(new unsigned char[size / 4 * 3 + 3 + 1]);
  const int written =
      parser.un_base64(dst.get(), reinterpret_cast<const unsigned char*>(data), len);
  FUZZ_CHECK(written >= 0 && static_cast<size_t>(written) <= size / 4 * 3 + 3);
  for (size_t i = 0; i < size; ++i) {
    const char ch = static_cast<char>(data[i]);
    FUZZ_CHECK(parser.isbase64(ch) == (parser.value(ch) >= 0 && ch != '\0'));
  }
  return 0;
}
