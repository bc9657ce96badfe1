// Code-page conversions. The ANSI and OEM code pages are UTF-8 here, so all
// three code pages take the same path; only the checks Windows makes on the
// arguments differ by code page.
#include <string.h>

#include <string>

#include "winport.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool KnownCodePage(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_UTF8; }

// Decodes one UTF-8 sequence at s[i..n). Returns the code point and advances i.
// An ill-formed sequence yields U+FFFD for its maximal subpart (Unicode 3.9),
// which is what Windows produces without MB_ERR_INVALID_CHARS.
char32_t DecodeUtf8(const unsigned char* s, size_t n, size_t& i, bool& invalid) {
  unsigned char c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  int need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates in UTF-8
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    invalid = true;
    return kReplacement;
  }
  ++i;
  for (int k = 0; k < need; ++k) {
    if (i >= n || s[i] < lo || s[i] > hi) {
      invalid = true;
      return kReplacement;
    }
    cp = (cp << 6) | (s[i] & 0x3F);
    ++i;
    lo = 0x80;
    hi = 0xBF;
  }
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

extern "C" {

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR src, int src_len, LPWSTR dst,
                        int dst_len) {
  if (!KnownCodePage(code_page) || (flags & ~MB_ERR_INVALID_CHARS) != 0) {
    SetLastError(KnownCodePage(code_page) ? ERROR_INVALID_FLAGS : ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (src == nullptr || src_len == 0 || src_len < -1 || dst_len < 0 ||
      (dst == nullptr && dst_len != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  // -1 means NUL-terminated, and the terminator is converted and counted too.
  size_t n = src_len == -1 ? strlen(src) + 1 : static_cast<size_t>(src_len);
  std::u16string units;
  units.reserve(n);
  size_t i = 0;
  while (i < n) {
    bool invalid = false;
    char32_t cp = DecodeUtf8(s, n, i, invalid);
    if (invalid && (flags & MB_ERR_INVALID_CHARS)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units += static_cast<char16_t>(0xD800 + (cp >> 10));
      units += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      units += static_cast<char16_t>(cp);
    }
  }
  if (units.size() > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int needed = static_cast<int>(units.size());
  if (dst_len == 0) return needed;
  if (dst_len < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (int k = 0; k < needed; ++k) dst[k] = static_cast<wchar_t>(units[k]);
  return needed;
}

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR src, int src_len, LPSTR dst,
                        int dst_len, LPCSTR default_char, LPBOOL used_default) {
  if (!KnownCodePage(code_page) || (flags & ~WC_ERR_INVALID_CHARS) != 0) {
    SetLastError(KnownCodePage(code_page) ? ERROR_INVALID_FLAGS : ERROR_INVALID_PARAMETER);
    return 0;
  }
  // As on Windows for UTF-8, a default character cannot be given: every
  // character has a UTF-8 form.
  if (default_char != nullptr || used_default != nullptr || src == nullptr || src_len == 0 ||
      src_len < -1 || dst_len < 0 || (dst == nullptr && dst_len != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = src_len == -1 ? wcslen(src) + 1 : static_cast<size_t>(src_len);
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    // Each element is one UTF-16 unit; a value above 0xFFFF (which only a
    // wide literal of this platform could hold) is taken as the code point.
    auto u = static_cast<uint32_t>(src[i]);
    char32_t cp;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && static_cast<uint32_t>(src[i + 1]) >= 0xDC00 &&
        static_cast<uint32_t>(src[i + 1]) <= 0xDFFF) {
      cp = 0x10000 + ((u - 0xD800) << 10) + (static_cast<uint32_t>(src[i + 1]) - 0xDC00);
      ++i;
    } else if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) {
      if (flags & WC_ERR_INVALID_CHARS) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = kReplacement;
    } else {
      cp = u;
    }
    AppendUtf8(out, cp);
  }
  if (out.size() > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int needed = static_cast<int>(out.size());
  if (dst_len == 0) return needed;
  if (dst_len < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(dst, out.data(), out.size());
  return needed;
}

}  // extern "C"
