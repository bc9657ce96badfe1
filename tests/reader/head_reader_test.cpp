// The one reader of answer heads: where a head ends, fed the same bytes in
// any pieces, and the limit it shares with the parser.
#include "http/head_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ResponseHead.h"

namespace {

using tarnel_reader::HeadReader;

struct Fed {
  HeadReader::State state;
  std::string head;
  std::string rest;  // the bytes behind the head: the read-ahead
};

// Feeds text in pieces whose sizes the generator picks (1 to most bytes).
Fed FeedInPieces(const std::string& text, std::mt19937* random, size_t most) {
  HeadReader reader;
  std::string rest;
  size_t at = 0;
  while (at < text.size()) {
    const size_t size = std::min(text.size() - at, 1 + (*random)() % most);
    const size_t taken = reader.Feed(text.data() + at, size);
    rest.append(text, at + taken, size - taken);
    at += size;
  }
  return {reader.state(), reader.head(), rest};
}

TEST(HeadReaderTest, EndsAtTheFirstEmptyLineHoweverTheBytesArePieced) {
  struct Case {
    const char* name;
    std::string text;
    size_t head;  // bytes of the head; npos: not ended
  } const cases[] = {
      {"CR LF", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody\r\n\r\n", 25},
      {"LF alone", "HTTP/1.1 200 OK\nA: b\n\nbody", 22},
      {"LF then CR LF", "HTTP/1.1 200 OK\r\nA: b\n\r\nbody", 24},
      {"no fields", "HTTP/1.1 204 No Content\r\n\r\n", 27},
      // A first line that is empty does not end a head.
      {"LF LF first", "\n\nHTTP/1.1 200 OK\n\nbody", 19},
      {"LF CR LF first", "\n\r\nX\n\nbody", 6},
      {"cut off", "HTTP/1.1 200 OK\r\nA: b\r\n", std::string::npos},
      {"lone CRs", "HTTP/1.1 200 OK\r\r\rA\r\n\r\nbody", 23},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t most : {1, 2, 3, 7, 64}) {
      for (int round = 0; round < 20; ++round) {
        Fed fed = FeedInPieces(c.text, &random, most);
        if (c.head == std::string::npos) {
          EXPECT_EQ(fed.state, HeadReader::State::kReading);
          EXPECT_EQ(fed.head, c.text);
          EXPECT_EQ(fed.rest, "");
        } else {
          EXPECT_EQ(fed.state, HeadReader::State::kEnded);
          EXPECT_EQ(fed.head, c.text.substr(0, c.head));
          EXPECT_EQ(fed.rest, c.text.substr(c.head));
        }
      }
    }
  }
}

// The reader stops where the parser does: a head of the parser's most
// bytes ends, one byte more is too long, and the bytes past the limit are
// left to the caller.
TEST(HeadReaderTest, DrawsTheLineWhereTheParserDoes) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const size_t fill = ResponseHead::kMaxHead - status.size() - 2;  // "X: ...\r\n"
  const std::string longest = status + "X:" + std::string(fill - 2, 'x') + "\r\n\r\n";
  ASSERT_EQ(longest.size(), tarnel_reader::kHeadReadLimit);
  const std::string over = status + "X:" + std::string(fill - 1, 'x') + "\r\n\r\n";
  std::mt19937 random(11);
  for (const std::string* text : {&longest, &over}) {
    Fed fed = FeedInPieces(*text + "body", &random, 4095);
    ResponseHead parsed;
    const bool ok = parsed.Parse(text->data(), text->size());
    if (text == &longest) {
      EXPECT_EQ(fed.state, HeadReader::State::kEnded);
      EXPECT_EQ(fed.head, longest);
      EXPECT_EQ(fed.rest, "body");
      EXPECT_TRUE(ok);
    } else {
      EXPECT_EQ(fed.state, HeadReader::State::kTooLong);
      EXPECT_EQ(fed.head.size(), tarnel_reader::kHeadReadLimit);
      EXPECT_EQ(fed.rest, over.substr(tarnel_reader::kHeadReadLimit) + "body");
      EXPECT_EQ(parsed.error(), ResponseHead::Error::kTooLong);
    }
  }
}

// The next head on the same connection (after an interim answer) starts
// afresh, from the bytes read ahead.
TEST(HeadReaderTest, ClearedItReadsTheNextHead) {
  const std::string text = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nbody";
  HeadReader reader;
  const size_t first = reader.Feed(text.data(), text.size());
  EXPECT_EQ(reader.head(), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(reader.Feed("more", 4), 0u);
  reader.Clear();
  const size_t second = reader.Feed(text.data() + first, text.size() - first);
  EXPECT_EQ(reader.state(), HeadReader::State::kEnded);
  EXPECT_EQ(reader.head(), "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(text.substr(first + second), "body");
}

}  // namespace
