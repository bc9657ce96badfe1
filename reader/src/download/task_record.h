// Internal: making and releasing TASK_INFO records and their connections.
#ifndef TARNEL_READER_TASK_RECORD_H
#define TARNEL_READER_TASK_RECORD_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "MultiTaskDown.h"
#include "TASK_INFO.h"
#include "TransferDecoder.h"
#include "base/rate_limit.h"
#include "base/thread_annotations.h"
#include "download/download_options.h"
#include "http/body_sink.h"
#include "http/response_head.h"
#include "net/transport.h"
#include "winport.h"

namespace tarnel_reader {

class SplitDownload;
struct SplitFree {
  void operator()(SplitDownload* split) const;
};

// Every record the engine makes is a TaskEntry: the specified fields, and
// beside them what the reader jobs keep of a task between its turns.
//
// A task in the table is served by one worker at a time: the worker that
// claimed it (TaskWaiter hands out claims). Only the claimer touches the
// record's fields then, and only it may end the task; it publishes what it
// wrote by releasing the claim. The waiter reads the fields of unclaimed
// tasks only.
struct TaskEntry : TASK_INFO {
  std::atomic<bool> claimed{false};
  // Decrypted bytes were left in the TLS channel by the last turn.
  std::atomic<bool> buffered{false};
  // The connection was switched to reads that never wait; the clocks below
  // start then.
  std::atomic<bool> turns_begun{false};
  // The socket whose readiness shows the connection's bytes, from the first
  // turn on.
  SOCKET handle = INVALID_SOCKET;
  int64_t last_byte_ms = 0;    // when the last body byte arrived
  int64_t last_report_ms = 0;  // when the row was last due for a report
  // Served by the reader jobs, whose once-a-second batch drives the reports;
  // report_due is set when the batch went by while a job served the task.
  bool reports_on_tick = false;
  std::atomic<bool> report_due{false};
  // How the body ends, and for a transfer-coded one (chunked, gzip, ...)
  // its decoder. A start sets it from the final head; a record placed
  // otherwise gets it at its first turn: total_len bytes, or (0) everything
  // until the server closes.
  bool framing_set = false;
  BodyFraming framing = BodyFraming::kLength;
  std::unique_ptr<TransferDecoder> decoder;
  // The body ends at total_len whatever its framing: a continuation's 206
  // ends at its range's last byte. Bytes past it are not written; an end
  // before it is a cut-off.
  bool ends_at_total = false;
  // Bytes the start read past the final head: the body's first, which the
  // first turn takes before it reads.
  std::string ahead;
  // Where the body goes, from the first turn on (framing, decoder and the
  // bytes still missing); it takes the decoder over.
  std::unique_ptr<BodySink> body;
  // save_path was reserved by ReserveFreePath; freeing the record releases it.
  bool path_reserved = false;
  // The bytes go to a stream the host handed over (TarnelFileReaderToStream):
  // the task keeps no rows, and save_path only names it.
  bool stream = false;
  // Why the task ended, once it has.
  TarnelFailure end_cause{};
  // The options it was started with, for every connection it makes; their
  // receive time-out is the silence that fails the task (0:
  // GetNetTimeout()).
  DownloadOptions options;
  // Its entry in the host's snapshot (download_states.h); 0 for none.
  uint64_t state_id = 0;
  // StopDownload asked for its end; set on the host's thread.
  std::atomic<bool> stop_requested{false};
  // Body bytes since the last report: the speed column's value.
  uint64_t unreported = 0;
  // The last report said that nothing arrived; an unchanged idle row is not
  // written again.
  bool reported_idle = false;
  // The size, speed and progress texts the row was last written with: a row
  // that would say the same again is not written.
  std::string reported_texts;
  // A download over several connections: they write the file, and the
  // task's turns only sum them up and end the task when they have ended.
  // conn is null then, and handle the split's wake handle.
  std::unique_ptr<SplitDownload, SplitFree> split;
  // The download's own speed limit (MultiTaskDown::SetDownloadRateLimit);
  // its connections take their bytes from it and from the engine's.
  RateLimiter rate;
};

// The lock of the task table's slots (task_table.cpp). A removal empties
// the slot under it before the record is closed and freed, so a record read
// from a slot under this lock stays alive while it is held.
Mutex& SlotMutex();

// Where a start into a folder puts its file (MultiTaskDown::
// TarnelFileReaderToFolder): the folder, and whether an existing file may
// be replaced; chosen receives the path.
struct FolderTarget {
  const char* folder;
  bool overwrite;
  std::string* chosen;
};

// Where a start to a stream writes (MultiTaskDown::TarnelFileReaderToStream).
struct StreamTarget {
  int descriptor;
};

// A save path that no download may write to: a symbolic link (never
// followed), something other than a regular file, or one of the task
// database's own files (VXDownloadDb::IsDatabaseFile). False, with *why
// saying which path and why, when refused; true for a missing file.
bool SavePathUsable(const char* save_path, TarnelFailure* why);
// Opens save_path for a download's bytes, as mode (WP_OPEN_REPLACE, _APPEND
// or _KEEP) says, with the refusals of SavePathUsable checked on the file
// opened. The file is held while the stream is open: one that another
// download holds is refused (TARNEL_CAUSE_FILE_IN_USE), never emptied.
// Null, with *why, when it is refused or cannot be opened.
FILE* OpenDownloadFile(const char* save_path, int mode, TarnelFailure* why);
// The refusal of a save path that another download is writing.
TarnelFailure InUse(const char* save_path);

// True when another open file, of this process or another, holds save_path
// as a download's writer does (WpFileInUse): its download runs, and no
// other may write, cut or delete the file meanwhile. The removal asks here.
bool SaveFileHeldElsewhere(const char* save_path);

// A free path for name in folder (TarnelSaveName::FreePath), reserved until
// ReleasePath: no other start gets it meanwhile, even with overwrite; with
// overwrite no path that a download of this process has written; never a
// file that another download is writing, nor one of taken.
std::string ReserveFreePath(const std::string& folder, const std::string& name, bool overwrite,
                            std::set<std::string> taken = {});
// kept: the download left its file at path, so overwrite never takes it
// again.
void ReleasePath(const std::string& path, bool kept = false);

// The entry of a record made by NewTaskRecord.
inline TaskEntry* EntryOf(TASK_INFO* info) { return static_cast<TaskEntry*>(info); }

// A zero-filled record of kind (its connection's, so that every record is
// served and closed by its own transport) with host, path and save_path
// copied in (each cut to its 1024-byte field, always NUL-terminated; null
// counts as empty). Owned by the caller: release it with FreeTaskRecord. Null
// when memory runs out.
TASK_INFO* NewTaskRecord(TaskKind kind, const char* host, const char* path, const char* save_path);

// Releases the connection by kind (kind 1: the NetSocketEx is shut down,
// closed and deleted; kind 2: the TlsChannel is released and deleted) and sets
// conn to null. A record of another kind keeps its conn.
void CloseTaskConnection(TASK_INFO* info);

// Stops a split download's connections, keeps what its file holds from its
// start for a continuation, and frees it; before the file is closed.
void SettleSplit(TASK_INFO* info);

// Closes the file and the connection and frees the record with its texts
// (file_name, url). Null is ignored.
void FreeTaskRecord(TASK_INFO* info);

// Copies text into a heap text of at least size zero bytes (more when text
// needs them, so a link is never cut); release it with delete[].
char* NewTaskText(const char* text, size_t size);
// The same for a shown name: cut to size - 1 bytes.
char* NewCutTaskText(const char* text, size_t size);

struct TaskRecordFree {
  void operator()(TASK_INFO* info) const { FreeTaskRecord(info); }
};
using TaskRecord = std::unique_ptr<TASK_INFO, TaskRecordFree>;

}  // namespace tarnel_reader

#endif  // TARNEL_READER_TASK_RECORD_H
