// The string routines that cut texts: fields of a split text, tokens with
// delimiters from the input, sub-strings, and the character and
// case-ignoring comparisons. Input: delimiters, NUL, text.
#include <cstring>
#include <string>

#include "TarnelUrlsParser.h"
#include "fuzz_input.h"

// Runs one parser object through the cutting and comparing routines, each block on a fresh copy of
// the text. The byte taken ahead of the delimiters serves as field number, character sought and
// comparison length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned index = tarnel_fuzz::TakeNumber(&data, &size, 1);
  auto parts = tarnel_fuzz::SplitAtNul(data, size, 2);
  // Without a NUL the whole input is text, cut at "|".
  const std::string delimiters = parts.size() > 1 ? parts[0] : "|";
  const std::string text = parts.back();
  TarnelUrlsParser parser;

  {
    auto copy = tarnel_fuzz::Terminated(text);
    const int delim = delimiters.empty() ? '|' : static_cast<unsigned char>(delimiters[0]);
    const char* field = parser.dup_split_array(copy.data(), static_cast<int>(index % 16), delim);
    if (field != nullptr) FUZZ_CHECK(std::strlen(field) <= text.size());
    FUZZ_CHECK(std::string(copy.data()) == text.c_str());  // the split works on a copy
  }
  {
    auto copy = tarnel_fuzz::Terminated(text);
    auto delims = tarnel_fuzz::Terminated(delimiters);
    // Taken before the loop, as NULs written between tokens would shorten a later strlen.
    char* const end = copy.data() + std::strlen(copy.data());
    size_t tokens = 0;
    for (char* token = parser.strtok(copy.data(), delims.data()); token != nullptr;
         token = parser.strtok(nullptr, delims.data())) {
      FUZZ_CHECK(token >= copy.data() && token <= end);
      // Bounds a loop that stops advancing; the increment needs FUZZ_CHECK to evaluate its
      // argument once.
      FUZZ_CHECK(++tokens <= text.size() + 1);
    }
  }
  {
    auto copy = tarnel_fuzz::Terminated(text);
    const char* sub = parser.dup_sub_str(copy.data(), index);
    if (sub != nullptr) FUZZ_CHECK(std::strlen(sub) <= std::strlen(copy.data()));
    const int at = parser.strchr(copy.data(), index);
    // The cast matches stored bytes: where char is signed, 200 compares as -56.
    FUZZ_CHECK(at == -1 || copy[static_cast<size_t>(at)] == static_cast<char>(index));
    auto other = tarnel_fuzz::Terminated(delimiters);
    // Swapped arguments must give the exact negative, not merely the opposite sign.
    FUZZ_CHECK(parser.strnicmp(copy.data(), other.data(), index) ==
               -parser.strnicmp(other.data(), copy.data(), index));
    // With the largest count, only the terminator ends the comparison.
    FUZZ_CHECK(parser.strnicmp(copy.data(), copy.data(), ~0ul) == 0);
  }
  return 0;
}
