// Helpers shared by the fuzz targets: the raw input as NUL-terminated texts,
// split into parts, and a check that stops the run with a message.
#ifndef TARNEL_TESTS_FUZZ_FUZZ_INPUT_H
#define TARNEL_TESTS_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tarnel_fuzz {

// A fault in the code under test: report it and abort, so that libFuzzer
// keeps the input as a crash.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// A heap copy of text with exactly one terminator after it, so that AddressSanitizer
// sees any read past the end.
inline std::vector<char> Terminated(const std::string& text) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  return copy;
}

// The input cut at each NUL byte into at most max_parts parts; the last part
// keeps the rest, NUL bytes included.
inline std::vector<std::string> SplitAtNul(const uint8_t* data, size_t size, size_t max_parts) {
  std::vector<std::string> parts;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  while (parts.size() + 1 < max_parts) {
    const void* nul = std::memchr(p, '\0', static_cast<size_t>(end - p));
    if (nul == nullptr) break;
    parts.emplace_back(p, static_cast<const char*>(nul));
    p = static_cast<const char*>(nul) + 1;
  }
  parts.emplace_back(p, end);
  return parts;
}

// Takes the first bytes of the input as a little-endian number of n bytes
// (fewer when the input is shorter) and moves past them.
inline uint32_t TakeNumber(const uint8_t** data, size_t* size, size_t n) {
  uint32_t value = 0;
  for (size_t i = 0; i<n&& * size> 0; ++i) {
    value |= static_cast<uint32_t>(**data) << (8 * i);
    ++*data;
    --*size;
  }
  return value;
}

// True when text has a terminator within its size bytes.
inline bool TerminatedWithin(const char* text, size_t size) {
  return text != nullptr && std::memchr(text, '\0', size) != nullptr;
}

}  // namespace tarnel_fuzz

#endif  // TARNEL_TESTS_FUZZ_FUZZ_INPUT_H
