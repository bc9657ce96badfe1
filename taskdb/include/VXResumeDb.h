// VXResumeDb: what identifies the server's version of each download's file,
// so that a partial file is continued only while it still belongs to that
// version. One row per save path in the table VXResumeDb, kept in the running
// table's file "VXDownload.db" beside the table VXDownloadDb, which it leaves
// alone; a file without this table simply holds no records until the first
// Record.
//
// A download written at offsets over several connections keeps, beside its
// record, the byte ranges its file is known to hold (the table
// VXResumeRanges, one row per save path), so that a continuation fetches
// only the others.
//
// An object made from a VXDownloadDb uses that table's connection, so that
// its writes never wait for a lock the running table's own connection holds
// (the engine does so); one made alone opens a connection of its own to the
// file, found as the running table finds it. The connection is closed when
// the last object that uses it is destroyed. It runs in SQLite's serialized
// mode, so several threads may call one object at once. Texts are lent for
// the call and bound as statement parameters.
#ifndef TARNEL_VXRESUMEDB_H
#define TARNEL_VXRESUMEDB_H

#include <stdint.h>
#include <time.h>

#include <memory>
#include <string>

#include "tarneltaskdb_export.h"

struct sqlite3;
class VXDownloadDb;

// The record of one download, as its start found the final answer.
struct VXResumeRecord {
  std::string save_path;      // the file; key of the row
  std::string start_url;      // the link the download was started with, less its userinfo
  std::string final_url;      // the link of its last hop
  std::string etag;           // a strong entity tag, quotes included; empty when none
  std::string last_modified;  // the answer's Last-Modified; empty when none
  uint64_t total_len = 0;     // the body's length; 0 when the answer gave none
};

// The ranges of a file written at offsets: the version they belong to and
// the bytes known to be in the file, as "first-end" pairs (end one past the
// last byte) joined by commas; what they mean is the engine's.
struct VXResumeRanges {
  std::string etag;           // the version's strong entity tag, or empty
  std::string last_modified;  // its Last-Modified, or empty
  std::string done;
};

class TARNELTASKDB_API VXResumeDb {
 public:
  // Without a usable path or with a file that cannot be opened, the object
  // has no connection and every call fails.
  VXResumeDb();
  // Shares running's connection (none when running has none).
  explicit VXResumeDb(const VXDownloadDb& running);
  ~VXResumeDb();
  VXResumeDb(const VXResumeDb& other);
  VXResumeDb& operator=(const VXResumeDb& other);

  // Creates the table if the file has none. True when it is there afterwards.
  bool Create();
  // Stores record as the row of its save path (creating the table first when
  // needed), replacing the one an earlier download of that path left; the
  // row's doneday is the date-time text of *time. False when nothing was stored.
  bool Record(const VXResumeRecord& record, tm* time);
  // Reads the row of save_path into *record. False when there is none (or no
  // table, or no connection).
  bool Find(const char* save_path, VXResumeRecord* record);
  // Deletes the row of save_path, and its ranges. True when the statement
  // ran, also when there was no such row; false without the table or a
  // connection.
  bool Remove(const char* save_path);

  // Stores ranges as the ranges row of save_path (creating the table first
  // when needed), replacing the one before. False when nothing was stored.
  bool RecordRanges(const char* save_path, const VXResumeRanges& ranges);
  // Reads the ranges row of save_path. False when there is none.
  bool FindRanges(const char* save_path, VXResumeRanges* ranges);
  // Deletes the ranges row of save_path. True when none is left (also when
  // there was none, or no table).
  bool RemoveRanges(const char* save_path);
  // Calls callback(null, column count, values, column names) once per row,
  // columns in table order: save_path, starturl, downurl, etag,
  // last_modified, total_len, doneday. A nonzero return stops the query
  // (still true). False when the query could not run (no table yet).
  bool Queue(int (*callback)(void*, int, char**, char**));

 private:
  // Shared by the copies of this object; null when no connection is open.
  std::shared_ptr<sqlite3> db;
};

#endif  // TARNEL_VXRESUMEDB_H
