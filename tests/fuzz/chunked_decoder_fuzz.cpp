// Chunked bodies from servers, decoded the way the engine decodes them: once
// as one piece, and again in pieces as they might come off the connection,
// every piece in a block of exactly its size. Both must give the same result,
// the same body and the same end of the message.
//
// Input: one byte n, then n % 8 + 1 bytes that give the piece sizes in turn
// (b below 128: b bytes, 0 an empty piece; from 128 on: (b - 127) * 512 bytes),
// then the stream.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ChunkedDecoder.h"
#include "fuzz_input.h"

namespace {

using Result = ChunkedDecoder::Result;

struct Outcome {
  Result result = Result::kMore;
  std::string body;
  size_t end = 0;  // stream offset where the last call's *used ended
};

// One call on a copy of stream[begin, begin + n), with the checks that hold
// for every call. Appends the body and returns the result.
Result FeedOne(ChunkedDecoder* decoder, const uint8_t* stream, size_t begin, size_t n, Outcome* o) {
  std::unique_ptr<char[]> piece(new char[n]);
  if (n > 0) std::memcpy(piece.get(), stream + begin, n);
  const uint64_t before = decoder->body_bytes();
  size_t body = SIZE_MAX;
  size_t used = SIZE_MAX;
  const Result result = decoder->Feed(piece.get(), n, &body, &used);
  FUZZ_CHECK(used <= n);
  FUZZ_CHECK(body <= used);
  FUZZ_CHECK(result != Result::kMore || used == n);
  FUZZ_CHECK(decoder->body_bytes() == before + body);
  FUZZ_CHECK(decoder->done() == (result == Result::kDone));
  // Nothing behind the message is touched.
  FUZZ_CHECK(std::memcmp(piece.get() + used, stream + begin + used, n - used) == 0);
  o->body.append(piece.get(), body);
  o->end = begin + used;
  o->result = result;
  return result;
}

// After kDone or kError a call takes nothing and repeats the result.
void CheckFinal(ChunkedDecoder* decoder, Result result) {
  char more[] = "1\r\nx\r\n0\r\n\r\n";
  size_t body = SIZE_MAX;
  size_t used = SIZE_MAX;
  FUZZ_CHECK(decoder->Feed(more, sizeof more - 1, &body, &used) == result);
  FUZZ_CHECK(body == 0 && used == 0);
  FUZZ_CHECK(std::strcmp(more, "1\r\nx\r\n0\r\n\r\n") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t count = tarnel_fuzz::TakeNumber(&data, &size, 1) % 8 + 1;
  std::vector<size_t> steps;
  bool any_bytes = false;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t b = tarnel_fuzz::TakeNumber(&data, &size, 1);
    steps.push_back(b < 128 ? b : (b - 127) * 512);
    any_bytes = any_bytes || steps.back() > 0;
  }
  if (!any_bytes) steps.back() = 1;  // every round of steps moves on

  ChunkedDecoder whole_decoder;
  Outcome whole;
  FeedOne(&whole_decoder, data, 0, size, &whole);
  if (whole.result != Result::kMore) CheckFinal(&whole_decoder, whole.result);
  FUZZ_CHECK(whole.body.size() <= size);
  FUZZ_CHECK(whole_decoder.body_bytes() == whole.body.size());

  ChunkedDecoder pieces_decoder;
  Outcome pieces;
  size_t begin = 0;
  for (size_t i = 0; pieces.result == Result::kMore && (begin < size || i == 0); ++i) {
    const size_t n = std::min(steps[i % steps.size()], size - begin);
    FeedOne(&pieces_decoder, data, begin, n, &pieces);
    begin += n;
  }
  if (pieces.result != Result::kMore) CheckFinal(&pieces_decoder, pieces.result);

  FUZZ_CHECK(pieces.result == whole.result);
  FUZZ_CHECK(pieces.body == whole.body);
  FUZZ_CHECK(pieces.end == whole.end);
  FUZZ_CHECK(pieces_decoder.body_bytes() == whole.body.size());
  return 0;
}
