#include "sqlite_statement.h"

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnel_taskdb {
namespace {

// Prepared statements kept per connection between their runs, so that the
// row written every second, say, is not compiled again each time. A run
// takes its statement out of the cache and puts it back reset, so no two
// threads ever step one statement.
struct CachedStatement {
  std::string sql;
  sqlite3_stmt* statement;
};
struct StatementCache {
  std::mutex mutex;
  std::unordered_map<sqlite3*, std::vector<CachedStatement>> kept;  // guarded by mutex
};
// Lives as long as the process: connections held by objects with static
// lifetime are closed at exit, in no fixed order with this file's objects.
StatementCache& Cache() {
  static StatementCache* cache = new StatementCache;
  return *cache;
}

sqlite3_stmt* TakeCached(sqlite3* db, const char* sql) {
  std::lock_guard<std::mutex> lock(Cache().mutex);
  auto found = Cache().kept.find(db);
  if (found == Cache().kept.end()) return nullptr;
  std::vector<CachedStatement>& kept = found->second;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].sql != sql) continue;
    sqlite3_stmt* statement = kept[i].statement;
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
    return statement;
  }
  return nullptr;
}

// Gives a statement back after its run: reset and without its bindings, so
// it neither holds a read of the database nor points at the caller's texts.
// A statement whose run failed is finalized instead.
struct ReturnStatement {
  void operator()(sqlite3_stmt* statement) const {
    if (statement == nullptr) return;
    const bool healthy = sqlite3_reset(statement) == SQLITE_OK;
    sqlite3_clear_bindings(statement);
    const char* text = sqlite3_sql(statement);
    if (healthy && text != nullptr) {
      sqlite3* db = sqlite3_db_handle(statement);
      std::lock_guard<std::mutex> lock(Cache().mutex);
      std::vector<CachedStatement>& kept = Cache().kept[db];
      bool present = false;
      for (const CachedStatement& cached : kept) present |= cached.sql == text;
      // A second copy, made while the first was in use, is not kept.
      if (!present) {
        kept.push_back({text, statement});
        return;
      }
    }
    sqlite3_finalize(statement);
  }
};
using Statement = std::unique_ptr<sqlite3_stmt, ReturnStatement>;

// Prepares sql (or takes it from the cache) and binds values to its
// parameters in order; null on failure. The statement must be finished
// before the texts go: SQLite keeps pointing at them instead of copying.
Statement PrepareBound(sqlite3* db, const char* sql, std::initializer_list<const char*> values) {
  sqlite3_stmt* raw = TakeCached(db, sql);
  int rc = SQLITE_OK;
  if (raw == nullptr)
    rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (StatusOf(rc) != DbStatus::kOk) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  Statement statement(raw);
  if (!statement) return nullptr;  // only a comment or white space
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

void ForgetStatements(sqlite3* db) {
  std::vector<CachedStatement> kept;
  {
    std::lock_guard<std::mutex> lock(Cache().mutex);
    auto found = Cache().kept.find(db);
    if (found == Cache().kept.end()) return;
    kept.swap(found->second);
    Cache().kept.erase(found);
  }
  for (const CachedStatement& cached : kept) sqlite3_finalize(cached.statement);
}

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
