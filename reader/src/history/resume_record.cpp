#include "history/resume_record.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "VXDownloadDb.h"
#include "VXResumeDb.h"
#include "history/history_writer.h"
#include "history/running_table.h"
#include "http/link_form.h"
#include "winport.h"

namespace tarnel_reader {
namespace {

// Reads see the records posted before them (as long as the writer gets to
// them within the time a locked file was waited for).
void SeePostedRecords() { History().Flush(HistoryWriter::kCallerWaitMs); }

// Reads decimal digits at text[*at] into *value; false without any, or past
// 2^64 - 1.
bool ReadNumber(const std::string& text, size_t* at, uint64_t* value) {
  size_t start = *at;
  uint64_t n = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
    uint64_t digit = static_cast<uint64_t>(text[*at] - '0');
    if (n > (UINT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
    ++*at;
  }
  *value = n;
  return *at > start;
}

}  // namespace

ByteRanges JoinedRanges(ByteRanges ranges) {
  ranges.erase(std::remove_if(ranges.begin(), ranges.end(),
                              [](const ByteRange& r) { return r.end <= r.first; }),
               ranges.end());
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  ByteRanges joined;
  for (const ByteRange& r : ranges) {
    if (!joined.empty() && r.first <= joined.back().end) {
      joined.back().end = std::max(joined.back().end, r.end);
    } else {
      joined.push_back(r);
    }
  }
  return joined;
}

ByteRanges MissingRanges(const ByteRanges& done, uint64_t total) {
  ByteRanges missing;
  uint64_t at = 0;
  for (const ByteRange& r : JoinedRanges(done)) {
    if (r.first >= total) break;
    if (r.first > at) missing.push_back({at, r.first});
    at = std::max(at, r.end);
  }
  if (at < total) missing.push_back({at, total});
  return missing;
}

uint64_t RangesSize(const ByteRanges& ranges) {
  uint64_t size = 0;
  for (const ByteRange& r : ranges) size += r.end > r.first ? r.end - r.first : 0;
  return size;
}

std::string RangesText(const ByteRanges& ranges) {
  std::string text;
  for (const ByteRange& r : ranges) {
    if (!text.empty()) text += ',';
    text += std::to_string(r.first) + "-" + std::to_string(r.end);
  }
  return text;
}

bool ReadRangesText(const std::string& text, uint64_t total, ByteRanges* ranges) {
  ranges->clear();
  size_t at = 0;
  while (at < text.size()) {
    ByteRange r;
    if (!ReadNumber(text, &at, &r.first) || at >= text.size() || text[at++] != '-' ||
        !ReadNumber(text, &at, &r.end) || r.end <= r.first || r.end > total) {
      ranges->clear();
      return false;
    }
    ranges->push_back(r);
    // A comma stands between two ranges, never at the end.
    if (at < text.size() && (text[at++] != ',' || at == text.size())) {
      ranges->clear();
      return false;
    }
  }
  return true;
}

bool ParseContentRange(const std::string& value, ContentRange* range) {
  *range = ContentRange();
  // The unit, without regard to case, then one or more blanks.
  if (value.size() < 6 || _strnicmp(value.c_str(), "bytes", 5) != 0 ||
      (value[5] != ' ' && value[5] != '\t')) {
    return false;
  }
  size_t at = 5;
  while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
  if (at < value.size() && value[at] == '*') {
    ++at;
  } else {
    if (!ReadNumber(value, &at, &range->first)) return false;
    if (at >= value.size() || value[at] != '-') return false;
    ++at;
    if (!ReadNumber(value, &at, &range->last) || range->first > range->last) return false;
    range->has_range = true;
  }
  if (at >= value.size() || value[at] != '/') return false;
  ++at;
  if (at < value.size() && value[at] == '*') {
    ++at;
    // "*/*" says nothing at all.
    if (!range->has_range) return false;
  } else {
    if (!ReadNumber(value, &at, &range->complete)) return false;
    range->has_complete = true;
    if (range->has_range && range->last >= range->complete) return false;
  }
  return at == value.size();
}

bool IsStrongEtag(const std::string& etag) {
  // entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE; etagc excludes the quote.
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') return false;
  return etag.find('"', 1) == etag.size() - 1;
}

namespace {

// A split download's file of size bytes, continued from its ranges row.
Continuation PlanSplitContinuation(const char* save_path, uint64_t size, uint64_t total) {
  Continuation plan;
  VXResumeRanges row;
  if (total == 0 || size > total || !ResumeTable().FindRanges(save_path, &row)) return plan;
  std::string validator = IsStrongEtag(row.etag) ? row.etag : row.last_modified;
  ByteRanges done;
  if (validator.empty() || !ReadRangesText(row.done, total, &done)) return plan;
  done = JoinedRanges(done);
  // Nothing vouched for, or bytes vouched for that the file no longer
  // reaches: nothing worth keeping.
  if (done.empty() || done.back().end > size) return plan;
  ByteRanges missing = MissingRanges(done, total);
  if (missing.empty()) {
    // Every byte is there: the last one is asked again, so that the server
    // says whether the file is still its version.
    done.back().end -= 1;
    done = JoinedRanges(done);
    missing.push_back({total - 1, total});
  }
  plan.ranged = true;
  plan.split = true;
  plan.from = missing.front().first;
  plan.end = missing.front().end;
  plan.total = total;
  plan.validator = validator;
  plan.etag = IsStrongEtag(row.etag) ? row.etag : std::string();
  plan.last_modified = row.last_modified;
  plan.done = std::move(done);
  return plan;
}

}  // namespace

Continuation PlanContinuation(const char* url, const char* save_path) {
  Continuation plan;
  if (url == nullptr || save_path == nullptr || *save_path == '\0') return plan;
  std::error_code error;
  const std::filesystem::path path(save_path);
  if (!std::filesystem::is_regular_file(path, error)) return plan;
  const uint64_t size = std::filesystem::file_size(path, error);
  // An empty file has nothing worth checking.
  if (error || size == 0) return plan;
  SeePostedRecords();
  VXResumeRecord record;
  if (!ResumeTable().Find(save_path, &record)) return plan;
  const std::string link = ReadLink(url).shown;
  if (link != record.start_url && link != record.final_url) return plan;
  if (record.etag == kSplitMark) return PlanSplitContinuation(save_path, size, record.total_len);
  // A strong validator only: a weak one says the bytes may differ.
  std::string validator = IsStrongEtag(record.etag) ? record.etag : record.last_modified;
  // Bytes past the recorded length cannot belong to that version.
  if (validator.empty() || record.total_len == 0 || size > record.total_len) return plan;
  plan.ranged = true;
  plan.from = size;
  plan.total = record.total_len;
  plan.validator = validator;
  plan.etag = IsStrongEtag(record.etag) ? record.etag : std::string();
  plan.last_modified = record.last_modified;
  return plan;
}

Continuation PlanUnverified(const char* save_path) {
  Continuation plan;
  if (save_path == nullptr || *save_path == '\0') return plan;
  // Its size says nothing of the holes below it.
  if (RecordedAsSplit(save_path)) return plan;
  std::error_code error;
  const std::filesystem::path path(save_path);
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) return plan;
  const uint64_t size = std::filesystem::file_size(path, error);
  if (error || size == 0) return plan;
  plan.ranged = true;
  plan.unverified = true;
  plan.from = size;
  return plan;
}

std::string ContinueLines(const Continuation& plan) {
  if (!plan.ranged) return std::string();
  if (plan.split) {
    return "Range: bytes=" + std::to_string(plan.from) + "-" + std::to_string(plan.end - 1) +
           "\r\nIf-Range: " + plan.validator + "\r\n";
  }
  if (plan.unverified) return "Range: bytes=" + std::to_string(plan.from) + "-\r\n";
  // If-Range makes a server whose file has changed send it whole (200)
  // instead of the tail of another version (RFC 9110 section 13.1.5).
  return "Range: bytes=" + std::to_string(plan.from) + "-\r\nIf-Range: " + plan.validator + "\r\n";
}

namespace {

// Whether an answer is of the recorded version, as far as its validators
// tell: the ETag decides when both sides have one (compared strongly: a
// weak tag is never the same, RFC 9110 section 8.8.3.2), else the
// Last-Modified when both have it. An answer without either is taken at
// its word.
bool OfRecordedVersion(const HeadFacts& facts, const Continuation& plan) {
  if (!plan.etag.empty() && !facts.etag.empty()) return facts.etag == plan.etag;
  if (!plan.last_modified.empty() && !facts.last_modified.empty()) {
    return facts.last_modified == plan.last_modified;
  }
  return true;
}

}  // namespace

void JudgeRangedAnswer(const HeadFacts& facts, Continuation* plan) {
  plan->answer = ContinueAnswer::kPlain;
  plan->status = facts.status;
  if (!plan->ranged || (facts.status != 206 && facts.status != 416)) return;
  plan->answer = ContinueAnswer::kMismatch;
  if (plan->split) {
    // Exactly the range asked for, of the recorded version by its own
    // validator: another range, or an answer without the validator, could
    // put another version's bytes beside the ones the file holds.
    ContentRange range;
    const bool same =
        !plan->etag.empty() ? facts.etag == plan->etag : facts.last_modified == plan->last_modified;
    if (facts.status == 206 && same && !facts.chunked && !facts.other_coding &&
        ParseContentRange(facts.content_range, &range) && range.has_range && range.has_complete &&
        range.first == plan->from && range.last + 1 == plan->end && range.complete == plan->total &&
        (!facts.has_length || facts.length == plan->end - plan->from)) {
      plan->answer = ContinueAnswer::kAppend;
    }
    return;
  }
  // If-Range asked for the whole file unless it is of this version; a
  // server that answers with a range regardless says by its validators
  // when it is not.
  if (!OfRecordedVersion(facts, *plan)) return;
  ContentRange range;
  if (!ParseContentRange(facts.content_range, &range) || !range.has_complete) return;
  // Nothing recorded to hold the answer to: its own complete length counts,
  // unless the host knows the length the file belongs to.
  if (plan->unverified && plan->total == 0) plan->total = range.complete;
  if (range.complete != plan->total) return;
  if (facts.status == 416) {
    // Nothing is missing: the file is as long as the version it belongs to.
    if (!range.has_range && range.complete == plan->from) plan->answer = ContinueAnswer::kWhole;
    return;
  }
  // Exactly the missing bytes: a range that stops short of the end, or a
  // length that says otherwise, would leave a hole or an overlap.
  if (!range.has_range || range.first != plan->from || range.last + 1 != range.complete) return;
  // A transfer-coded answer's Content-Length does not count its content.
  if (facts.has_length && facts.transfer_encoding.empty() &&
      facts.length != range.complete - range.first) {
    return;
  }
  plan->answer = ContinueAnswer::kAppend;
}

namespace {

// The validators' records are written through the history writer, after
// the rows posted before them.
uint64_t PostRecordJob(const char* save_path, HistoryMerge merge, std::function<Written()> write) {
  HistoryJob job;
  job.file = HistoryFile::kRunning;
  job.path = save_path;
  job.merge = merge;
  job.run = std::move(write);
  return History().Post(std::move(job));
}

}  // namespace

void RecordStart(const char* url, const std::string& final_link, const char* save_path,
                 const HeadFacts& facts, uint64_t total_len) {
  if (url == nullptr || save_path == nullptr) return;
  VXResumeRecord record;
  record.save_path = save_path;
  record.start_url = ReadLink(url).shown;
  record.final_url = final_link;
  if (IsStrongEtag(facts.etag)) record.etag = facts.etag;
  record.last_modified = facts.last_modified;
  record.total_len = total_len;
  PostRecordJob(save_path, HistoryMerge::kNone, [record, now = LocalTimeNow()]() mutable {
    VXResumeDb& records = ResumeTable();
    const char* path = record.save_path.c_str();
    if (!records.Record(record, &now)) {
      if (VXDownloadDb::WasLocked()) return Written::kLocked;  // tried again whole
      // An earlier version's record must not outlive a failed write:
      // without one a continuation starts over.
      records.Remove(path);
      return Written::kFailed;
    }
    // Ranges of an earlier split download of the path are no longer its file's.
    return WrittenOf(records.RemoveRanges(path));
  });
}

bool RecordSplitStart(const char* url, const std::string& final_link, const char* save_path,
                      uint64_t total_len, const std::string& etag,
                      const std::string& last_modified) {
  if (url == nullptr || save_path == nullptr) return false;
  VXResumeRecord record;
  record.save_path = save_path;
  record.start_url = ReadLink(url).shown;
  record.final_url = final_link;
  // Not an entity-tag (it has no quotes), so never taken for a validator.
  record.etag = kSplitMark;
  record.total_len = total_len;
  VXResumeRanges none;
  none.etag = etag;
  none.last_modified = last_modified;
  none.done = RangesText(ByteRanges());
  // Kept beside the job: the start may stop waiting before it is written.
  auto written = std::make_shared<std::atomic<bool>>(false);
  const uint64_t seq = PostRecordJob(
      save_path, HistoryMerge::kNone, [record, none, written, now = LocalTimeNow()]() mutable {
        VXResumeDb& records = ResumeTable();
        const char* path = record.save_path.c_str();
        // An earlier download's ranges go first: whatever of this goes wrong
        // afterwards, no record speaks for this file with them.
        if (!records.RemoveRanges(path)) return WrittenOf(false);
        if (!records.Record(record, &now)) {
          if (VXDownloadDb::WasLocked()) return Written::kLocked;
          records.Remove(path);
          return Written::kFailed;
        }
        // Without its ranges row the file is only started over.
        if (WrittenOf(records.RecordRanges(path, none)) == Written::kLocked) {
          return Written::kLocked;
        }
        written->store(true);
        return Written::kDone;
      });
  return History().WaitFor(seq, HistoryWriter::kCallerWaitMs) && written->load();
}

void RecordSplitRanges(const char* save_path, const std::string& etag,
                       const std::string& last_modified, const ByteRanges& done) {
  if (save_path == nullptr) return;
  VXResumeRanges row;
  row.etag = etag;
  row.last_modified = last_modified;
  row.done = RangesText(done);
  PostRecordJob(save_path, HistoryMerge::kRanges, [path = std::string(save_path), row] {
    return WrittenOf(ResumeTable().RecordRanges(path.c_str(), row));
  });
}

PartialState PartialOf(const char* url, const char* save_path) {
  PartialState partial;
  if (save_path == nullptr || *save_path == '\0') return partial;
  std::error_code error;
  const std::filesystem::path path(save_path);
  // As a continuation finds it: a link to a file counts as the file, which
  // the start then refuses to write through.
  if (!std::filesystem::is_regular_file(path, error)) return partial;
  const uint64_t size = std::filesystem::file_size(path, error);
  if (error) return partial;
  partial.kind = PartialState::kOnDisk;
  partial.held = size;
  const Continuation plan = url != nullptr ? PlanContinuation(url, save_path) : Continuation();
  if (plan.ranged) partial.kind = PartialState::kContinuable;
  VXResumeRecord record;
  if (!ResumeTable().Find(save_path, &record)) return partial;
  partial.total = record.total_len;
  if (record.etag != kSplitMark) return partial;
  // A file written at offsets holds what its ranges say, whatever its size.
  partial.split = true;
  partial.held = 0;
  VXResumeRanges row;
  ByteRanges done;
  if (ResumeTable().FindRanges(save_path, &row) &&
      ReadRangesText(row.done, record.total_len, &done)) {
    done = JoinedRanges(std::move(done));
    // Bytes past the file's end are not in it.
    ByteRanges held;
    for (const ByteRange& range : done) {
      if (range.first < size) held.push_back({range.first, std::min(range.end, size)});
    }
    partial.held = RangesSize(held);
  }
  return partial;
}

bool RecordedAsSplit(const char* save_path) {
  SeePostedRecords();
  VXResumeRecord record;
  return save_path != nullptr && ResumeTable().Find(save_path, &record) &&
         record.etag == kSplitMark;
}

bool ReadFileRecord(const char* save_path, FileRecord* out) {
  *out = FileRecord();
  if (save_path == nullptr || *save_path == '\0') return false;
  SeePostedRecords();
  VXResumeRecord record;
  if (!ResumeTable().Find(save_path, &record)) return false;
  out->start_url = record.start_url;
  out->final_url = record.final_url;
  out->total = record.total_len;
  if (record.etag != kSplitMark) {
    out->etag = record.etag;
    out->last_modified = record.last_modified;
    return true;
  }
  out->split = true;
  VXResumeRanges row;
  if (!ResumeTable().FindRanges(save_path, &row)) return true;
  out->etag = row.etag;
  out->last_modified = row.last_modified;
  ByteRanges done;
  if (ReadRangesText(row.done, record.total_len, &done)) out->done = JoinedRanges(std::move(done));
  return true;
}

}  // namespace tarnel_reader
