/*
 * Decides whether a new link serves the same file as a recorded download, and moves the record to
 * that link. FindRecordedVersion reads the stored length and validators, VersionOfHead takes the
 * same facts from a response head, and JudgeRefresh compares the two. RelinkRecord does no
 * comparing itself, so the verdict has to be obtained before it is called.
 */
#include "LinkRefresh.h"

#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include "VXResumeDb.h"

namespace hostkit {

namespace {

// The engine's mark in place of a validator for a file written at offsets;
// the version's validators are then kept beside its ranges.
constexpr char kSplitMark[] = "split-ranges";

// VersionOfHead splits at line feeds only, so a value may still end with the carriage return that
// is cut here.
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Accepts bare digits only, so no sign or space gets through. The largest 19-digit number still
// fits in 64 bits, so the conversion cannot overflow; on false the value is left as it was.
bool ReadNumber(const std::string& text, uint64_t* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19)
    return false;
  *value = strtoull(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

// A total of 0 stands for an unknown length and is never taken as a match. A validator counts only
// if it was recorded, but then the answer must repeat it: a recorded ETag and an answer without
// one give kEtagDiffers. With no validators recorded, equal lengths are enough.
RefreshVerdict JudgeRefresh(const FileVersion& recorded, const FileVersion& answered) {
  if (recorded.total == 0 || answered.total == 0) return RefreshVerdict::kLengthUnknown;
  if (recorded.total != answered.total) return RefreshVerdict::kLengthDiffers;
  if (!recorded.etag.empty() && recorded.etag != answered.etag) return RefreshVerdict::kEtagDiffers;
  if (!recorded.last_modified.empty() && recorded.last_modified != answered.last_modified)
    return RefreshVerdict::kLastModifiedDiffers;
  return RefreshVerdict::kAgrees;
}

const char* RefreshVerdictText(RefreshVerdict verdict) {
  switch (verdict) {
    case RefreshVerdict::kAgrees:
      return "the new link serves the same file";
    case RefreshVerdict::kLengthUnknown:
      return "the size of the file is not known, so the new link cannot be checked";
    case RefreshVerdict::kLengthDiffers:
      return "the new link serves a file of another size";
    case RefreshVerdict::kEtagDiffers:
      return "the new link serves another version of the file (its ETag differs)";
    case RefreshVerdict::kLastModifiedDiffers:
      return "the new link serves another version of the file (its Last-Modified differs)";
  }
  return "";
}

FileVersion VersionOfHead(const std::string& head) {
  FileVersion version;
  int status = 0;
  uint64_t length = 0, complete = 0;
  bool has_length = false, has_complete = false;
  size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(at, end - at);
    at = end + 1;
    if (first) {
      first = false;
      const size_t space = line.find(' ');
      if (line.compare(0, 5, "HTTP/") == 0 && space != std::string::npos)
        status = atoi(line.c_str() + space + 1);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string value = Trimmed(line.substr(colon + 1));
    if (strcasecmp(name.c_str(), "ETag") == 0) {
      version.etag = value;
    } else if (strcasecmp(name.c_str(), "Last-Modified") == 0) {
      version.last_modified = value;
    } else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
      has_length = ReadNumber(value, &length);
    } else if (strcasecmp(name.c_str(), "Content-Range") == 0) {
      // "bytes 500-999/1000" gives 1000. A complete length of "*" is not a number and leaves it
      // unknown.
      const size_t slash = value.rfind('/');
      has_complete = strncasecmp(value.c_str(), "bytes ", 6) == 0 && slash != std::string::npos &&
                     ReadNumber(value.substr(slash + 1), &complete);
    }
  }
  // The Content-Length of a 206 covers only the part sent, 500 in a reply of bytes 500-999, so it
  // counts for a 200 alone. Other answers leave the total at 0, which JudgeRefresh reports as an
  // unknown length.
  if (has_complete && (status == 206 || status == 416))
    version.total = complete;
  else if (has_length && status == 200)
    version.total = length;
  return version;
}

bool FindRecordedVersion(const std::string& save_path, FileVersion* version, std::string* link) {
  VXResumeDb db;
  VXResumeRecord record;
  if (!db.Find(save_path.c_str(), &record)) return false;
  version->total = record.total_len;
  version->etag = record.etag;
  version->last_modified = record.last_modified;
  if (record.etag == kSplitMark) {
    VXResumeRanges ranges;
    // The mark must not be compared as if it were an ETag. Without stored ranges both validators
    // stay empty and only the length is judged.
    version->etag.clear();
    version->last_modified.clear();
    if (db.FindRanges(save_path.c_str(), &ranges)) {
      version->etag = ranges.etag;
      version->last_modified = ranges.last_modified;
    }
  }
  *link = record.start_url;
  return true;
}

bool RelinkRecord(const std::string& save_path, const std::string& link) {
  VXResumeDb db;
  VXResumeRecord record;
  if (!db.Find(save_path.c_str(), &record)) return false;
  // The record keeps links without their userinfo.
  std::string bare = link;
  const size_t scheme = bare.find("://");
  if (scheme != std::string::npos) {
    const size_t host_end = bare.find_first_of("/?#", scheme + 3);
    const size_t at = bare.rfind('@', host_end == std::string::npos ? bare.size() : host_end);
    if (at != std::string::npos && at > scheme) bare.erase(scheme + 3, at + 1 - (scheme + 3));
  }
  // Both links are replaced, so the old final one does not outlive the change; the lengths and
  // validators are written back as found.
  record.start_url = bare;
  record.final_url = bare;
  const time_t now = time(nullptr);
  tm when{};
  localtime_r(&now, &when);
  return db.Record(record, &when);
}

}  // namespace hostkit
