#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ChunkedDecoder.h"

namespace {

using Result = ChunkedDecoder::Result;

// What one decoder made of a stream fed in pieces.
struct Outcome {
  Result result = Result::kMore;
  std::string body;  // the body bytes of all calls, in order
  // Offset in the stream where the last call's *used ended: the message's
  // length at kDone, one past the faulty byte at kError, all of it at kMore.
  size_t end = 0;
  bool done = false;
  uint64_t body_bytes = 0;
};

// Feeds stream cut before each offset of cuts (ascending; equal offsets give
// empty pieces), every piece in a heap block of exactly its size so that
// AddressSanitizer sees any access outside it. Stops at the first result other
// than kMore. Checks on the way what holds for every call: the body fits in
// *used, kMore uses the whole piece, no byte behind *used is changed, and a
// call after kDone or kError repeats the result with nothing taken.
Outcome FeedPieces(const std::string& stream, const std::vector<size_t>& cuts) {
  Outcome o;
  ChunkedDecoder decoder;
  size_t begin = 0;
  for (size_t i = 0; i <= cuts.size() && o.result == Result::kMore; ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : stream.size();
    const size_t n = end - begin;
    std::unique_ptr<char[]> piece(new char[n]);
    std::memcpy(piece.get(), stream.data() + begin, n);
    size_t body = SIZE_MAX;
    size_t used = SIZE_MAX;
    o.result = decoder.Feed(piece.get(), n, &body, &used);
    EXPECT_LE(used, n);
    EXPECT_LE(body, used);
    if (o.result == Result::kMore) {
      EXPECT_EQ(used, n);
    }
    if (used > n || body > used) break;
    EXPECT_EQ(std::memcmp(piece.get() + used, stream.data() + begin + used, n - used), 0)
        << "bytes behind the message were changed";
    o.body.append(piece.get(), body);
    o.end = begin + used;
    begin = end;
  }
  if (o.result != Result::kMore) {
    char more[] = "5\r\nabcde\r\n";
    size_t body = SIZE_MAX;
    size_t used = SIZE_MAX;
    EXPECT_EQ(decoder.Feed(more, sizeof more - 1, &body, &used), o.result);
    EXPECT_EQ(body, 0u);
    EXPECT_EQ(used, 0u);
    EXPECT_STREQ(more, "5\r\nabcde\r\n");
  }
  o.done = decoder.done();
  o.body_bytes = decoder.body_bytes();
  EXPECT_EQ(o.body_bytes, o.body.size());
  return o;
}

Outcome FeedWhole(const std::string& stream) { return FeedPieces(stream, {}); }

// Pieces of step bytes, the last one shorter.
Outcome FeedInSteps(const std::string& stream, size_t step) {
  std::vector<size_t> cuts;
  for (size_t at = step; at < stream.size(); at += step) cuts.push_back(at);
  return FeedPieces(stream, cuts);
}

void ExpectSame(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.result, want.result);
  // Bodies may be a mebibyte long: no dump of them when they differ.
  EXPECT_TRUE(got.body == want.body)
      << "bodies of " << got.body.size() << " and " << want.body.size() << " bytes differ";
  EXPECT_EQ(got.end, want.end);
  EXPECT_EQ(got.done, want.done);
}

// Bytes of every value, CR, LF and hex digits among them, so that body bytes
// that look like framing are seen.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

std::string Hex(uint64_t value, bool upper = false) {
  char text[17];
  std::snprintf(text, sizeof text, upper ? "%llX" : "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A chunked stream: every chunk's size line carries extensions, the last
// chunk is followed by trailer (field lines with their line ends) and the
// empty line. eol ends every line of the framing.
std::string Encode(const std::vector<std::string>& chunks, const std::string& extensions,
                   const std::string& trailer, const std::string& eol = "\r\n") {
  std::string out;
  for (const std::string& chunk : chunks) out += Hex(chunk.size()) + extensions + eol + chunk + eol;
  return out + "0" + extensions + eol + trailer + eol;
}

// ---------------------------------------------------------------------------
// Bodies

TEST(ChunkedDecoderBodies, ChunksFromOneByteToOneMebibyteComeOutWhole) {
  struct BodyCase {
    const char* name;
    std::vector<size_t> sizes;
    const char* extensions;
    const char* trailer;
  };
  const BodyCase cases[] = {
      {"one byte", {1}, "", ""},
      {"4095 bytes", {4095}, ";name", "Expires: never\r\n"},
      {"4096 bytes", {4096}, " ; name = value", ""},
      {"1 MiB", {1u << 20}, ";q=\"a;b=c \\\" d\"", "Digest: x\r\nX-Sum: y\r\n"},
      {"all of them", {1, 4095, 4096, 1u << 20, 3}, "\t;a=1;b", "T: 1\r\n"},
  };
  unsigned seed = 1;
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> chunks;
    std::string body;
    for (size_t size : c.sizes) {
      chunks.push_back(RandomBytes(size, seed++));
      body += chunks.back();
    }
    const std::string stream = Encode(chunks, c.extensions, c.trailer);
    const Outcome whole = FeedWhole(stream);
    EXPECT_EQ(whole.result, Result::kDone);
    EXPECT_TRUE(whole.done);
    EXPECT_EQ(whole.end, stream.size());
    EXPECT_TRUE(whole.body == body)
        << "body of " << whole.body.size() << " bytes, not " << body.size();
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, size_t{65539}}) {
      SCOPED_TRACE(step);
      ExpectSame(FeedInSteps(stream, step), whole);
    }
  }
}

// One message with the forms the decoder reads: both line ends, hex of either
// case, blanks, extensions with a quoted string, trailer fields.
const char kSmallMessage[] =
    "4;x=\"a\\\";b\"\r\nWiki\r\n"
    "5\r\npedia\r\n"
    "E \t; n = v\n in\r\n\r\nchunks.\n"
    "a\r\n0123456789\r\n"
    "0;last\r\nExpires: x\r\nA: b\n\r\n";
const char kSmallBody[] = "Wikipedia in\r\n\r\nchunks.0123456789";

TEST(ChunkedDecoderSplits, EverySplitOfASmallMessageGivesTheSameBody) {
  const std::string stream = kSmallMessage;
  const Outcome whole = FeedWhole(stream);
  EXPECT_EQ(whole.result, Result::kDone);
  EXPECT_EQ(whole.body, kSmallBody);
  EXPECT_EQ(whole.end, stream.size());
  EXPECT_TRUE(whole.done);
  ExpectSame(FeedInSteps(stream, 1), whole);
  // Two and three pieces, empty ones included.
  for (size_t i = 0; i <= stream.size(); ++i) {
    for (size_t j = i; j <= stream.size(); ++j) {
      SCOPED_TRACE(testing::Message() << "cut at " << i << " and " << j);
      ExpectSame(FeedPieces(stream, {i, j}), whole);
    }
  }
}

TEST(ChunkedDecoderSplits, AStreamCutAnywhereIsNotDone) {
  const std::string stream = kSmallMessage;
  size_t last_body = 0;
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Outcome o = FeedInSteps(stream.substr(0, cut), 3);
    EXPECT_EQ(o.result, Result::kMore);
    EXPECT_FALSE(o.done);
    EXPECT_EQ(o.end, cut);
    // The body so far is the start of the whole body, never shrinking.
    EXPECT_EQ(o.body, std::string(kSmallBody).substr(0, o.body.size()));
    EXPECT_GE(o.body.size(), last_body);
    last_body = o.body.size();
  }

  // A stream of the largest chunk the size allows goes on as long as bytes come.
  for (const char* size : {"ffffffffffffffff", "FFFFFFFFFFFFFFFF"}) {
    const Outcome o = FeedInSteps(std::string(size) + "\r\nsome bytes\r\n0\r\n\r\n", 5);
    EXPECT_EQ(o.result, Result::kMore) << size;
    EXPECT_EQ(o.body, "some bytes\r\n0\r\n\r\n") << size;
  }

  ChunkedDecoder fresh;
  size_t body = SIZE_MAX;
  size_t used = SIZE_MAX;
  EXPECT_EQ(fresh.Feed(nullptr, 0, &body, &used), Result::kMore);
  EXPECT_EQ(body, 0u);
  EXPECT_EQ(used, 0u);
  EXPECT_FALSE(fresh.done());
  EXPECT_EQ(fresh.body_bytes(), 0u);
}

// ---------------------------------------------------------------------------
// The message's end

TEST(ChunkedDecoderEnd, UsedStopsWhereTheMessageEnds) {
  struct EndCase {
    const char* message;
    const char* body;
    const char* after;  // the bytes that follow on the connection
  };
  const EndCase cases[] = {
      {"0\r\n\r\n", "", "HTTP/1.1 200 OK\r\n\r\n"},
      {"3\r\nabc\r\n0\r\nT: v\r\nU: w\r\n\r\n", "abc", "5\r\nextra\r\n0\r\n\r\n"},
      {"3\nabc\n0\nT: v\n\n", "abc", "\n\n"},
      {"3\r\nabc\r\n0\r\n\n", "abc", "\r\n"},
      {"1\r\nx\r\n0\r\n\r\n", "x", ""},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string message = c.message;
    const std::string stream = message + c.after;
    const Outcome whole = FeedWhole(stream);
    EXPECT_EQ(whole.result, Result::kDone);
    EXPECT_TRUE(whole.done);
    EXPECT_EQ(whole.body, c.body);
    EXPECT_EQ(whole.end, message.size());
    ExpectSame(FeedInSteps(stream, 1), whole);
    // The message ends with a piece: the next piece is all after it.
    ExpectSame(FeedPieces(stream, {message.size()}), whole);
    ExpectSame(FeedPieces(stream, {message.size() - 1}), whole);
  }
}

// ---------------------------------------------------------------------------
// Chunk-size lines

TEST(ChunkedDecoderSizeLine, ReadsHexOfEitherCaseBlanksAndExtensions) {
  struct LineCase {
    std::string line;  // the chunk-size line without its line end
    size_t size;
  };
  const LineCase cases[] = {
      {"a", 10},
      {"A", 10},
      {"1f", 31},
      {"1F", 31},
      {"0fF", 255},
      {"FfE", 4094},
      {"1000", 4096},
      {"00000000000000000000000000000010", 16},  // leading zeros are no overflow
      {"5 ", 5},
      {"5\t \t", 5},
      {"5;", 5},
      {"5 ;a", 5},
      {"5\t; a = b ;c", 5},
      {"5;a=\"x;y=z\\\"\";b=tok", 5},
      {"5;\x01\x7f\xff", 5},  // extension bytes are not read
      {std::string(4095, '0') + "5", 5},
      {"5;" + std::string(4094, 'x'), 5},
      {"5" + std::string(4095, ' '), 5},
  };
  for (const LineCase& c : cases) {
    for (const std::string eol : {"\r\n", "\n"}) {
      SCOPED_TRACE(testing::Message() << c.line.substr(0, 40) << " of " << c.line.size()
                                      << " bytes, line end " << eol.size());
      const std::string body = RandomBytes(c.size, static_cast<unsigned>(c.size));
      const std::string stream = c.line + eol + body + eol + "0" + eol + eol;
      const Outcome whole = FeedWhole(stream);
      EXPECT_EQ(whole.result, Result::kDone);
      EXPECT_EQ(whole.body, body);
      EXPECT_EQ(whole.end, stream.size());
      ExpectSame(FeedInSteps(stream, 1), whole);
    }
  }
}

TEST(ChunkedDecoderSizeLine, BareLfLineEndsAreAcceptedAnywhere) {
  const std::vector<std::string> chunks = {"hello", RandomBytes(300, 9), "\r\n\n"};
  std::string body;
  for (const std::string& chunk : chunks) body += chunk;
  // Every line of the framing with LF, and with the two kinds mixed.
  const std::string lf = Encode(chunks, ";e=1", "A: 1\nB: 2\n", "\n");
  const std::string mixed =
      "5\nhello\r\n12c\r\n" + chunks[1] + "\n3;x\r\n\r\n\n\r\n0\nA: 1\r\nB: 2\n\r\n";
  for (const std::string& stream : {lf, mixed}) {
    const Outcome whole = FeedWhole(stream);
    EXPECT_EQ(whole.result, Result::kDone);
    EXPECT_EQ(whole.body, body);
    EXPECT_EQ(whole.end, stream.size());
    ExpectSame(FeedInSteps(stream, 1), whole);
  }
}

// ---------------------------------------------------------------------------
// Malformed streams and bounds

struct FaultCase {
  std::string name;
  std::string stream;
  std::string body;  // body bytes before the fault
  size_t fault_at;   // offset of the byte that makes the stream malformed
};

// Fed whole, byte by byte, in pieces of 1000 and, when short, split at every
// offset: always the same fault at the same byte, with the same body before it.
void ExpectFault(const FaultCase& c) {
  SCOPED_TRACE(c.name);
  const Outcome whole = FeedWhole(c.stream);
  EXPECT_EQ(whole.result, Result::kError);
  EXPECT_FALSE(whole.done);
  EXPECT_EQ(whole.body, c.body);
  EXPECT_EQ(whole.end, c.fault_at + 1);
  ExpectSame(FeedInSteps(c.stream, 1), whole);
  ExpectSame(FeedInSteps(c.stream, 1000), whole);
  if (c.stream.size() <= 64) {
    for (size_t i = 0; i <= c.stream.size(); ++i) ExpectSame(FeedPieces(c.stream, {i}), whole);
  }
}

TEST(ChunkedDecoderErrors, RejectsMalformedFraming) {
  const FaultCase cases[] = {
      // The size itself.
      {"not a hex digit", "g\r\n", "", 0},
      {"letter after the digits", "5z\r\nhello\r\n0\r\n\r\n", "", 1},
      {"hex prefix", "0x5\r\nhello\r\n", "", 1},
      {"blank before the size", " 5\r\nhello\r\n", "", 0},
      {"blank inside the size", "1 2\r\n", "", 2},
      {"sign", "+5\r\nhello\r\n", "", 0},
      {"empty size", "\r\n0\r\n\r\n", "", 0},
      {"empty size, bare LF", "\n0\n\n", "", 0},
      {"extension without a size", ";a=b\r\n", "", 0},
      {"empty size after a chunk", "3\r\nabc\r\n\r\n0\r\n\r\n", "abc", 8},
      {"17 hex digits of f", "fffffffffffffffff\r\n", "", 16},
      {"2^64", "10000000000000000\r\n", "", 16},
      {"2^64 after a chunk", "1\r\nx\r\n10000000000000000\r\n", "x", 22},
      {"far above 2^64", "123456789abcdef0123\r\n", "", 16},
      // Line ends.
      {"CR without LF after the size", "3\rabc\r\n", "", 2},
      {"CR without LF after extensions", "3;a\r\rabc\r\n", "", 4},
      {"chunk longer than its size", "3\r\nabcd\r\n0\r\n\r\n", "abc", 6},
      {"next size right after the data", "3\r\nabc3\r\nabc\r\n", "abc", 6},
      {"CR without LF after the data", "3\r\nabc\rd\r\n", "abc", 7},
      {"blank after the data", "3\r\nabc \r\n", "abc", 6},
      {"CR without LF after the last chunk", "0\r\r\n", "", 2},
      {"CR without LF in a trailer field", "0\r\nA: b\rc\r\n\r\n", "", 8},
      {"CR without LF in the empty line", "2\r\nab\r\n0\r\n\rX", "ab", 11},
  };
  for (const FaultCase& c : cases) ExpectFault(c);
}

TEST(ChunkedDecoderErrors, BoundsHoldAtTheirLimits) {
  // A size line of 4096 bytes before its line end is read; one more is an error.
  const FaultCase over[] = {
      {"size line: digits", std::string(4097, '0') + "\r\n", "", 4096},
      {"size line: extension", "5;" + std::string(4095, 'x') + "\r\nhello", "", 4096},
      {"size line: blanks", "5" + std::string(4096, ' ') + "\r\nhello", "", 4096},
      {"size line: no line end", "5;" + std::string(9000, 'x'), "", 4096},
      {"size line after a chunk", "1\r\nx\r\n1;" + std::string(4095, 'x') + "\r\ny", "x", 6 + 4096},
      // The trailer section is 65536 bytes at most, its last line end included.
      {"trailer: one field line", "0\r\nA: " + std::string(65535 - 5, 'v') + "\r\n\r\n", "",
       3 + 65536},
      {"trailer: many lines", "0\r\n" + Repeat("a:b\r\n", 20000) + "\r\n", "", 3 + 65536},
      {"trailer: no line end", "1\r\nx\r\n0\r\nA:" + std::string(70000, 'v'), "x", 9 + 65536},
  };
  for (const FaultCase& c : over) ExpectFault(c);

  struct AtLimit {
    const char* name;
    std::string stream;
  };
  const AtLimit at[] = {
      {"size line of 4096 bytes", "5;" + std::string(4094, 'x') + "\r\nhello\r\n0\r\n\r\n"},
      {"trailer of 65536 bytes",
       "5\r\nhello\r\n0\r\nA: " + std::string(65534 - 5, 'v') + "\r\n\r\n"},
      {"trailer of 65536 bytes, bare LF",
       "5\r\nhello\r\n0\r\nA: " + std::string(65535 - 5, 'v') + "\r\n\n"},
  };
  for (const AtLimit& c : at) {
    SCOPED_TRACE(c.name);
    const Outcome whole = FeedWhole(c.stream);
    EXPECT_EQ(whole.result, Result::kDone);
    EXPECT_EQ(whole.body, "hello");
    EXPECT_EQ(whole.end, c.stream.size());
    ExpectSame(FeedInSteps(c.stream, 1), whole);
  }
}

}  // namespace
