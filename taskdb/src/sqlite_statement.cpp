#include "sqlite_statement.h"

#include <sqlite3.h>

#include <memory>

namespace tarnel_taskdb {
namespace {

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

}  // namespace

DbStatus RunStatement(sqlite3* db, const char* sql, std::initializer_list<const char*> values) {
  if (db == nullptr) return DbStatus::kError;
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Statement statement(raw);
  if (StatusOf(rc) != DbStatus::kOk) return DbStatus::kError;

  int index = 1;
  for (const char* value : values) {
    // The statement is finished before this returns, so SQLite may keep
    // pointing at the caller's texts instead of copying them.
    rc = value != nullptr ? sqlite3_bind_text(statement.get(), index, value, -1, SQLITE_STATIC)
                          : sqlite3_bind_null(statement.get(), index);
    if (StatusOf(rc) != DbStatus::kOk) return DbStatus::kError;
    ++index;
  }

  DbStatus status;
  while ((status = StatusOf(sqlite3_step(statement.get()))) == DbStatus::kRow) {
  }
  return status == DbStatus::kOk ? DbStatus::kOk : DbStatus::kError;
}

DbStatus RunQuery(sqlite3* db, const char* sql, RowCallback callback) {
  if (db == nullptr) return DbStatus::kError;
  DbStatus status = StatusOf(sqlite3_exec(db, sql, callback, nullptr, nullptr));
  return status == DbStatus::kRow ? DbStatus::kError : status;
}

}  // namespace tarnel_taskdb
