// Internal: the one reader of answer heads that the start's redirect walk,
// the probe and the split's connections use.
//
// Bytes are fed as a connection gives them, in pieces of any size; the
// reader keeps the head's bytes and says how many of a piece were the
// head's, so that the bytes behind the empty line (the body's first bytes,
// or the next head after an interim answer) stay with the caller as read
// ahead. No sockets: one object per head, used by one thread at a time.
// The specified byte-wise readers (ReadResponseHead in response_head.h)
// stay apart.
#ifndef TARNEL_READER_HEAD_READER_H
#define TARNEL_READER_HEAD_READER_H

#include <stddef.h>

#include <string>

#include "ResponseHead.h"

namespace tarnel_reader {

// The bytes of a head read at most: the most the parser takes
// (ResponseHead::kMaxHead before the empty line, and the empty line), so
// that the reader and the parser draw the line at the same byte.
constexpr size_t kHeadReadLimit = ResponseHead::kMaxHeadSize;

class HeadReader {
 public:
  enum class State {
    kReading,  // no empty line yet
    kEnded,    // the empty line was read: head() is the whole head
    kTooLong,  // limit bytes came without the empty line
  };

  explicit HeadReader(size_t limit = kHeadReadLimit) : limit_(limit) {}

  // Takes the head's bytes of data[0..length): up to and including the
  // empty line that ends the head (a line end, CR LF or LF, right after
  // another one, past the first line's start), at most up to the limit.
  // Returns how many bytes it took; the rest are not the head's. Takes none
  // once the head has ended or is too long.
  size_t Feed(const char* data, size_t length);

  State state() const { return state_; }
  // The head's bytes so far (the empty line included once it ended).
  const std::string& head() const { return head_; }
  // Forgets the head, for the next one on the same connection.
  void Clear();

 private:
  size_t limit_;
  State state_ = State::kReading;
  std::string head_;
};

// True when head ends with the empty line that ends a head (see Feed).
bool EndsHead(const std::string& head);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_HEAD_READER_H
