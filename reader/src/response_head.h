// Internal: consuming a response header from a connection one byte at a time.
#ifndef TARNEL_READER_RESPONSE_HEAD_H
#define TARNEL_READER_RESPONSE_HEAD_H

#include <stdint.h>
#include <string.h>

#include <string>

namespace tarnel_reader {

// The header buffer of a task: at most kHeadLimit bytes and a NUL.
constexpr int kHeadBufferSize = 4096;
constexpr int kHeadLimit = kHeadBufferSize - 1;

enum class HeadEnd {
  kEnded,    // the empty line was read; nothing behind it
  kClosed,   // the connection ended or failed first; buffer holds what came
  kTooLong,  // kHeadLimit bytes came without the empty line
};

// Zeroes buffer and fills it with read_one(char* byte), which returns 1 for
// a byte read and anything else for the end of the stream or a failure. One
// byte per read, so the connection is left exactly at the first body byte.
template <typename ReadOne>
HeadEnd ReadResponseHead(char (&buffer)[kHeadBufferSize], ReadOne read_one) {
  memset(buffer, 0, sizeof(buffer));
  for (int i = 0; i < kHeadLimit; ++i) {
    if (read_one(&buffer[i]) != 1) return HeadEnd::kClosed;
    // The empty line counts from position 4 on: four line-end bytes at the
    // very start end nothing.
    if (i >= 4 && memcmp(&buffer[i - 3], "\r\n\r\n", 4) == 0) return HeadEnd::kEnded;
  }
  return HeadEnd::kTooLong;
}

// What the engine needs to know of a response head to read its body, read
// line by line (RFC 9112 sections 4, 5 and 6): header names count only at
// the start of a line, without regard to case; lines end at CR LF or LF.
struct HeadFacts {
  int status = 0;              // the status line's three digits; 0 without a status line
  std::string reason;          // the status line's reason phrase
  bool has_length = false;     // a valid Content-Length (duplicates all equal)
  uint64_t length = 0;
  bool chunked = false;        // Transfer-Encoding names chunked as its last coding
  bool other_coding = false;   // Transfer-Encoding without chunked last
  bool bad_length = false;     // a Content-Length that is not a number, or differing ones
};

HeadFacts ReadHeadFacts(const char* head);

// How a response's body is delimited (RFC 9112 section 6.3).
enum class BodyFraming {
  kNone,        // 1xx, 204 and 304 carry no body
  kChunked,     // Transfer-Encoding: chunked
  kLength,      // Content-Length bytes
  kUntilClose,  // everything until the server closes the connection
};

BodyFraming FramingOf(const HeadFacts& facts);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_RESPONSE_HEAD_H
