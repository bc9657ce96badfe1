#include "sqlite_statement.h"

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <vector>

namespace tarnel_taskdb {
namespace {

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Prepares sql and binds values to its parameters in order; null on failure.
// The statement must be finished before the texts go: SQLite keeps pointing
// at them instead of copying.
Statement PrepareBound(sqlite3* db, const char* sql, std::initializer_list<const char*> values) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Statement statement(raw);
  if (StatusOf(rc) != DbStatus::kOk) return nullptr;
  int index = 1;
  for (const char* value : values) {
    rc = value != nullptr ? sqlite3_bind_text(statement.get(), index, value, -1, SQLITE_STATIC)
                          : sqlite3_bind_null(statement.get(), index);
    if (StatusOf(rc) != DbStatus::kOk) return nullptr;
    ++index;
  }
  return statement;
}

// Steps statement to its end, handing each row to row (none: rows are
// skipped).
DbStatus StepRows(sqlite3_stmt* statement, const std::function<int(int, char**, char**)>* row) {
  std::vector<char*> values;
  std::vector<char*> names;
  DbStatus status;
  while ((status = StatusOf(sqlite3_step(statement))) == DbStatus::kRow) {
    if (row == nullptr || !*row) continue;
    // Read per row: a statement that SQLite prepared again may have other
    // columns, and its names are only valid after the first step.
    const int columns = sqlite3_column_count(statement);
    values.resize(columns);
    names.resize(columns);
    for (int i = 0; i < columns; ++i) {
      const unsigned char* text = sqlite3_column_text(statement, i);
      values[i] = const_cast<char*>(reinterpret_cast<const char*>(text));
      names[i] = const_cast<char*>(sqlite3_column_name(statement, i));
    }
    // Not sqlite3_exec: it holds the connection's mutex across every
    // callback, and the engine's callbacks wait for the host's window thread,
    // which may itself be waiting to write through this connection. Between
    // steps no lock is held.
    if ((*row)(columns, values.data(), names.data()) != 0) return DbStatus::kStopped;
  }
  return status == DbStatus::kOk ? DbStatus::kOk : DbStatus::kError;
}

}  // namespace

DbStatus RunStatement(sqlite3* db, const char* sql, std::initializer_list<const char*> values) {
  if (db == nullptr) return DbStatus::kError;
  Statement statement = PrepareBound(db, sql, values);
  if (!statement) return DbStatus::kError;
  return StepRows(statement.get(), nullptr);
}

DbStatus RunQuery(sqlite3* db, const char* sql, RowCallback callback) noexcept {
  if (callback == nullptr) return RunQuery(db, sql, {}, nullptr);
  return RunQuery(db, sql, {}, [callback](int columns, char** values, char** names) {
    return callback(nullptr, columns, values, names);
  });
}

DbStatus RunQuery(sqlite3* db, const char* sql, std::initializer_list<const char*> values,
                  const std::function<int(int, char**, char**)>& row) noexcept {
  if (db == nullptr) return DbStatus::kError;
  try {
    Statement statement = PrepareBound(db, sql, values);
    if (!statement) return DbStatus::kError;
    return StepRows(statement.get(), &row);
  } catch (...) {
    return DbStatus::kError;
  }
}

}  // namespace tarnel_taskdb
