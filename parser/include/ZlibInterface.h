// ZlibInterface: zlib compression of memory buffers and whole files.
//
// The host constructs an empty instance and calls through it; the instance
// holds nothing. A compressed file is exactly one zlib stream at level 9 of
// the whole input. Buffer operations return zlib's codes (0 Z_OK, -5
// Z_BUF_ERROR, -3 Z_DATA_ERROR, -4 Z_MEM_ERROR); the gzip-capable path returns
// 0 or -1. File operations return the bytes written, 0 on any failure. There
// is no shared state: any number of threads may call at once.
#ifndef TARNEL_ZLIBINTERFACE_H
#define TARNEL_ZLIBINTERFACE_H

#include <cstdint>

#include "tarnelparser_export.h"

class TARNELPARSER_API ZlibInterface {
 public:
  ZlibInterface() = default;
  ZlibInterface(const ZlibInterface& other) = default;
  ZlibInterface& operator=(const ZlibInterface& other);  // returns *this

  // The largest compressed size of source_length bytes (zlib's bound), held
  // at UINT_MAX when the bound does not fit in 32 bits.
  unsigned int GetMaxCompressLength(unsigned int source_length);

  // Compresses source at level 9 into dest. *dest_length is the capacity on
  // entry and the compressed size on return.
  int CompressData(unsigned char* source, unsigned long source_length, unsigned char* dest,
                   unsigned long* dest_length);

  // Decompresses source into dest; *dest_length is the capacity on entry and
  // the decompressed size on return. With gzip false source must be a zlib
  // stream and a dest too small gives -5. With gzip true source may be a zlib
  // or a gzip stream; a dest that fills first, or a source that ends before
  // its stream does, gives 0 with the bytes produced; a damaged stream gives -1
  // with *dest_length set to 0.
  int DecompressData(unsigned char* source, unsigned long source_length, unsigned char* dest,
                     unsigned long* dest_length, bool gzip);

  // Compresses the file at input_path into output_path, which is created or
  // emptied first in every case. Returns the compressed bytes written, or 0.
  std::uint64_t CompressFile(char* input_path, char* output_path);

  // Decompresses the file at input_path into output_path, which is created or
  // emptied first and stays empty on failure. Returns the bytes written, or 0
  // when the input is not a complete stream (on the gzip path: is damaged),
  // decompresses to nothing, or would pass 999 times its own size. Inputs of
  // 4 GiB and more are refused.
  std::uint64_t DecompressFile(char* input_path, char* output_path, bool gzip);

 private:
  // The gzip-capable decompression of DecompressData: 0 or -1.
  int GzDecompress(unsigned char* dest, unsigned long* dest_length, unsigned char* source,
                   unsigned long source_length);
};

#endif  // TARNEL_ZLIBINTERFACE_H
