// The system's default language, from the POSIX locale environment.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "winport.h"

namespace {

// Turns the POSIX locale environment into a Windows language identifier. The first non-empty
// locale variable is cut down to its language and country, then looked up in a fixed table, first
// in full and then by language alone. The environment is read afresh on each call, and US English
// is the answer when nothing matches.
struct LocaleId {
  const char* name;  // "ll" or "ll_CC"
  LANGID id;
};

// Windows language identifiers of the locales people run. A bare language
// maps to the identifier Windows uses for its default sublanguage.
constexpr LocaleId kLocales[] = {
    {"zh_CN", 0x0804}, {"zh_SG", 0x1004}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04}, {"zh_MO", 0x1404},
    {"zh", 0x0804},    {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009},
    {"en_NZ", 0x1409}, {"en_IE", 0x1809}, {"en_ZA", 0x1C09}, {"en_IN", 0x4009}, {"en", 0x0409},
    {"ja_JP", 0x0411}, {"ja", 0x0411},    {"ko_KR", 0x0412}, {"ko", 0x0412},    {"de_DE", 0x0407},
    {"de_AT", 0x0C07}, {"de_CH", 0x0807}, {"de", 0x0407},    {"fr_FR", 0x040C}, {"fr_BE", 0x080C},
    {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"fr", 0x040C},    {"es_ES", 0x0C0A}, {"es_MX", 0x080A},
    {"es", 0x0C0A},    {"it_IT", 0x0410}, {"it", 0x0410},    {"pt_BR", 0x0416}, {"pt_PT", 0x0816},
    {"pt", 0x0416},    {"ru_RU", 0x0419}, {"ru", 0x0419},    {"nl_NL", 0x0413}, {"nl_BE", 0x0813},
    {"nl", 0x0413},    {"pl_PL", 0x0415}, {"pl", 0x0415},    {"sv_SE", 0x041D}, {"sv", 0x041D},
    {"da_DK", 0x0406}, {"da", 0x0406},    {"fi_FI", 0x040B}, {"fi", 0x040B},    {"nb_NO", 0x0414},
    {"nb", 0x0414},    {"cs_CZ", 0x0405}, {"cs", 0x0405},    {"hu_HU", 0x040E}, {"hu", 0x040E},
    {"tr_TR", 0x041F}, {"tr", 0x041F},    {"el_GR", 0x0408}, {"el", 0x0408},    {"uk_UA", 0x0422},
    {"uk", 0x0422},    {"ar_SA", 0x0401}, {"ar", 0x0401},    {"he_IL", 0x040D}, {"he", 0x040D},
    {"th_TH", 0x041E}, {"th", 0x041E},    {"vi_VN", 0x042A}, {"vi", 0x042A},    {"id_ID", 0x0421},
    {"id", 0x0421},
};

constexpr LANGID kEnglishUs = 0x0409;

// Returns a pointer into the environment, not a copy, or null when no variable is set to a
// non-empty value.
const char* LocaleSetting() {
  // Order is precedence: LC_ALL=C hides LANG=de_DE, even though C has no table entry.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(var);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return nullptr;
}

}  // namespace

extern "C" {

LANGID GetSystemDefaultLangID(void) {
  const char* setting = LocaleSetting();
  if (setting == nullptr) return kEnglishUs;
  // "ll_CC.codeset@modifier": keep "ll_CC".
  std::string locale(setting);
  // With neither mark present, find_first_of gives npos and the whole string stays.
  // "de_AT.UTF-8@euro" becomes "de_AT".
  locale = locale.substr(0, locale.find_first_of(".@"));
  std::string language = locale.substr(0, locale.find('_'));
  // The full name must go first, or de_AT would get 0x0407 from "de" instead of 0x0C07.
  for (const auto& entry : kLocales)
    if (strcasecmp(entry.name, locale.c_str()) == 0) return entry.id;
  // A country not in the table falls back to its language: de_LU gives 0x0407.
  for (const auto& entry : kLocales)
    if (strcasecmp(entry.name, language.c_str()) == 0) return entry.id;
  return kEnglishUs;  // C, POSIX and everything unknown
}

}  // extern "C"
