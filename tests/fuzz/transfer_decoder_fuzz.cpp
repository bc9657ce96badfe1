// Transfer-Encoding values and coded bodies from servers, read the way the
// engine reads them.
//
// Input: one byte mode, a Transfer-Encoding value up to the first NUL, one
// byte n and n % 8 + 1 bytes of piece sizes (b below 128: b bytes, 0 an
// empty piece; from 128 on: (b - 127) * 512 bytes), then the rest.
//
// mode bit 0 clear: the rest is a body coded as the value says. The value
// is read inside a response head too: when the decoder accepts it, the
// head's reading of chunked must agree with the decoder's, since the one
// decides how the body is framed and the other decodes it. The body is
// decoded once whole and again in pieces, every piece in a block of
// exactly its size: both give the same result and the same content, and
// the connection's end after it the same Finish.
//
// mode bit 0 set: the rest is content. It is coded (bit 1: deflate, else
// gzip; bit 2: then chunked in pieces of the sizes above), and decoding the
// coded body in those pieces must give the content back, whole.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ResponseHead.h"
#include "TransferDecoder.h"
#include "compressed.h"
#include "fuzz_input.h"

namespace {

using Result = TransferDecoder::Result;

struct Outcome {
  Result result = Result::kMore;
  Result finish = Result::kMore;
  std::string content;
};

// Decodes stream in pieces of the sizes of steps in turn, the last piece
// whatever is left; then the connection's end.
Outcome Decode(const std::string& coding, const std::string& stream,
               const std::vector<size_t>& steps) {
  Outcome o;
  TransferDecoder decoder;
  FUZZ_CHECK(decoder.Init(coding));
  auto sink = [&o](const char* data, size_t length) {
    FUZZ_CHECK(length > 0);
    o.content.append(data, length);
    return true;
  };
  size_t at = 0;
  for (size_t i = 0; o.result == Result::kMore && (at < stream.size() || i == 0); ++i) {
    const size_t n = std::min(steps[i % steps.size()], stream.size() - at);
    std::unique_ptr<char[]> piece(new char[n]);
    if (n > 0) std::memcpy(piece.get(), stream.data() + at, n);
    o.result = decoder.Feed(piece.get(), n, sink);
    at += n;
  }
  FUZZ_CHECK(o.result != Result::kStopped);
  const size_t before = o.content.size();
  o.finish = decoder.Finish();
  // Finish never undoes an end, and a chunked body ends only with its last chunk.
  FUZZ_CHECK(o.result == Result::kMore || o.finish == o.result);
  if (decoder.chunked()) FUZZ_CHECK(o.finish == o.result);
  if (!decoder.compressed() && !decoder.chunked()) FUZZ_CHECK(o.finish == Result::kDone);
  // After an end nothing more comes out.
  if (o.finish != Result::kMore) {
    char more[] = "1\r\nx\r\n0\r\n\r\n";
    FUZZ_CHECK(decoder.Feed(more, sizeof more - 1, sink) == o.finish);
    FUZZ_CHECK(o.content.size() == before);
  }
  return o;
}

std::string Compress(const std::string& content, bool zlib) {
  std::string out = tarnel_test::Compressed(content, zlib ? 15 : 15 + 16);
  FUZZ_CHECK(!out.empty());
  return out;
}

std::string Chunked(const std::string& body, const std::vector<size_t>& steps) {
  std::string out;
  char line[32];
  size_t at = 0;
  for (size_t i = 0; at < body.size(); ++i) {
    const size_t n = std::min(std::max<size_t>(steps[i % steps.size()], 1), body.size() - at);
    snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + body.substr(at, n) + "\r\n";
    at += n;
  }
  return out + "0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t mode = tarnel_fuzz::TakeNumber(&data, &size, 1);
  std::vector<std::string> parts = tarnel_fuzz::SplitAtNul(data, size, 2);
  const std::string value = parts[0];
  std::string rest = parts.size() > 1 ? parts[1] : std::string();
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(rest.data());
  size_t left = rest.size();
  const size_t count = tarnel_fuzz::TakeNumber(&bytes, &left, 1) % 8 + 1;
  std::vector<size_t> steps;
  bool any_bytes = false;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t b = tarnel_fuzz::TakeNumber(&bytes, &left, 1);
    steps.push_back(b < 128 ? b : (b - 127) * 512);
    any_bytes = any_bytes || steps.back() > 0;
  }
  if (!any_bytes) steps.back() = 1;  // every round of steps moves on
  const std::string body(reinterpret_cast<const char*>(bytes), left);

  if (mode & 1) {
    const bool zlib = (mode & 2) != 0;
    const bool chunked = (mode & 4) != 0;
    std::string coding = zlib ? "deflate" : "gzip";
    std::string stream = Compress(body, zlib);
    if (chunked) {
      coding += ", chunked";
      stream = Chunked(stream, steps);
    }
    Outcome o = Decode(coding, stream, steps);
    FUZZ_CHECK(o.finish == Result::kDone);
    FUZZ_CHECK(o.content == body);
    return 0;
  }

  TransferDecoder decoder;
  const bool accepted = decoder.Init(value);
  FUZZ_CHECK(accepted == decoder.error().empty());
  FUZZ_CHECK(decoder.error().size() < 256);
  ResponseHead head;
  const std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: " + value + "\r\n\r\n";
  if (head.Parse(text.data(), text.size())) {
    TransferDecoder of_head;
    if (of_head.Init(head.transfer_encoding())) FUZZ_CHECK(of_head.chunked() == head.chunked());
  }
  if (!accepted) return 0;

  Outcome whole = Decode(value, body, {body.size() + 1});
  Outcome pieces = Decode(value, body, steps);
  FUZZ_CHECK(pieces.result == whole.result);
  FUZZ_CHECK(pieces.finish == whole.finish);
  FUZZ_CHECK(pieces.content == whole.content);
  // A body with no coding to undo but chunked is its chunks' content.
  if (!decoder.compressed() && !decoder.chunked()) FUZZ_CHECK(whole.content == body);
  return 0;
}
