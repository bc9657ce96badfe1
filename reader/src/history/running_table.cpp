#include "history/running_table.h"

#include <time.h>

#include <ctime>
#include <optional>

#include "base/thread_annotations.h"
#include "history/history_writer.h"

namespace tarnel_reader {
namespace {

// The engine's connections, opened at their first use (or by
// ReopenRunningTable), so that loading the library leaves no file behind in
// a folder the host then moves away from.
struct Tables {
  std::optional<VXDownloadDb> running;
  // Shares the running table's connection: a start that writes a record
  // never waits for a lock that connection holds while a worker's list
  // refill waits for the host's window thread.
  std::optional<VXResumeDb> records;
  // The finished table, opened with the running table and kept: a
  // connection opened anew for every end would first rebuild the index of
  // the whole write-ahead log the last one left, a cost that grows with
  // every download finished before.
  std::optional<VXDownDoneDb> finished;
};

// Taken to open the tables (SQLite opens the files under it, at the first
// use and when a host moves them); the table objects are used without it.
Mutex g_open_mutex;

Tables& Storage() {
  // Made on first use, so that the objects of other files may use it while
  // they are constructed at load. Destroyed at exit, when closing the last
  // connections moves their logs into the files.
  static Tables tables;
  return tables;
}

// Opens the tables where the database folder now is.
void OpenTables(Tables& tables) TARNEL_REQUIRES(g_open_mutex) {
  tables.running.emplace();
  tables.records.emplace(*tables.running);
  tables.finished.emplace();
}

Tables& OpenedTables() {
  Tables& tables = Storage();
  MutexLock lock(g_open_mutex);
  if (!tables.running) OpenTables(tables);
  return tables;
}

}  // namespace

// Into a record of our own: localtime's one buffer is shared by the whole
// process, so the host's own calls to it (on any of its threads) would race
// with ours and find their result overwritten.
tm LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) return tm{};
  return local;
}

VXDownloadDb& RunningTable() { return *OpenedTables().running; }

VXResumeDb& ResumeTable() { return *OpenedTables().records; }

VXDownDoneDb& FinishedTable() { return *OpenedTables().finished; }

bool ReopenRunningTable(const char* folder) {
  if (!VXDownloadDb::SetDatabaseFolder(folder)) return false;
  // What was posted for the old files goes there.
  History().Flush(HistoryWriter::kCallerWaitMs);
  Tables& tables = Storage();
  MutexLock lock(g_open_mutex);
  // The old connections close before the new ones open, so that a folder
  // left behind holds no open file.
  tables.finished.reset();
  tables.records.reset();
  tables.running.reset();
  OpenTables(tables);
  return true;
}

}  // namespace tarnel_reader
