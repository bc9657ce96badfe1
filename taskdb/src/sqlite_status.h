// The one place where SQLite's result codes become this library's status.
#ifndef TARNEL_TASKDB_SQLITE_STATUS_H
#define TARNEL_TASKDB_SQLITE_STATUS_H

namespace tarnel_taskdb {

enum class DbStatus {
  kOk,       // SQLITE_OK, or SQLITE_DONE after the last step
  kRow,      // SQLITE_ROW: a step produced a row
  kStopped,  // a row callback asked to stop the query (not an SQLite code)
  kError,    // anything else, including SQLITE_BUSY after the busy time-out
};

// Maps a primary or extended SQLite result code.
DbStatus StatusOf(int sqlite_code);

}  // namespace tarnel_taskdb

#endif  // TARNEL_TASKDB_SQLITE_STATUS_H
