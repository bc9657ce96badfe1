// The one reading of Retry-After (RFC 9110 section 10.2.3), for the host's
// start queue and the split's refused connections alike.
#include "http/retry_after.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RetryAfterTest, DelaySecondsAloneCount) {
  struct Case {
    const char* value;  // trimmed, as the head's facts give it
    int64_t seconds;
  } const cases[] = {
      {"", -1},
      {"0", 0},
      {"7", 7},
      {"0007", 7},
      {"120", 120},
      {"86400", 86400},
      {"86401", 86400},
      {"99999999999999999999999", 86400},
      // An HTTP-date, and what is neither.
      {"Wed, 21 Oct 2015 07:28:00 GMT", -1},
      {"7s", -1},
      {"7 8", -1},
      {"-1", -1},
      {"+5", -1},
      {"1.5", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarnel_reader::RetryAfterSeconds(c.value), c.seconds) << "[" << c.value << "]";
  }
}

}  // namespace
