#include "running_table.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "winport.h"

namespace tarnel_reader {
namespace {

// The file the load opened when it was not there before: the open made it.
std::string g_made_at_load;

std::string FileInCurrentDirectory() {
  char directory[MAX_PATH] = {};
  DWORD length = GetCurrentDirectoryA(MAX_PATH, directory);
  if (length == 0 || length >= MAX_PATH) return std::string();
  return std::string(directory, length) + WpPathSeparator() + "VXDownload.db";
}

}  // namespace

VXDownloadDb& RunningTable() {
  // Made on first use, so that the objects of other files may use it while
  // they are constructed at load.
  static VXDownloadDb table;
  return table;
}

VXResumeDb& ResumeTable() {
  // Made on first use, in the folder the running table is in by then.
  static VXResumeDb records;
  return records;
}

bool ReopenRunningTable(const char* folder) {
  if (!VXDownloadDb::SetDatabaseFolder(folder)) return false;
  RunningTable() = VXDownloadDb();
  ResumeTable() = VXResumeDb();
  // A file the load made and nobody wrote to is not left behind in the
  // current directory once the table lives elsewhere.
  if (!g_made_at_load.empty() && folder != nullptr && folder[0] != '\0') {
    std::error_code error;
    std::filesystem::path now = std::filesystem::path(folder) / "VXDownload.db";
    bool same = std::filesystem::equivalent(now, g_made_at_load, error);
    if (!same && !error && std::filesystem::is_regular_file(g_made_at_load, error) &&
        std::filesystem::file_size(g_made_at_load, error) == 0 && !error) {
      std::filesystem::remove(g_made_at_load, error);
    }
    g_made_at_load.clear();
  }
  return true;
}

namespace {

// Opens the table while the library loads, in the directory the process
// started in, rather than at the first download.
const bool opened_at_load = [] {
  std::string path = FileInCurrentDirectory();
  bool existed = path.empty() || PathFileExistsA(path.c_str());
  RunningTable();
  if (!existed) g_made_at_load = path;
  return true;
}();

}  // namespace
}  // namespace tarnel_reader
