#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TransferDecoder.h"
#include "compressed.h"

namespace {

using Result = TransferDecoder::Result;

std::string Compress(const std::string& content, int window_bits) {
  std::string out = tarnel_test::Compressed(content, window_bits);
  EXPECT_FALSE(out.empty());
  return out;
}
std::string Gzip(const std::string& content) { return Compress(content, 15 + 16); }
std::string Zlib(const std::string& content) { return Compress(content, 15); }

std::string Chunked(const std::string& body, size_t size) {
  std::string out;
  char line[32];
  for (size_t at = 0; at < body.size(); at += size) {
    const size_t n = std::min(size, body.size() - at);
    snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Random bytes, and text that compresses well (so one input byte gives many).
std::string Content(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[i] = i % 3 == 0 ? static_cast<char>(random()) : "Tarnel "[i % 7];
  }
  return out;
}

struct Outcome {
  Result result = Result::kMore;  // of the last Feed (Finish when finished)
  std::string content;
};

// Feeds stream in pieces of piece bytes (each in a heap block of exactly its
// size), stopping at the first result but kMore; then Finish when asked.
Outcome Decode(const std::string& coding, const std::string& stream, size_t piece,
               bool finish = true) {
  Outcome o;
  TransferDecoder decoder;
  EXPECT_TRUE(decoder.Init(coding)) << coding << ": " << decoder.error();
  auto sink = [&o](const char* data, size_t length) {
    o.content.append(data, length);
    return true;
  };
  for (size_t at = 0; at < stream.size() && o.result == Result::kMore; at += piece) {
    const size_t n = std::min(piece, stream.size() - at);
    std::unique_ptr<char[]> bytes(new char[n]);
    std::memcpy(bytes.get(), stream.data() + at, n);
    o.result = decoder.Feed(bytes.get(), n, sink);
  }
  if (o.result != Result::kMore) {
    // Every later call repeats the end and hands out nothing.
    char more[] = "1\r\nx\r\n0\r\n\r\n";
    const size_t before = o.content.size();
    EXPECT_EQ(decoder.Feed(more, sizeof more - 1, sink), o.result);
    EXPECT_EQ(decoder.Finish(), o.result);
    EXPECT_EQ(o.content.size(), before);
  } else if (finish) {
    o.result = decoder.Finish();
  }
  return o;
}

TEST(TransferDecoderCodings, AcceptsWhatItCanUndoAndNamesWhatItCannot) {
  struct Case {
    const char* value;
    bool accepted;
    bool chunked;
    bool compressed;
    const char* error;  // a part of error() when refused
  } cases[] = {
      {"chunked", true, true, false, ""},
      {"gzip", true, false, true, ""},
      {"x-gzip", true, false, true, ""},
      {"deflate", true, false, true, ""},
      {"GZip , Chunked", true, true, true, ""},
      {"gzip;level=\"9, fast\" , chunked", true, true, true, ""},
      {"identity", true, false, false, ""},
      {"identity, chunked", true, true, false, ""},
      {" , ,chunked, ", true, true, false, ""},
      {"", true, false, false, ""},
      {"br", false, false, false, "\"br\" is not supported"},
      {"compress, chunked", false, false, false, "\"compress\" is not supported"},
      {"chunked, gzip", false, false, false, "follows chunked"},
      {"chunked, chunked", false, false, false, "follows chunked"},
      {"gzip, deflate, chunked", false, false, false, "more than one"},
      {"gzip, gzip", false, false, false, "more than one"},
      {"gzip x", false, false, false, "malformed"},
      {"\"gzip\"", false, false, false, "malformed"},
      {"gzip;name=\"open, chunked", false, false, false, "malformed"},
  };
  for (const Case& c : cases) {
    TransferDecoder decoder;
    EXPECT_EQ(decoder.Init(c.value), c.accepted) << c.value;
    if (c.accepted) {
      EXPECT_EQ(decoder.chunked(), c.chunked) << c.value;
      EXPECT_EQ(decoder.compressed(), c.compressed) << c.value;
      EXPECT_EQ(decoder.error(), "") << c.value;
    } else {
      EXPECT_NE(decoder.error().find(c.error), std::string::npos)
          << c.value << ": " << decoder.error();
    }
  }
  // A long name is not repeated whole.
  TransferDecoder decoder;
  EXPECT_FALSE(decoder.Init(std::string(5000, 'b')));
  EXPECT_LT(decoder.error().size(), 200u);
}

// Every coding, fed whole and in pieces that split the streams anywhere,
// gives back the content, and ends as its framing says.
TEST(TransferDecoderBodies, UndoesEachCodingFedInAnyPieces) {
  const std::string content = Content(300000, 1);
  const std::string small = Content(1000, 2);
  struct Case {
    const char* name;
    std::string coding;
    std::string stream;
    std::string content;
  } cases[] = {
      {"gzip", "gzip", Gzip(content), content},
      {"x-gzip-chunked", "x-gzip, chunked", Chunked(Gzip(content), 4096), content},
      {"deflate", "deflate", Zlib(content), content},
      {"deflate-chunked", "deflate, chunked", Chunked(Zlib(content), 777), content},
      {"two-gzip-members", "gzip", Gzip(small) + Gzip(content), small + content},
      {"gzip-of-nothing", "gzip, chunked", Chunked(Gzip(""), 5), ""},
      {"chunked", "chunked", Chunked(content, 1000), content},
      {"identity", "identity", small, small},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4095}, c.stream.size() + 1}) {
      Outcome o = Decode(c.coding, c.stream, piece);
      EXPECT_EQ(o.result, Result::kDone) << c.name << " in pieces of " << piece;
      EXPECT_TRUE(o.content == c.content) << c.name << " in pieces of " << piece;
    }
  }
}

// A stream that stops inside a coding is cut off, one that is damaged or
// has bytes behind its end is bad (even when all of its content came out
// first); neither is ever whole.
TEST(TransferDecoderBodies, StreamsCutOrDamagedAreNeverWhole) {
  const std::string content = Content(100000, 3);
  const std::string gzip = Gzip(content);
  std::string damaged = gzip;
  damaged[damaged.size() / 2] ^= 0x55;
  std::string bad_check = gzip;
  bad_check[bad_check.size() - 6] ^= 1;  // the CRC-32 of the trailer
  struct Case {
    const char* name;
    std::string coding;
    std::string stream;
    Result result;
  } cases[] = {
      {"gzip-cut", "gzip", gzip.substr(0, gzip.size() / 2), Result::kMore},
      {"gzip-without-trailer", "gzip", gzip.substr(0, gzip.size() - 8), Result::kMore},
      {"gzip-of-no-bytes", "gzip", "", Result::kMore},
      {"chunks-cut", "gzip, chunked", Chunked(gzip, 1000).substr(0, 5000), Result::kMore},
      {"last-chunk-inside-gzip", "gzip, chunked", Chunked(gzip.substr(0, 50000), 1000),
       Result::kBadCoding},
      {"damaged", "gzip", damaged, Result::kBadCoding},
      {"check-value", "gzip", bad_check, Result::kBadCoding},
      {"garbage-after-gzip", "gzip", gzip + "garbage", Result::kBadCoding},
      {"bytes-after-deflate", "deflate", Zlib(content) + Zlib("x"), Result::kBadCoding},
      {"not-gzip", "gzip", content, Result::kBadCoding},
      {"bad-chunks", "gzip, chunked", Chunked(gzip, 1000).substr(0, 3 * 1007) + "zz\r\n",
       Result::kBadChunks},
  };
  for (const Case& c : cases) {
    Outcome o = Decode(c.coding, c.stream, 4095);
    EXPECT_EQ(o.result, c.result) << c.name;
    // What came out of a stream cut off is as far as it came.
    if (c.result == Result::kMore) {
      EXPECT_TRUE(content.compare(0, o.content.size(), o.content) == 0) << c.name;
    }
  }
  TransferDecoder decoder;
  ASSERT_TRUE(decoder.Init("gzip"));
  std::string bytes = damaged;
  EXPECT_EQ(decoder.Feed(&bytes[0], bytes.size(), [](const char*, size_t) { return true; }),
            Result::kBadCoding);
  EXPECT_NE(decoder.error().find("gzip transfer coding is damaged"), std::string::npos)
      << decoder.error();
}

// A sink that takes no more ends the decoding there for good.
TEST(TransferDecoderBodies, ASinkThatStopsEndsTheDecoding) {
  const std::string content = Content(200000, 4);
  std::string stream = Chunked(Gzip(content), 100000);
  TransferDecoder decoder;
  ASSERT_TRUE(decoder.Init("gzip, chunked"));
  std::string taken;
  auto sink = [&taken](const char* data, size_t length) {
    taken.append(data, length);
    return taken.size() < 50000;
  };
  EXPECT_EQ(decoder.Feed(&stream[0], stream.size(), sink), Result::kStopped);
  EXPECT_GE(taken.size(), 50000u);
  EXPECT_LT(taken.size(), content.size());
  EXPECT_TRUE(content.compare(0, taken.size(), taken) == 0);
  const size_t before = taken.size();
  EXPECT_EQ(decoder.Feed(&stream[0], stream.size(), sink), Result::kStopped);
  EXPECT_EQ(decoder.Finish(), Result::kStopped);
  EXPECT_EQ(taken.size(), before);
}

}  // namespace
