// Base64 decoding (RFC 4648 alphabet) for the link forms of download tools.
#ifndef TARNEL_PARSER_BASE64_H
#define TARNEL_PARSER_BASE64_H

#include <cstddef>

namespace tarnel_parser {

// The place of ch in the base64 alphabet (0 to 63), or -1.
int Base64Value(unsigned char ch);

// Decodes src, which ends at its first zero byte or after len characters,
// into dst and zero-terminates it; returns the bytes written. Decoding stops
// at a group that ends early (the end of the text, "=" or any character
// outside the alphabet); CR and LF after a full group are skipped. At most
// capacity - 1 bytes are written, so dst[capacity - 1] is the last one touched.
// REQUIRES: capacity >= 1.
size_t DecodeBase64(unsigned char* dst, size_t capacity, const unsigned char* src, long len);

}  // namespace tarnel_parser

#endif  // TARNEL_PARSER_BASE64_H
