// Which refusals and ends the start queue tries again, and after what pause.
#include "retry_rules.h"

#include <gtest/gtest.h>

namespace {

using hostkit::EndRetried;
using hostkit::RetryPause;
using hostkit::StartRetried;

TarnelFailure Cause(int32_t cause, int32_t detail = 0) {
  TarnelFailure failure{};
  failure.cause = cause;
  failure.detail = detail;
  return failure;
}

TEST(RetryRules, StartsAreTriedAgainWhenTheServerWentAwayOrSaidNotNow) {
  const struct {
    TarnelFailure why;
    bool fresh;       // a first start
    bool continuing;  // a continuation of a download under way
  } cases[] = {
      // Gone before its answer's head: tried again, as a cut-off body is.
      {Cause(TARNEL_CAUSE_NO_ANSWER), true, true},
      {Cause(TARNEL_CAUSE_TIMED_OUT), true, true},
      {Cause(TARNEL_CAUSE_RECEIVE_FAILED), true, true},
      {Cause(TARNEL_CAUSE_CLOSED_EARLY), true, true},
      // "Not now".
      {Cause(TARNEL_CAUSE_HTTP_STATUS, 408), true, true},
      {Cause(TARNEL_CAUSE_HTTP_STATUS, 429), true, true},
      {Cause(TARNEL_CAUSE_HTTP_STATUS, 500), true, true},
      {Cause(TARNEL_CAUSE_HTTP_STATUS, 502), true, true},
      {Cause(TARNEL_CAUSE_HTTP_STATUS, 503), true, true},
      {Cause(TARNEL_CAUSE_HTTP_STATUS, 504), true, true},
      // Unreachable: only a download that was under way goes on.
      {Cause(TARNEL_CAUSE_CONNECTION_REFUSED), false, true},
      {Cause(TARNEL_CAUSE_CONNECT_TIMED_OUT), false, true},
      {Cause(TARNEL_CAUSE_CONNECT_FAILED), false, true},
      // "No": final.
      {Cause(TARNEL_CAUSE_HTTP_STATUS, 404), false, false},
      {Cause(TARNEL_CAUSE_HTTP_STATUS, 501), false, false},
      {Cause(TARNEL_CAUSE_TLS_CERTIFICATE), false, false},
      {Cause(TARNEL_CAUSE_TLS_HANDSHAKE), false, false},
      {Cause(TARNEL_CAUSE_BAD_LINK), false, false},
      {Cause(TARNEL_CAUSE_NAME_NOT_RESOLVED), false, false},
      {Cause(TARNEL_CAUSE_SAVE_PATH), false, false},
      {Cause(TARNEL_CAUSE_BAD_RESPONSE), false, false},
      {Cause(TARNEL_CAUSE_SHUT_DOWN), false, false},
      {Cause(TARNEL_CAUSE_STOPPED), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartRetried(c.why, false), c.fresh) << c.why.cause << " " << c.why.detail;
    EXPECT_EQ(StartRetried(c.why, true), c.continuing) << c.why.cause << " " << c.why.detail;
  }
}

TEST(RetryRules, OnlyACutOffBodyIsContinued) {
  for (int cause : {TARNEL_CAUSE_CLOSED_EARLY, TARNEL_CAUSE_TIMED_OUT, TARNEL_CAUSE_RECEIVE_FAILED})
    EXPECT_TRUE(EndRetried(cause)) << cause;
  for (int cause : {TARNEL_CAUSE_NONE, TARNEL_CAUSE_WRITE_ERROR, TARNEL_CAUSE_BAD_CHUNKS,
                    TARNEL_CAUSE_BAD_RESPONSE, TARNEL_CAUSE_SHUT_DOWN, TARNEL_CAUSE_STOPPED})
    EXPECT_FALSE(EndRetried(cause)) << cause;
}

TEST(RetryRules, PauseIsRetryAfterUpToAMinuteElseADoublingBackOff) {
  const struct {
    int attempt;
    int64_t retry_after;
    int seconds;
  } cases[] = {
      {1, -1, 1},   {2, -1, 2}, {3, -1, 4}, {5, -1, 16}, {6, -1, 30},
      {40, -1, 30}, {1, 0, 0},  {3, 7, 7},  {1, 60, 60}, {1, 86400, 60},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RetryPause(c.attempt, c.retry_after).count(), c.seconds)
        << c.attempt << " " << c.retry_after;
}

}  // namespace
