#include "sqlite_statement.h"

#include <sqlite3.h>

#include <memory>
#include <vector>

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

DbStatus RunQuery(sqlite3* db, const char* sql, RowCallback callback) noexcept {
  if (db == nullptr) return DbStatus::kError;
  try {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    Statement statement(raw);
    if (StatusOf(rc) != DbStatus::kOk) return DbStatus::kError;

    std::vector<char*> values;
    std::vector<char*> names;
    DbStatus status;
    while ((status = StatusOf(sqlite3_step(statement.get()))) == DbStatus::kRow) {
      if (callback == nullptr) continue;
      // Read per row: a statement that SQLite prepared again may have other
      // columns, and its names are only valid after the first step.
      const int columns = sqlite3_column_count(statement.get());
      values.resize(columns);
      names.resize(columns);
      for (int i = 0; i < columns; ++i) {
        const unsigned char* text = sqlite3_column_text(statement.get(), i);
        values[i] = const_cast<char*>(reinterpret_cast<const char*>(text));
        names[i] = const_cast<char*>(sqlite3_column_name(statement.get(), i));
      }
      // Not sqlite3_exec: it holds the connection's mutex across every
      // callback, and the engine's callbacks wait for the host's window thread,
      // which may itself be waiting to write through this connection. Between
      // steps no lock is held.
      if (callback(nullptr, columns, values.data(), names.data()) != 0) return DbStatus::kStopped;
    }
    return status == DbStatus::kOk ? DbStatus::kOk : DbStatus::kError;
  } catch (...) {
    return DbStatus::kError;
  }
}

}  // namespace tarnel_taskdb
