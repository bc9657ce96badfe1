// Byte classes and small scans of HTTP field text (RFC 9110 section 5.6),
// shared by the response head reader and its Content-Disposition reader.
#ifndef TARNEL_PARSER_FIELD_TEXT_H
#define TARNEL_PARSER_FIELD_TEXT_H

#include <cstddef>
#include <string>

namespace tarnel_parser {

// SP or HTAB: the blanks of OWS and of obsolete line folding.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// tchar of RFC 9110 section 5.6.2: the bytes of a token.
inline bool IsTchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// text[0..length) equals lower, a lower-case ASCII word, without regard to case.
inline bool EqualsNoCase(const char* text, size_t length, const char* lower) {
  size_t i = 0;
  for (; i < length; ++i) {
    if (lower[i] == '\0') return false;
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return lower[i] == '\0';
}

// The first index at or after i in text[0..n) that is not a blank.
inline size_t SkipBlanks(const char* text, size_t i, size_t n) {
  while (i < n && IsBlank(text[i])) ++i;
  return i;
}

// The end of text[begin..end) with trailing blanks left out.
inline size_t TrimBlanksEnd(const char* text, size_t begin, size_t end) {
  while (end > begin && IsBlank(text[end - 1])) --end;
  return end;
}

// Steps over the quoted-string that starts with the DQUOTE at text[i]: the
// index behind its closing DQUOTE, or kOpenQuote when it is left open. A
// backslash escapes the byte after it. When out is not null the content is
// appended to it with the escapes undone.
constexpr size_t kOpenQuote = static_cast<size_t>(-1);

inline size_t SkipQuoted(const char* text, size_t i, size_t n, std::string* out) {
  for (++i; i < n; ++i) {
    char c = text[i];
    if (c == '"') return i + 1;
    if (c == '\\' && i + 1 < n) c = text[++i];
    if (out != nullptr) out->push_back(c);
  }
  return kOpenQuote;
}

// The file name a Content-Disposition field value offers, in UTF-8, at most
// max_bytes long; empty when none. The rules are those of
// ResponseHead::file_name.
std::string DispositionFileName(const std::string& value, size_t max_bytes);

}  // namespace tarnel_parser

#endif  // TARNEL_PARSER_FIELD_TEXT_H
