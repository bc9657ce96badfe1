// Running the tables' statements on a connection.
#ifndef TARNEL_TASKDB_SQLITE_STATEMENT_H
#define TARNEL_TASKDB_SQLITE_STATEMENT_H

#include <functional>
#include <initializer_list>

#include "sqlite_status.h"

struct sqlite3;

namespace tarnel_taskdb {

using RowCallback = int (*)(void*, int, char**, char**);

// Statements are kept prepared per connection and text between runs;
// ForgetStatements finalizes those of db, which is done before db is
// closed (else the connection would stay open while they are kept).
void ForgetStatements(sqlite3* db);

// Prepares sql (or takes it prepared from an earlier run), binds values to its parameters in order
// (a null value binds SQL NULL), and steps it to the end. The texts are only read during the call.
// kError when db is null or any step fails.
DbStatus RunStatement(sqlite3* db, const char* sql, std::initializer_list<const char*> values);

// Runs sql and calls callback once per row on the calling thread with a null
// user pointer, the column count, the values as texts (null for NULL) and the
// column names. The connection's lock is not held while the callback runs, so
// it may wait for threads that use the same connection. kStopped when the
// callback returned nonzero, kError when db is null or the query failed.
DbStatus RunQuery(sqlite3* db, const char* sql, RowCallback callback) noexcept;

// The same with values bound to sql's parameters in order (as RunStatement
// binds them), each row handed to row(column count, values, names).
DbStatus RunQuery(sqlite3* db, const char* sql, std::initializer_list<const char*> values,
                  const std::function<int(int, char**, char**)>& row) noexcept;

// True when the calling thread's last RunStatement or RunQuery failed because
// another connection or process held the file locked past the busy time-out
// (SQLITE_BUSY, SQLITE_LOCKED): the same statement may succeed later.
bool LastStatementLocked();

}  // namespace tarnel_taskdb

#endif  // TARNEL_TASKDB_SQLITE_STATEMENT_H
