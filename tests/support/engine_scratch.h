// A scratch folder made the current directory, with the engine's running
// table reopened in it; the old directory and table come back on Leave. For
// the engine's tests and benchmarks, which link its objects and internals
// (TarnelReader_internal).
#ifndef TARNEL_TESTS_SUPPORT_ENGINE_SCRATCH_H
#define TARNEL_TESTS_SUPPORT_ENGINE_SCRATCH_H

#include <filesystem>
#include <string>

#include "VXDownloadDb.h"
#include "history/running_table.h"
#include "scratch_dir.h"

namespace tarnel_test {

class EngineScratch {
 public:
  ~EngineScratch() { Leave(); }

  // False when the folder cannot be made.
  bool Enter(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    if (!dir_.Enter("engine", parent)) return false;
    Reopen();
    return true;
  }
  // Reopens the engine's running table in the current directory, after a
  // test changed its files.
  void Reopen() {
    tarnel_reader::ReopenRunningTable(nullptr);
    // A connection of the test's own to the running table's file, closed
    // while the engine's stays open: SQLite keeps its descriptor (closing it
    // would drop the engine's locks on the file) and gives it to the next
    // connection that a test opens there, so later counts of descriptors do
    // not see the tests' own connections.
    VXDownloadDb();
  }
  void Leave() {
    if (dir_.path().empty()) return;
    dir_.Leave();
    tarnel_reader::ReopenRunningTable(nullptr);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  ScratchDir dir_;
};

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SUPPORT_ENGINE_SCRATCH_H
