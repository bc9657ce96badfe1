/*
 * Keeps two tables keyed by save path: one for the server's version of a file, one for the byte
 * ranges already held. Record and RecordRanges create their table on demand, while the lookups
 * treat a missing table as nothing found. A lookup copies the row into the caller's struct inside
 * a callback that then stops the query, so a hit shows as kStopped together with a flag. Both
 * tables are reached through one connection, which may be the running table's own.
 */
#include "VXResumeDb.h"

#include <stdlib.h>

#include <string>

#include "VXDownloadDb.h"
#include "database_file.h"
#include "done_day_text.h"
#include "sqlite_statement.h"

using tarnel_taskdb::DbStatus;

namespace {

// The running table's file: the records live and move with its rows.
const char kFileName[] = "VXDownload.db";
// Every value is text, as in the other tables; a length as text also keeps
// sizes past 2^63 exact.
const char kCreateSql[] =
    "CREATE TABLE IF NOT EXISTS VXResumeDb(save_path text PRIMARY KEY, starturl text, "
    "downurl text, etag text, last_modified text, total_len text, doneday datetime);";
// save_path is the primary key, so a second record for the same path removes the first row and
// leaves one row with only the new values.
const char kRecordSql[] =
    "INSERT OR REPLACE INTO VXResumeDb(save_path, starturl, downurl, etag, last_modified, "
    "total_len, doneday) VALUES(?, ?, ?, ?, ?, ?, ?);";
const char kFindSql[] =
    "SELECT save_path, starturl, downurl, etag, last_modified, total_len FROM VXResumeDb "
    "WHERE save_path = ?;";
const char kRemoveSql[] = "DELETE FROM VXResumeDb WHERE save_path = ?;";
// The star passes the columns in the order of kCreateSql, which callbacks of Queue depend on.
const char kQueueSql[] = "SELECT * FROM VXResumeDb;";
// The ranges of files written at offsets, in a table of their own, so that
// the records keep the columns they always had.
const char kCreateRangesSql[] =
    "CREATE TABLE IF NOT EXISTS VXResumeRanges(save_path text PRIMARY KEY, etag text, "
    "last_modified text, done text);";
const char kRecordRangesSql[] =
    "INSERT OR REPLACE INTO VXResumeRanges(save_path, etag, last_modified, done) "
    "VALUES(?, ?, ?, ?);";
const char kFindRangesSql[] =
    "SELECT etag, last_modified, done FROM VXResumeRanges WHERE save_path = ?;";
const char kRemoveRangesSql[] = "DELETE FROM VXResumeRanges WHERE save_path = ?;";
// Lets RemoveRanges tell a file without the ranges table from a delete that failed.
const char kHasRangesSql[] =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'VXResumeRanges';";

// An SQL NULL arrives as a null pointer, from which a std::string cannot be built.
std::string TextOf(const char* value) { return value != nullptr ? value : ""; }

}  // namespace

VXResumeDb::VXResumeDb() : db(tarnel_taskdb::OpenDatabaseInCurrentDirectory(kFileName)) {}

// Copying the shared pointer keeps the connection open even if running is destroyed first. A batch
// begun on running also takes in the writes made here, and its rollback undoes them.
VXResumeDb::VXResumeDb(const VXDownloadDb& running) : db(running.db) {}

VXResumeDb::~VXResumeDb() = default;
VXResumeDb::VXResumeDb(const VXResumeDb& other) = default;
VXResumeDb& VXResumeDb::operator=(const VXResumeDb& other) = default;

bool VXResumeDb::Create() {
  return tarnel_taskdb::RunStatement(db.get(), kCreateSql, {}) == DbStatus::kOk;
}

bool VXResumeDb::Record(const VXResumeRecord& record, tm* time) {
  if (time == nullptr || !Create()) return false;
  char doneday[tarnel_taskdb::kDoneDayTextSize];
  tarnel_taskdb::FormatDoneDay(*time, doneday);
  // Held in a named string so that the pointer from c_str() stays valid while the statement runs.
  // A length of 1048576 is passed as "1048576", an unknown one as "0".
  const std::string total = std::to_string(record.total_len);
  return tarnel_taskdb::RunStatement(
             db.get(), kRecordSql,
             {record.save_path.c_str(), record.start_url.c_str(), record.final_url.c_str(),
              record.etag.c_str(), record.last_modified.c_str(), total.c_str(), doneday}) ==
         DbStatus::kOk;
}

bool VXResumeDb::Find(const char* save_path, VXResumeRecord* record) {
  if (save_path == nullptr || record == nullptr) return false;
  bool found = false;
  DbStatus status = tarnel_taskdb::RunQuery(
      db.get(), kFindSql, {save_path}, [&](int columns, char** values, char**) {
        // The indexes below follow the six columns listed in kFindSql; change both together.
        if (columns < 6) return 1;
        record->save_path = TextOf(values[0]);
        record->start_url = TextOf(values[1]);
        record->final_url = TextOf(values[2]);
        record->etag = TextOf(values[3]);
        record->last_modified = TextOf(values[4]);
        // strtoull covers the whole uint64_t range, so a length above 2^63 reads back unchanged. A
        // null gives 0, the value for an unknown length.
        record->total_len = values[5] != nullptr ? strtoull(values[5], nullptr, 10) : 0;
        found = true;
        return 1;  // the key holds one row at most
      });
  // With no matching row the callback never runs: found stays false and *record keeps what it
  // held.
  return found && status == DbStatus::kStopped;
}

bool VXResumeDb::Remove(const char* save_path) {
  // The result is ignored, so trouble with the ranges does not keep the record from being deleted;
  // the return value speaks for the record alone.
  RemoveRanges(save_path);
  return tarnel_taskdb::RunStatement(db.get(), kRemoveSql, {save_path}) == DbStatus::kOk;
}

bool VXResumeDb::RecordRanges(const char* save_path, const VXResumeRanges& ranges) {
  // The ranges table is created here rather than by Create, which makes only the records' table.
  if (save_path == nullptr ||
      tarnel_taskdb::RunStatement(db.get(), kCreateRangesSql, {}) != DbStatus::kOk) {
    return false;
  }
  return tarnel_taskdb::RunStatement(db.get(), kRecordRangesSql,
                                     {save_path, ranges.etag.c_str(), ranges.last_modified.c_str(),
                                      ranges.done.c_str()}) == DbStatus::kOk;
}

bool VXResumeDb::FindRanges(const char* save_path, VXResumeRanges* ranges) {
  if (save_path == nullptr || ranges == nullptr) return false;
  bool found = false;
  DbStatus status = tarnel_taskdb::RunQuery(db.get(), kFindRangesSql, {save_path},
                                            [&](int columns, char** values, char**) {
                                              if (columns < 3) return 1;
                                              ranges->etag = TextOf(values[0]);
                                              ranges->last_modified = TextOf(values[1]);
                                              ranges->done = TextOf(values[2]);
                                              found = true;
                                              return 1;
                                            });
  // A query that fails because the table is missing gives false, the same answer as a path without
  // a row.
  return found && status == DbStatus::kStopped;
}

bool VXResumeDb::RemoveRanges(const char* save_path) {
  if (save_path == nullptr) return false;
  bool present = false;
  // One row is enough to prove the table exists, so the callback stops there: kStopped with
  // present set when it exists, kOk with present false when it does not.
  DbStatus status = tarnel_taskdb::RunQuery(db.get(), kHasRangesSql, {}, [&](int, char**, char**) {
    present = true;
    return 1;
  });
  // The lookup itself failed, for instance without a connection, so it cannot be said that no
  // ranges are left.
  if (status != DbStatus::kOk && status != DbStatus::kStopped) return false;
  if (!present) return true;
  return tarnel_taskdb::RunStatement(db.get(), kRemoveRangesSql, {save_path}) == DbStatus::kOk;
}

bool VXResumeDb::Queue(int (*callback)(void*, int, char**, char**)) {
  DbStatus status = tarnel_taskdb::RunQuery(db.get(), kQueueSql, callback);
  return status == DbStatus::kOk || status == DbStatus::kStopped;
}
