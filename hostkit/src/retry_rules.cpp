#include "retry_rules.h"

#include <algorithm>

namespace hostkit {

bool TransientStatus(const TarnelFailure& why) {
  if (why.cause != TARNEL_CAUSE_HTTP_STATUS) return false;
  switch (why.detail) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

bool EndRetried(int cause) {
  return cause == TARNEL_CAUSE_CLOSED_EARLY || cause == TARNEL_CAUSE_TIMED_OUT ||
         cause == TARNEL_CAUSE_RECEIVE_FAILED;
}

bool StartRetried(const TarnelFailure& why, bool continuing) {
  const int cause = why.cause;
  if (TransientStatus(why) || EndRetried(cause) || cause == TARNEL_CAUSE_NO_ANSWER) return true;
  return continuing &&
         (cause == TARNEL_CAUSE_CONNECTION_REFUSED || cause == TARNEL_CAUSE_CONNECT_TIMED_OUT ||
          cause == TARNEL_CAUSE_CONNECT_FAILED);
}

std::chrono::seconds RetryPause(int attempt, int64_t retry_after) {
  if (retry_after >= 0) return std::chrono::seconds(std::min<int64_t>(retry_after, kMaxRetryAfter));
  return std::chrono::seconds(attempt >= 6 ? 30 : std::min(30, 1 << (attempt - 1)));
}

}  // namespace hostkit
