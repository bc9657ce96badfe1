// VXDownloadDb: the running table, one row per started download, kept in the
// file "VXDownload.db" in the process's current directory (or in the folder
// chosen with SetDatabaseFolder).
//
// The constructor opens the file (creating it if missing) with a write-ahead
// log, kept beside it as "VXDownload.db-wal" and "-shm": commits do not flush
// the disk, and readers do not wait for writers; copies share that one
// connection, which is closed when the last of them is destroyed. The
// connection runs in SQLite's serialized mode, so several threads may call one
// object at once; copying or assigning an object must not race with other use
// of that same object. Text arguments are lent for the call, bound as
// statement parameters and stored exactly as given (null stores SQL NULL).
#ifndef TARNEL_VXDOWNLOADDB_H
#define TARNEL_VXDOWNLOADDB_H

#include <time.h>

#include <memory>

#include "tarneltaskdb_export.h"

struct sqlite3;

class TARNELTASKDB_API VXDownloadDb {
 public:
  // Without a usable path (a message box says so) or with a file that cannot
  // be opened, the object has no connection and every statement fails.
  VXDownloadDb();
  ~VXDownloadDb();
  VXDownloadDb(const VXDownloadDb& other);
  VXDownloadDb& operator=(const VXDownloadDb& other);

  // Creates the table VXDownloadDb if the file has none. Always true: an
  // existing table, or no connection, is not reported.
  bool Create();
  // Adds one row; doneday is the date-time text of *time. False when nothing
  // was stored (no connection, no table, no time, the file stayed locked).
  bool Insert(char* filename, char* filesize, char* speed, char* progress, char* downurl,
              char* save_path, tm* time);
  // Sets filename, filesize, speed, progress and save_path of every row whose
  // downurl equals downurl. True when the statement ran, even if no row matched.
  bool Update(char* filename, char* filesize, char* speed, char* progress, char* downurl,
              char* save_path);
  // Sets filename, filesize, speed, progress and downurl of the row whose
  // save_path equals save_path: the engine's report of one download, which
  // leaves other downloads of the same link alone. True when the statement
  // ran, even if no row matched.
  bool UpdateSavePathRow(char* filename, char* filesize, char* speed, char* progress, char* downurl,
                         char* save_path);
  // Deletes every row whose filename equals filename. True when the statement ran.
  bool Remove(char* filename);
  // Deletes one row whose filename and downurl equal these, leaving other
  // rows of the same name (other downloads) alone. True when the statement ran.
  bool RemoveTask(char* filename, char* downurl);
  // Deletes every row whose save_path equals save_path: the row of the
  // download into that file, and those earlier runs of it left. True when the
  // statement ran.
  bool RemoveSavePath(char* save_path);
  // The folder in which the VXDownloadDb and VXDownDoneDb objects made from
  // now on open their files, instead of the current directory: an absolute
  // path (a trailing separator is ignored); null or "" goes back to the
  // current directory. Objects already made keep their files. False, with
  // the setting unchanged, for a relative folder. The folder must exist for
  // the files to open. Safe from any thread.
  static bool SetDatabaseFolder(const char* folder);
  // True when path names one of the history's own files in the folder the
  // files open in now (SetDatabaseFolder's, else the current directory):
  // VXDownload.db, VXDownDone.db, or the -journal, -wal and -shm files that
  // SQLite keeps beside them, however the path is spelled (its folders'
  // links followed). A download never writes into one of them. Safe from
  // any thread.
  static bool IsDatabaseFile(const char* path);

  // True when the calling thread's last statement through any table object
  // (VXDownloadDb, VXResumeDb, VXDownDoneDb) failed because another
  // connection or process held the file locked past the busy time-out: the
  // same call may succeed once the lock is gone. False after a statement
  // that ran, or failed for another reason (no connection, no table, a
  // read-only or damaged file).
  static bool WasLocked();

  // Groups the statements that follow on this connection (those of other
  // threads too) into one transaction until EndBatch, so many row updates
  // cost one write of the file. False when the transaction could not begin
  // (the file stayed locked past the busy time-out, or one is open already).
  bool BeginBatch();
  // Commits the group begun by BeginBatch; when the commit fails, the group
  // is undone, as each of its statements would have failed alone. True when
  // it was committed.
  bool EndBatch();
  // Calls callback(null, column count, values, column names) once per row, in
  // the order of a plain select, on the calling thread; a nonzero return stops
  // the query (still true). False when the query could not run. The
  // connection is not locked while the callback runs, so the callback may
  // wait for another thread that is writing through this table.
  bool Queue(int (*callback)(void*, int, char**, char**));

 private:
  // The validators' records live in this file and may share its connection.
  friend class VXResumeDb;

  // Shared by the copies of this object; null when no connection is open.
  std::shared_ptr<sqlite3> db;
};

#endif  // TARNEL_VXDOWNLOADDB_H
