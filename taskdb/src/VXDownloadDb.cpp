#include "VXDownloadDb.h"

#include "database_file.h"
#include "done_day_text.h"
#include "sqlite_statement.h"
#include "winport.h"

using tarnel_taskdb::DbStatus;

namespace {

const char kFileName[] = "VXDownload.db";
const char kCreateSql[] =
    "CREATE TABLE VXDownloadDb(filename text, filesize text, speed text, progress text, "
    "downurl text,save_path text,doneday datetime);";
const char kInsertSql[] =
    "INSERT INTO VXDownloadDb(filename, filesize, speed, progress, downurl, save_path, doneday) "
    "VALUES(?, ?, ?, ?, ?, ?, ?);";
const char kUpdateSql[] =
    "UPDATE VXDownloadDb SET filename = ?, filesize = ?, speed = ?, progress = ?, save_path = ? "
    "WHERE downurl = ?;";
// The engine writes each running download's row by its save path every
// second: without an index every such update reads the whole table.
const char kSavePathIndexSql[] =
    "CREATE INDEX IF NOT EXISTS VXDownloadDb_save_path ON VXDownloadDb(save_path);";
// save_path is unique among the rows of running downloads: the engine never
// runs two downloads into one file.
const char kUpdateSavePathRowSql[] =
    "UPDATE VXDownloadDb SET filename = ?, filesize = ?, speed = ?, progress = ?, downurl = ? "
    "WHERE save_path = ?;";
const char kRemoveSql[] = "DELETE FROM VXDownloadDb WHERE filename = ?;";
// Only one row: two downloads of the same link under the same name are told
// apart by nothing else, and each removes its own.
const char kRemoveTaskSql[] =
    "DELETE FROM VXDownloadDb WHERE rowid = (SELECT rowid FROM VXDownloadDb "
    "WHERE filename = ? AND downurl = ? LIMIT 1);";
const char kRemoveSavePathSql[] = "DELETE FROM VXDownloadDb WHERE save_path = ?;";
const char kQueueSql[] = "select * from VXDownloadDb;";

}  // namespace

VXDownloadDb::VXDownloadDb() : db(tarnel_taskdb::OpenDatabaseInCurrentDirectory(kFileName)) {}

VXDownloadDb::~VXDownloadDb() = default;
VXDownloadDb::VXDownloadDb(const VXDownloadDb& other) = default;
VXDownloadDb& VXDownloadDb::operator=(const VXDownloadDb& other) = default;

bool VXDownloadDb::Create() {
  // Fails harmlessly when the table is already there.
  tarnel_taskdb::RunStatement(db.get(), kCreateSql, {});
  tarnel_taskdb::RunStatement(db.get(), kSavePathIndexSql, {});
  return true;
}

bool VXDownloadDb::Insert(char* filename, char* filesize, char* speed, char* progress,
                          char* downurl, char* save_path, tm* time) {
  if (time == nullptr) return false;
  char doneday[tarnel_taskdb::kDoneDayTextSize];
  tarnel_taskdb::FormatDoneDay(*time, doneday);
  return tarnel_taskdb::RunStatement(
             db.get(), kInsertSql,
             {filename, filesize, speed, progress, downurl, save_path, doneday}) == DbStatus::kOk;
}

bool VXDownloadDb::Update(char* filename, char* filesize, char* speed, char* progress,
                          char* downurl, char* save_path) {
  return tarnel_taskdb::RunStatement(db.get(), kUpdateSql,
                                     {filename, filesize, speed, progress, save_path, downurl}) ==
         DbStatus::kOk;
}

bool VXDownloadDb::UpdateSavePathRow(char* filename, char* filesize, char* speed, char* progress,
                                     char* downurl, char* save_path) {
  return tarnel_taskdb::RunStatement(db.get(), kUpdateSavePathRowSql,
                                     {filename, filesize, speed, progress, downurl, save_path}) ==
         DbStatus::kOk;
}

bool VXDownloadDb::Remove(char* filename) {
  return tarnel_taskdb::RunStatement(db.get(), kRemoveSql, {filename}) == DbStatus::kOk;
}

bool VXDownloadDb::RemoveTask(char* filename, char* downurl) {
  return tarnel_taskdb::RunStatement(db.get(), kRemoveTaskSql, {filename, downurl}) ==
         DbStatus::kOk;
}

bool VXDownloadDb::SetDatabaseFolder(const char* folder) {
  std::string chosen = folder != nullptr ? folder : "";
  if (!chosen.empty() && PathIsRelativeA(chosen.c_str())) return false;
  tarnel_taskdb::SetDatabaseFolder(chosen);
  return true;
}

bool VXDownloadDb::IsDatabaseFile(const char* path) {
  return path != nullptr && tarnel_taskdb::IsDatabaseFile(path);
}

bool VXDownloadDb::RemoveSavePath(char* save_path) {
  return tarnel_taskdb::RunStatement(db.get(), kRemoveSavePathSql, {save_path}) == DbStatus::kOk;
}

bool VXDownloadDb::WasLocked() { return tarnel_taskdb::LastStatementLocked(); }

bool VXDownloadDb::BeginBatch() {
  // IMMEDIATE takes the write lock now, waiting out the busy time-out, so the
  // commit does not find another writer in the way.
  return tarnel_taskdb::RunStatement(db.get(), "BEGIN IMMEDIATE", {}) == DbStatus::kOk;
}

bool VXDownloadDb::EndBatch() {
  if (tarnel_taskdb::RunStatement(db.get(), "COMMIT", {}) == DbStatus::kOk) return true;
  tarnel_taskdb::RunStatement(db.get(), "ROLLBACK", {});
  return false;
}

bool VXDownloadDb::Queue(int (*callback)(void*, int, char**, char**)) {
  DbStatus status = tarnel_taskdb::RunQuery(db.get(), kQueueSql, callback);
  return status == DbStatus::kOk || status == DbStatus::kStopped;
}
