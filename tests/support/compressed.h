// Bodies compressed by zlib itself, for the tests and fuzz targets that feed
// coded answers to the parser and the engine. Link ZLIB::ZLIB.
#ifndef TARNEL_TESTS_SUPPORT_COMPRESSED_H
#define TARNEL_TESTS_SUPPORT_COMPRESSED_H

#include <zlib.h>

#include <string>

namespace tarnel_test {

// content compressed as one gzip member (window_bits 31) or one zlib stream
// (15); "" when zlib fails, which no compressed stream is.
inline std::string Compressed(const std::string& content, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out(deflateBound(&z, content.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const bool ended = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(ended ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SUPPORT_COMPRESSED_H
