// The file name of a Content-Disposition field (RFC 6266), with filename*
// values decoded as RFC 8187 describes.
#include <string>

#include "TarnelSaveName.h"
#include "char_scan.h"
#include "field_text.h"

namespace tarnel_parser {

namespace {

// What the first parameter of one name held.
struct Param {
  bool present = false;
  bool valid = false;   // well-formed as far as its quoting goes
  bool quoted = false;  // given as a quoted-string
  std::string value;    // escapes undone; unquoted values trimmed
};

// ISO-8859-1 bytes are the code points U+0000 to U+00FF.
std::string Latin1ToUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// NUL, CR and LF never go into a name: filename* can decode to them.
void DropLineBytes(std::string* text) {
  size_t out = 0;
  for (char c : *text) {
    if (c != '\0' && c != '\r' && c != '\n') (*text)[out++] = c;
  }
  text->resize(out);
}

// A filename* value, charset'language'value-chars (RFC 8187 section 3.2.1),
// decoded into *name. False when it is not one, its charset is neither UTF-8
// nor ISO-8859-1, or it decodes to nothing.
bool DecodeExtValue(const std::string& value, std::string* name) {
  const size_t charset_end = value.find('\'');
  if (charset_end == std::string::npos) return false;
  const size_t language_end = value.find('\'', charset_end + 1);
  if (language_end == std::string::npos) return false;
  const bool utf8 = EqualsNoCase(value.data(), charset_end, "utf-8");
  if (!utf8 && !EqualsNoCase(value.data(), charset_end, "iso-8859-1")) return false;

  std::string bytes;
  bytes.reserve(value.size() - language_end);
  for (size_t i = language_end + 1; i < value.size(); ++i) {
    if (value[i] != '%') {
      bytes.push_back(value[i]);
      continue;
    }
    const int high = i + 1 < value.size() ? HexValue(value[i + 1]) : -1;
    const int low = i + 2 < value.size() ? HexValue(value[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  DropLineBytes(&bytes);
  if (utf8) {
    if (!IsUtf8(bytes)) return false;
    *name = std::move(bytes);
  } else {
    *name = Latin1ToUtf8(bytes);
  }
  return !name->empty();
}

// The index of the next ";" at or after i that is not inside a quoted-string,
// or n.
size_t NextSemicolon(const char* text, size_t i, size_t n) {
  while (i < n && text[i] != ';') {
    if (text[i] == '"') {
      i = SkipQuoted(text, i, n, nullptr);
      if (i == kOpenQuote) return n;
    } else {
      ++i;
    }
  }
  return i;
}

}  // namespace

std::string DispositionFileName(const std::string& value, size_t max_bytes) {
  const char* text = value.data();
  const size_t n = value.size();

  // The disposition type, a token. A value that starts with "name=" has none
  // (servers send a bare "filename=..."): its parameters start right there.
  size_t i = SkipBlanks(text, 0, n);
  size_t t = i;
  while (t < n && IsTchar(text[t])) ++t;
  const size_t after_type = SkipBlanks(text, t, n);
  const bool no_type = t > i && after_type < n && text[after_type] == '=';
  if (!no_type) i = NextSemicolon(text, i, n);

  Param plain;  // filename
  Param ext;    // filename*
  for (bool first = true; i < n; first = false) {
    if (!first || !no_type) ++i;  // the ";" before the parameter
    i = SkipBlanks(text, i, n);
    const size_t name_begin = i;
    while (i < n && IsTchar(text[i])) ++i;
    const size_t name_end = i;
    i = SkipBlanks(text, i, n);
    if (name_end == name_begin || i == n || text[i] != '=') {
      i = NextSemicolon(text, i, n);  // not a parameter: skipped
      continue;
    }
    i = SkipBlanks(text, i + 1, n);

    Param* param = nullptr;
    if (EqualsNoCase(text + name_begin, name_end - name_begin, "filename")) {
      param = &plain;
    } else if (EqualsNoCase(text + name_begin, name_end - name_begin, "filename*")) {
      param = &ext;
    }
    if (param != nullptr && param->present) param = nullptr;  // the first counts
    Param got;
    got.present = true;
    got.valid = true;
    if (i < n && text[i] == '"') {
      got.quoted = true;
      const size_t close = SkipQuoted(text, i, n, param != nullptr ? &got.value : nullptr);
      if (close == kOpenQuote) {
        got.valid = false;
        i = n;
      } else {
        i = SkipBlanks(text, close, n);
        if (i < n && text[i] != ';') {
          got.valid = false;  // bytes behind the closing quote
          i = NextSemicolon(text, i, n);
        }
      }
    } else {
      size_t end = value.find(';', i);
      if (end == std::string::npos) end = n;
      if (param != nullptr) got.value.assign(text + i, TrimBlanksEnd(text, i, end) - i);
      i = end;
    }
    if (param != nullptr) *param = std::move(got);
  }

  std::string name;
  if (!(ext.present && ext.valid && !ext.quoted && DecodeExtValue(ext.value, &name))) {
    name.clear();
    if (plain.present && plain.valid) {
      name = std::move(plain.value);
      DropLineBytes(&name);
      if (!IsUtf8(name)) name = Latin1ToUtf8(name);
    }
  }
  // No control character reaches a name: a terminal that shows it, or a
  // program that reads it, would take it for a command.
  name = TarnelSaveName::WithoutControls(name);
  // Cut at a character's first byte: the name stays UTF-8.
  if (name.size() > max_bytes) {
    size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

}  // namespace tarnel_parser
