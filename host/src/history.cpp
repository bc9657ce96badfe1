#include "history.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "DbInterface.h"
#include "HistoryFolder.h"
#include "MultiTaskDown.h"
#include "VXDownDoneDb.h"
#include "VXDownloadDb.h"
#include "host_text.h"
#include "winport.h"

namespace tarndown {
namespace {

void Warn(const std::string& folder, const std::string& why) {
  fprintf(stderr, Tr("tarndown: warning: history folder %s: %s; downloads are not recorded\n"),
          folder.c_str(), Tr(why).c_str());
}

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The task database's own message box for a path that is too long, counted
// instead of shown while the engine opens its files: tarndown says it once,
// in the user's language and naming the folder. The database shows it once
// for a folder, so the later opens there stay silent.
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

}  // namespace

std::string HistoryFolder(const std::string& db_dir) { return hostkit::HistoryFolder(db_dir); }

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
  g_path_boxes = 0;
  WpMessageBoxHandler shown = WpSetMessageBoxHandler(CountPathBox);
  MultiTaskDown::UseDatabaseFolder(folder.c_str());
  WpSetMessageBoxHandler(shown);
  if (g_path_boxes > 0 || folder.size() + strlen("/VXDownload.db") >= MAX_PATH) {
    Warn(folder, "the path is too long for its database files");
    return false;
  }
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
      Warn(folder, path + ": " + ErrnoText(errno));
      return false;
    }
  }
  if (int error = ProbeWrite(folder)) {
    Warn(folder, ErrnoText(error));
    return false;
  }
  // Both tables there (made now when missing), or the files cannot take them.
  DbInterface::DbInterfaceInit();
  VXDownDoneDb done;
  done.Create();
  if (!VXDownloadDb().Queue(SkipRow) || !done.Queue(SkipRow)) {
    Warn(folder, "its database files cannot be written");
    return false;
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

}  // namespace tarndown
