// LinkRefresh: giving a stopped or failed download a new link (a signed link
// that expired, a mirror) and continuing its partial file from it. The file
// is continued only while the new link serves the same version of it: the
// same complete length, and each validator the record kept of the version
// (its ETag, its Last-Modified) the same. Otherwise the partial file stays
// as it is, and only the user may discard it.
#ifndef TARNEL_HOSTKIT_LINK_REFRESH_H
#define TARNEL_HOSTKIT_LINK_REFRESH_H

#include <stdint.h>

#include <string>

namespace hostkit {

// What identifies one version of a file: its complete length (0: unknown)
// and its validators (empty: none).
struct FileVersion {
  uint64_t total = 0;
  std::string etag;
  std::string last_modified;
};

enum class RefreshVerdict {
  kAgrees,               // the same version: the partial file goes on
  kLengthUnknown,        // the record or the answer names no complete length
  kLengthDiffers,        // another complete length
  kEtagDiffers,          // the record's ETag, and the answer's is another or none
  kLastModifiedDiffers,  // the record's Last-Modified, and the answer's is another or none
};

// Whether answered (the new link's answer) is the version recorded for the
// partial file. Lengths first, then the ETag, then Last-Modified; a record
// without validators agrees with any answer of its length.
RefreshVerdict JudgeRefresh(const FileVersion& recorded, const FileVersion& answered);

// The verdict for people, in English (the hosts translate it).
const char* RefreshVerdictText(RefreshVerdict verdict);

// The version an answer head names: its ETag and Last-Modified as sent, and
// the complete length of its Content-Range ("bytes first-last/complete", or
// a 416's "bytes */complete"), else of a 200 its Content-Length.
FileVersion VersionOfHead(const std::string& head);

// The record of the partial file at save_path: the version its download
// found and the link it was started with. False when there is none.
bool FindRecordedVersion(const std::string& save_path, FileVersion* version, std::string* link);

// Makes link (without its userinfo) the one the record of save_path was
// started from and ended on, so that the engine continues the file from
// it; the version recorded stays. False when there is no record, or it
// could not be written.
bool RelinkRecord(const std::string& save_path, const std::string& link);

}  // namespace hostkit

#endif  // TARNEL_HOSTKIT_LINK_REFRESH_H
