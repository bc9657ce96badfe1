// Internal: the engine's own side of MultiTaskDown, which the public header
// leaves out: the starts up to their place in the table, the slots' claims,
// and the turns. Every member is static and takes the manager it works on;
// the struct is MultiTaskDown's friend, so it reaches the table.
#ifndef TARNEL_READER_ENGINE_ACCESS_H
#define TARNEL_READER_ENGINE_ACCESS_H

#include <stdint.h>

#include <vector>

#include "CSWrapper.h"
#include "MultiTaskDown.h"
#include "TASK_INFO.h"
#include "base/thread_annotations.h"

namespace tarnel_reader {

struct WalkOptions;   // how a start's redirect walk connects
struct EndNotice;     // an end for the host's end callback
struct FolderTarget;  // the folder a start names its file in
struct Continuation;  // what a continuation asks for and found
struct StreamTarget;  // the descriptor a start writes to

struct Engine {
  // The turns' lock, MultiTaskDown::ccs, for the annotations of what it
  // guards.
  static CSWrapper& Turns() TARNEL_RETURN_CAPABILITY(MultiTaskDown::ccs) {
    return MultiTaskDown::ccs;
  }

  // A start up to its place in the table, without a reader job: the walk
  // (its hops connected as walk_options says), the record, the file, the
  // running-table row, the slot. The slot, or -1 when the start is refused.
  // With into, save_path is ignored: the file's name comes from the final
  // answer and goes into that folder. With resume, a continuation: its
  // Range lines are sent, its answer judged into resume->answer (a refusal
  // for kMismatch), a 206 or 416 that fits appended to, and the earlier
  // runs' rows of save_path replaced. With stream, save_path only names the
  // download: its bytes go to the stream's descriptor, and it keeps no rows.
  static int StartTask(MultiTaskDown* manager, const char* url, const char* save_path,
                       const WalkOptions& walk_options, const FolderTarget* into = nullptr,
                       Continuation* resume = nullptr, const StreamTarget* stream = nullptr);
  // Both continuations; unverified: TarnelFileReaderContinueAny's.
  static int ContinueTask(MultiTaskDown* manager, char* url, char* save_path, bool unverified,
                          const WalkOptions& walk_options);
  // Every start entry point, with its hops' options.
  static int StartOfKind(MultiTaskDown* manager, const TarnelStartRequest& start,
                         const WalkOptions& walk_options);

  // Claims the task in slot index for the calling reader job, which alone
  // serves it (and may end it) until it releases the claim. Null when the
  // slot is empty or the task is claimed already; for_report claims only a
  // task past its first turn and asks a claimed one to report after its turn.
  static TASK_INFO* ClaimTask(MultiTaskDown* manager, int index, bool for_report);
  // Claims connection of the split download in slot index for the calling
  // reader job, which serves its turn (SplitDownload::Serve, which ends the
  // claim). Null when the slot holds no split download or the connection
  // is served already; the record stays alive until the turn has ended.
  static TASK_INFO* ClaimConnection(MultiTaskDown* manager, int index, int connection);
  // The add rule: the slot info was placed in (the table then owns it), or
  // -1 when all 256 slots are occupied (info stays the caller's).
  static int PlaceTaskInfo(MultiTaskDown* manager, TASK_INFO* info);
  // True when no slot is empty. A start that finds a free slot may still
  // lose it to a start on another thread; placing it then fails.
  static bool IsTableFull(MultiTaskDown* manager);
  // Shuts down the connection of every task in the table, so that a turn
  // blocked in a receive returns at once; called at shut-down, from any thread.
  static void InterruptTasks(MultiTaskDown* manager);

  // How the reads of a turn ended.
  enum class TurnEnd { kGoesOn, kComplete, kFailed };
  // One turn of the task in slot index: the reads of what has arrived
  // (ReadAvailable), then EndTurn under ccs. The caller serves this task
  // alone: it holds the task's claim, or ccs for the whole turn. True while
  // the task is still in the table afterwards.
  // linger_ms: how long the reads may wait for more once the connection is
  // drained (0 when the caller holds ccs). A split download's first turn
  // sets its connections going as turns of the reader jobs (MakeSplitLoop).
  static bool RunTurn(TASK_INFO* info, MultiTaskDown* manager, int index, int linger_ms = 0);
  // Reads what has arrived on the task's connection without waiting, each
  // receive of at most 4095 bytes written and flushed at once, until nothing
  // more is there, the calendar second changes or a turn's share is read;
  // needs no lock besides the task's own claim.
  static TurnEnd ReadAvailable(TASK_INFO* info, int linger_ms);
  // A download over several connections: whether they have ended, their
  // bytes summed into the record.
  static TurnEnd SplitTurnEnd(TASK_INFO* info);
  // The tail of a turn: a task silent for the connection time-out fails; the
  // row is written when a second has passed since the last report (and at
  // once on the task's end); the list is refilled at most once a second, and
  // at once when a task ends; then the move to the finished table
  // (kComplete) or the removal that leaves the row (kFailed). Returns how
  // the turn ended: kGoesOn when the task stays in the table.
  // REQUIRES: ccs held.
  // ends receives what the host's end callback is to learn of a task that
  // ended, for delivery once ccs is released.
  static TurnEnd EndTurn(TASK_INFO* info, MultiTaskDown* manager, int index, TurnEnd end,
                         std::vector<EndNotice>* ends) TARNEL_REQUIRES(MultiTaskDown::ccs);
  // The parts of EndTurn: the time-out check and the report when it is due
  // (returns how the task now ends; batch: for the once-a-second batch), and
  // the move to the finished table or the removal. REQUIRES: ccs held.
  static TurnEnd ReportTask(TASK_INFO* info, TurnEnd end, int64_t now, bool batch)
      TARNEL_REQUIRES(MultiTaskDown::ccs);
  static void FinishTask(TASK_INFO* info, MultiTaskDown* manager, int index, TurnEnd end,
                         std::vector<EndNotice>* ends) TARNEL_REQUIRES(MultiTaskDown::ccs);
  // The once-a-second reports of count tasks that no job was serving (the
  // caller holds their claims), posted together (the history writer writes
  // them in one transaction), then the list's refill; tasks silent for the
  // time-out fail. running[k] tells whether tasks[k] is still in the table
  // afterwards. Takes ccs.
  static void ReportTasks(MultiTaskDown* manager, int count, TASK_INFO* const* tasks,
                          const int* indexes, bool* running) TARNEL_EXCLUDES(MultiTaskDown::ccs);
};

}  // namespace tarnel_reader

#endif  // TARNEL_READER_ENGINE_ACCESS_H
