// Whether a new link's answer is the version of the file a partial download
// holds, and what an answer head says of its version.
#include <gtest/gtest.h>

#include "LinkRefresh.h"

namespace {

using hostkit::FileVersion;
using hostkit::JudgeRefresh;
using hostkit::RefreshVerdict;
using hostkit::VersionOfHead;

TEST(LinkRefresh, OnlyTheSameLengthAndTheRecordedValidatorsContinue) {
  const std::string lm = "Tue, 01 Dec 2026 10:00:00 GMT";
  const std::string other_lm = "Wed, 02 Dec 2026 10:00:00 GMT";
  const struct {
    const char* what;
    FileVersion recorded, answered;
    RefreshVerdict verdict;
  } cases[] = {
      {"same length and ETag", {1000, "\"v1\"", ""}, {1000, "\"v1\"", ""}, RefreshVerdict::kAgrees},
      {"same length, ETag and Last-Modified",
       {1000, "\"v1\"", lm},
       {1000, "\"v1\"", lm},
       RefreshVerdict::kAgrees},
      {"same length and Last-Modified", {1000, "", lm}, {1000, "", lm}, RefreshVerdict::kAgrees},
      {"record without validators, same length",
       {1000, "", ""},
       {1000, "\"new\"", other_lm},
       RefreshVerdict::kAgrees},
      {"the answer adds a validator the record lacks",
       {1000, "\"v1\"", ""},
       {1000, "\"v1\"", lm},
       RefreshVerdict::kAgrees},
      {"another length", {1000, "\"v1\"", lm}, {999, "\"v1\"", lm}, RefreshVerdict::kLengthDiffers},
      {"another length, no validators",
       {1000, "", ""},
       {2000, "", ""},
       RefreshVerdict::kLengthDiffers},
      {"another ETag", {1000, "\"v1\"", lm}, {1000, "\"v2\"", lm}, RefreshVerdict::kEtagDiffers},
      {"the ETag is gone", {1000, "\"v1\"", ""}, {1000, "", ""}, RefreshVerdict::kEtagDiffers},
      {"a weak ETag for a strong one",
       {1000, "\"v1\"", ""},
       {1000, "W/\"v1\"", ""},
       RefreshVerdict::kEtagDiffers},
      {"another Last-Modified",
       {1000, "", lm},
       {1000, "", other_lm},
       RefreshVerdict::kLastModifiedDiffers},
      {"same ETag, another Last-Modified",
       {1000, "\"v1\"", lm},
       {1000, "\"v1\"", other_lm},
       RefreshVerdict::kLastModifiedDiffers},
      {"the Last-Modified is gone",
       {1000, "", lm},
       {1000, "", ""},
       RefreshVerdict::kLastModifiedDiffers},
      {"the answer names no length",
       {1000, "\"v1\"", ""},
       {0, "\"v1\"", ""},
       RefreshVerdict::kLengthUnknown},
      {"the record names no length",
       {0, "\"v1\"", ""},
       {1000, "\"v1\"", ""},
       RefreshVerdict::kLengthUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgeRefresh(c.recorded, c.answered), c.verdict) << c.what;
}

TEST(LinkRefresh, AnAnswerHeadNamesItsCompleteLengthAndValidators) {
  const struct {
    const char* head;
    uint64_t total;
    const char* etag;
    const char* last_modified;
  } cases[] = {
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-999/1000\r\n"
       "Content-Length: 900\r\nETag: \"v1\"\r\nLast-Modified: Tue, 01 Dec 2026 10:00:00 "
       "GMT\r\n\r\n",
       1000, "\"v1\"", "Tue, 01 Dec 2026 10:00:00 GMT"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 1000\r\netag:  \"v2\" \r\n\r\n", 1000, "\"v2\"", ""},
      {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n\r\n", 1000, "", ""},
      // A 206's own Content-Length is the range's, not the file's.
      {"HTTP/1.1 206 Partial Content\r\nContent-Length: 900\r\n\r\n", 0, "", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", 0, "", ""},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\n", 0, "", ""},
  };
  for (const auto& c : cases) {
    const FileVersion version = VersionOfHead(c.head);
    EXPECT_EQ(version.total, c.total) << c.head;
    EXPECT_EQ(version.etag, c.etag) << c.head;
    EXPECT_EQ(version.last_modified, c.last_modified) << c.head;
  }
}

}  // namespace
