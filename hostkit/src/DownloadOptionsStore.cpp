#include "DownloadOptionsStore.h"

#include <sqlite3.h>

#include <chrono>
#include <sstream>

namespace hostkit {
namespace {

// As long as the engine's tables wait for a lock another connection holds.
constexpr int kBusyTimeoutMs = 5000;
// Between two tries of a write that found the file locked.
constexpr std::chrono::seconds kRetryLocked{1};
// How long the writer gathers writes into one transaction (unless a Flush
// waits), so that it seldom takes the file's write lock from the engine's
// own writes, and a download that ends meanwhile writes nothing at all.
constexpr std::chrono::milliseconds kGather{200};

// A table of the running table's file, beside the engine's own tables,
// which keep their columns. The fields are one "Name: value" per line: a
// field never holds a line break (the engine refuses it).
const char kCreateSql[] =
    "CREATE TABLE IF NOT EXISTS DownloadOptions(save_path text PRIMARY KEY, user_agent text, "
    "referer text, referer_given integer, no_referer integer, fields text, "
    "connect_timeout_ms integer, receive_timeout_ms integer, insecure integer, "
    "rate_limit integer, connections integer, min_split integer, ca_file text);";
const char kRecordSql[] =
    "INSERT OR REPLACE INTO DownloadOptions(save_path, user_agent, referer, referer_given, "
    "no_referer, fields, connect_timeout_ms, receive_timeout_ms, insecure, rate_limit, "
    "connections, min_split, ca_file) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
const char kRemoveSql[] = "DELETE FROM DownloadOptions WHERE save_path = ?;";
const char kKeptSql[] = "SELECT save_path FROM DownloadOptions;";
const char kFindSql[] =
    "SELECT user_agent, referer, referer_given, no_referer, fields, connect_timeout_ms, "
    "receive_timeout_ms, insecure, rate_limit, connections, min_split, ca_file "
    "FROM DownloadOptions WHERE save_path = ?;";

struct StatementFree {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFree>;

Statement Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return Statement(statement);
}

void BindText(sqlite3_stmt* statement, int at, const std::string& text) {
  sqlite3_bind_text(statement, at, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string TextAt(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

std::string JoinFields(const std::vector<std::string>& fields) {
  std::string joined;
  for (const std::string& field : fields) {
    if (!joined.empty()) joined += '\n';
    joined += field;
  }
  return joined;
}

std::vector<std::string> SplitFields(const std::string& joined) {
  std::vector<std::string> fields;
  std::istringstream in(joined);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) fields.push_back(line);
  return fields;
}

using Outcome = DownloadOptionsStore::Outcome;

Outcome OutcomeOf(int rc) {
  if (rc == SQLITE_DONE || rc == SQLITE_OK || rc == SQLITE_ROW) return Outcome::kDone;
  if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) return Outcome::kLocked;
  return Outcome::kFailed;
}

}  // namespace

void DownloadOptionsStore::DbClose::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

DownloadOptionsStore::DownloadOptionsStore(const std::string& folder)
    : path_(folder.empty() ? std::string() : folder + "/VXDownload.db") {}

DownloadOptionsStore::~DownloadOptionsStore() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void DownloadOptionsStore::Remember(const std::string& save_path, const DownloadOptions& options) {
  // Options that are all the engine's own need no record: none is the same,
  // and one an earlier download of the path left goes.
  const DownloadOptions kept = options.Storable();
  if (kept.SameStored(DownloadOptions())) {
    Forget(save_path);
    return;
  }
  Queue({save_path, false, kept});
}

void DownloadOptionsStore::Forget(const std::string& save_path) {
  Queue({save_path, true, DownloadOptions()});
}

void DownloadOptionsStore::Queue(Write write) {
  if (path_.empty() || write.save_path.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A later write of a path replaces the one queued before it (not the
    // one being written): a download that completes at once writes nothing
    // for its options but their removal.
    for (auto it = queued_.begin() + static_cast<long>(writing_); it != queued_.end(); ++it) {
      if (it->save_path != write.save_path) continue;
      queued_.erase(it);
      ++written_;
      break;
    }
    queued_.push_back(std::move(write));
    ++queued_count_;
    if (!writer_.joinable()) writer_ = std::thread([this] { WriteLoop(); });
  }
  changed_.notify_all();
}

void DownloadOptionsStore::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  const unsigned long until = queued_count_;
  ++flushing_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return written_ >= until; });
  --flushing_;
}

void DownloadOptionsStore::WriteLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (queued_.empty()) return;  // stopping, with nothing left to write
    changed_.wait_for(lock, kGather, [this] { return stopping_ || flushing_ > 0; });
    // What is queued now goes in one transaction. It stays queued while it
    // is written, so that Find sees it meanwhile; a write queued meanwhile
    // for one of its paths goes after it.
    std::vector<Write> batch(queued_.begin(), queued_.end());
    writing_ = batch.size();
    const bool last_try = stopping_;
    lock.unlock();
    const bool made = ApplyAll(batch);
    lock.lock();
    if (made || last_try) {
      queued_.erase(queued_.begin(), queued_.begin() + static_cast<long>(writing_));
      written_ += writing_;
      writing_ = 0;
      changed_.notify_all();
      continue;
    }
    writing_ = 0;
    // The file stays locked (another process writes its history): again in a
    // moment, or once more when the store is destroyed.
    changed_.wait_for(lock, kRetryLocked, [this] { return stopping_; });
  }
}

sqlite3* DownloadOptionsStore::Open(std::unique_ptr<sqlite3, DbClose>& db) {
  if (db) return db.get();
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path_.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, DbClose> opened(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(opened.get(), kBusyTimeoutMs);
  // The engine keeps the file in write-ahead mode; a checkpoint at close is
  // the engine's to make, not this connection's.
  sqlite3_db_config(opened.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // As the engine's own connections: a commit is not flushed to the disk by
  // itself; a checkpoint flushes the log.
  sqlite3_exec(opened.get(), "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  db = std::move(opened);
  return db.get();
}

bool DownloadOptionsStore::ApplyAll(const std::vector<Write>& writes) {
  sqlite3* db = Open(db_);
  if (db == nullptr) return true;  // no file to keep records in: given up
  if (!kept_read_) {
    // The paths with a record: a removal of any other needs no statement,
    // so that downloads started as the engine would start them write
    // nothing. No table yet: none.
    Statement kept = Prepare(db, kKeptSql);
    while (kept) {
      const int rc = sqlite3_step(kept.get());
      if (rc == SQLITE_ROW) {
        kept_.insert(TextAt(kept.get(), 0));
        continue;
      }
      if (OutcomeOf(rc) == Outcome::kLocked) return false;
      break;
    }
    kept_read_ = true;
  }
  std::vector<const Write*> needed;
  bool records = false;
  for (const Write& write : writes) {
    if (write.remove && kept_.count(write.save_path) == 0) continue;
    needed.push_back(&write);
    records |= !write.remove;
  }
  if (needed.empty()) return true;
  if (records && !table_made_) {
    const Outcome made = OutcomeOf(sqlite3_exec(db, kCreateSql, nullptr, nullptr, nullptr));
    if (made == Outcome::kLocked) return false;
    table_made_ = made == Outcome::kDone;
  }
  const Outcome began = OutcomeOf(sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr));
  if (began == Outcome::kLocked) return false;
  Outcome outcome = Outcome::kDone;
  for (const Write* write : needed) {
    outcome = Apply(db, *write);
    if (outcome == Outcome::kLocked) break;
  }
  // Without a transaction (a file that takes none) each statement stood alone.
  if (began == Outcome::kDone && outcome != Outcome::kLocked)
    outcome = OutcomeOf(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr));
  if (outcome == Outcome::kLocked) {
    if (began == Outcome::kDone) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return false;
  }
  for (const Write* write : needed) {
    if (write->remove) {
      kept_.erase(write->save_path);
    } else {
      kept_.insert(write->save_path);
    }
  }
  return true;
}

DownloadOptionsStore::Outcome DownloadOptionsStore::Apply(sqlite3* db, const Write& write) {
  Statement statement = Prepare(db, write.remove ? kRemoveSql : kRecordSql);
  if (!statement) return Outcome::kFailed;
  sqlite3_stmt* s = statement.get();
  BindText(s, 1, write.save_path);
  if (!write.remove) {
    const DownloadOptions& o = write.options;
    BindText(s, 2, o.user_agent);
    BindText(s, 3, o.referer);
    sqlite3_bind_int(s, 4, o.referer_given ? 1 : 0);
    sqlite3_bind_int(s, 5, o.no_referer ? 1 : 0);
    BindText(s, 6, JoinFields(o.headers));
    sqlite3_bind_int(s, 7, o.connect_timeout_ms);
    sqlite3_bind_int(s, 8, o.receive_timeout_ms);
    sqlite3_bind_int(s, 9, o.insecure ? 1 : 0);
    sqlite3_bind_int64(s, 10, static_cast<sqlite3_int64>(o.rate_limit));
    sqlite3_bind_int(s, 11, o.connections);
    sqlite3_bind_int64(s, 12, static_cast<sqlite3_int64>(o.min_split));
    BindText(s, 13, o.ca_file);
  }
  return OutcomeOf(sqlite3_step(s));
}

bool DownloadOptionsStore::Find(const std::string& save_path, DownloadOptions* options) {
  if (path_.empty() || options == nullptr) return false;
  {
    // A write not made yet is what the record will be.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = queued_.rbegin(); it != queued_.rend(); ++it) {
      if (it->save_path != save_path) continue;
      if (it->remove) return false;
      *options = it->options;
      return true;
    }
  }
  std::lock_guard<std::mutex> lock(read_mutex_);
  sqlite3* db = Open(read_db_);
  if (db == nullptr) return false;
  Statement statement = Prepare(db, kFindSql);
  if (!statement) return false;
  sqlite3_stmt* s = statement.get();
  BindText(s, 1, save_path);
  if (sqlite3_step(s) != SQLITE_ROW) return false;
  DownloadOptions found;
  found.user_agent = TextAt(s, 0);
  found.referer = TextAt(s, 1);
  found.referer_given = sqlite3_column_int(s, 2) != 0;
  found.no_referer = sqlite3_column_int(s, 3) != 0;
  found.headers = SplitFields(TextAt(s, 4));
  found.connect_timeout_ms = sqlite3_column_int(s, 5);
  found.receive_timeout_ms = sqlite3_column_int(s, 6);
  found.insecure = sqlite3_column_int(s, 7) != 0;
  found.rate_limit = static_cast<uint64_t>(sqlite3_column_int64(s, 8));
  found.connections = sqlite3_column_int(s, 9);
  found.min_split = static_cast<uint64_t>(sqlite3_column_int64(s, 10));
  found.ca_file = TextAt(s, 11);
  // What another program wrote is taken only within what a start takes.
  if (found.connections < 1 || found.connections > 16) found.connections = 1;
  if (found.connect_timeout_ms < 0) found.connect_timeout_ms = 0;
  if (found.receive_timeout_ms < 0) found.receive_timeout_ms = 0;
  *options = found.Storable();
  return true;
}

}  // namespace hostkit
