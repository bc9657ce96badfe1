// The tail of every transfer turn: its report, and the move to the finished
// table or the removal of a failed task.
#include "engine/task_turn.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "NetSocketEx.h"
#include "TarnelPathParser.h"
#include "UiInterface.h"
#include "base/rate_limit.h"
#include "base/task_failure.h"
#include "download/split_download.h"
#include "download/task_record.h"
#include "engine/download_states.h"
#include "engine/engine_access.h"
#include "engine/split_loop.h"
#include "engine/task_waiter.h"
#include "history/history_jobs.h"
#include "history/history_writer.h"
#include "net/transport.h"
#include "parse_owners.h"

using tarnel_reader::Engine;

namespace tarnel_reader {
namespace {

// The list's refill: the rows written since the last one, and when it was;
// the ends that wait for a refill, the first and the last of them.
// refill_due_ms is also read without ccs.
bool list_changed TARNEL_GUARDED_BY(Engine::Turns()) = false;
int64_t last_refill_ms TARNEL_GUARDED_BY(Engine::Turns()) = 0;
bool ends_waiting TARNEL_GUARDED_BY(Engine::Turns()) = false;
int64_t first_end_ms TARNEL_GUARDED_BY(Engine::Turns()) = 0;
int64_t last_end_ms TARNEL_GUARDED_BY(Engine::Turns()) = 0;
std::atomic<int64_t> refill_due_ms{0};
thread_local bool in_reader_job = false;

// A little under the report interval, so a list whose rows change every
// second is refilled every second even when reports come a little early.
constexpr int64_t kRefillIntervalMs = 900;

// Refills the host's list from the running table, unless the finished view
// is shown: when ends asked for it and their refill is due (at once for an
// end outside the reader jobs, or when forced), else when rows changed and
// the last refill is old enough; the refill itself is the history writer's.
void RefillList(bool ended, int64_t now, bool forced = false) TARNEL_REQUIRES(Engine::Turns()) {
  if (UiInterface::IsStopShowDone()) {
    // The finished view stays as it is; the next refill shows the table anew.
    ends_waiting = false;
    refill_due_ms.store(0, std::memory_order_relaxed);
    return;
  }
  if (ended) {
    if (!ends_waiting) first_end_ms = now;
    ends_waiting = true;
    last_end_ms = now;
  }
  bool due;
  if (ends_waiting) {
    due = forced || !in_reader_job || now - last_end_ms >= kEndQuietMs ||
          now - first_end_ms >= kEndLatestMs;
  } else {
    due = forced || (list_changed && now - last_refill_ms >= kRefillIntervalMs);
  }
  if (!due) {
    refill_due_ms.store(
        ends_waiting ? std::min(last_end_ms + kEndQuietMs, first_end_ms + kEndLatestMs) : 0,
        std::memory_order_relaxed);
    return;
  }
  PostListRefill();
  list_changed = false;
  ends_waiting = false;
  refill_due_ms.store(0, std::memory_order_relaxed);
  last_refill_ms = now;
}

using tarnel_parser::Text;

}  // namespace

void MarkReaderJob() { in_reader_job = true; }

int64_t RefillDueMs() { return refill_due_ms.load(std::memory_order_relaxed); }

void RefillIfDue(bool now_anyway) {
  int64_t due = RefillDueMs();
  if (due == 0 || (!now_anyway && NowMs() < due)) return;
  ScopedCs lock(Engine::Turns());
  if (ends_waiting) RefillList(false, NowMs(), now_anyway);
}

}  // namespace tarnel_reader

namespace tarnel_reader {

char* ProgressText(const TASK_INFO& info) {
  // A body of unknown length shows the bytes received instead of a share.
  if (info.total_len == 0 &&
      EntryOf(const_cast<TASK_INFO*>(&info))->framing != BodyFraming::kLength) {
    return FormatSizeText(info.recv_len);
  }
  return FormatProgressText(info.recv_len, info.total_len);
}

namespace {

// Keeps why a task failed.
void KeepEndCause(TaskEntry* entry, const TarnelFailure& why) {
  // A connection shut for the shut-down, or for a stop, fails as whatever
  // it then gave.
  entry->end_cause = ShutdownRequested() ? MakeFailure(TARNEL_CAUSE_SHUT_DOWN)
                     : entry->stop_requested.load(std::memory_order_acquire)
                         ? MakeFailure(TARNEL_CAUSE_STOPPED)
                         : why;
}

}  // namespace

// A split download's bytes so far, counted as the turns count theirs.
void SumSplit(TASK_INFO* info) {
  TaskEntry* entry = EntryOf(info);
  const uint64_t received = entry->split->Received();
  if (received > info->recv_len) entry->unreported += received - info->recv_len;
  info->recv_len = received;
}

// Whether a split download has ended (its cause kept when it failed); its
// connections judge their own silence.
SplitDownload::State SplitEnd(TASK_INFO* info) {
  TaskEntry* entry = EntryOf(info);
  SumSplit(info);
  entry->last_byte_ms = NowMs();
  TarnelFailure why{};
  SplitDownload::State state = entry->split->Poll(&why);
  if (state == SplitDownload::State::kRunning &&
      (ShutdownRequested() || entry->stop_requested.load(std::memory_order_acquire))) {
    why = MakeFailure(TARNEL_CAUSE_SHUT_DOWN);
    state = SplitDownload::State::kFailed;
  }
  if (state == SplitDownload::State::kFailed) KeepEndCause(entry, why);
  return state;
}

void DeliverEnds(std::vector<EndNotice>* notices) {
  for (EndNotice& notice : *notices) {
    HistoryJob job;
    job.path = notice.save_path;
    job.run = [notice = std::move(notice)] {
      if (notice.state_id != 0) EndState(notice.state_id, notice.state, notice.how);
      NotifyEnd(notice.url.c_str(), notice.save_path.c_str(), notice.completed, notice.how);
      return Written::kDone;
    };
    History().Post(std::move(job));
  }
  notices->clear();
}

}  // namespace tarnel_reader

Engine::TurnEnd Engine::SplitTurnEnd(TASK_INFO* info) {
  switch (tarnel_reader::SplitEnd(info)) {
    case tarnel_reader::SplitDownload::State::kComplete:
      return TurnEnd::kComplete;
    case tarnel_reader::SplitDownload::State::kFailed:
      return TurnEnd::kFailed;
    case tarnel_reader::SplitDownload::State::kRunning:
      break;
  }
  return TurnEnd::kGoesOn;
}

bool Engine::RunTurn(TASK_INFO* info, MultiTaskDown* manager, int index, int linger_ms) {
  tarnel_reader::TaskEntry* entry = tarnel_reader::EntryOf(info);
  if (entry->split && !entry->split->running()) {
    // The download's first turn: its connections run as turns of the
    // reader jobs from now on, under this slot's keys.
    entry->split->Run(tarnel_reader::MakeSplitLoop(index));
    entry->last_byte_ms = entry->last_report_ms = tarnel_reader::NowMs();
    entry->turns_begun = true;
  }
  TurnEnd end = ReadAvailable(info, linger_ms);
  std::vector<tarnel_reader::EndNotice> ends;
  {
    tarnel_reader::ScopedCs lock(MultiTaskDown::ccs);
    end = EndTurn(info, manager, index, end, &ends);
  }
  tarnel_reader::DeliverEnds(&ends);
  return end == TurnEnd::kGoesOn;
}

Engine::TurnEnd Engine::ReadAvailable(TASK_INFO* info, int linger_ms) {
  using tarnel_reader::BodyFraming;
  using tarnel_reader::BodySink;
  using tarnel_reader::MakeFailure;
  using tarnel_reader::ReadStatus;
  tarnel_reader::TaskEntry* entry = tarnel_reader::EntryOf(info);
  auto failed = [entry](const TarnelFailure& why) {
    tarnel_reader::KeepEndCause(entry, why);
    return TurnEnd::kFailed;
  };
  if (entry->split) {
    entry->split->DrainWake();
    return SplitTurnEnd(info);
  }
  const tarnel_reader::Transport* transport = tarnel_reader::Transport::ForKind(info->kind);
  if (transport == nullptr || info->conn == nullptr) {
    return failed(MakeFailure(TARNEL_CAUSE_RECEIVE_FAILED));
  }
  if (!entry->turns_begun) {
    entry->turns_begun = true;
    entry->handle = transport->Handle(info->conn);
    entry->last_byte_ms = entry->last_report_ms = tarnel_reader::NowMs();
    if (!entry->framing_set) {
      entry->framing = info->total_len > 0 ? BodyFraming::kLength : BodyFraming::kUntilClose;
      entry->framing_set = true;
    }
    // The body ends at total_len: by its length, or a 206 by its range.
    const bool bounded = entry->framing == BodyFraming::kLength || entry->ends_at_total;
    entry->body.reset(new (std::nothrow) BodySink(
        info->file, entry->framing,
        bounded ? info->total_len - std::min(info->total_len, info->recv_len)
                : BodySink::kUnbounded,
        entry->ends_at_total, std::move(entry->decoder)));
    if (!entry->body || !transport->BeginTurns(info->conn)) {
      return failed(MakeFailure(TARNEL_CAUSE_RECEIVE_FAILED));
    }
  }
  BodySink& body = *entry->body;
  // No body (204, 304, a length of 0): complete as soon as the task runs.
  if (body.Empty()) return TurnEnd::kComplete;

  // Lingering for a trickle's next bytes would only wake the job again
  // without any, and the read after a short one would find nothing.
  const bool trickling =
      tarnel_reader::NowMs() - entry->last_byte_ms > tarnel_reader::kTrickleGapMs;
  if (trickling) linger_ms = 0;

  char chunk[tarnel_reader::kChunkBufferSize];
  const time_t second = time(nullptr);
  uint64_t turn_bytes = 0;
  TurnEnd end = TurnEnd::kGoesOn;
  // Hands count bytes of the body's wire to the file; kGoesOn while the
  // body goes on.
  auto absorb = [&](char* data, size_t count) {
    const uint64_t before = body.stored();
    const BodySink::Step step = body.Take(data, count);
    const uint64_t stored = body.stored() - before;
    info->recv_len += stored;
    // A coded body's share counts what it gave the file too.
    turn_bytes += std::max<uint64_t>(count, stored);
    switch (step) {
      case BodySink::Step::kMore:
        entry->unreported += stored;
        return TurnEnd::kGoesOn;
      case BodySink::Step::kDone:
        // The bytes of the completing read are not counted in the speed; a
        // body its length did not end is as long as it came.
        info->total_len = info->recv_len;
        return TurnEnd::kComplete;
      case BodySink::Step::kWriteFailed:
        return failed(
            MakeFailure(TARNEL_CAUSE_WRITE_ERROR, body.write_error(),
                        std::string("cannot write the file: ") + strerror(body.write_error())));
      case BodySink::Step::kBadChunks:
        return failed(MakeFailure(TARNEL_CAUSE_BAD_CHUNKS));
      case BodySink::Step::kBadCoding:
        return failed(MakeFailure(TARNEL_CAUSE_BAD_RESPONSE, 0, body.coding_error()));
      case BodySink::Step::kCutOff:
      case BodySink::Step::kLimit:
        break;
    }
    return failed(MakeFailure(TARNEL_CAUSE_CLOSED_EARLY));
  };
  // What the start read past the head comes first.
  if (!entry->ahead.empty()) {
    std::string ahead;
    ahead.swap(entry->ahead);
    end = absorb(&ahead[0], ahead.size());
  }
  while (end == TurnEnd::kGoesOn && turn_bytes < tarnel_reader::kTurnShare &&
         time(nullptr) == second) {
    if (tarnel_reader::ShutdownRequested()) {
      end = failed(MakeFailure(TARNEL_CAUSE_SHUT_DOWN));
      break;
    }
    if (entry->stop_requested.load(std::memory_order_acquire)) {
      end = failed(MakeFailure(TARNEL_CAUSE_STOPPED));
      break;
    }
    // Only a body whose end is known bounds the read, so that no read waits
    // for bytes past it.
    const int request = body.ReadSize(tarnel_reader::kChunkRead);
    // Under a speed limit the turn sleeps until the read is allowed, and
    // hands the task back after a tenth of a second without it; the time
    // held back is not the server's silence.
    if (tarnel_reader::AcquireRates(&entry->rate, request, 100, tarnel_reader::ShutdownRequested) ==
        0) {
      entry->last_byte_ms = tarnel_reader::NowMs();
      break;
    }
    tarnel_reader::ReadResult read = transport->ReceiveAvailable(info->conn, chunk, request);
    tarnel_reader::ReturnRates(&entry->rate,
                               request - (read.status == ReadStatus::kData ? read.count : 0));
    if (read.status == ReadStatus::kNothing) {
      // A connection that was just drained usually has more on its way: a
      // short wait for it costs less than handing the task to another job.
      if (linger_ms <= 0) break;
      WSAPOLLFD ready{entry->handle, POLLIN, 0};
      if (WSAPoll(&ready, 1, linger_ms) <= 0) break;
      continue;
    }
    // A close the engine made itself (a stop, the shut-down) does not end a
    // body that only the server's close ends.
    if (read.status == ReadStatus::kClosed &&
        !entry->stop_requested.load(std::memory_order_acquire) &&
        !tarnel_reader::ShutdownRequested()) {
      if (body.Closed() == BodySink::Step::kDone) {
        info->total_len = info->recv_len;
        end = TurnEnd::kComplete;
      } else {
        end = failed(MakeFailure(TARNEL_CAUSE_CLOSED_EARLY));
      }
      break;
    }
    if (read.status == ReadStatus::kClosed || read.status == ReadStatus::kTruncated) {
      end = failed(MakeFailure(TARNEL_CAUSE_CLOSED_EARLY));
      break;
    }
    if (read.status == ReadStatus::kFailed) {
      end = failed(MakeFailure(TARNEL_CAUSE_RECEIVE_FAILED, read.code));
      break;
    }
    end = absorb(chunk, static_cast<size_t>(read.count));
    if (end == TurnEnd::kGoesOn && trickling && read.count < request) break;
  }
  if (turn_bytes > 0) entry->last_byte_ms = tarnel_reader::NowMs();
  entry->buffered.store(end == TurnEnd::kGoesOn && transport->HasBuffered(info->conn),
                        std::memory_order_release);
  return end;
}

Engine::TurnEnd Engine::EndTurn(TASK_INFO* info, MultiTaskDown* manager, int index, TurnEnd end,
                                std::vector<tarnel_reader::EndNotice>* ends) {
  const int64_t now = tarnel_reader::NowMs();
  end = ReportTask(info, end, now, false);
  tarnel_reader::RefillList(end != TurnEnd::kGoesOn, now);
  FinishTask(info, manager, index, end, ends);
  return end;
}

Engine::TurnEnd Engine::ReportTask(TASK_INFO* info, TurnEnd end, int64_t now, bool batch) {
  tarnel_reader::TaskEntry* entry = tarnel_reader::EntryOf(info);
  if (end == TurnEnd::kGoesOn && entry->split) end = SplitTurnEnd(info);
  // A connection that stays silent fails as a receive that timed out would.
  if (end == TurnEnd::kGoesOn && entry->turns_begun &&
      now - entry->last_byte_ms >= (entry->options.receive_timeout_ms > 0
                                        ? entry->options.receive_timeout_ms
                                        : static_cast<int64_t>(GetNetTimeout()))) {
    tarnel_reader::KeepEndCause(entry, tarnel_reader::MakeFailure(TARNEL_CAUSE_TIMED_OUT));
    end = TurnEnd::kFailed;
  }
  // A task that the reader jobs serve reports with the batch, or at the end
  // of the turn during which the batch went by; one served by other callers
  // reports once the interval has passed.
  bool due = end != TurnEnd::kGoesOn;
  if (batch || !entry->reports_on_tick) {
    due = due || now - entry->last_report_ms >= tarnel_reader::kReportDueMs;
  }
  if (entry->report_due.exchange(false, std::memory_order_acq_rel)) due = true;
  // A file deleted (or renamed over) while it downloads keeps its bytes
  // where no one can reach them: the download fails rather than be saved
  // as a file that is not there. Looked at with each report, and at the end.
  if ((end == TurnEnd::kComplete || (end == TurnEnd::kGoesOn && due)) && !entry->stream &&
      WpFileDeleted(info->file) != 0) {
    tarnel_reader::KeepEndCause(
        entry, tarnel_reader::MakeFailure(
                   TARNEL_CAUSE_FILE_DELETED, 0,
                   std::string(info->save_path) + " was deleted while it downloaded"));
    end = TurnEnd::kFailed;
    due = true;
  }
  // The snapshot follows every turn; its speed, the reports.
  const int64_t known_total = info->total_len > 0 ||
                                      entry->framing == tarnel_reader::BodyFraming::kLength ||
                                      end == TurnEnd::kComplete
                                  ? static_cast<int64_t>(info->total_len)
                                  : -1;
  const int64_t elapsed = now - entry->last_report_ms;
  tarnel_reader::ProgressState(
      entry->state_id, info->recv_len, known_total,
      due && elapsed > 0 ? static_cast<int64_t>(entry->unreported * 1000 / elapsed) : -1,
      end != TurnEnd::kGoesOn ? 0
      : entry->split          ? entry->split->Connections()
                              : 1);
  if (!due) return end;
  entry->last_report_ms = now;
  const bool idle = entry->unreported == 0;
  // An idle row that already says so is not written again each second.
  if (end == TurnEnd::kGoesOn && idle && entry->reported_idle) return end;
  tarnel_parser::Text size(FormatSizeText(info->total_len));
  tarnel_parser::Text speed(FormatSizeText(entry->unreported));
  tarnel_parser::Text progress(tarnel_reader::ProgressText(*info));
  // A slow download's texts stay the same for many seconds (a whole percent,
  // the same bytes a second): its row and the list already say them.
  std::string texts;
  for (const tarnel_parser::Text* text : {&size, &speed, &progress}) {
    if (*text) texts += text->get();
    texts += '\0';
  }
  entry->reported_idle = idle;
  entry->unreported = 0;
  if (end == TurnEnd::kGoesOn && texts == entry->reported_texts) return end;
  // The row of this download's file: another download of the same link
  // (into another folder) has a row of its own. A completed download's row
  // is removed right after this: it is not written first.
  if (!entry->stream && end != TurnEnd::kComplete) {
    tarnel_reader::PostRowFigures(info->file_name, size.get(), speed.get(), progress.get(),
                                  info->url, info->save_path);
  }
  entry->reported_texts = std::move(texts);
  tarnel_reader::list_changed = true;
  return end;
}

void Engine::FinishTask(TASK_INFO* info, MultiTaskDown* manager, int index, TurnEnd end,
                        std::vector<tarnel_reader::EndNotice>* ends) {
  if (end == TurnEnd::kGoesOn) return;
  tarnel_reader::TaskEntry* entry = tarnel_reader::EntryOf(info);
  const TarnelFailure how = end == TurnEnd::kComplete ? TarnelFailure{} : entry->end_cause;
  // The snapshot and the host hear of the end after its rows (DeliverEnds).
  tarnel_reader::EndNotice notice{
      info->url != nullptr ? info->url : "",
      info->save_path,
      end == TurnEnd::kComplete,
      how,
      entry->state_id,
      end == TurnEnd::kComplete ? TARNEL_STATE_FINISHED
      : how.cause == TARNEL_CAUSE_STOPPED || how.cause == TARNEL_CAUSE_SHUT_DOWN
          ? TARNEL_STATE_STOPPED
          : TARNEL_STATE_FAILED};
  // Only the end of a task in the table is told to the host.
  const bool tell =
      ends != nullptr && manager != nullptr && manager->GetTaskInfoByIndex(index) == info;
  if (!tell) {
    tarnel_reader::HistoryJob job;
    job.path = notice.save_path;
    job.run = [id = notice.state_id, state = notice.state, how] {
      tarnel_reader::EndState(id, state, how);
      return tarnel_reader::Written::kDone;
    };
    tarnel_reader::History().Post(std::move(job));
  }
  if (end == TurnEnd::kComplete && entry->stream) {
    // A stream has no rows, no list item and no file to show.
    if (manager != nullptr) manager->DeleteIndexTaskOrOpen(index, false);
  } else if (end == TurnEnd::kComplete) {
    // In this order, by the history writer: the running row goes (only this
    // task's: other downloads may run under the same name and link, each
    // into a file of its own), then its list row, then the finished row is
    // added, and the file is shown in its folder once the task has left the
    // table.
    tarnel_reader::PostRowRemoval(info->save_path);
    tarnel_reader::PostListRowRemoval(info->file_name, info->url, index, info->save_path);
    TarnelPathParser paths;
    tarnel_parser::Text size(FormatSizeText(info->total_len));
    tarnel_parser::Text name(const_cast<char*>(paths.GetFileNameByFullPath(info->save_path)));
    char* ext = const_cast<char*>(paths.GetFileExtByFullPath(info->save_path));
    // Every allocated extension begins with "."; the constant "null" does not.
    tarnel_parser::Text owned_ext(ext != nullptr && ext[0] == '.' ? ext : nullptr);
    tarnel_reader::PostFinishedRow(name.get(), size.get(), ext, info->save_path);
    if (manager != nullptr) manager->DeleteIndexTaskOrOpen(index, true);
  } else if (end == TurnEnd::kFailed) {
    if (manager != nullptr) manager->DeleteIndexTaskOrOpen(index, false);
  }
  if (tell) ends->push_back(std::move(notice));
}

void Engine::ReportTasks(MultiTaskDown* manager, int count, TASK_INFO* const* tasks,
                         const int* indexes, bool* running) {
  std::vector<tarnel_reader::EndNotice> ends;
  {
    tarnel_reader::ScopedCs lock(MultiTaskDown::ccs);
    const int64_t now = tarnel_reader::NowMs();
    std::vector<TurnEnd> results(static_cast<size_t>(count), TurnEnd::kGoesOn);
    // The rows of the whole batch follow each other in the history
    // writer's queue, which writes them in one transaction.
    for (int k = 0; k < count; ++k) results[k] = ReportTask(tasks[k], TurnEnd::kGoesOn, now, true);
    bool any_ended = false;
    for (int k = 0; k < count; ++k) any_ended |= results[k] != TurnEnd::kGoesOn;
    tarnel_reader::RefillList(any_ended, now);
    for (int k = 0; k < count; ++k) {
      running[k] = results[k] == TurnEnd::kGoesOn;
      FinishTask(tasks[k], manager, indexes[k], results[k], &ends);
    }
  }
  tarnel_reader::DeliverEnds(&ends);
}
