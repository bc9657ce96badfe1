#include "HistoryFolder.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "DbInterface.h"
#include "MultiTaskDown.h"
#include "VXDownDoneDb.h"
#include "VXDownloadDb.h"
#include "winport.h"

namespace hostkit {
namespace {

std::string Setting(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The task database's own message box for a path that is too long, counted
// instead of shown while the engine opens its files: the host says it once,
// in its own way, naming the folder. The database shows it once for a
// folder, so the later opens there stay silent.
std::atomic<int> g_path_boxes{0};
int CountPathBox(HWND, LPCWSTR, LPCWSTR, UINT) {
  ++g_path_boxes;
  return IDOK;
}

// Writes a scratch file of a few database pages into folder and removes it:
// 0 when that worked, else the errno of the write (a full disk, a file size
// limit). The database would otherwise fail on its first write without a
// word.
int ProbeWrite(const std::string& folder) {
  std::string name = folder + "/.tarndown-probe-XXXXXX";
  int fd = mkstemp(&name[0]);
  if (fd < 0) return errno;
  int error = 0;
  const std::string block(64 * 1024, '\0');
  size_t written = 0;
  while (written < block.size()) {
    ssize_t n = write(fd, block.data() + written, block.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && error == 0) error = errno;
  unlink(name.c_str());
  return error;
}

int SkipRow(void*, int, char**, char**) { return 0; }

// Why the history in folder, which the engine now points at, cannot be
// used; "" when it can.
std::string Unusable(const std::string& folder, const std::error_code& made) {
  if (g_path_boxes > 0 || folder.size() + strlen("/VXDownload.db") >= MAX_PATH)
    return "the path is too long for its database files";
  if (!std::filesystem::is_directory(folder)) return made ? made.message() : "not a folder";
  if (access(folder.c_str(), W_OK | X_OK) != 0) return ErrnoText(errno);
  for (const char* file : {"/VXDownload.db", "/VXDownDone.db"}) {
    std::string path = folder + file;
    if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), R_OK | W_OK) != 0)
      return path + ": " + ErrnoText(errno);
  }
  if (int error = ProbeWrite(folder)) return ErrnoText(error);
  // Both tables there (made now when missing), or the files cannot take them.
  DbInterface::DbInterfaceInit();
  VXDownDoneDb done;
  done.Create();
  if (!VXDownloadDb().Queue(SkipRow) || !done.Queue(SkipRow))
    return "its database files cannot be written";
  return std::string();
}

}  // namespace

std::string HistoryFolder::Locate(const std::string& db_dir) {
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

HistoryFolder::Opened HistoryFolder::Open(const std::string& db_dir) {
  Opened opened;
  opened.folder = Locate(db_dir);
  if (opened.folder.empty()) return opened;
  std::error_code made;
  mode_t mask = umask(077);  // the folders made for it are the user's alone
  std::filesystem::create_directories(opened.folder, made);
  umask(mask);
  g_path_boxes = 0;
  WpMessageBoxHandler shown = WpSetMessageBoxHandler(CountPathBox);
  MultiTaskDown::UseDatabaseFolder(opened.folder.c_str());
  WpSetMessageBoxHandler(shown);
  opened.why = Unusable(opened.folder, made);
  opened.usable = opened.why.empty();
  return opened;
}

}  // namespace hostkit
