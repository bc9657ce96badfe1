#include "HistoryFolder.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace hostkit {
namespace {

std::string Setting(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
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

}  // namespace hostkit
