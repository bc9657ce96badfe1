/*
 * Turns each call on the finished table into one SQL statement on the connection opened at
 * construction, with the texts handed over in placeholder order. Insert does not create the table,
 * so on a new file Create has to run first. Success is read from the returned DbStatus, except in
 * Create, which ignores it.
 */
#include "VXDownDoneDb.h"

#include "database_file.h"
#include "done_day_text.h"
#include "sqlite_statement.h"

using tarnel_taskdb::DbStatus;

namespace {

const char kFileName[] = "VXDownDone.db";
const char kCreateSql[] =
    "create table VXDownDoneDb(filename text, filesize text, file_ext text, savepath "
    "text,doneday datetime);";
const char kInsertSql[] =
    "INSERT INTO VXDownDoneDb(filename, filesize, file_ext, savepath, doneday) "
    "VALUES(?, ?, ?, ?, ?);";
const char kQueueSql[] = "select * from VXDownDoneDb;";
const char kRemoveSavePathSql[] = "DELETE FROM VXDownDoneDb WHERE savepath = ?;";

}  // namespace

VXDownDoneDb::VXDownDoneDb() : db(tarnel_taskdb::OpenDatabaseInCurrentDirectory(kFileName)) {}

VXDownDoneDb::VXDownDoneDb(const VXDownDoneDb& other) = default;
VXDownDoneDb& VXDownDoneDb::operator=(const VXDownDoneDb& other) = default;
VXDownDoneDb::~VXDownDoneDb() = default;

bool VXDownDoneDb::Create() {
  // Fails harmlessly when the table is already there.
  tarnel_taskdb::RunStatement(db.get(), kCreateSql, {});
  return true;
}

bool VXDownDoneDb::Insert(char* filename, char* filesize, char* file_ext, char* savepath,
                          tm* time) {
  // Checked first because FormatDoneDay is given *time, which must not be read through a null
  // pointer.
  if (time == nullptr) return false;
  char doneday[tarnel_taskdb::kDoneDayTextSize];
  tarnel_taskdb::FormatDoneDay(*time, doneday);
  // The list follows the column order of kInsertSql, doneday last; swapping two entries would
  // store them in each other's columns.
  return tarnel_taskdb::RunStatement(db.get(), kInsertSql,
                                     {filename, filesize, file_ext, savepath, doneday}) ==
         DbStatus::kOk;
}

bool VXDownDoneDb::Queue(int (*callback)(void*, int, char**, char**)) {
  DbStatus status = tarnel_taskdb::RunQuery(db.get(), kQueueSql, callback);
  // kStopped means the callback ended the query itself, so it counts as success like reading to
  // the last row.
  return status == DbStatus::kOk || status == DbStatus::kStopped;
}

bool VXDownDoneDb::RemoveSavePath(char* savepath) {
  return tarnel_taskdb::RunStatement(db.get(), kRemoveSavePathSql, {savepath}) == DbStatus::kOk;
}
