#include "inflate_stream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace tarnel_parser {

GrowBuffer::~GrowBuffer() { std::free(data_); }

bool GrowBuffer::Reserve(std::uint64_t size) {
  if (size <= capacity_) return true;
  if (size > SIZE_MAX) return false;
  void* grown = std::realloc(data_, static_cast<size_t>(size));
  if (grown == nullptr) return false;
  data_ = static_cast<unsigned char*>(grown);
  capacity_ = size;
  return true;
}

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

uInt ClampToUInt(std::uint64_t n) {
  return static_cast<uInt>(std::min<std::uint64_t>(n, UINT_MAX));
}

// Room for `want` bytes at the end of what has been produced, or null when the
// buffer cannot grow. A grown buffer at least doubles, so the growth costs
// stay linear in the output.
unsigned char* Room(InflateOutput* output, std::uint64_t want) {
  if (output->fixed != nullptr) return output->fixed + output->produced;
  GrowBuffer& b = *output->grown;
  const std::uint64_t needed = output->produced + want;
  if (needed > b.capacity() && !b.Reserve(std::max<std::uint64_t>(needed, 2 * b.capacity()))) {
    return nullptr;
  }
  return b.data() + output->produced;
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

namespace {

// Bytes of input and of output left to the byte steps after the whole-buffer
// part; they give the byte steps room to fall into step with the reference
// loop (see below) before the end.
constexpr std::uint64_t kByteStepTail = 512;

struct Attempt {
  InflateResult result = InflateResult::kFailed;
  bool close_failed = false;
  bool in_step = true;  // false: the outcome may differ from the one-byte loop
};

Attempt InflateAttempt(int window_bits, const unsigned char* source, std::uint64_t source_length,
                       InflateOutput* output, bool whole_buffers) {
  Attempt attempt;
  output->produced = 0;
  Inflater inflater;
  if (!inflater.Open(window_bits)) return attempt;
  z_stream* zs = inflater.get();
  zs->next_in = const_cast<Bytef*>(source);
  std::uint64_t consumed = 0;

  // The reference is a loop that offers one input byte and one output byte
  // per call. zlib's output does not depend on how input and output are
  // split, so all but the tail is done on whole buffers. Where that loop
  // stops, though, depends on how its calls fall: the last call may take one
  // more input byte, or give one more output byte. The byte steps below
  // start in step with it again once a call takes a byte without giving one,
  // or gives one without taking one: such a call ends where every split of
  // the stream into one-byte calls ends one too.
  while (whole_buffers && output->capacity - output->produced > kByteStepTail &&
         source_length - consumed > kByteStepTail) {
    const std::uint64_t out_left = output->capacity - output->produced - kByteStepTail;
    const uInt out =
        ClampToUInt(output->fixed != nullptr ? out_left : std::min(out_left, kGrowChunk));
    const uInt in = ClampToUInt(source_length - consumed - kByteStepTail);
    const std::uint64_t before_in = consumed;
    const std::uint64_t before_out = output->produced;
    const int ret = Step(zs, output, &consumed, in, out);
    attempt.in_step = false;
    if (ret == Z_STREAM_END) {
      // Both limits were still ahead, so the reference loop ends here too.
      attempt.in_step = true;
      attempt.close_failed = !inflater.Close();
      attempt.result = InflateResult::kStreamEnd;
      return attempt;
    }
    if (ret == Z_BUF_ERROR) break;  // no progress possible; the byte steps report it
    if (ret != Z_OK) {
      attempt.in_step = true;  // an error before either limit is the reference's too
      return attempt;
    }
    if (consumed == before_in && output->produced == before_out) break;
  }

  attempt.result = InflateResult::kStopped;
  while (output->produced < output->capacity && consumed < source_length) {
    const std::uint64_t before_in = consumed;
    const std::uint64_t before_out = output->produced;
    const int ret = Step(zs, output, &consumed, 1, 1);
    if ((consumed - before_in) + (output->produced - before_out) == 1) attempt.in_step = true;
    if (ret == Z_STREAM_END) {
      attempt.result = InflateResult::kStreamEnd;
      break;
    }
    if (ret != Z_OK) {
      attempt.result = InflateResult::kFailed;
      return attempt;
    }
  }
  attempt.close_failed = !inflater.Close();
  return attempt;
}

}  // namespace

InflateResult InflateLikeByteSteps(int window_bits, const unsigned char* source,
                                   std::uint64_t source_length, InflateOutput* output,
                                   bool* close_failed) {
  Attempt attempt = InflateAttempt(window_bits, source, source_length, output, true);
  if (!attempt.in_step) {
    // A stream whose end never fell into step (a long run of one byte in,
    // one byte out): done again from its start one byte at a time.
    attempt = InflateAttempt(window_bits, source, source_length, output, false);
  }
  *close_failed = attempt.close_failed;
  return attempt.result;
}

bool InflateWholeZlib(const unsigned char* source, std::uint64_t source_length, std::uint64_t limit,
                      GrowBuffer* out, std::uint64_t* produced) {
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
    const int ret =
        Step(zs, &output, &consumed, ClampToUInt(source_length - consumed), ClampToUInt(out_room));
    if (output.produced > limit) return false;
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK) return false;  // damaged, or the input ended before the stream
  }
  *produced = output.produced;
  return inflater.Close();
}

}  // namespace tarnel_parser
