#include "sqlite_statement.h"

#include <sqlite3.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarnel_taskdb {
namespace {

// Prepared statements kept for their next run, per connection and text:
// preparing parses the text and reads the schema, which costs more than
// running a table's one-row statement. A statement is used by one caller at
// a time: it is taken out of the cache while it runs, so no lock is held
// while it steps or while its rows are handed out. Guarded by cache_mutex.
std::mutex cache_mutex;
std::map<std::pair<sqlite3*, std::string>, std::vector<sqlite3_stmt*>> idle_statements;
// The most statements of one text kept for one connection; more callers at
// once prepare statements of their own, finalized after their run.
constexpr size_t kIdleKept = 4;

// Whether the calling thread's last statement failed on a lock that another
// connection or process held past the busy time-out.
thread_local bool t_last_locked = false;

void NoteResult(int rc) {
  const int primary = rc & 0xff;
  t_last_locked = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Gives a statement back to the cache, reset, or finalizes it when enough
// are kept. Its bound texts stay behind, unread: every run binds each
// parameter anew before it steps. A run that failed finalizes its statement
// itself (FinishRun), as many calls on the connection as before there was a
// cache: each waits for the connection's lock, which another thread holds
// for as long as its write waits for a lock held by another process.
class ReturnStatement {
 public:
  ReturnStatement() = default;
  ReturnStatement(sqlite3* db, const char* sql) : db_(db), sql_(sql) {}
  void operator()(sqlite3_stmt* statement) const {
    if (sqlite3_reset(statement) == SQLITE_OK) {
      std::lock_guard<std::mutex> lock(cache_mutex);
      std::vector<sqlite3_stmt*>& idle = idle_statements[{db_, sql_}];
      if (idle.size() < kIdleKept) {
        idle.push_back(statement);
        return;
      }
    }
    sqlite3_finalize(statement);
  }

 private:
  sqlite3* db_ = nullptr;
  std::string sql_;
};
using Statement = std::unique_ptr<sqlite3_stmt, ReturnStatement>;

// A statement of sql on db: one kept from an earlier run, else prepared now;
// null when sql cannot be prepared.
Statement TakeStatement(sqlite3* db, const char* sql) {
  {
    std::lock_guard<std::mutex> lock(cache_mutex);
    auto found = idle_statements.find({db, sql});
    if (found != idle_statements.end() && !found->second.empty()) {
      sqlite3_stmt* statement = found->second.back();
      found->second.pop_back();
      return Statement(statement, ReturnStatement(db, sql));
    }
  }
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  if (StatusOf(rc) != DbStatus::kOk) {
    NoteResult(rc);
    sqlite3_finalize(raw);
    return Statement(nullptr, ReturnStatement(db, sql));
  }
  return Statement(raw, ReturnStatement(db, sql));
}

// Prepares sql and binds values to its parameters in order; null on failure.
// The statement must be finished before the texts go: SQLite keeps pointing
// at them instead of copying.
Statement PrepareBound(sqlite3* db, const char* sql, std::initializer_list<const char*> values) {
  Statement statement = TakeStatement(db, sql);
  if (!statement) return nullptr;
  int index = 1;
  for (const char* value : values) {
    int rc = value != nullptr ? sqlite3_bind_text(statement.get(), index, value, -1, SQLITE_STATIC)
                              : sqlite3_bind_null(statement.get(), index);
    if (StatusOf(rc) != DbStatus::kOk) return nullptr;
    ++index;
  }
  // A parameter left without a value is NULL, never a text of a run before.
  for (const int count = sqlite3_bind_parameter_count(statement.get()); index <= count; ++index) {
    if (StatusOf(sqlite3_bind_null(statement.get(), index)) != DbStatus::kOk) return nullptr;
  }
  return statement;
}

// The status of a run; a failed run's statement is finalized, not kept.
DbStatus FinishRun(Statement statement, DbStatus status) {
  if (status == DbStatus::kError) sqlite3_finalize(statement.release());
  return status;
}

// Steps statement to its end, handing each row to row (none: rows are
// skipped).
DbStatus StepRows(sqlite3_stmt* statement, const std::function<int(int, char**, char**)>* row) {
  std::vector<char*> values;
  std::vector<char*> names;
  DbStatus status;
  int rc;
  while ((status = StatusOf(rc = sqlite3_step(statement))) == DbStatus::kRow) {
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
  NoteResult(rc);
  return status == DbStatus::kOk ? DbStatus::kOk : DbStatus::kError;
}

}  // namespace

void ForgetStatements(sqlite3* db) {
  std::vector<sqlite3_stmt*> kept;
  {
    std::lock_guard<std::mutex> lock(cache_mutex);
    for (auto it = idle_statements.begin(); it != idle_statements.end();) {
      if (it->first.first == db) {
        kept.insert(kept.end(), it->second.begin(), it->second.end());
        it = idle_statements.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (sqlite3_stmt* statement : kept) sqlite3_finalize(statement);
}

bool LastStatementLocked() { return t_last_locked; }

DbStatus RunStatement(sqlite3* db, const char* sql, std::initializer_list<const char*> values) {
  t_last_locked = false;
  if (db == nullptr) return DbStatus::kError;
  Statement statement = PrepareBound(db, sql, values);
  if (!statement) return DbStatus::kError;
  DbStatus status = StepRows(statement.get(), nullptr);
  return FinishRun(std::move(statement), status);
}

DbStatus RunQuery(sqlite3* db, const char* sql, RowCallback callback) noexcept {
  if (callback == nullptr) return RunQuery(db, sql, {}, nullptr);
  return RunQuery(db, sql, {}, [callback](int columns, char** values, char** names) {
    return callback(nullptr, columns, values, names);
  });
}

DbStatus RunQuery(sqlite3* db, const char* sql, std::initializer_list<const char*> values,
                  const std::function<int(int, char**, char**)>& row) noexcept {
  t_last_locked = false;
  if (db == nullptr) return DbStatus::kError;
  try {
    Statement statement = PrepareBound(db, sql, values);
    if (!statement) return DbStatus::kError;
    DbStatus status = StepRows(statement.get(), &row);
    return FinishRun(std::move(statement), status);
  } catch (...) {
    return DbStatus::kError;
  }
}

}  // namespace tarnel_taskdb
