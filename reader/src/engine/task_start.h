// Internal: the start of a download, from its link to its place in the task
// table, read in one place as its steps: walk the redirects, judge the final
// answer, name the file, open it, place the task with its rows.
//
// A start runs on the host's thread that called a start entry point and
// touches nothing of the table but through StartTable. It reports how it
// ended once, in its StartOutcome; the entry points put that into the
// thread's last start (task_failure.h).
#ifndef TARNEL_READER_TASK_START_H
#define TARNEL_READER_TASK_START_H

#include <stdint.h>

#include <functional>
#include <string>

#include "MultiTaskDown.h"
#include "TASK_INFO.h"
#include "download/redirect_walk.h"
#include "download/task_record.h"
#include "history/resume_record.h"

namespace tarnel_reader {

// What one start downloads and where the bytes go. The pointers are lent for
// the start's duration.
struct StartOrder {
  const char* url = nullptr;
  // The file to write; ignored with into, only a name with stream.
  const char* save_path = nullptr;
  // How the hops connect and what they send besides the engine's request;
  // never null.
  const WalkOptions* walk_options = nullptr;
  // Into a folder: the file is named by the final answer (into->chosen
  // receives the path).
  const FolderTarget* into = nullptr;
  // A continuation: its Range lines are sent and its answer judged into
  // resume->answer (a refusal for kMismatch); a 206 or 416 that fits is
  // appended to. resume->total receives the length counted.
  Continuation* resume = nullptr;
  // To a stream: no rows, no record, never split.
  const StreamTarget* stream = nullptr;
};

// The task table as a start uses it, on the start's thread.
struct StartTable {
  // True when no slot is free; the start is refused before anything is sent.
  std::function<bool()> full;
  // Places a record: its slot (the table owns the record from then on), or
  // -1 when every slot is taken (it stays the caller's).
  std::function<int(TASK_INFO*)> place;
};

// How a start ended.
struct StartOutcome {
  int slot = -1;    // the placed task's slot; -1 when the start was refused
  uint64_t id = 0;  // its download's id in the snapshot
  // Why it was refused; all zero when placed.
  TarnelFailure failure{};
  // A refusing status's Retry-After, as RetryAfterSeconds reads it (-1:
  // none).
  int64_t retry_after = -1;
  // Placed: the link shown, the save path written and the length counted
  // (-1 when unknown), copied before a worker could end the task.
  std::string url;
  std::string save_path;
  int64_t length = -1;
};

// Runs one start to its end. Its entry in the host's snapshot is STARTING
// meanwhile, then DOWNLOADING, or STOPPED or FAILED with the cause.
StartOutcome RunStart(const StartOrder& order, const StartTable& table);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_TASK_START_H
