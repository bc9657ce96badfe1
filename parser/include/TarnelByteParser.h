// TarnelByteParser: byte-level converters for the host program, without the
// platform's code-page conversion: hexadecimal digits to values and back,
// bytes to a hexadecimal text, a UTF-8 test, and UTF-8 to and from 16-bit
// wide text.
//
// The class has no data; construct an empty instance for the calls. No state
// is shared, so any number of threads may call at once. No operation writes
// more than out_size elements into out, and none reads input past the count or
// length it is given.
#ifndef TARNEL_TARNELBYTEPARSER_H
#define TARNEL_TARNELBYTEPARSER_H

#include "tarnelparser_export.h"
#include "winport.h"

class TARNELPARSER_API TarnelByteParser {
 public:
  // Each of the count bytes, as a signed value 0..15, becomes "0".."9" or
  // "A".."F"; any other value becomes 0xFF. The result replaces the byte in
  // values and is stored at the same index of out (first out_size only). No
  // terminator is written.
  void StrToHexChr(char* values, int count, unsigned char* out, unsigned out_size);
  // Each of the count bytes "0".."9", "A".."F", "a".."f" becomes its value
  // 0..15; any other byte becomes 0xFF. Stored like StrToHexChr.
  void HexToAsciiChr(char* digits, int count, unsigned char* out, unsigned out_size);
  // Each of the count bytes becomes two upper-case hexadecimal characters,
  // followed by a terminator: 2 * count + 1 bytes. With a smaller out, as
  // many whole pairs as fit are written, and always the terminator.
  void HexToHexStr(char* bytes, int count, unsigned char* out, unsigned out_size);
  // True when the first length bytes are one-, two- and three-byte UTF-8
  // sequences with no NUL among them. A length of 0 is true; four-byte
  // sequences are false; overlong forms and surrogates are not checked.
  bool IsEncodingUtf(unsigned char* text, unsigned long length);
  // Decodes length bytes of UTF-8 into out, one wide character per sequence
  // (four-byte forms give the low 16 bits of their code point), without
  // checking continuation bytes. A sequence cut off by the end of the input
  // is not stored, and at most out_size characters are written. No
  // terminator. Returns the number of wide characters written.
  int UtfToUnicode(char* utf8, unsigned length, wchar_t* out, unsigned out_size);
  // Encodes count 16-bit units as UTF-8 into out (each surrogate on its own
  // as three bytes), stopping before a form that would not fit in out_size
  // bytes. No terminator. Returns the number of bytes written.
  int UnicodeToUtf(wchar_t* wide, unsigned count, char* out, unsigned out_size);
};

#endif  // TARNEL_TARNELBYTEPARSER_H
