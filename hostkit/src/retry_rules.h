// When the start queue tries a download again, and after what pause.
#ifndef TARNEL_HOSTKIT_RETRY_RULES_H
#define TARNEL_HOSTKIT_RETRY_RULES_H

#include <stdint.h>

#include <chrono>

#include "MultiTaskDown.h"

namespace hostkit {

// The longest Retry-After that is waited for; a longer one waits this long.
constexpr int kMaxRetryAfter = 60;

// A status that says "not now" rather than "no": the server, or one in
// front of it, is busy, failing for a while or timed out (408, 429, 500,
// 502, 503, 504).
bool TransientStatus(const TarnelFailure& why);

// A download that ended with this cause was cut off in its body (the
// connection closed, reset or silent): it is continued where it stopped.
bool EndRetried(int cause);

// A start refused with why is tried again: a transient status, or a server
// that went away before its answer's head (no answer, a time-out before the
// head, a connection closed or reset), as a cut-off body is. A
// continuation of a download that was under way (continuing) is also tried
// again when the server could not be reached. Other refusals (another
// status, TLS, a bad link, the save path) are final.
bool StartRetried(const TarnelFailure& why, bool continuing);

// The pause before retry number attempt (from 1): what the refusing
// answer's Retry-After asked for (retry_after seconds, -1 for none), at
// most kMaxRetryAfter; else 1, 2, 4 ... seconds, at most 30.
std::chrono::seconds RetryPause(int attempt, int64_t retry_after);

}  // namespace hostkit

#endif  // TARNEL_HOSTKIT_RETRY_RULES_H
