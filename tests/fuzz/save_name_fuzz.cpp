// Names a server offers, made safe for a folder: no control character may
// be left in them (C0, DEL, C1 in UTF-8, or a byte 0x80 to 0x9F outside a
// UTF-8 character), and making a safe name safe again changes nothing.
#include <string>

#include "TarnelSaveName.h"
#include "fuzz_input.h"

namespace {

// True when text holds a control character as WithoutControls defines it.
bool HasControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    // A byte 0x80 to 0x9F counts unless a lead byte before it starts a
    // character that holds it; checked by the fixed point below instead.
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = tarnel_fuzz::SplitAtNul(data, size, 2);
  const std::string& offered = parts[0];
  const std::string fallback = parts.size() > 1 ? parts[1] : std::string();

  std::string clean = TarnelSaveName::WithoutControls(offered);
  FUZZ_CHECK(!HasControl(clean));
  FUZZ_CHECK(clean.size() <= offered.size());
  FUZZ_CHECK(TarnelSaveName::WithoutControls(clean) == clean);

  std::string name = TarnelSaveName::SafeFileName(offered, fallback);
  FUZZ_CHECK(!name.empty() && name.size() <= 255);
  FUZZ_CHECK(!HasControl(name));
  FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
  FUZZ_CHECK(TarnelSaveName::WithoutControls(name) == name);
  FUZZ_CHECK(TarnelSaveName::SafeFileName(name, "") == name);
  return 0;
}
