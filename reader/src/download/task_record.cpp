#include "download/task_record.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <system_error>

#include "TarnelSaveName.h"
#include "VXDownloadDb.h"
#include "base/task_failure.h"
#include "base/thread_annotations.h"
#include "download/split_download.h"
#include "net/transport.h"

namespace tarnel_reader {
namespace {

void CopyField(char (&field)[1024], const char* text) {
  if (text == nullptr) return;
  size_t length = strnlen(text, sizeof(field) - 1);
  memcpy(field, text, length);
  field[length] = '\0';
}

}  // namespace

void SplitFree::operator()(SplitDownload* split) const { delete split; }

void SettleSplit(TASK_INFO* info) {
  std::unique_ptr<SplitDownload, SplitFree>& split = EntryOf(info)->split;
  if (!split) return;
  split->Stop();
  split->KeepWrittenStart();
  split.reset();
}

TASK_INFO* NewTaskRecord(TaskKind kind, const char* host, const char* path, const char* save_path) {
  // Value-initialised: the specified fields start zero-filled.
  TaskEntry* info = new (std::nothrow) TaskEntry();
  if (info == nullptr) return nullptr;
  info->kind = static_cast<uint32_t>(kind);
  CopyField(info->host, host);
  CopyField(info->path, path);
  CopyField(info->save_path, save_path);
  return info;
}

void CloseTaskConnection(TASK_INFO* info) {
  if (info == nullptr || info->conn == nullptr) return;
  const Transport* transport = Transport::ForKind(info->kind);
  if (transport == nullptr) return;
  transport->Close(info->conn);
  info->conn = nullptr;
}

namespace {

TarnelFailure Refusal(TarnelSavePathRefusal refusal, const char* save_path) {
  const char* why = refusal == TARNEL_SAVE_PATH_SYMBOLIC_LINK ? "a symbolic link, never followed"
                    : refusal == TARNEL_SAVE_PATH_NOT_REGULAR ? "not a regular file"
                                                              : "one of the history's own files";
  return MakeFailure(TARNEL_CAUSE_SAVE_PATH, refusal,
                     std::string("refused ") + save_path + ": " + why);
}

}  // namespace

TarnelFailure InUse(const char* save_path) {
  return MakeFailure(TARNEL_CAUSE_FILE_IN_USE, 0,
                     std::string(save_path) + " is in use by another download");
}

bool SavePathUsable(const char* save_path, TarnelFailure* why) {
  if (VXDownloadDb::IsDatabaseFile(save_path)) {
    *why = Refusal(TARNEL_SAVE_PATH_HISTORY_FILE, save_path);
    return false;
  }
  std::error_code error;
  std::filesystem::file_status status = std::filesystem::symlink_status(save_path, error);
  if (error || status.type() == std::filesystem::file_type::not_found) return true;
  if (std::filesystem::is_symlink(status)) {
    *why = Refusal(TARNEL_SAVE_PATH_SYMBOLIC_LINK, save_path);
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    *why = Refusal(TARNEL_SAVE_PATH_NOT_REGULAR, save_path);
    return false;
  }
  return true;
}

FILE* OpenDownloadFile(const char* save_path, int mode, TarnelFailure* why) {
  if (VXDownloadDb::IsDatabaseFile(save_path)) {
    *why = Refusal(TARNEL_SAVE_PATH_HISTORY_FILE, save_path);
    return nullptr;
  }
  int error = 0;
  FILE* file = WpOpenDownloadFile(save_path, mode, &error);
  if (file != nullptr) return file;
  if (error == WP_OPEN_SYMBOLIC_LINK) {
    *why = Refusal(TARNEL_SAVE_PATH_SYMBOLIC_LINK, save_path);
  } else if (error == WP_OPEN_NOT_REGULAR) {
    *why = Refusal(TARNEL_SAVE_PATH_NOT_REGULAR, save_path);
  } else if (error == WP_OPEN_IN_USE) {
    *why = InUse(save_path);
  } else {
    *why = MakeFailure(TARNEL_CAUSE_SAVE_PATH, error, strerror(error));
  }
  return nullptr;
}

bool SaveFileHeldElsewhere(const char* save_path) { return WpFileInUse(save_path) == 1; }

namespace {

// The paths that starts into a folder have chosen and not yet given back,
// and those that such a download opened and gave back since: overwrite
// replaces files that were there before, never the file of another download
// of this process, even one that has ended.
// A leaf.
Mutex reserved_mutex;
std::set<std::string> reserved TARNEL_GUARDED_BY(reserved_mutex);
std::set<std::string> written TARNEL_GUARDED_BY(reserved_mutex);

}  // namespace

std::string ReserveFreePath(const std::string& folder, const std::string& name, bool overwrite,
                            std::set<std::string> taken) {
  // taken: the paths looked at and found taken. The looking (the disk, the
  // database's folder, the other downloads' holds) is done without the
  // lock, so starts into one folder do not wait for each other's; only the
  // reservation takes it, and a path that another start reserved meanwhile
  // counts as taken.
  for (;;) {
    std::string path = TarnelSaveName::FreePath(folder, name, overwrite, taken);
    // The history's own files count as taken, whatever a server names its
    // file, and so does a file that another download (of any process) is
    // writing, whatever overwrite says.
    if (VXDownloadDb::IsDatabaseFile(path.c_str()) || WpFileInUse(path.c_str()) != 0) {
      taken.insert(path);
      continue;
    }
    MutexLock lock(reserved_mutex);
    if (reserved.count(path) == 0 && (!overwrite || written.count(path) == 0)) {
      reserved.insert(path);
      return path;
    }
    taken.insert(path);
  }
}

void ReleasePath(const std::string& path, bool kept) {
  MutexLock lock(reserved_mutex);
  reserved.erase(path);
  if (kept) written.insert(path);
}

void FreeTaskRecord(TASK_INFO* info) {
  if (info == nullptr) return;
  // The connections write the file until they have stopped.
  SettleSplit(info);
  if (EntryOf(info)->path_reserved)
    ReleasePath(info->save_path, PathFileExistsA(info->save_path) != FALSE);
  if (info->file != nullptr) fclose(info->file);
  info->file = nullptr;
  CloseTaskConnection(info);
  delete[] info->file_name;
  delete[] info->url;
  delete EntryOf(info);
}

char* NewTaskText(const char* text, size_t size) {
  size_t length = text != nullptr ? strlen(text) : 0;
  if (length + 1 > size) size = length + 1;
  char* copy = new (std::nothrow) char[size]();
  if (copy != nullptr && length > 0) memcpy(copy, text, length);
  return copy;
}

char* NewCutTaskText(const char* text, size_t size) {
  if (size == 0) size = 1;
  char* copy = new (std::nothrow) char[size]();
  if (copy != nullptr && text != nullptr) memcpy(copy, text, strnlen(text, size - 1));
  return copy;
}

}  // namespace tarnel_reader
