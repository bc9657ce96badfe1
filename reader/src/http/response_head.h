// Internal: the specified byte-wise reading of a response header, and the
// facts of a head that every hop's answer is judged by (computed once per
// head, from the parser's line-based reading).
#ifndef TARNEL_READER_RESPONSE_HEAD_H
#define TARNEL_READER_RESPONSE_HEAD_H

#include <stdint.h>
#include <string.h>

#include <string>

#include "ResponseHead.h"
#include "TarnelHttpParser.h"

namespace tarnel_reader {

// The header buffer of a task: at most kHeadLimit bytes and a NUL.
constexpr int kHeadBufferSize = 4096;
constexpr int kHeadLimit = kHeadBufferSize - 1;

enum class HeadEnd {
  kEnded,     // the empty line was read; nothing behind it
  kClosed,    // the connection ended or failed first; buffer holds what came
  kTooLong,   // the limit's bytes came without the empty line
  kTimedOut,  // the head did not end by its deadline; buffer holds what came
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

// What the engine needs to know of a response head to read its body, from
// the parser's line-based reading (ResponseHead): header names count only at
// the start of a line, without regard to case; lines end at CR LF or LF.
struct HeadFacts {
  int status = 0;           // the status line's three digits; 0 without a status line
  std::string version;      // "HTTP/1.0" or "HTTP/1.1"; empty without a status line
  std::string reason;       // the status line's reason phrase
  bool has_length = false;  // a valid Content-Length (duplicates all equal)
  uint64_t length = 0;
  std::string transfer_encoding;  // Transfer-Encoding's value, its lines joined; empty without
  bool chunked = false;           // Transfer-Encoding names chunked as its last coding
  bool other_coding = false;      // Transfer-Encoding without chunked last
  bool bad_length = false;        // a Content-Length that is not a number, or differing ones
  bool malformed = false;         // a bare CR or a NUL in the head
  // More than ResponseHead::kMaxHead bytes before the empty line: the fields
  // past the limit were not read.
  bool too_long = false;
  bool redirect = false;  // 301, 302, 303, 307 or 308 with a Location
  std::string location;   // the Location line's value
  std::string file_name;  // what Content-Disposition offers, UTF-8
  // The first line of each, as given (trimmed); empty when absent.
  std::string content_range;
  std::string etag;
  std::string last_modified;
  std::string retry_after;
};

// An interim answer (RFC 9110 section 15.2): a 1xx other than 101, which
// the final answer follows on the same connection.
inline bool IsInterim(int status) { return status >= 100 && status < 200 && status != 101; }

// The facts of a head the parser has read.
HeadFacts FactsOf(const ResponseHead& head);
// The same, reading head first.
HeadFacts ReadHeadFacts(const std::string& head);

// How a response's body is delimited (RFC 9112 section 6.3).
enum class BodyFraming {
  kNone,        // 1xx, 204 and 304 carry no body
  kChunked,     // Transfer-Encoding: chunked
  kLength,      // Content-Length bytes
  kUntilClose,  // everything until the server closes the connection
};

BodyFraming FramingOf(const HeadFacts& facts);

// Fills the parse record a host reads (a probe's answer) from the facts of
// a hop's head, the same facts the walk decides by, so the two never tell
// different stories: the status as the record gives it (200, 301, 302, 307,
// -1 for any other code; unchanged without a status line), the Location
// only of a 301, 302 or 307 that the walk follows (see HeadFacts::redirect,
// which also follows 303 and 308: their record says -1), and the
// length and file name where the head gives them. Fields the head leaves
// out keep what they held, as for the hops of a redirect chain.
void FillResponseRecord(const HeadFacts& facts, ParseServerResp* resp);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_RESPONSE_HEAD_H
