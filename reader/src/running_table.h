// The engine's running table: the one VXDownloadDb of the process.
//
// It is opened in the current directory when TarnelReader is loaded and closed
// when the library is unloaded. Every running-table call of the engine goes to
// this object: the task start and the transfer turns of MultiTaskDown as much
// as DbInterface, so they all share one connection. That connection is in
// SQLite's serialized mode, so the host's thread and the pool workers may use
// it at the same time without a lock of their own.
#ifndef TARNEL_READER_RUNNING_TABLE_H
#define TARNEL_READER_RUNNING_TABLE_H

#include <time.h>

#include "VXDownloadDb.h"

namespace tarnel_reader {

// The running table; valid from load to unload. Assigning a fresh
// VXDownloadDb to it reopens the file in the current directory (tests do so
// after entering a directory of their own); that must not race with other use.
VXDownloadDb& RunningTable();

// Moves the running table (and the finished table's later objects) into
// folder, as VXDownloadDb::SetDatabaseFolder takes it, and reopens it there.
// An empty file that the load made in the current directory is removed.
// False, with nothing changed, for a relative folder. Must not race with
// other use of the table.
bool ReopenRunningTable(const char* folder);

// The local time now, for the date-time columns of the engine's rows; safe
// from any thread.
tm LocalTimeNow();

}  // namespace tarnel_reader

#endif  // TARNEL_READER_RUNNING_TABLE_H
