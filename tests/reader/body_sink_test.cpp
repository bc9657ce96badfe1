// The one way a body reaches its file: where it ends by its framing and
// bound, its chunks undone, and writes at offsets kept within their limit,
// whatever pieces the connection gives.
#include "http/body_sink.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <memory>
#include <random>
#include <string>

#include "TransferDecoder.h"

namespace {

using tarnel_reader::BodyFraming;
using tarnel_reader::BodySink;
using Step = BodySink::Step;

// Lets unique_ptr own a FILE. It skips its deleter for a null pointer, so a failed tmpfile() never
// reaches fclose.
struct FileClose {
  void operator()(FILE* file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileClose>;

// Flushes first so that bytes still in stdio's buffer are read back too, and leaves the position
// at the end of the file.
std::string Contents(FILE* file) {
  fflush(file);
  std::string out;
  rewind(file);
  char bytes[512];
  size_t n;
  while ((n = fread(bytes, 1, sizeof(bytes), file)) > 0) out.append(bytes, n);
  return out;
}

// Null for a body without a transfer coding. EXPECT_TRUE, since gtest's ASSERT macros need a
// function that returns void.
std::unique_ptr<TransferDecoder> Decoder(const char* coding) {
  if (coding == nullptr) return nullptr;
  auto decoder = std::make_unique<TransferDecoder>();
  EXPECT_TRUE(decoder->Init(coding));
  return decoder;
}

TEST(BodySinkTest, EndsWhereItsFramingAndBoundSay) {
  struct Case {
    const char* name;
    BodyFraming framing;
    uint64_t bound;
    bool must_fill;
    const char* coding;
    std::string wire;
    bool closed;  // the server closes after the wire's bytes
    Step step;
    std::string content;
  } const cases[] = {
      {"length", BodyFraming::kLength, 5, false, nullptr, "helloEXTRA", false, Step::kDone,
       "hello"},
      {"length, more to come", BodyFraming::kLength, 9, false, nullptr, "hello", false, Step::kMore,
       "hello"},
      {"length, cut off", BodyFraming::kLength, 9, false, nullptr, "hello", true, Step::kCutOff,
       "hello"},
      {"until the close", BodyFraming::kUntilClose, BodySink::kUnbounded, false, nullptr, "abc",
       true, Step::kDone, "abc"},
      {"a range ended early by the close", BodyFraming::kUntilClose, 5, true, nullptr, "abc", true,
       Step::kCutOff, "abc"},
      {"chunked", BodyFraming::kChunked, BodySink::kUnbounded, false, "chunked",
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nNEXT", false, Step::kDone, "abcde"},
      {"chunked, closed before its last chunk", BodyFraming::kChunked, BodySink::kUnbounded, false,
       "chunked", "3\r\nabc\r\n", true, Step::kCutOff, "abc"},
      {"chunked range whose last chunk comes early", BodyFraming::kChunked, 10, true, "chunked",
       "3\r\nabc\r\n0\r\n\r\n", false, Step::kCutOff, "abc"},
      {"chunked range that ends at its bound", BodyFraming::kChunked, 4, true, "chunked",
       "6\r\nabcdef\r\n0\r\n\r\n", false, Step::kDone, "abcd"},
      {"malformed chunks", BodyFraming::kChunked, BodySink::kUnbounded, false, "chunked",
       "zz\r\nabc", false, Step::kBadChunks, ""},
  };
  std::mt19937 random(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 10; ++round) {
      File file(tmpfile());
      ASSERT_TRUE(file);
      BodySink sink(file.get(), c.framing, c.bound, c.must_fill, Decoder(c.coding));
      std::string wire = c.wire;
      Step step = Step::kMore;
      for (size_t at = 0; at < wire.size() && step == Step::kMore;) {
        // Pieces of 1 to 6 bytes, so a cut can fall inside a size line or between its CR and LF.
        // The seed is fixed, so each run makes the same cuts.
        const size_t size = std::min(wire.size() - at, 1 + random() % 6);
        step = sink.Take(&wire[at], size);
        at += size;
      }
      // The close matters just to a body still waiting: it completes kUntilClose without
      // must_fill, and cuts off a length, a chunked body or a range not yet filled.
      if (c.closed && step == Step::kMore) step = sink.Closed();
      EXPECT_EQ(step, c.step);
      EXPECT_EQ(Contents(file.get()), c.content);
      EXPECT_EQ(sink.stored(), c.content.size());
    }
  }
}

// Writes at offsets stay below their limit: the bytes past it are another
// connection's, dropped but counted in where the connection's next byte
// belongs.
TEST(BodySinkTest, WritesAtOffsetsUpToTheLimit) {
  File file(tmpfile());
  ASSERT_TRUE(file);
  BodySink sink(file.get(), BodyFraming::kLength, 10, true);
  sink.WriteAt(4);
  sink.LimitTo(7);
  std::string wire = "abcdef";
  // Offsets 4 to 6 take abc, as the limit 7 is exclusive. def is dropped, yet offset() moves on by
  // all six bytes: 4 + 6 = 10.
  EXPECT_EQ(sink.Take(&wire[0], wire.size()), Step::kLimit);
  EXPECT_EQ(sink.stored(), 3u);
  EXPECT_EQ(sink.offset(), 10u);
  EXPECT_EQ(Contents(file.get()), std::string(4, '\0') + "abc");
  // Raised between reads, the limit lets the next read's bytes through.
  File other(tmpfile());
  BodySink raised(other.get(), BodyFraming::kLength, 6, true);
  raised.WriteAt(2);
  raised.LimitTo(5);
  std::string first = "abc";
  EXPECT_EQ(raised.Take(&first[0], 3), Step::kMore);
  raised.LimitTo(8);
  std::string second = "defXY";
  // abc filled offsets 2 to 4, up to the old limit. def now goes to 5 to 7 and completes the bound
  // of 6, which counts the body's bytes, not file offsets; XY lies behind the end and is left out.
  EXPECT_EQ(raised.Take(&second[0], 5), Step::kDone);
  EXPECT_EQ(Contents(other.get()), std::string(2, '\0') + "abcdef");
}

TEST(BodySinkTest, ReadsNoFurtherThanAKnownEnd) {
  File file(tmpfile());
  BodySink bounded(file.get(), BodyFraming::kLength, 5000, false);
  EXPECT_EQ(bounded.ReadSize(4095), 4095);
  std::string wire(4000, 'x');
  EXPECT_EQ(bounded.Take(&wire[0], wire.size()), Step::kMore);
  // 5000 - 4000 leaves 1000, so a read cannot run into what follows the body.
  EXPECT_EQ(bounded.ReadSize(4095), 1000);
  BodySink coded(file.get(), BodyFraming::kChunked, 5000, false, Decoder("chunked"));
  // The bound is on the content, while reads bring size lines as well, so it does not shorten
  // them.
  EXPECT_EQ(coded.ReadSize(4095), 4095);
  EXPECT_TRUE(BodySink(file.get(), BodyFraming::kNone, BodySink::kUnbounded, false).Empty());
  EXPECT_TRUE(BodySink(file.get(), BodyFraming::kLength, 0, false).Empty());
}

TEST(BodySinkTest, AFileThatTakesNothingFailsTheBody) {
  File file(tmpfile());
  ASSERT_TRUE(file);
  // Opens the same file again through Linux's /proc, for reading only, so that writes to it fail
  // whatever the user's rights.
  const std::string path = "/proc/self/fd/" + std::to_string(fileno(file.get()));
  File read_only(fopen(path.c_str(), "r"));
  ASSERT_TRUE(read_only);
  // Once at the file's own position, once at an offset. hello fills the bound of 5, so an
  // overlooked write error would show as kDone.
  for (bool at_offset : {false, true}) {
    BodySink sink(read_only.get(), BodyFraming::kLength, 5, false);
    if (at_offset) sink.WriteAt(0);
    std::string wire = "hello";
    EXPECT_EQ(sink.Take(&wire[0], wire.size()), Step::kWriteFailed);
    EXPECT_NE(sink.write_error(), 0);
    EXPECT_EQ(sink.stored(), 0u);
  }
}

}  // namespace
