#include "base64.h"

namespace tarnel_parser {

int Base64Value(unsigned char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

size_t DecodeBase64(unsigned char* dst, size_t capacity, const unsigned char* src, long len) {
  dst[0] = 0;
  if (src == nullptr || len <= 0) return 0;
  const unsigned char* p = src;
  const unsigned char* const end = src + len;
  const size_t limit = capacity - 1;
  size_t written = 0;
  auto put = [&](unsigned int byte) {
    if (written >= limit) return false;
    dst[written++] = static_cast<unsigned char>(byte & 0xffu);
    return true;
  };

  for (;;) {
    // Values of the leading characters of the group that are in the
    // alphabet; the first one that is not (or the end of the text) ends the
    // group, and with it the decoding.
    unsigned int v[4] = {0, 0, 0, 0};
    int have = 0;
    while (have < 4 && p + have < end && p[have] != 0) {
      int x = Base64Value(p[have]);
      if (x < 0) break;
      v[have++] = static_cast<unsigned int>(x);
    }
    if (have == 0) break;
    if (have == 1) {
      // A lone character carries six bits; they are kept as the top of a byte.
      put(v[0] << 2);
      break;
    }
    if (!put((v[0] << 2) | (v[1] >> 4))) break;
    if (have == 2) break;
    if (!put((v[1] << 4) | (v[2] >> 2))) break;
    if (have == 3) break;
    if (!put((v[2] << 6) | v[3])) break;
    p += 4;
    while (p < end && (*p == '\r' || *p == '\n')) ++p;
  }
  dst[written] = 0;
  return written;
}

}  // namespace tarnel_parser
