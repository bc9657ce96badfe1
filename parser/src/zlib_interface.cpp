#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "ZlibInterface.h"
#include "inflate_stream.h"

namespace {

constexpr int kCompressionLevel = 9;

// A decompressed file may be at most this many times its compressed size.
constexpr std::uint64_t kMaxExpansion = 999;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens the input for reading and creates (or empties) the output, both as raw
// bytes and both before anything else, so the output exists in every case.
bool OpenPair(const char* input_path, const char* output_path, FilePtr* in, FilePtr* out) {
  if (input_path != nullptr) in->reset(std::fopen(input_path, "rb"));
  if (output_path != nullptr) out->reset(std::fopen(output_path, "wb"));
  return *in && *out;
}

// Reads the whole of f. Files of 4 GiB and more are refused: sizes are kept
// in 32 bits.
bool ReadWhole(std::FILE* f, std::vector<unsigned char>* data) {
  if (std::fseek(f, 0, SEEK_END) != 0) return false;
  const long size = std::ftell(f);
  if (size < 0 || static_cast<unsigned long>(size) > UINT32_MAX) return false;
  if (std::fseek(f, 0, SEEK_SET) != 0) return false;
  try {
    data->assign(static_cast<size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return data->empty() || std::fread(data->data(), 1, data->size(), f) == data->size();
}

// Writes data to the output and closes it. When the bytes do not all reach
// the file, the file is emptied again and the result is false.
bool WriteAndClose(FilePtr* out, const char* output_path, const unsigned char* data, size_t size) {
  bool ok = std::fwrite(data, 1, size, out->get()) == size;
  ok = std::fflush(out->get()) == 0 && ok;
  ok = std::fclose(out->release()) == 0 && ok;
  if (!ok) FilePtr(std::fopen(output_path, "wb"));
  return ok;
}

}  // namespace

ZlibInterface& ZlibInterface::operator=(const ZlibInterface&) { return *this; }

unsigned int ZlibInterface::GetMaxCompressLength(unsigned int source_length) {
  // The bound of the largest lengths does not fit in 32 bits; cutting it to
  // its low bits would report a tiny size, so it is held at the largest value.
  const uLong bound = compressBound(source_length);
  return bound > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(bound);
}

int ZlibInterface::CompressData(unsigned char* source, unsigned long source_length,
                                unsigned char* dest, unsigned long* dest_length) {
  if (dest_length == nullptr) return Z_STREAM_ERROR;
  return compress2(dest, dest_length, source, source_length, kCompressionLevel);
}

int ZlibInterface::DecompressData(unsigned char* source, unsigned long source_length,
                                  unsigned char* dest, unsigned long* dest_length, bool gzip) {
  if (gzip) return GzDecompress(dest, dest_length, source, source_length);
  if (dest_length == nullptr) return Z_STREAM_ERROR;
  return uncompress(dest, dest_length, source, source_length);
}

int ZlibInterface::GzDecompress(unsigned char* dest, unsigned long* dest_length,
                                unsigned char* source, unsigned long source_length) {
  if (dest_length == nullptr) return -1;
  if ((dest == nullptr && *dest_length != 0) || (source == nullptr && source_length != 0)) {
    *dest_length = 0;
    return -1;
  }
  tarnel_parser::InflateOutput output;
  output.fixed = dest;
  output.capacity = *dest_length;
  bool close_failed = false;
  const tarnel_parser::InflateResult result = tarnel_parser::InflateLikeByteSteps(
      tarnel_parser::kZlibOrGzipWindow, source, source_length, &output, &close_failed);
  // A full destination and an input that ends early both count as success;
  // only a damaged stream fails.
  if (result == tarnel_parser::InflateResult::kFailed || close_failed) {
    *dest_length = 0;
    return -1;
  }
  *dest_length = static_cast<unsigned long>(output.produced);
  return 0;
}

std::uint64_t ZlibInterface::CompressFile(char* input_path, char* output_path) {
  FilePtr in, out;
  if (!OpenPair(input_path, output_path, &in, &out)) return 0;
  std::vector<unsigned char> data;
  if (!ReadWhole(in.get(), &data)) return 0;

  uLong packed_size = compressBound(static_cast<uLong>(data.size()));
  std::vector<unsigned char> packed;
  try {
    packed.assign(packed_size, 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (compress2(packed.data(), &packed_size, data.data(), static_cast<uLong>(data.size()),
                kCompressionLevel) != Z_OK ||
      packed_size == 0) {
    return 0;
  }
  if (!WriteAndClose(&out, output_path, packed.data(), packed_size)) return 0;
  return packed_size;
}

std::uint64_t ZlibInterface::DecompressFile(char* input_path, char* output_path, bool gzip) {
  FilePtr in, out;
  if (!OpenPair(input_path, output_path, &in, &out)) return 0;
  std::vector<unsigned char> data;
  if (!ReadWhole(in.get(), &data)) return 0;
  const std::uint64_t limit = kMaxExpansion * data.size();

  // One pass over the stream with a growing buffer, in place of trying ever
  // larger buffers: the same output for the same input, in linear time.
  tarnel_parser::GrowBuffer plain;
  std::uint64_t produced = 0;
  if (gzip) {
    tarnel_parser::InflateOutput output;
    output.grown = &plain;
    output.capacity = limit + 1;  // one byte more tells an output that passes the limit
    bool close_failed = false;
    const tarnel_parser::InflateResult result = tarnel_parser::InflateLikeByteSteps(
        tarnel_parser::kZlibOrGzipWindow, data.data(), data.size(), &output, &close_failed);
    if (result == tarnel_parser::InflateResult::kFailed || close_failed ||
        output.produced > limit) {
      return 0;
    }
    produced = output.produced;
  } else if (!tarnel_parser::InflateWholeZlib(data.data(), data.size(), limit, &plain, &produced)) {
    return 0;
  }
  if (produced == 0) return 0;
  if (!WriteAndClose(&out, output_path, plain.data(), static_cast<size_t>(produced))) return 0;
  return produced;
}
