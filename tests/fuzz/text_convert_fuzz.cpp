// The whole-string conversions: any bytes as UTF-8 to wide text and on to the
// ANSI code page (as a server's file name goes), and any 16-bit units to ANSI.
#include <string>

#include "TarnelHttpParser.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string utf8(reinterpret_cast<const char*>(data), size);
  const std::wstring wide = TarnelHttpParser::Utf8DeocdeToString(utf8);
  FUZZ_CHECK(wide.find(L'\0') == std::wstring::npos);
  FUZZ_CHECK(wide.size() <= utf8.size());
  const std::string ansi = TarnelHttpParser::UnicodeDecodeToAnsi(wide);
  FUZZ_CHECK(ansi.find('\0') == std::string::npos);

  std::wstring units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    units.push_back(static_cast<wchar_t>(data[i] | data[i + 1] << 8));
  }
  const std::string from_units = TarnelHttpParser::UnicodeDecodeToAnsi(units);
  FUZZ_CHECK(from_units.find('\0') == std::string::npos);
  return 0;
}
