#include "database_file.h"

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "sqlite_statement.h"
#include "sqlite_status.h"
#include "winport.h"

namespace tarnel_taskdb {
namespace {

// Long enough for two processes that write a row at the same moment, short
// enough that a wedged peer does not freeze a transfer turn for long.
constexpr int kBusyTimeoutMs = 5000;

std::mutex g_folder_mutex;
std::string g_folder;  // guarded by g_folder_mutex; "" for the current directory
// The folder whose path message was shown last, so that the tables of one
// folder, and each object made later, say it once; guarded by g_folder_mutex.
std::string g_refused_folder;
bool g_refused = false;  // guarded by g_folder_mutex

// Once per folder that cannot hold the files: a message box for every table
// and every object says nothing the first did not.
void ShowPathMessage(const std::string& folder) {
  {
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    if (g_refused && g_refused_folder == folder) return;
    g_refused = true;
    g_refused_folder = folder;
  }
  MessageBoxW(GetActiveWindow(), L"获取数据库路径失败,软件可能出现错误.", L"提示", MB_OK);
}

// Write-ahead logging with synchronous=NORMAL: a commit appends to the -wal
// file without flushing the disk, and only a checkpoint, which moves the log
// into the file once it holds 1000 pages, flushes it; readers and the writer
// no longer wait for each other. A commit survives a crash of the process; a
// power cut may lose the last ones, never the file's integrity. Closing the
// last connection leaves the log (and its -shm index) beside the file
// instead of checkpointing it: the finished table's objects are short-lived,
// and a checkpoint at each close would flush the disk twice per download.
// Every reader of the file reads the log with it. The mode is kept in the
// file, so other connections and processes use it too. A file that is
// read-only or not a database stays as it is: the statement fails and the
// connection goes on in the mode the file has.
void UseWriteAheadLog(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  // Opens the log and its index now rather than at the first statement, so
  // that a connection holds the same files from its open to its close.
  sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
}

// sqlite3_close_v2 also accepts the handle of a failed open, and null. The
// statements kept for db go first, so that the connection closes now.
void CloseDatabase(sqlite3* db) {
  if (db != nullptr) ForgetStatements(db);
  sqlite3_close_v2(db);
}

}  // namespace

void SetDatabaseFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  g_folder = folder;
}

std::string DatabaseFolder() {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  return g_folder;
}

bool IsDatabaseFile(const std::string& path) {
  if (path.empty()) return false;
  // The name first: it is compared as written, and only a database file's
  // name needs its folder made canonical.
  const std::filesystem::path target(path);
  const std::string name = target.filename().string();
  bool database_name = false;
  for (const char* table : {"VXDownload.db", "VXDownDone.db"}) {
    for (const char* companion : {"", "-journal", "-wal", "-shm"}) {
      if (name == std::string(table) + companion) database_name = true;
    }
  }
  if (!database_name) return false;
  std::error_code error;
  std::filesystem::path folder = DatabaseFolder();
  if (folder.empty()) folder = std::filesystem::current_path(error);
  if (error) return false;
  // Compared by their folders made canonical and their names as written:
  // the file itself may be missing, or a link that is never followed.
  std::filesystem::path target_folder = std::filesystem::weakly_canonical(
      std::filesystem::absolute(target, error).parent_path(), error);
  if (error) return false;
  std::filesystem::path db_folder = std::filesystem::weakly_canonical(folder, error);
  return !error && target_folder == db_folder;
}

bool BuildDatabasePath(const char* file_name, std::string* path) {
  std::string full = DatabaseFolder();
  if (full.empty()) {
    char directory[MAX_PATH] = {};
    DWORD length = GetCurrentDirectoryA(MAX_PATH, directory);
    // A directory that does not fit the buffer makes a path that is too long.
    if (length == 0 || length >= MAX_PATH) {
      ShowPathMessage(std::string(directory, length < MAX_PATH ? length : 0));
      return false;
    }
    full.assign(directory, length);
  }
  while (full.size() > 1 && (full.back() == '/' || full.back() == WpPathSeparator()))
    full.pop_back();
  const std::string folder = full;
  full += WpPathSeparator();
  full += file_name;
  if (full.size() >= MAX_PATH) {
    ShowPathMessage(folder);
    return false;
  }
  *path = std::move(full);
  return true;
}

std::shared_ptr<sqlite3> OpenDatabaseInCurrentDirectory(const char* file_name) noexcept {
  try {
    std::string path;
    if (!BuildDatabasePath(file_name, &path)) return nullptr;
    sqlite3* raw = nullptr;
    // The path is already UTF-8 here, which is what SQLite expects.
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    // Owned from here on, so that a failed open's handle is closed as well.
    std::shared_ptr<sqlite3> db(raw, CloseDatabase);
    if (StatusOf(rc) != DbStatus::kOk) return nullptr;
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    UseWriteAheadLog(db.get());
    return db;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace tarnel_taskdb
