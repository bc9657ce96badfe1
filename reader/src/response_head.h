// Internal: consuming a response header from a connection one byte at a time.
#ifndef TARNEL_READER_RESPONSE_HEAD_H
#define TARNEL_READER_RESPONSE_HEAD_H

#include <string.h>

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

}  // namespace tarnel_reader

#endif  // TARNEL_READER_RESPONSE_HEAD_H
