// VXDownDoneDb: the finished table, one row per completed download, kept in
// the file "VXDownDone.db" in the process's current directory (or in the
// folder chosen with VXDownloadDb::SetDatabaseFolder).
//
// The file keeps a write-ahead log beside it ("-wal", "-shm"), as the running
// table's does. The engine keeps one object for its writes and reads. Copies
// share one connection, closed when the last of them is destroyed; it runs in
// SQLite's serialized mode, so several threads may call one object at once.
// Text arguments are lent for the call and stored exactly as given.
#ifndef TARNEL_VXDOWNDONEDB_H
#define TARNEL_VXDOWNDONEDB_H

#include <time.h>

#include <memory>

#include "tarneltaskdb_export.h"

struct sqlite3;

class TARNELTASKDB_API VXDownDoneDb {
 public:
  // Without a usable path (a message box says so) or with a file that cannot
  // be opened, the object has no connection and every statement fails.
  VXDownDoneDb();
  VXDownDoneDb(const VXDownDoneDb& other);
  VXDownDoneDb& operator=(const VXDownDoneDb& other);
  virtual ~VXDownDoneDb();

  // Creates the table VXDownDoneDb if the file has none. Always true.
  bool Create();
  // Adds one row; doneday is the date-time text of *time. False when nothing
  // was stored.
  bool Insert(char* filename, char* filesize, char* file_ext, char* savepath, tm* time);
  // Calls callback(null, column count, values, column names) once per row on
  // the calling thread; a nonzero return stops the query (still true). False
  // when the query could not run, for instance before the table exists. The
  // connection is not locked while the callback runs.
  bool Queue(int (*callback)(void*, int, char**, char**));
  // Deletes the rows whose savepath is savepath (a host forgetting a
  // finished download). True when the statement ran, also when no row
  // matched.
  bool RemoveSavePath(char* savepath);

 private:
  // Shared by the copies of this object; null when no connection is open.
  std::shared_ptr<sqlite3> db;
};

#endif  // TARNEL_VXDOWNDONEDB_H
