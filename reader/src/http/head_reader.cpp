#include "http/head_reader.h"

#include <string.h>

#include <algorithm>

namespace tarnel_reader {

bool EndsHead(const std::string& head) {
  const size_t n = head.size();
  if (n < 2 || head[n - 1] != '\n') return false;
  // LF LF, but not as the first two bytes; CR LF after LF, but not as the
  // first three: a head's first line is its status line, however it ends.
  if (head[n - 2] == '\n') return n > 2;
  return n > 3 && head[n - 2] == '\r' && head[n - 3] == '\n';
}

size_t HeadReader::Feed(const char* data, size_t length) {
  if (state_ != State::kReading) return 0;
  const size_t room = limit_ - head_.size();
  const size_t span = std::min(length, room);
  // Only a line feed can end the head: the bytes between them are taken
  // whole.
  size_t taken = 0;
  while (taken < span) {
    const void* found = memchr(data + taken, '\n', span - taken);
    const size_t upto = found == nullptr ? span : static_cast<const char*>(found) - data + 1;
    head_.append(data + taken, upto - taken);
    taken = upto;
    if (found != nullptr && EndsHead(head_)) {
      state_ = State::kEnded;
      return taken;
    }
  }
  if (head_.size() >= limit_) state_ = State::kTooLong;
  return taken;
}

void HeadReader::Clear() {
  state_ = State::kReading;
  head_.clear();
}

}  // namespace tarnel_reader
