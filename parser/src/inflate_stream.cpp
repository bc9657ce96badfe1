#include "inflate_stream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

namespace tarnel_zlib {
namespace {

// Output space handed to zlib per call when the output is a grown vector.
constexpr std::uint64_t kGrowChunk = 1u << 16;

// One inflater, ended on every path.
class Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (open_) inflateEnd(&stream_);
  }

  bool Open(int window_bits) {
    stream_.zalloc = Z_NULL;  // zlib's own memory functions
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    stream_.next_in = Z_NULL;
    stream_.avail_in = 0;
    open_ = inflateInit2(&stream_, window_bits) == Z_OK;
    return open_;
  }

  // Ends the inflater; false when zlib reports a failure.
  bool Close() {
    open_ = false;
    return inflateEnd(&stream_) == Z_OK;
  }

  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
  bool open_ = false;
};

uInt ClampToUInt(std::uint64_t n) { return static_cast<uInt>(std::min<std::uint64_t>(n, UINT_MAX)); }

// Room for `want` bytes at the end of what has been produced, or null when the
// vector cannot grow.
unsigned char* Room(InflateOutput* output, std::uint64_t want) {
  if (output->fixed != nullptr) return output->fixed + output->produced;
  std::vector<unsigned char>& v = *output->grown;
  const std::uint64_t needed = output->produced + want;
  if (needed > v.size()) {
    try {
      v.resize(static_cast<size_t>(std::max<std::uint64_t>(needed, 2 * v.size())));
    } catch (const std::bad_alloc&) {
      return nullptr;
    } catch (const std::length_error&) {
      return nullptr;
    }
  }
  return v.data() + output->produced;
}

// One inflate call over at most `in` input and `out` output bytes; updates
// the counts and returns zlib's code.
int Step(z_stream* zs, InflateOutput* output, std::uint64_t* consumed, uInt in, uInt out) {
  unsigned char* room = Room(output, out);
  if (room == nullptr) return Z_MEM_ERROR;
  zs->next_out = room;
  zs->avail_out = out;
  zs->avail_in = in;
  const int ret = inflate(zs, Z_NO_FLUSH);
  *consumed += in - zs->avail_in;
  output->produced += out - zs->avail_out;
  return ret;
}

}  // namespace

InflateResult InflateLikeByteSteps(int window_bits, const unsigned char* source,
                                   std::uint64_t source_length, InflateOutput* output,
                                   bool* close_failed) {
  *close_failed = false;
  output->produced = 0;
  Inflater inflater;
  if (!inflater.Open(window_bits)) return InflateResult::kFailed;
  z_stream* zs = inflater.get();
  zs->next_in = const_cast<Bytef*>(source);
  std::uint64_t consumed = 0;

  // Whole buffers, but never the last input byte nor the last output byte:
  // everything zlib does here a byte-at-a-time loop would do as well before
  // its end, so where the loop stops and what it reports is decided below.
  while (output->capacity - output->produced > 1 && source_length - consumed > 1) {
    const std::uint64_t out_left = output->capacity - output->produced - 1;
    const uInt out = ClampToUInt(output->fixed != nullptr ? out_left : std::min(out_left, kGrowChunk));
    const uInt in = ClampToUInt(source_length - consumed - 1);
    const std::uint64_t before_in = consumed;
    const std::uint64_t before_out = output->produced;
    const int ret = Step(zs, output, &consumed, in, out);
    if (ret == Z_STREAM_END) {
      *close_failed = !inflater.Close();
      return InflateResult::kStreamEnd;
    }
    if (ret == Z_BUF_ERROR) break;  // no progress possible; the byte steps report it
    if (ret != Z_OK) return InflateResult::kFailed;
    if (consumed == before_in && output->produced == before_out) break;
  }

  // One input byte and one output byte per call, to the end.
  while (output->produced < output->capacity && consumed < source_length) {
    const int ret = Step(zs, output, &consumed, 1, 1);
    if (ret == Z_STREAM_END) {
      *close_failed = !inflater.Close();
      return InflateResult::kStreamEnd;
    }
    if (ret != Z_OK) return InflateResult::kFailed;
  }
  *close_failed = !inflater.Close();
  return InflateResult::kStopped;
}

bool InflateWholeZlib(const unsigned char* source, std::uint64_t source_length,
                      std::uint64_t limit, std::vector<unsigned char>* out) {
  Inflater inflater;
  if (!inflater.Open(kZlibWindow)) return false;
  z_stream* zs = inflater.get();
  zs->next_in = const_cast<Bytef*>(source);
  InflateOutput output;
  output.grown = out;
  std::uint64_t consumed = 0;
  for (;;) {
    // One byte of room beyond the limit tells a stream that passes it.
    const std::uint64_t out_room = std::min<std::uint64_t>(limit + 1 - output.produced, kGrowChunk);
    const int ret = Step(zs, &output, &consumed, ClampToUInt(source_length - consumed),
                         ClampToUInt(out_room));
    if (output.produced > limit) return false;
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK) return false;  // damaged, or the input ended before the stream
  }
  out->resize(static_cast<size_t>(output.produced));
  return inflater.Close();
}

}  // namespace tarnel_zlib
