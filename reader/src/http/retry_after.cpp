#include "http/retry_after.h"

namespace tarnel_reader {

int64_t RetryAfterSeconds(const std::string& value) {
  if (value.empty()) return -1;
  int64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return -1;
    // Past the cap the digits still count as delay-seconds, read as the cap.
    if (seconds < kMaxRetryAfterSeconds) seconds = seconds * 10 + (c - '0');
  }
  return seconds < kMaxRetryAfterSeconds ? seconds : kMaxRetryAfterSeconds;
}

}  // namespace tarnel_reader
