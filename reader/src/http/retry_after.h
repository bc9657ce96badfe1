// Internal: the one reading of a Retry-After field, for the host's start
// queue (MultiTaskDown::GetLastRetryAfter) and the split's refused
// connections alike.
#ifndef TARNEL_READER_RETRY_AFTER_H
#define TARNEL_READER_RETRY_AFTER_H

#include <stdint.h>

#include <string>

namespace tarnel_reader {

// The longest delay a Retry-After is read as: a day.
constexpr int64_t kMaxRetryAfterSeconds = 86400;

// The seconds a Retry-After value (trimmed, as ResponseHead gives it) asks
// for: delay-seconds (RFC 9110 section 10.2.3: digits alone), at most
// kMaxRetryAfterSeconds; -1 for none and for any other form. An HTTP-date
// counts as none: whoever waits then waits as without a Retry-After.
int64_t RetryAfterSeconds(const std::string& value);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_RETRY_AFTER_H
