#include "start/resume_record.h"

#include <string.h>

#include <filesystem>
#include <system_error>

#include "VXResumeDb.h"
#include "start/link_form.h"
#include "table/running_table.h"
#include "winport.h"

namespace tarnel_reader {
namespace {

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

Continuation PlanContinuation(const char* url, const char* save_path) {
  Continuation plan;
  if (url == nullptr || save_path == nullptr || *save_path == '\0') return plan;
  std::error_code error;
  const std::filesystem::path path(save_path);
  if (!std::filesystem::is_regular_file(path, error)) return plan;
  const uint64_t size = std::filesystem::file_size(path, error);
  // An empty file has nothing worth checking.
  if (error || size == 0) return plan;
  VXResumeRecord record;
  if (!ResumeTable().Find(save_path, &record)) return plan;
  const std::string link = ReadLink(url).shown;
  if (link != record.start_url && link != record.final_url) return plan;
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
  if (!plan->ranged || (facts.status != 206 && facts.status != 416)) return;
  plan->answer = ContinueAnswer::kMismatch;
  // If-Range asked for the whole file unless it is of this version; a
  // server that answers with a range regardless says by its validators
  // when it is not.
  if (!OfRecordedVersion(facts, *plan)) return;
  ContentRange range;
  if (!ParseContentRange(facts.content_range, &range) || !range.has_complete) return;
  // Nothing recorded to hold the answer to: its own complete length counts.
  if (plan->unverified) plan->total = range.complete;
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
  tm now = LocalTimeNow();
  VXResumeDb& records = ResumeTable();
  // An earlier version's record must not outlive a failed write: without
  // one a continuation starts over.
  if (!records.Record(record, &now)) records.Remove(save_path);
}

bool RecordSplitStart(const char* url, const std::string& final_link, const char* save_path,
                      uint64_t total_len) {
  if (url == nullptr || save_path == nullptr) return false;
  VXResumeRecord record;
  record.save_path = save_path;
  record.start_url = ReadLink(url).shown;
  record.final_url = final_link;
  // Not an entity-tag (it has no quotes), so never taken for a validator.
  record.etag = kSplitMark;
  record.total_len = total_len;
  tm now = LocalTimeNow();
  VXResumeDb& records = ResumeTable();
  if (records.Record(record, &now)) return true;
  records.Remove(save_path);
  return false;
}

bool RecordedAsSplit(const char* save_path) {
  VXResumeRecord record;
  return save_path != nullptr && ResumeTable().Find(save_path, &record) &&
         record.etag == kSplitMark;
}

}  // namespace tarnel_reader
