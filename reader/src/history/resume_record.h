// Internal: continuing a partial file. What a start records of the server's
// version of the file, what a continuation asks for, and how its answer is
// judged before a byte is appended.
#ifndef TARNEL_READER_RESUME_RECORD_H
#define TARNEL_READER_RESUME_RECORD_H

#include <stdint.h>

#include <string>
#include <vector>

#include "http/response_head.h"

namespace tarnel_reader {

// Bytes first to end - 1 of a file.
struct ByteRange {
  uint64_t first = 0;
  uint64_t end = 0;
  bool operator==(const ByteRange& other) const { return first == other.first && end == other.end; }
};
using ByteRanges = std::vector<ByteRange>;

// ranges sorted, with empty ones dropped and overlapping or touching ones
// joined.
ByteRanges JoinedRanges(ByteRanges ranges);
// The bytes of 0 to total - 1 that done (joined) leaves out, in order.
ByteRanges MissingRanges(const ByteRanges& done, uint64_t total);
uint64_t RangesSize(const ByteRanges& ranges);
// "first-end,first-end", and back: false for any other text, or a range
// that is empty or ends past total.
std::string RangesText(const ByteRanges& ranges);
bool ReadRangesText(const std::string& text, uint64_t total, ByteRanges* ranges);

// A Content-Range value (RFC 9110 section 14.4): "bytes first-last/complete",
// "bytes first-last/*", or in a 416 "bytes */complete".
struct ContentRange {
  bool has_range = false;  // first and last are given
  uint64_t first = 0;
  uint64_t last = 0;
  bool has_complete = false;  // the complete length is given (not "*")
  uint64_t complete = 0;
};
// False when value is none of those forms, the unit is not bytes, first
// exceeds last, or last is not below the complete length.
bool ParseContentRange(const std::string& value, ContentRange* range);

// An entity tag that If-Range may carry: strong (no "W/") and quoted
// (RFC 9110 sections 8.8.3 and 13.1.5).
bool IsStrongEtag(const std::string& etag);

// How a continuation's answer was taken.
enum class ContinueAnswer {
  kPlain,     // as a start's answer (200 and the like): from byte 0
  kAppend,    // 206 for exactly the missing bytes of the recorded version
  kWhole,     // 416: the file holds the recorded version whole already
  kMismatch,  // 206 or 416 that does not fit the record: start again without Range
};

// A continuation of one file: what it sends, and what the start found.
struct Continuation {
  // Range and If-Range are sent; without, the request is a start's.
  bool ranged = false;
  uint64_t from = 0;      // the partial file's size: the first byte asked for
  uint64_t total = 0;     // the recorded complete length
  std::string validator;  // the If-Range value
  // The recorded version's strong ETag and Last-Modified (either may be
  // empty), against which the answer's own are held.
  std::string etag;
  std::string last_modified;
  // No record vouches for the file: Range is sent without If-Range, and a
  // 206 is taken by where it starts, with the complete length it gives.
  bool unverified = false;
  // A file written at offsets (see RecordSplitStart): done holds the ranges
  // known to be in it, and the request asks for the first range missing,
  // from to end - 1 (the last byte again when none is missing). An answer
  // is appended only as a 206 for exactly that range of the recorded
  // version; the split download then fetches the other missing ranges.
  bool split = false;
  ByteRanges done;
  uint64_t end = 0;
  ContinueAnswer answer = ContinueAnswer::kPlain;  // set by the start
  int status = 0;                                  // the answer's, set by the start
  // With unverified: an answer that would replace the file from byte 0
  // refuses the start instead (TARNEL_CAUSE_PARTIAL_KEPT).
  bool keep_file = false;
};

// What continuing save_path from url asks for. Ranged only when the file
// holds at least one byte, and its record is of this link (as started, or as
// its last hop), has a validator and a length that the file does not exceed.
// A split download's record is continued from its ranges when they vouch
// for at least one byte the file holds, else not at all.
Continuation PlanContinuation(const char* url, const char* save_path);

// What is left of a download at save_path, as a continuation from url would
// find it (see PlanContinuation): whether there is a file, whether it can
// be continued, and the bytes of the download it holds (a split file's
// recorded ranges together, else its size) of the length recorded.
struct PartialState {
  enum Kind { kMissing, kOnDisk, kContinuable };
  Kind kind = kMissing;
  bool split = false;
  uint64_t held = 0;
  uint64_t total = 0;
};
PartialState PartialOf(const char* url, const char* save_path);

// The plan of a continuation that no record vouches for: ranged and
// unverified from the size of save_path when it is a regular file of at
// least one byte, else a start's.
Continuation PlanUnverified(const char* save_path);
// "Range: bytes=N-" and (unless unverified) "If-Range:" header lines for a
// ranged plan, empty otherwise.
std::string ContinueLines(const Continuation& plan);

// Sets plan->answer from a final answer to a ranged request: kAppend for a
// 206 whose Content-Range runs from plan->from to the end of a complete
// length equal to the record (and whose Content-Length, if any, agrees),
// kWhole for a 416 whose complete length is the file's and the record's,
// kMismatch for any other 206 or 416, and for a 206 or 416 of another
// version: a server that ignores If-Range may answer with the range of the
// file it has now, which its ETag (or, without one, its Last-Modified) then
// tells apart from the recorded one. kPlain for other statuses. An
// unverified plan has no recorded length: a 206 from plan->from to the end
// of the complete length it names, or a 416 naming plan->from as that
// length, fits, and sets plan->total; one given a length beforehand (a
// record without validators) fits only with that complete length.
void JudgeRangedAnswer(const HeadFacts& facts, Continuation* plan);

// The records are written through the history writer (history_writer.h),
// in order with the rows; the plans above read them once the writes posted
// before have been made (waiting at most HistoryWriter::kCallerWaitMs).
//
// Posts what a start's final answer says of the file's version for
// save_path: its strong ETag, its Last-Modified and total_len (0: unknown),
// with the link as given (url) and as its last hop. Replaces an earlier
// record of that path, also with an empty one, so that a file is never
// continued against another version's validators.
void RecordStart(const char* url, const std::string& final_link, const char* save_path,
                 const HeadFacts& facts, uint64_t total_len);

// The record of a download over several connections, whose file may have
// holes below its size until it completes: it carries kSplitMark in place
// of a validator, which no continuation appends to, verified or not. The
// version's validators and the ranges written so far go into the ranges row
// beside it (none at first); only a continuation that reads them continues
// such a file, and only its missing ranges. Posts it and waits for it (at
// most HistoryWriter::kCallerWaitMs): false when it was not written by then.
// REQUIRES: no engine lock held.
constexpr char kSplitMark[] = "split-ranges";
bool RecordSplitStart(const char* url, const std::string& final_link, const char* save_path,
                      uint64_t total_len, const std::string& etag = std::string(),
                      const std::string& last_modified = std::string());
// Posts done as the ranges save_path's file holds, of the version etag
// (else last_modified) names; a later post for the path replaces one that
// still waits.
void RecordSplitRanges(const char* save_path, const std::string& etag,
                       const std::string& last_modified, const ByteRanges& done);
// True when save_path's record is a split download's.
bool RecordedAsSplit(const char* save_path);

// What the records keep of save_path's file: its version and, for a split
// download, the ranges written (joined). False when there is no record.
struct FileRecord {
  std::string start_url, final_url, etag, last_modified;
  uint64_t total = 0;
  bool split = false;
  ByteRanges done;
};
bool ReadFileRecord(const char* save_path, FileRecord* out);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_RESUME_RECORD_H
