// The one rule that picks the language: 0x0804 is Chinese, all else English.
// The library's captions and error boxes follow it, and so do hosts built in
// this tree (tarndown's own messages), so that one process never speaks two
// languages. Header only and not installed: it is no part of the library's
// interface.
#ifndef TARNEL_LANGUAGE_RULE_H
#define TARNEL_LANGUAGE_RULE_H

#include "winport.h"

namespace tarnel_language {

constexpr LANGID kChineseSimplified = 0x0804;

inline bool IsChinese(LANGID id) { return id == kChineseSimplified; }

// True when the system's language, read now (the locale environment), is
// Chinese.
inline bool SystemIsChinese() { return IsChinese(GetSystemDefaultLangID()); }

}  // namespace tarnel_language

#endif  // TARNEL_LANGUAGE_RULE_H
