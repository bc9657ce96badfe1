// Hexadecimal digits, the UTF-8 test, and UTF-8 to and from 16-bit units,
// done byte by byte without the platform's conversion.
#include <cstdint>

#include "TarnelByteParser.h"

namespace {

// Lies outside both result sets, the characters 0-9 and A-F and the values 0 to 15, so it can't be
// mistaken for a converted digit.
constexpr unsigned char kInvalid = 0xFF;
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bytes of the sequence that a lead byte starts, as UtfToUnicode counts them.
unsigned SequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 5;  // a stray continuation byte or 0xF8..0xFF
}

}  // namespace

// Converts in place: all count elements of values are overwritten, while out, if given, receives a
// copy of only the first out_size results. A value of 10 becomes 'A'.
void TarnelByteParser::StrToHexChr(char* values, int count, unsigned char* out, unsigned out_size) {
  if (values == nullptr) return;
  for (int i = 0; i < count; ++i) {
    // The signed cast makes bytes from 0x80 up negative whatever the sign of plain char, so the
    // range test rejects them before they index the table.
    auto v = static_cast<signed char>(values[i]);
    unsigned char c = v >= 0 && v <= 15 ? static_cast<unsigned char>(kHexDigits[v]) : kInvalid;
    values[i] = static_cast<char>(c);
    if (out != nullptr && static_cast<unsigned>(i) < out_size) out[i] = c;
  }
}

// The reverse of StrToHexChr, also in place. Digits aren't paired: '1' and 'f' become the separate
// values 1 and 15.
void TarnelByteParser::HexToAsciiChr(char* digits, int count, unsigned char* out,
                                     unsigned out_size) {
  if (digits == nullptr) return;
  for (int i = 0; i < count; ++i) {
    char d = digits[i];
    unsigned char v = kInvalid;
    if (d >= '0' && d <= '9') {
      v = static_cast<unsigned char>(d - '0');
    } else if (d >= 'A' && d <= 'F') {
      v = static_cast<unsigned char>(d - 'A' + 10);
    } else if (d >= 'a' && d <= 'f') {
      v = static_cast<unsigned char>(d - 'a' + 10);
    }
    digits[i] = static_cast<char>(v);
    if (out != nullptr && static_cast<unsigned>(i) < out_size) out[i] = v;
  }
}

// Unlike the two methods above, this leaves its input unchanged and writes two characters per
// input byte, so 0x3F gives "3F".
void TarnelByteParser::HexToHexStr(char* bytes, int count, unsigned char* out, unsigned out_size) {
  if (out == nullptr || out_size == 0) return;
  // Whole pairs only, leaving room for the terminator.
  size_t pairs = count > 0 && bytes != nullptr ? static_cast<size_t>(count) : 0;
  // With out_size 6 this allows two pairs and puts the terminator at out[4]. Dividing the room,
  // rather than doubling pairs, can't overflow.
  if (pairs > (out_size - 1) / 2) pairs = (out_size - 1) / 2;
  for (size_t i = 0; i < pairs; ++i) {
    // Unsigned, so that b >> 4 stays within 0 to 15 as a table index.
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = static_cast<unsigned char>(kHexDigits[b >> 4]);
    out[2 * i + 1] = static_cast<unsigned char>(kHexDigits[b & 0x0F]);
  }
  out[2 * pairs] = '\0';
}

bool TarnelByteParser::IsEncodingUtf(unsigned char* text, unsigned long length) {
  if (length == 0) return true;
  if (text == nullptr) return false;
  unsigned long pos = 0;
  while (pos < length && text[pos] != '\0') {
    unsigned char b = text[pos];
    unsigned long len;
    if (b < 0x80) {
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
    } else {
      return false;  // a lone continuation byte, or a four-byte or longer form
    }
    // pos is below length here, so the subtraction can't wrap; the test must precede the loop that
    // reads the following bytes.
    if (length - pos < len) return false;
    for (unsigned long k = 1; k < len; ++k) {
      if (!IsContinuation(text[pos + k])) return false;
    }
    pos += len;
  }
  // False when a zero byte stopped the loop before length.
  return pos == length;
}

// Returns the number of units written and adds no terminator; a zero byte is converted like any
// other.
int TarnelByteParser::UtfToUnicode(char* utf8, unsigned length, wchar_t* out, unsigned out_size) {
  if (utf8 == nullptr || out == nullptr) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8);
  unsigned i = 0;
  unsigned n = 0;
  while (i < length && n < out_size) {
    unsigned char b = s[i];
    unsigned len = SequenceLength(b);
    if (length - i < len) break;  // cut off by the end of the input
    uint16_t unit;
    switch (len) {
      case 1:
        unit = b;
        break;
      case 2:
        // C3 A9 gives 3 << 6 | 0x29, which is 0xE9.
        unit = static_cast<uint16_t>((b & 0x1F) << 6 | (s[i + 1] & 0x3F));
        break;
      case 3:
        unit = static_cast<uint16_t>((b & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F));
        break;
      case 4:
        // Only the low 16 bits of the code point: no surrogate pairs.
        unit = static_cast<uint16_t>((s[i + 1] & 0x0F) << 12 | (s[i + 2] & 0x3F) << 6 |
                                     (s[i + 3] & 0x3F));
        break;
      default:
        unit = static_cast<uint16_t>((s[i + 2] & 0x0F) << 12 | (s[i + 3] & 0x3F) << 6 |
                                     (s[i + 4] & 0x3F));
        break;
    }
    out[n++] = static_cast<wchar_t>(unit);
    i += len;
  }
  return static_cast<int>(n);
}

// Returns the bytes written, without a terminator.
int TarnelByteParser::UnicodeToUtf(wchar_t* wide, unsigned count, char* out, unsigned out_size) {
  if (wide == nullptr || out == nullptr) return 0;
  unsigned n = 0;
  for (unsigned i = 0; i < count; ++i) {
    // Each element holds one 16-bit unit.
    auto u = static_cast<uint16_t>(wide[i]);
    unsigned len = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    // n never exceeds out_size, so this can't wrap. A character that doesn't fit whole ends the
    // conversion, leaving no partial sequence.
    if (out_size - n < len) break;
    if (len == 1) {
      out[n] = static_cast<char>(u);
    } else if (len == 2) {
      out[n] = static_cast<char>(0xC0 | u >> 6);
      out[n + 1] = static_cast<char>(0x80 | (u & 0x3F));
    } else {
      // For 0x20AC the three bytes are E2, 82 and AC.
      out[n] = static_cast<char>(0xE0 | u >> 12);
      out[n + 1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out[n + 2] = static_cast<char>(0x80 | (u & 0x3F));
    }
    n += len;
  }
  return static_cast<int>(n);
}
