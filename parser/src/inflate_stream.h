// Inflating zlib and gzip streams for ZlibInterface.
#ifndef TARNEL_PARSER_INFLATE_STREAM_H
#define TARNEL_PARSER_INFLATE_STREAM_H

#include <cstddef>
#include <cstdint>

namespace tarnel_parser {

// Bytes that grow as inflated output arrives, without being cleared first.
// Growth goes through realloc, which keeps a large block where it is or remaps
// its pages, so a long output is neither copied nor filled on every doubling.
class GrowBuffer {
 public:
  GrowBuffer() = default;
  GrowBuffer(const GrowBuffer&) = delete;
  GrowBuffer& operator=(const GrowBuffer&) = delete;
  ~GrowBuffer();

  // Room for at least `size` bytes, keeping what is there; false when memory
  // runs out (the buffer is then unchanged).
  bool Reserve(std::uint64_t size);
  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  std::uint64_t capacity() const { return capacity_; }

 private:
  unsigned char* data_ = nullptr;
  std::uint64_t capacity_ = 0;
};

// Window bits for a zlib stream only, and for a zlib or gzip stream told apart
// by its header.
constexpr int kZlibWindow = 15;
constexpr int kZlibOrGzipWindow = 15 + 32;

enum class InflateResult {
  kStreamEnd,  // the stream ended and its check value matched
  kStopped,    // the output reached its capacity or the input ran out first
  kFailed,     // a damaged stream, a missing dictionary, or no memory
};

// Where inflated bytes go: the caller's buffer of `capacity` bytes, or a
// buffer grown as the output arrives (then `capacity` only bounds it). The
// first `produced` bytes of either hold the output.
struct InflateOutput {
  unsigned char* fixed = nullptr;
  GrowBuffer* grown = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t produced = 0;  // out: bytes written
};

// Inflates source with the given window bits. The outcome is the one of a
// loop that offers the inflater one input byte and one output byte per call
// while output and input remain; most of the work is done on whole buffers.
// *close_failed reports a failing inflateEnd.
InflateResult InflateLikeByteSteps(int window_bits, const unsigned char* source,
                                   std::uint64_t source_length, InflateOutput* output,
                                   bool* close_failed);

// Inflates a whole zlib stream into *out, which must not pass `limit` bytes;
// *produced is the output's size. True only when the stream ends, with its
// check value matching, within it.
bool InflateWholeZlib(const unsigned char* source, std::uint64_t source_length, std::uint64_t limit,
                      GrowBuffer* out, std::uint64_t* produced);

}  // namespace tarnel_parser

#endif  // TARNEL_PARSER_INFLATE_STREAM_H
