// Undoing the transfer codings of a response body; see TransferDecoder.h.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "ChunkedDecoder.h"
#include "TransferDecoder.h"
#include "field_text.h"

using tarnel_parser::EqualsNoCase;
using tarnel_parser::IsTchar;
using tarnel_parser::kOpenQuote;
using tarnel_parser::SkipBlanks;
using tarnel_parser::SkipQuoted;

namespace {

enum class Coding { kIdentity, kChunked, kGzip, kDeflate };

// Inflated bytes handed to the sink at a time.
constexpr size_t kOutSize = 16384;

// The longest coding name an error text repeats.
constexpr size_t kMaxShownName = 64;

// A gzip or deflate stream being inflated.
struct Inflater {
  z_stream stream{};
  bool gzip = false;
  bool open = false;
  bool ended = false;  // the stream (a gzip member) ended with its check value
  unsigned char out[kOutSize];
  ~Inflater() {
    if (open) inflateEnd(&stream);
  }
};

// Reads the codings of a Transfer-Encoding value in the order they were
// applied into *codings; false with *why set for a list element that is not
// a coding this reader knows.
bool ReadCodings(const std::string& value, std::vector<Coding>* codings, std::string* why) {
  const char* text = value.data();
  const size_t n = value.size();
  size_t i = 0;
  while (i <= n) {
    const size_t begin = SkipBlanks(text, i, n);
    if (begin == n || text[begin] == ',') {  // an empty element
      i = begin + 1;
      continue;
    }
    size_t end = begin;
    while (end < n && IsTchar(text[end])) ++end;
    size_t at = SkipBlanks(text, end, n);
    if (end == begin || (at < n && text[at] != ',' && text[at] != ';')) {
      *why = "malformed Transfer-Encoding";
      return false;
    }
    // Parameters are skipped up to the comma that ends the element.
    while (at < n && text[at] != ',') {
      if (text[at] == '"') {
        at = SkipQuoted(text, at, n, nullptr);
        if (at == kOpenQuote) {
          *why = "malformed Transfer-Encoding";
          return false;
        }
      } else {
        ++at;
      }
    }
    const char* name = text + begin;
    const size_t length = end - begin;
    if (EqualsNoCase(name, length, "chunked")) {
      codings->push_back(Coding::kChunked);
    } else if (EqualsNoCase(name, length, "gzip") || EqualsNoCase(name, length, "x-gzip")) {
      codings->push_back(Coding::kGzip);
    } else if (EqualsNoCase(name, length, "deflate")) {
      codings->push_back(Coding::kDeflate);
    } else if (!EqualsNoCase(name, length, "identity")) {
      *why = "the transfer coding \"" + std::string(name, std::min(length, kMaxShownName)) +
             "\" is not supported";
      return false;
    }
    i = at + 1;
  }
  return true;
}

}  // namespace

struct TransferDecoder::State {
  bool chunked = false;
  ChunkedDecoder chunks;
  std::unique_ptr<Inflater> inflater;
  // Set once the body has ended or failed: every later call returns it.
  Result final = Result::kMore;
  std::string error;

  Result Damaged(const std::string& why) {
    error = why;
    return Result::kBadCoding;
  }
  bool StreamEnded() const { return inflater == nullptr || inflater->ended; }
  Result Inflate(const char* data, size_t length, const Sink& sink);
};

TransferDecoder::Result TransferDecoder::State::Inflate(const char* data, size_t length,
                                                        const Sink& sink) {
  if (inflater == nullptr) {
    return length == 0 || sink(data, length) ? Result::kMore : Result::kStopped;
  }
  Inflater& z = *inflater;
  const char* name = z.gzip ? "gzip" : "deflate";
  while (length > 0) {
    if (z.ended) {
      // A gzip stream may hold several members; a zlib stream is one.
      if (!z.gzip) return Damaged("bytes after the end of the deflate transfer coding");
      if (inflateReset(&z.stream) != Z_OK) return Damaged("the gzip transfer coding failed");
      z.ended = false;
    }
    const uInt take = length > UINT_MAX ? UINT_MAX : static_cast<uInt>(length);
    z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.stream.avail_in = take;
    for (;;) {
      z.stream.next_out = z.out;
      z.stream.avail_out = kOutSize;
      const int rc = inflate(&z.stream, Z_NO_FLUSH);
      const size_t produced = kOutSize - z.stream.avail_out;
      if (rc == Z_STREAM_END) z.ended = true;
      if (produced > 0 && !sink(reinterpret_cast<const char*>(z.out), produced)) {
        return Result::kStopped;
      }
      if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) break;  // ended, or wants more input
      if (rc != Z_OK) {
        return Damaged(std::string("the ") + name + " transfer coding is damaged" +
                       (z.stream.msg != nullptr ? std::string(": ") + z.stream.msg : ""));
      }
      if (z.stream.avail_in == 0 && z.stream.avail_out != 0) break;
    }
    const size_t used = take - z.stream.avail_in;
    data += used;
    length -= used;
  }
  return Result::kMore;
}

TransferDecoder::TransferDecoder() : state_(new State()) {}

TransferDecoder::~TransferDecoder() = default;

bool TransferDecoder::Init(const std::string& transfer_encoding) {
  State& s = *state_;
  std::vector<Coding> codings;
  if (!ReadCodings(transfer_encoding, &codings, &s.error)) return false;
  int compressions = 0;
  Coding compression = Coding::kIdentity;
  for (size_t i = 0; i < codings.size(); ++i) {
    if (codings[i] == Coding::kChunked && i + 1 < codings.size()) {
      s.error = "a transfer coding follows chunked";
      return false;
    }
    if (codings[i] == Coding::kGzip || codings[i] == Coding::kDeflate) {
      compression = codings[i];
      ++compressions;
    }
  }
  if (compressions > 1) {
    s.error = "more than one compressing transfer coding";
    return false;
  }
  s.chunked = !codings.empty() && codings.back() == Coding::kChunked;
  if (compressions == 1) {
    std::unique_ptr<Inflater> z(new Inflater());
    z->gzip = compression == Coding::kGzip;
    // 15 bits: the largest window; 16 more: a gzip wrapper instead of zlib's.
    if (inflateInit2(&z->stream, z->gzip ? 15 + 16 : 15) != Z_OK) {
      s.error = "out of memory";
      return false;
    }
    z->open = true;
    s.inflater = std::move(z);
  }
  return true;
}

bool TransferDecoder::chunked() const { return state_->chunked; }

bool TransferDecoder::compressed() const { return state_->inflater != nullptr; }

const std::string& TransferDecoder::error() const { return state_->error; }

TransferDecoder::Result TransferDecoder::Feed(char* data, size_t length, const Sink& sink) {
  State& s = *state_;
  if (s.final != Result::kMore) return s.final;
  if (!s.chunked) {
    s.final = s.Inflate(data, length, sink);
    return s.final;
  }
  size_t body = 0;
  size_t used = 0;
  const ChunkedDecoder::Result framing = s.chunks.Feed(data, length, &body, &used);
  // The content before a framing fault is handed out as it came.
  s.final = s.Inflate(data, body, sink);
  if (s.final != Result::kMore) return s.final;
  if (framing == ChunkedDecoder::Result::kError) {
    s.final = Result::kBadChunks;
  } else if (framing == ChunkedDecoder::Result::kDone) {
    s.final = s.StreamEnded()
                  ? Result::kDone
                  : s.Damaged(std::string("the chunked body ends inside its ") +
                              (s.inflater->gzip ? "gzip" : "deflate") + " transfer coding");
  }
  return s.final;
}

TransferDecoder::Result TransferDecoder::Finish() {
  State& s = *state_;
  if (s.final != Result::kMore || s.chunked) return s.final;
  if (s.StreamEnded()) s.final = Result::kDone;
  return s.final;
}
