// The pure parts of continuing a file: reading Content-Range, choosing the
// validator, and judging a range answer against the partial file.
#include "history/resume_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tarnel_reader::ByteRanges;
using tarnel_reader::ContentRange;
using tarnel_reader::Continuation;
using tarnel_reader::ContinueAnswer;
using tarnel_reader::HeadFacts;

// Each row gives a header value, whether it must parse, and the parts it must yield. The byte unit
// matches in either case and extra spaces after it are accepted, while a trailing space, a list of
// ranges or a value with neither range nor length is refused.
TEST(ContentRangeParse, ReadsTheThreeFormsAndRefusesTheRest) {
  struct Case {
    const char* value;
    bool ok;
    bool has_range;
    uint64_t first, last;
    bool has_complete;
    uint64_t complete;
  } cases[] = {
      {"bytes 100-299/300", true, true, 100, 299, true, 300},
      {"BYTES  0-0/1", true, true, 0, 0, true, 1},
      {"bytes 5-9/*", true, true, 5, 9, false, 0},
      {"bytes */300", true, false, 0, 0, true, 300},
      {"bytes 0-18446744073709551614/18446744073709551615", true, true, 0, 18446744073709551614ull,
       true, 18446744073709551615ull},
      {"bytes */*", false, false, 0, 0, false, 0},
      {"bytes 300-299/300", false, false, 0, 0, false, 0},  // first past last
      {"bytes 100-300/300", false, false, 0, 0, false, 0},  // last not below the length
      {"bytes 0-18446744073709551616/1", false, false, 0, 0, false, 0},  // overflow
      {"items 0-1/2", false, false, 0, 0, false, 0},
      {"bytes=0-1/2", false, false, 0, 0, false, 0},
      {"bytes 0-1/2 ", false, false, 0, 0, false, 0},
      {"bytes -1/2", false, false, 0, 0, false, 0},
      {"bytes 1-/2", false, false, 0, 0, false, 0},
      {"bytes 0-1,3-4/5", false, false, 0, 0, false, 0},
      {"", false, false, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    // A new object for each row, so parts read from an earlier value can't satisfy a later row.
    ContentRange range;
    ASSERT_EQ(tarnel_reader::ParseContentRange(c.value, &range), c.ok) << c.value;
    // After a refusal the output isn't checked, so the zeros in the refused rows are only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(range.has_range, c.has_range) << c.value;
    EXPECT_EQ(range.first, c.first) << c.value;
    EXPECT_EQ(range.last, c.last) << c.value;
    EXPECT_EQ(range.has_complete, c.has_complete) << c.value;
    EXPECT_EQ(range.complete, c.complete) << c.value;
  }
}

TEST(ContinueValidator, OnlyStrongQuotedTagsCount) {
  EXPECT_TRUE(tarnel_reader::IsStrongEtag("\"abc\""));
  // An empty tag is still a strong one: the two quotes are enough.
  EXPECT_TRUE(tarnel_reader::IsStrongEtag("\"\""));
  EXPECT_FALSE(tarnel_reader::IsStrongEtag("W/\"abc\""));
  EXPECT_FALSE(tarnel_reader::IsStrongEtag("abc"));
  EXPECT_FALSE(tarnel_reader::IsStrongEtag("\"a\"b\""));
  // A lone quote both begins and ends the string, so testing the first and last characters isn't
  // enough; the length counts too.
  EXPECT_FALSE(tarnel_reader::IsStrongEtag("\""));
}

TEST(ContinueAnswerJudge, AppendsOnlyExactlyTheMissingBytes) {
  // The partial file holds bytes 0 to 99 of 300, so the only range that fits is 100-299, which is
  // 200 bytes. No etag or last_modified is set, which keeps version checks out of this table.
  Continuation plan;
  plan.ranged = true;
  plan.from = 100;
  plan.total = 300;
  plan.validator = "\"v\"";
  // Without an end in the plan the range stays open: everything from byte 100 on.
  EXPECT_EQ(tarnel_reader::ContinueLines(plan), "Range: bytes=100-\r\nIf-Range: \"v\"\r\n");
  struct Case {
    // The status is decisive: a 200 stays kPlain even with a Content-Range that would fit.
    int status;
    const char* range;
    // When no transfer coding applies, a stated length must equal the range's size: 299 - 100 + 1
    // = 200, so 199 is a mismatch. A missing length is no obstacle.
    int64_t length;      // -1: none
    const char* coding;  // Transfer-Encoding
    ContinueAnswer answer;
  } cases[] = {
      {206, "bytes 100-299/300", 200, "", ContinueAnswer::kAppend},
      {206, "bytes 100-299/300", -1, "", ContinueAnswer::kAppend},
      {206, "bytes 100-299/300", 5, "chunked", ContinueAnswer::kAppend},  // chunks frame it
      {206, "bytes 100-299/300", 5, "gzip", ContinueAnswer::kAppend},  // coded: not the content's
      {206, "bytes 100-299/300", 199, "", ContinueAnswer::kMismatch},
      {206, "bytes 0-299/300", 300, "", ContinueAnswer::kMismatch},
      {206, "bytes 100-298/300", 199, "", ContinueAnswer::kMismatch},
      {206, "bytes 100-300/301", 201, "", ContinueAnswer::kMismatch},
      {206, "bytes 100-299/*", 200, "", ContinueAnswer::kMismatch},
      {206, "", 200, "", ContinueAnswer::kMismatch},
      {416, "bytes */300", 0, "", ContinueAnswer::kMismatch},  // the file is shorter
      {416, "", 0, "", ContinueAnswer::kMismatch},
      {200, "bytes 100-299/300", 300, "", ContinueAnswer::kPlain},
      {404, "", 0, "", ContinueAnswer::kPlain},
  };
  for (const Case& c : cases) {
    HeadFacts facts;
    facts.status = c.status;
    facts.content_range = c.range;
    // The -1 of the table becomes a flag, since the length itself is unsigned and would turn -1
    // into a huge number.
    facts.has_length = c.length >= 0;
    facts.length = c.length >= 0 ? static_cast<uint64_t>(c.length) : 0;
    facts.transfer_encoding = c.coding;
    // The "gzip" row leaves this false and must still have its length of 5 ignored, so the judge
    // can't rely on this flag alone.
    facts.chunked = facts.transfer_encoding == "chunked";
    // The verdict is written into the plan, so each row judges its own copy.
    Continuation judged = plan;
    tarnel_reader::JudgeRangedAnswer(facts, &judged);
    EXPECT_EQ(judged.answer, c.answer) << c.status << " " << c.range << " " << c.length;
  }
  // A whole file: the 416 names the length the file and the record share.
  Continuation whole = plan;
  // Now from equals total, so no byte is missing. The same 416 was a mismatch in the table, where
  // from was 100.
  whole.from = 300;
  HeadFacts facts;
  facts.status = 416;
  facts.content_range = "bytes */300";
  tarnel_reader::JudgeRangedAnswer(facts, &whole);
  EXPECT_EQ(whole.answer, ContinueAnswer::kWhole);
  // A request without Range takes any answer as a start does.
  Continuation plain;
  facts.status = 206;
  tarnel_reader::JudgeRangedAnswer(facts, &plain);
  EXPECT_EQ(plain.answer, ContinueAnswer::kPlain);
  EXPECT_EQ(tarnel_reader::ContinueLines(plain), "");
}

// An answer whose validators name another version than the record's is not
// appended to, whatever its range says.
TEST(ContinueAnswerJudge, RangesOfAnotherVersionDoNotFit) {
  const char kDate[] = "Wed, 21 Oct 2015 07:28:00 GMT";
  const char kOtherDate[] = "Thu, 22 Oct 2015 08:00:00 GMT";
  struct Case {
    const char* record_etag;
    const char* record_date;
    const char* etag;  // the answer's
    const char* date;
    ContinueAnswer answer;
  } cases[] = {
      {"\"v\"", kDate, "\"v\"", kDate, ContinueAnswer::kAppend},
      {"\"v\"", kDate, "\"v\"", kOtherDate, ContinueAnswer::kAppend},  // the ETag decides
      {"\"v\"", kDate, "\"w\"", kDate, ContinueAnswer::kMismatch},
      {"\"v\"", kDate, "W/\"v\"", kDate, ContinueAnswer::kMismatch},  // weak is never the same
      {"\"v\"", kDate, "", kOtherDate, ContinueAnswer::kMismatch},
      {"\"v\"", kDate, "", "", ContinueAnswer::kAppend},  // nothing to tell them apart
      {"", kDate, "\"x\"", kDate, ContinueAnswer::kAppend},
      {"", kDate, "", kOtherDate, ContinueAnswer::kMismatch},
  };
  for (const Case& c : cases) {
    Continuation plan;
    plan.ranged = true;
    plan.from = 100;
    plan.total = 300;
    plan.etag = c.record_etag;
    plan.last_modified = c.record_date;
    // The ETag is preferred and the date stands in only when there is none, so the last two rows
    // have the date as their validator.
    plan.validator = plan.etag.empty() ? plan.last_modified : plan.etag;
    HeadFacts facts;
    facts.status = 206;
    // The range fits the plan in every row, which leaves the validators alone to decide between
    // kAppend and kMismatch.
    facts.content_range = "bytes 100-299/300";
    facts.etag = c.etag;
    facts.last_modified = c.date;
    tarnel_reader::JudgeRangedAnswer(facts, &plan);
    EXPECT_EQ(plan.answer, c.answer) << c.record_etag << " " << c.etag << " " << c.date;
    // So is a 416 of another version of a file that seems whole.
    plan.from = 300;
    // With from at 300 the file is as long as the version, so rows that appended above must now
    // give kWhole, and the mismatches must stay mismatches.
    facts.status = 416;
    facts.content_range = "bytes */300";
    tarnel_reader::JudgeRangedAnswer(facts, &plan);
    EXPECT_EQ(plan.answer, c.answer == ContinueAnswer::kAppend ? ContinueAnswer::kWhole : c.answer)
        << c.record_etag << " " << c.etag << " " << c.date;
  }
}

// The ranges a file written at offsets holds: joined, their complement,
// and their text in the record, read back only when it is exactly such.
TEST(SplitRanges, JoinComplementAndText) {
  // Ranges are half-open and may come unsorted. 0-10 and 10-20 touch and become 0-20, 50-60 and
  // 55-70 overlap and become 50-70, and the empty 30-30 disappears.
  const ByteRanges joined =
      tarnel_reader::JoinedRanges({{50, 60}, {0, 10}, {10, 20}, {55, 70}, {30, 30}, {80, 90}});
  EXPECT_EQ(joined, (ByteRanges{{0, 20}, {50, 70}, {80, 90}}));
  // 20 + 20 + 10 bytes; the ranges missing from 100 add up to the other 50.
  EXPECT_EQ(tarnel_reader::RangesSize(joined), 50u);
  EXPECT_EQ(tarnel_reader::MissingRanges(joined, 100), (ByteRanges{{20, 50}, {70, 80}, {90, 100}}));
  EXPECT_EQ(tarnel_reader::MissingRanges({}, 100), (ByteRanges{{0, 100}}));
  EXPECT_EQ(tarnel_reader::MissingRanges({{0, 100}}, 100), ByteRanges{});
  // The text keeps the exclusive ends, unlike an HTTP range, whose last byte is included.
  EXPECT_EQ(tarnel_reader::RangesText(joined), "0-20,50-70,80-90");

  struct Case {
    const char* text;
    bool ok;
    size_t count;
  } cases[] = {
      {"0-20,50-70,80-90", true, 3},
      {"", true, 0},
      {"5-6", true, 1},
      {"0-101", false, 0},
      {"20-20", false, 0},
      {"30-20", false, 0},
      {"0-20,", false, 0},
      {"0-20;30-40", false, 0},
      {"-5", false, 0},
      {"0-", false, 0},
      {"a-b", false, 0},
      {"0-20 ", false, 0},
  };
  for (const Case& c : cases) {
    // Starts with a range in it, so a count of 0 proves that reading cleared the list.
    ByteRanges read = {{1, 2}};
    // The file size passed is 100, which is why "0-101" is refused.
    EXPECT_EQ(tarnel_reader::ReadRangesText(c.text, 100, &read), c.ok) << c.text;
    // Checked after refusals too: "0-20," must not leave its valid first range behind.
    EXPECT_EQ(read.size(), c.count) << c.text;
  }
}

// A continuation of a file written at offsets asks for one missing range
// and appends only exactly that range of the recorded version.
TEST(ContinueAnswerJudge, ASplitFileTakesExactlyTheRangeAsked) {
  Continuation plan;
  plan.ranged = plan.split = true;
  plan.from = 100;
  // Exclusive, so the request below ends at byte 199 and the range holds 100 bytes.
  plan.end = 200;
  plan.total = 1000;
  // The validator is what If-Range sends; the etag is what the answer's own tag is compared with.
  plan.validator = plan.etag = "\"s\"";
  EXPECT_EQ(tarnel_reader::ContinueLines(plan), "Range: bytes=100-199\r\nIf-Range: \"s\"\r\n");
  struct Case {
    int status;
    const char* range;
    // Stricter than for a file that isn't split: an answer without a validator is a mismatch here,
    // where the earlier test appends it.
    const char* etag;
    int64_t length;  // -1: none
    ContinueAnswer answer;
  } cases[] = {
      {206, "bytes 100-199/1000", "\"s\"", 100, ContinueAnswer::kAppend},
      {206, "bytes 100-199/1000", "\"s\"", -1, ContinueAnswer::kAppend},
      {206, "bytes 100-999/1000", "\"s\"", 900, ContinueAnswer::kMismatch},  // past the range
      {206, "bytes 100-150/1000", "\"s\"", 51, ContinueAnswer::kMismatch},   // short of it
      {206, "bytes 100-199/1001", "\"s\"", 100, ContinueAnswer::kMismatch},
      {206, "bytes 100-199/1000", "\"t\"", 100, ContinueAnswer::kMismatch},
      {206, "bytes 100-199/1000", "", 100, ContinueAnswer::kMismatch},  // no validator
      {206, "bytes 100-199/1000", "\"s\"", 99, ContinueAnswer::kMismatch},
      {416, "bytes */1000", "\"s\"", -1, ContinueAnswer::kMismatch},
      {200, "", "\"t\"", 1000, ContinueAnswer::kPlain},
  };
  for (const Case& c : cases) {
    HeadFacts facts;
    facts.status = c.status;
    facts.content_range = c.range;
    // last_modified stays unset, so the row with an empty tag has nothing at all to show its
    // version.
    facts.etag = c.etag;
    facts.has_length = c.length >= 0;
    facts.length = c.length >= 0 ? static_cast<uint64_t>(c.length) : 0;
    Continuation judged = plan;
    tarnel_reader::JudgeRangedAnswer(facts, &judged);
    EXPECT_EQ(judged.answer, c.answer) << c.status << " " << c.range << " " << c.etag;
  }
}

}  // namespace
