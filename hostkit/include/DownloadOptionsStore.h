// DownloadOptionsStore: each download's options kept beside its row of the
// running table, so that a continuation (tarndown resume, the window's
// Continue) starts it again as it was started: -k, the fields, the user
// agent and referer, the time-outs, its speed limit, its connections and CA
// file. One record per save path, in the table DownloadOptions of the
// running table's file (VXDownload.db) in the history folder; the engine's
// own tables are left as they are.
//
// Secrets are never stored: an Authorization, Proxy-Authorization, Cookie or
// Set-Cookie field and the cookie are left out of the record, so that a
// download that needs them is given them again when it is continued.
//
// Writes are queued and made by one writer thread of the store's own, a
// moment's worth in one transaction, so that no caller (a start, the
// engine's end callback, a window's thread) waits for the database and the
// engine's own writes seldom wait for the store's: a history that another
// process holds locked is written once the lock is free. Options that are
// all the engine's own keep no record. Every value is bound as a statement
// parameter. Any thread may call any member.
#ifndef TARNEL_HOSTKIT_DOWNLOAD_OPTIONS_STORE_H
#define TARNEL_HOSTKIT_DOWNLOAD_OPTIONS_STORE_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DownloadOptions.h"

struct sqlite3;

namespace hostkit {

class DownloadOptionsStore {
 public:
  // Keeps the records in folder's VXDownload.db (a history folder, absolute);
  // with "" the store keeps nothing and finds nothing.
  explicit DownloadOptionsStore(const std::string& folder);
  // Writes what is still queued (each write waits for a locked file as long
  // as the busy time-out allows), then closes the file.
  ~DownloadOptionsStore();
  DownloadOptionsStore(const DownloadOptionsStore&) = delete;
  DownloadOptionsStore& operator=(const DownloadOptionsStore&) = delete;

  // Queues options (as Storable() gives them) as the record of save_path,
  // replacing the one before.
  void Remember(const std::string& save_path, const DownloadOptions& options);
  // Queues the removal of save_path's record (none there is fine).
  void Forget(const std::string& save_path);
  // Waits until every write queued before the call is made, or given up
  // (the file cannot be opened, or stays locked past the busy time-out).
  void Flush();

  // The record of save_path, as the queued writes leave it, into *options
  // (its stored fields; the others as DownloadOptions has them). False when
  // there is none, or it cannot be read. Reads the file on the calling
  // thread, waiting for a locked file as long as the busy time-out allows.
  bool Find(const std::string& save_path, DownloadOptions* options);

  // How a statement ended: made, the file locked past the busy time-out, or
  // failed for good (a read-only file, a full disk, not a database).
  enum class Outcome { kDone, kLocked, kFailed };

 private:
  struct Write {
    std::string save_path;
    bool remove;
    DownloadOptions options;  // as stored, for !remove
  };
  struct DbClose {
    void operator()(sqlite3* db) const;
  };

  void Queue(Write write);
  void WriteLoop();
  // Opens the file and makes the table when it is not open yet; the
  // connection or null. Requires the calling thread to be the only user of
  // db_ (the writer, or Find under read_mutex_).
  sqlite3* Open(std::unique_ptr<sqlite3, DbClose>& db);
  // True when writes are made in one transaction, or can never be (a file
  // that cannot be opened); false when the file stays locked.
  bool ApplyAll(const std::vector<Write>& writes);
  static Outcome Apply(sqlite3* db, const Write& write);

  const std::string path_;  // the database file, "" for none
  // The writer thread's alone: its connection, and the paths the file holds
  // a record of, as far as this store has read and written them.
  std::unique_ptr<sqlite3, DbClose> db_;
  std::set<std::string> kept_;
  bool kept_read_ = false;
  bool table_made_ = false;

  std::mutex read_mutex_;                      // guards read_db_
  std::unique_ptr<sqlite3, DbClose> read_db_;  // Find's connection

  std::mutex mutex_;  // guards the members below
  std::condition_variable changed_;
  std::deque<Write> queued_;        // not written yet, the next first
  size_t writing_ = 0;              // how many at its front are being written
  unsigned long written_ = 0;       // writes taken off queued_ and made (or given up)
  unsigned long queued_count_ = 0;  // writes ever queued
  bool stopping_ = false;
  int flushing_ = 0;    // callers waiting in Flush
  std::thread writer_;  // made with the first write
};

}  // namespace hostkit

#endif  // TARNEL_HOSTKIT_DOWNLOAD_OPTIONS_STORE_H
