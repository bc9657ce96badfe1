// The one rule that picks the language: 0x0804 is Chinese, all else English.
#ifndef TARNEL_LANGUAGE_RULE_H
#define TARNEL_LANGUAGE_RULE_H

#include "winport.h"

namespace tarnel_language {

constexpr LANGID kChineseSimplified = 0x0804;

inline bool IsChinese(LANGID id) { return id == kChineseSimplified; }

}  // namespace tarnel_language

#endif  // TARNEL_LANGUAGE_RULE_H
