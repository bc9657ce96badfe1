#include "history.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "MultiTaskDown.h"
#include "VXDownloadDb.h"
#include "VXResumeDb.h"
#include "host_text.h"

namespace tarndown {
namespace {

std::string Setting(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

void Warn(const std::string& folder, const std::string& why) {
  fprintf(stderr, Tr("tarndown: warning: history folder %s: %s; downloads are not recorded\n"),
          folder.c_str(), Tr(why).c_str());
}

}  // namespace

std::string HistoryFolder(const std::string& db_dir) {
  std::filesystem::path folder;
  if (!db_dir.empty()) {
    folder = db_dir;
  } else if (!Setting("TARNDOWN_DB_DIR").empty()) {
    folder = Setting("TARNDOWN_DB_DIR");
  } else if (!Setting("XDG_DATA_HOME").empty()) {
    folder = std::filesystem::path(Setting("XDG_DATA_HOME")) / "tarndown";
  } else if (!Setting("HOME").empty()) {
    folder = std::filesystem::path(Setting("HOME")) / ".local" / "share" / "tarndown";
  } else {
    return std::string();
  }
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  if (error) return std::string();
  return absolute.lexically_normal().string();
}

bool OpenHistory(const std::string& db_dir) {
  std::string folder = HistoryFolder(db_dir);
  if (folder.empty()) {
    fputs(Tr("tarndown: warning: no home directory for the history; it stays in the current "
             "directory\n"),
          stderr);
    return false;
  }
  std::error_code error;
  mode_t mask = umask(077);  // the folders made for it are the user's alone
  std::filesystem::create_directories(folder, error);
  umask(mask);
  // Even when the folder is unusable the engine is pointed at it, so that it
  // records nothing rather than a second history in the current directory.
  MultiTaskDown::UseDatabaseFolder(folder.c_str());
  if (!std::filesystem::is_directory(folder)) {
    Warn(folder, error ? error.message() : "not a folder");
    return false;
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    Warn(folder, std::error_code(errno, std::generic_category()).message());
    return false;
  }
  for (const char* file : {"/VXDownload.db", "/VXDownDone.db"}) {
    std::string path = folder + file;
    if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), R_OK | W_OK) != 0) {
      Warn(folder, path + ": " + std::error_code(errno, std::generic_category()).message());
      return false;
    }
  }
  return true;
}

namespace {

// The running table's query hands its rows to a callback without a context;
// tarndown reads it on one thread, one query at a time.
std::vector<RunningRow>* g_collecting = nullptr;

int CollectRow(void*, int count, char** values, char**) {
  if (values == nullptr || count < 6 || g_collecting == nullptr) return 0;
  auto text = [values](int i) { return std::string(values[i] != nullptr ? values[i] : ""); };
  g_collecting->push_back({text(0), text(1), text(2), text(3), text(4), text(5)});
  return 0;
}

}  // namespace

std::vector<RunningRow> RunningRows() {
  std::vector<RunningRow> rows;
  VXDownloadDb table;
  g_collecting = &rows;
  table.Queue(CollectRow);
  g_collecting = nullptr;
  return rows;
}

PartialFile PartialFileOf(const std::string& save_path) {
  struct stat st;
  if (save_path.empty() || stat(save_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return PartialFile::kMissing;
  // As the engine decides: a strong validator and a file no longer than the
  // recorded length.
  VXResumeRecord record;
  if (st.st_size > 0 && VXResumeDb().Find(save_path.c_str(), &record) &&
      (!record.etag.empty() || !record.last_modified.empty()) &&
      static_cast<uint64_t>(st.st_size) <= record.total_len)
    return PartialFile::kContinuable;
  return PartialFile::kOnDisk;
}

}  // namespace tarndown
