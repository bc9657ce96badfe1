// Every TarnelByteParser operation over the input, each with an output of a
// size taken from the input's first two bytes and allocated to exactly that
// size, so that a write past it is caught.
#include <cstdint>
#include <memory>
#include <vector>

#include "TarnelByteParser.h"
#include "fuzz_input.h"

// Runs six conversions and checks in separate blocks that share one parser. Each block copies the
// input afresh, because the calls take mutable pointers and HexToAsciiChr is expected to rewrite
// its source. Where a call returns a count, that count must fit the output buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned out_size = tarnel_fuzz::TakeNumber(&data, &size, 2);
  const std::vector<char> input(data, data + size);
  const int count = static_cast<int>(size);
  TarnelByteParser parser;

  {
    std::vector<char> values = input;
    std::unique_ptr<unsigned char[]> out(new unsigned char[out_size]);
    parser.StrToHexChr(values.data(), count, out.get(), out_size);
  }
  {
    std::vector<char> digits = input;
    std::unique_ptr<unsigned char[]> out(new unsigned char[out_size]);
    parser.HexToAsciiChr(digits.data(), count, out.get(), out_size);
    for (int i = 0; i < count; ++i) {
      const auto v = static_cast<unsigned char>(digits[i]);
      // Each source byte must now be a digit value or 0xFF. Without the unsigned cast, a signed
      // char such as 0x80 would be -128 and pass v <= 15.
      FUZZ_CHECK(v <= 15 || v == 0xFF);
    }
  }
  {
    std::vector<char> bytes = input;
    std::unique_ptr<unsigned char[]> out(new unsigned char[out_size]);
    parser.HexToHexStr(bytes.data(), count, out.get(), out_size);
  }
  {
    std::vector<unsigned char> text(input.begin(), input.end());
    parser.IsEncodingUtf(text.data(), text.size());
  }
  {
    std::vector<char> utf8 = input;
    std::unique_ptr<wchar_t[]> out(new wchar_t[out_size]);
    const int n =
        parser.UtfToUnicode(utf8.data(), static_cast<unsigned>(size), out.get(), out_size);
    // One input byte may yield at most one wide character.
    FUZZ_CHECK(n >= 0 && static_cast<unsigned>(n) <= out_size && static_cast<size_t>(n) <= size);
    for (int i = 0; i < n; ++i) FUZZ_CHECK(out[i] >= 0 && out[i] <= 0xFFFF);
  }
  {
    std::vector<wchar_t> wide;
    for (size_t i = 0; i + 1 < size; i += 2) {
      // Low byte first: 0x34 0x12 gives 0x1234. The masks stop sign extension, and an odd last
      // byte is dropped.
      wide.push_back(static_cast<wchar_t>((input[i] & 0xFF) | (input[i + 1] & 0xFF) << 8));
    }
    std::unique_ptr<char[]> out(new char[out_size]);
    const int n =
        parser.UnicodeToUtf(wide.data(), static_cast<unsigned>(wide.size()), out.get(), out_size);
    FUZZ_CHECK(n >= 0 && static_cast<unsigned>(n) <= out_size);
  }
  return 0;
}
