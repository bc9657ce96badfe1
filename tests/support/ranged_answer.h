// Answers of a server that honours closed ranges ("bytes=a-b") as well as
// open ones ("bytes=a-"), with If-Range, for the tests of downloads over
// several connections, and what such a download may ask for.
#ifndef TARNEL_TESTS_SUPPORT_RANGED_ANSWER_H
#define TARNEL_TESTS_SUPPORT_RANGED_ANSWER_H

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "history/resume_record.h"
#include "test_server.h"

namespace tarnel_test {

// A Range value "bytes=a-b" or "bytes=a-" of a body of size bytes (last cut
// to the body's end); false for anything else.
inline bool ParseRange(const std::string& value, size_t size, size_t* first, size_t* last) {
  unsigned long long a = 0, b = 0;
  char dash = 0;
  if (sscanf(value.c_str(), "bytes=%llu%c%llu", &a, &dash, &b) == 3 && dash == '-') {
    *first = a;
    *last = b;
  } else if (sscanf(value.c_str(), "bytes=%llu%c", &a, &dash) == 2 && dash == '-') {
    *first = a;
    *last = size - 1;
  } else {
    return false;
  }
  if (*last >= size) *last = size - 1;
  return *first <= *last;
}

// body as a server that honours single ranges "a-b" and "a-" with If-Range
// against etag (Response::Ranged), paced per connection: piece bytes, then
// delay_ms.
inline Response Ranges(const Request& request, const std::string& body, const std::string& etag,
                       size_t piece = 0, int delay_ms = 0) {
  Response answer = Response::Ranged(request, body, etag);
  answer.headers.push_back("Accept-Ranges: bytes");
  if (piece > 0) {
    answer.pieces = {piece};
    answer.piece_delay_ms = delay_ms;
  }
  return answer;
}

// Each request for target from the first'th on asks for a closed range
// inside the bytes held leaves out of size, with If-Range etag, and
// together they ask for every byte missing.
inline void ExpectOnlyMissingAsked(const std::vector<Request>& requests, size_t first,
                                   const std::string& target, const tarnel_reader::ByteRanges& held,
                                   size_t size, const std::string& etag) {
  const tarnel_reader::ByteRanges missing = tarnel_reader::MissingRanges(held, size);
  tarnel_reader::ByteRanges asked;
  for (size_t k = first; k < requests.size(); ++k) {
    const Request& r = requests[k];
    if (r.target != target) continue;
    const std::string range = r.Header("Range");
    size_t a = 0, b = 0;
    ASSERT_TRUE(ParseRange(range, size, &a, &b) && range.back() != '-') << range;
    EXPECT_EQ(r.Header("If-Range"), etag);
    EXPECT_TRUE(std::any_of(missing.begin(), missing.end(), [&](const tarnel_reader::ByteRange& m) {
      return a >= m.first && b < m.end;
    })) << range;
    asked.push_back({a, b + 1});
  }
  EXPECT_EQ(tarnel_reader::JoinedRanges(asked), missing);
}

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SUPPORT_RANGED_ANSWER_H
