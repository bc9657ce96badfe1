// The engine's running table: the one VXDownloadDb of the process.
//
// It is opened at its first use, in the database folder of that moment (the
// current directory unless the host chose one first), and closed when the
// library is unloaded; loading the library opens nothing. Every running-table
// call of the engine goes to this object: the task start and the transfer
// turns of MultiTaskDown as much as DbInterface, and the validators' records,
// so they all share one connection. The engine writes through the history
// writer alone (history_writer.h); reads come from any thread. The
// connection is in SQLite's serialized mode, so those threads may use it at
// the same time without a lock of their own.
#ifndef TARNEL_READER_RUNNING_TABLE_H
#define TARNEL_READER_RUNNING_TABLE_H

#include <time.h>

#include "VXDownDoneDb.h"
#include "VXDownloadDb.h"
#include "VXResumeDb.h"

namespace tarnel_reader {

// The running table, opened at the first call; the reference stays valid to
// unload. ReopenRunningTable opens it (and the validators' records) anew, in
// the current directory or a chosen folder (tests do so after entering a
// directory of their own); that must not race with other use.
VXDownloadDb& RunningTable();

// The records of the downloads' validators, kept beside the running table in
// its file and written through the running table's connection; opened and
// moved with the running table. Any thread may use it.
VXResumeDb& ResumeTable();

// The finished table of the engine's writes and reads, opened and moved with
// the running table; any thread may use it.
VXDownDoneDb& FinishedTable();

// Moves the running table, the validators' records and the finished table
// into folder, as VXDownloadDb::SetDatabaseFolder takes it (null
// or "": the current directory), and opens them there now. False, with
// nothing changed, for a relative folder. Must not race with other use of the
// table.
bool ReopenRunningTable(const char* folder);

// The local time now, for the date-time columns of the engine's rows; safe
// from any thread.
tm LocalTimeNow();

}  // namespace tarnel_reader

#endif  // TARNEL_READER_RUNNING_TABLE_H
