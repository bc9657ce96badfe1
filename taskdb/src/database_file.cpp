#include "database_file.h"

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "sqlite_status.h"
#include "winport.h"

namespace tarnel_taskdb {
namespace {

// Long enough for two processes that write a row at the same moment, short
// enough that a wedged peer does not freeze a transfer turn for long.
constexpr int kBusyTimeoutMs = 5000;

std::mutex g_folder_mutex;
std::string g_folder;  // guarded by g_folder_mutex; "" for the current directory

void ShowPathMessage() {
  MessageBoxW(GetActiveWindow(), L"获取数据库路径失败,软件可能出现错误.", L"提示", MB_OK);
}

// sqlite3_close_v2 also accepts the handle of a failed open, and null.
void CloseDatabase(sqlite3* db) { sqlite3_close_v2(db); }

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
  std::error_code error;
  std::filesystem::path folder = DatabaseFolder();
  if (folder.empty()) folder = std::filesystem::current_path(error);
  if (error) return false;
  // Compared by their folders made canonical and their names as written:
  // the file itself may be missing, or a link that is never followed.
  const std::filesystem::path target(path);
  std::filesystem::path target_folder = std::filesystem::weakly_canonical(
      std::filesystem::absolute(target, error).parent_path(), error);
  if (error) return false;
  std::filesystem::path db_folder = std::filesystem::weakly_canonical(folder, error);
  if (error || target_folder != db_folder) return false;
  const std::string name = target.filename().string();
  for (const char* table : {"VXDownload.db", "VXDownDone.db"}) {
    for (const char* companion : {"", "-journal", "-wal", "-shm"}) {
      if (name == std::string(table) + companion) return true;
    }
  }
  return false;
}

bool BuildDatabasePath(const char* file_name, std::string* path) {
  std::string full = DatabaseFolder();
  if (full.empty()) {
    char directory[MAX_PATH] = {};
    DWORD length = GetCurrentDirectoryA(MAX_PATH, directory);
    // A directory that does not fit the buffer makes a path that is too long.
    if (length == 0 || length >= MAX_PATH) {
      ShowPathMessage();
      return false;
    }
    full.assign(directory, length);
  }
  while (full.size() > 1 && (full.back() == '/' || full.back() == WpPathSeparator()))
    full.pop_back();
  full += WpPathSeparator();
  full += file_name;
  if (full.size() >= MAX_PATH) {
    ShowPathMessage();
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
    return db;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace tarnel_taskdb
