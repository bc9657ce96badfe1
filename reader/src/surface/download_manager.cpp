// MultiTaskDown's driving code: start-up, the start of a download, the
// reader job and shut-down.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MultiTaskDown.h"
#include "ThreadPool.h"
#include "base/rate_limit.h"
#include "base/task_failure.h"
#include "download/download_options.h"
#include "download/login_cache.h"
#include "download/redirect_walk.h"
#include "download/split_download.h"
#include "engine/download_states.h"
#include "engine/engine_access.h"
#include "engine/task_start.h"
#include "engine/task_turn.h"
#include "engine/task_waiter.h"
#include "history/history_writer.h"
#include "history/resume_record.h"
#include "history/running_table.h"

using tarnel_reader::Engine;

namespace {

constexpr int kWorkerCount = 10;

// The engine's pool; its state is process-wide (ThreadPool::tpool_).
ThreadPool pool;

// From MultiInitialize to the end of MultiUnInitialize. The pool is the
// process's one, and reader jobs serve the table under way, so neither may
// be made again while they run.
std::atomic<bool> engine_running{false};

// A start without the host's options: the engine's settings alone.
tarnel_reader::WalkOptions EngineWalkOptions() {
  tarnel_reader::WalkOptions walk;
  walk.download = tarnel_reader::EngineDownloadOptions();
  return walk;
}

// A placed task's first turn, and the reader job that every start queues.
void QueueFirstTurn(MultiTaskDown* manager, int slot) {
  tarnel_reader::Waiter().Add(slot);
  if (pool.AddWorker(MultiTaskDown::ReaderThread, manager) == 0) tarnel_reader::Waiter().JobAdded();
}

}  // namespace

void MultiTaskDown::InterruptStarts() { tarnel_reader::InterruptWalks(); }

void MultiTaskDown::MultiInitialize() {
  if (engine_running.exchange(true)) {
    tarnel_reader::ResumeWalks();
    return;
  }
  tarnel_reader::SetShutdownRequested(false);
  tarnel_reader::ResumeWalks();
  tarnel_reader::ClearStates();
  tarnel_reader::RunningTable().Create();
  tarnel_reader::History().Open();
  tarnel_reader::Waiter().Open();
  pool.Create(kWorkerCount);
  // The connections of split downloads ask for more reader jobs, up to the
  // pool's workers.
  tarnel_reader::Waiter().SetJobMaker(
      [this] {
        if (pool.AddWorker(MultiTaskDown::ReaderThread, this) != 0) {
          tarnel_reader::Waiter().JobEnded();
        }
      },
      kWorkerCount);
  Initialize();
}

int MultiTaskDown::UseDatabaseFolder(const char* folder) {
  // Downloads in the table write to the running table at every turn.
  if (engine_running) return -1;
  return tarnel_reader::ReopenRunningTable(folder) ? 0 : -1;
}

int Engine::StartOfKind(MultiTaskDown* manager, const TarnelStartRequest& start,
                        const tarnel_reader::WalkOptions& walk_options) {
  int slot = -1;
  switch (start.kind) {
    case TARNEL_START_FILE:
      slot = StartTask(manager, start.url, start.save_path, walk_options);
      break;
    case TARNEL_START_FOLDER: {
      std::string chosen;
      tarnel_reader::FolderTarget into{start.save_path != nullptr ? start.save_path : "",
                                       start.overwrite != 0, &chosen};
      slot = StartTask(manager, start.url, nullptr, walk_options, &into);
      if (slot >= 0 && start.saved_path != nullptr && start.saved_size > 0) {
        size_t length = std::min(chosen.size(), static_cast<size_t>(start.saved_size - 1));
        memcpy(start.saved_path, chosen.data(), length);
        start.saved_path[length] = '\0';
      }
      break;
    }
    case TARNEL_START_STREAM: {
      tarnel_reader::StreamTarget stream{start.descriptor};
      slot = StartTask(manager, start.url, start.save_path != nullptr ? start.save_path : "",
                       walk_options, nullptr, nullptr, &stream);
      break;
    }
    case TARNEL_START_CONTINUE:
    case TARNEL_START_CONTINUE_ANY:
      return ContinueTask(manager, start.url, start.save_path,
                          start.kind == TARNEL_START_CONTINUE_ANY, walk_options);
    default:
      tarnel_reader::SetLastStartError(
          tarnel_reader::MakeFailure(TARNEL_CAUSE_BAD_OPTION, start.kind, "unknown start kind"));
      tarnel_reader::SetLastStartId(0);
      return -1;
  }
  if (slot < 0) return -1;
  QueueFirstTurn(manager, slot);
  return 0;
}

int MultiTaskDown::TarnelFileReaderToFolder(char* url, char* folder, int overwrite,
                                            char* saved_path, int saved_size) {
  TarnelStartRequest start{TARNEL_START_FOLDER, url, folder, overwrite, -1, saved_path, saved_size};
  return Engine::StartOfKind(this, start, EngineWalkOptions());
}

int MultiTaskDown::TarnelFileReaderToStream(char* url, int descriptor, char* name) {
  TarnelStartRequest start{TARNEL_START_STREAM, url, name, 0, descriptor, nullptr, 0};
  return Engine::StartOfKind(this, start, EngineWalkOptions());
}

int MultiTaskDown::TarnelFileReader(char* url, char* save_path) {
  TarnelStartRequest start{TARNEL_START_FILE, url, save_path, 0, -1, nullptr, 0};
  return Engine::StartOfKind(this, start, EngineWalkOptions());
}

int MultiTaskDown::TarnelFileReaderWithOptions(const TarnelStartRequest* start,
                                               const TarnelRequestOptions* options) {
  if (start == nullptr) {
    tarnel_reader::SetLastStartError(tarnel_reader::MakeFailure(TARNEL_CAUSE_BAD_LINK));
    tarnel_reader::SetLastStartId(0);
    return -1;
  }
  tarnel_reader::WalkOptions walk;
  TarnelFailure refused{};
  if (!tarnel_reader::ReadDownloadOptions(options, &walk.download, &refused)) {
    tarnel_reader::SetLastStartError(refused);
    tarnel_reader::SetLastStartId(0);
    return -1;
  }
  if (options != nullptr && options->on_begin != nullptr) {
    auto* on_begin = options->on_begin;
    void* context = options->begin_context;
    walk.on_begin = [on_begin, context](uint64_t id) { on_begin(context, id); };
  }
  if (options != nullptr && options->on_head != nullptr) {
    auto* on_head = options->on_head;
    void* context = options->head_context;
    walk.on_head = [on_head, context](bool outgoing, const std::string& head) {
      on_head(context, outgoing ? 1 : 0, head.data(), static_cast<int>(head.size()));
    };
  }
  return Engine::StartOfKind(this, *start, walk);
}

namespace {

// The calling thread's last continuation that was started.
thread_local TarnelContinueInfo last_continue{};

}  // namespace

TarnelContinueInfo MultiTaskDown::GetLastContinue() { return last_continue; }

int64_t MultiTaskDown::GetLastRetryAfter() { return tarnel_reader::LastRetryAfter(); }

void MultiTaskDown::SetConnections(int count, uint64_t min_split) {
  tarnel_reader::SetSplitOptions(count,
                                 min_split == 0 ? tarnel_reader::kDefaultMinSplit : min_split);
}

void MultiTaskDown::SetRateLimit(uint64_t bytes_per_second) {
  tarnel_reader::EngineRate().SetRate(bytes_per_second);
}

uint64_t MultiTaskDown::GetRateLimit() { return tarnel_reader::EngineRate().rate(); }

int MultiTaskDown::GetDownloadStates(TarnelDownloadState* states, int capacity) {
  return tarnel_reader::CopyStates(states, capacity);
}

void MultiTaskDown::FreeDownloadStates(TarnelDownloadState* states, int count) {
  for (int i = 0; states != nullptr && i < count; ++i) {
    free(states[i].url);
    free(states[i].save_path);
    states[i].url = states[i].save_path = nullptr;
  }
}

int MultiTaskDown::GetDownloadStatesEx(TarnelDownloadStateEx* states, int capacity,
                                       uint32_t record_size) {
  return tarnel_reader::CopyStatesEx(states, capacity, record_size);
}

void MultiTaskDown::FreeDownloadStatesEx(TarnelDownloadStateEx* states, int count,
                                         uint32_t record_size) {
  if (states == nullptr || record_size < sizeof(TarnelDownloadStateEx)) return;
  char* at = reinterpret_cast<char*>(states);
  for (int i = 0; i < count; ++i, at += record_size) {
    auto* state = reinterpret_cast<TarnelDownloadStateEx*>(at);
    free(state->url);
    free(state->save_path);
    state->url = state->save_path = nullptr;
  }
}

uint64_t MultiTaskDown::GetDownloadStatesRevision() { return tarnel_reader::StatesRevision(); }

uint64_t MultiTaskDown::WaitDownloadStates(uint64_t revision, int timeout_ms) {
  return tarnel_reader::WaitStates(revision, timeout_ms);
}

void MultiTaskDown::WakeDownloadStatesWaiters() { tarnel_reader::WakeStateWaiters(); }

int MultiTaskDown::TarnelFileReaderContinue(char* url, char* save_path) {
  return Engine::ContinueTask(this, url, save_path, false, EngineWalkOptions());
}

int MultiTaskDown::TarnelFileReaderContinueAny(char* url, char* save_path) {
  return Engine::ContinueTask(this, url, save_path, true, EngineWalkOptions());
}

int Engine::ContinueTask(MultiTaskDown* manager, char* url, char* save_path, bool unverified,
                         const tarnel_reader::WalkOptions& walk_options) {
  using tarnel_reader::ContinueAnswer;
  tarnel_reader::Continuation plan = tarnel_reader::PlanContinuation(url, save_path);
  if (!plan.ranged && unverified) {
    plan = tarnel_reader::PlanUnverified(save_path);
    // A record of this link without validators still knows the length the
    // file belongs to: a continuation that must not replace it asks for that.
    tarnel_reader::FileRecord record;
    if (plan.ranged && walk_options.download.keep_changed_partial && url != nullptr &&
        tarnel_reader::ReadFileRecord(save_path, &record) && !record.split &&
        (record.start_url == url || record.final_url == url))
      plan.total = record.total;
  }
  const bool ranged = plan.ranged;
  unverified = plan.unverified;
  const int keep = unverified ? walk_options.download.keep_partial : 0;
  plan.keep_file = keep >= 2 || (ranged && walk_options.download.keep_changed_partial);
  int slot = StartTask(manager, url, save_path, walk_options, nullptr, &plan);
  bool mismatch = slot < 0 && plan.answer == ContinueAnswer::kMismatch;
  // A 416 naming a shorter file: the file holds more than the server has.
  const bool longer = mismatch && plan.status == 416 && plan.total > 0 && plan.total < plan.from;
  if ((longer && keep >= 1) || (mismatch && plan.keep_file)) {
    // Asked again without Range, the whole file would replace the partial
    // one: refused instead, the file left as it is.
    tarnel_reader::SetLastStartError(
        longer
            ? tarnel_reader::MakeFailure(TARNEL_CAUSE_PARTIAL_LONGER, plan.status,
                                         "the file holds " + std::to_string(plan.from) +
                                             " bytes, the server's " + std::to_string(plan.total))
            : tarnel_reader::MakeFailure(TARNEL_CAUSE_PARTIAL_KEPT, plan.status,
                                         unverified ? "the server's range does not fit the partial "
                                                      "file, which no record vouches for"
                                                    : "the server's range does not fit the partial "
                                                      "file's version"));
    return -1;
  }
  if (mismatch) {
    // The server's range does not fit the record: its version is another.
    plan = tarnel_reader::Continuation();
    slot = StartTask(manager, url, save_path, walk_options, nullptr, &plan);
  }
  if (slot < 0) return -1;
  TarnelContinueInfo info{};
  if (plan.answer == ContinueAnswer::kAppend || plan.answer == ContinueAnswer::kWhole) {
    info.start = plan.answer == ContinueAnswer::kWhole ? TARNEL_CONTINUE_WHOLE
                 : unverified                          ? TARNEL_CONTINUE_UNVERIFIED
                                                       : TARNEL_CONTINUE_APPENDED;
    // Of a file written at offsets, the bytes it held.
    info.from = plan.split ? tarnel_reader::RangesSize(plan.done) : plan.from;
  } else if (unverified) {
    info.start = TARNEL_CONTINUE_REPLACED;
  } else {
    info.start = ranged || mismatch ? TARNEL_CONTINUE_CHANGED : TARNEL_CONTINUE_FROM_START;
  }
  info.total = plan.total;
  last_continue = info;
  QueueFirstTurn(manager, slot);
  return 0;
}

int Engine::StartTask(MultiTaskDown* manager, const char* url, const char* save_path,
                      const tarnel_reader::WalkOptions& walk_options,
                      const tarnel_reader::FolderTarget* into, tarnel_reader::Continuation* resume,
                      const tarnel_reader::StreamTarget* stream) {
  tarnel_reader::StartOrder order;
  order.url = url;
  order.save_path = save_path;
  order.walk_options = &walk_options;
  order.into = into;
  order.resume = resume;
  order.stream = stream;
  // The start places its task from this thread without waiting for ccs.
  tarnel_reader::StartTable table{
      [manager] { return IsTableFull(manager); },
      [manager](TASK_INFO* info) { return PlaceTaskInfo(manager, info); }};
  tarnel_reader::StartOutcome outcome = tarnel_reader::RunStart(order, table);
  // The thread's last start, told once.
  tarnel_reader::SetLastStartError(outcome.failure);
  tarnel_reader::SetLastStartId(outcome.id);
  tarnel_reader::SetLastRetryAfter(outcome.retry_after);
  if (outcome.slot >= 0) {
    tarnel_reader::SetLastStart(outcome.url.c_str(), outcome.save_path.c_str(), outcome.length);
  }
  return outcome.slot;
}

void* MultiTaskDown::ReaderThread(void* arg) {
  if (arg == nullptr) return nullptr;
  MultiTaskDown* manager = static_cast<MultiTaskDown*>(arg);
  tarnel_reader::TaskWaiter& waiter = tarnel_reader::Waiter();
  auto claim_slot = [manager](int index, bool for_report) {
    return Engine::ClaimTask(manager, index, for_report);
  };
  auto claim_connection = [manager](int index, int connection) {
    return Engine::ClaimConnection(manager, index, connection);
  };
  std::vector<tarnel_reader::TaskWaiter::Claim> tick;
  tarnel_reader::MarkReaderJob();
  while (!tarnel_reader::ShutdownRequested() && manager->GetAllTaskCount() != 0) {
    tarnel_reader::RefillIfDue(false);
    // Waits outside ccs; what it claims is this job's alone until released.
    tarnel_reader::TaskWaiter::Claim claim =
        waiter.Next(claim_slot, claim_connection, manager->GetAllTaskCount(), &tick);
    if (!tick.empty()) {
      std::vector<TASK_INFO*> tasks;
      std::vector<int> indexes;
      for (const auto& c : tick) {
        tasks.push_back(c.entry);
        indexes.push_back(c.index);
      }
      std::unique_ptr<bool[]> running(new bool[tick.size()]);
      Engine::ReportTasks(manager, static_cast<int>(tick.size()), tasks.data(), indexes.data(),
                          running.get());
      waiter.Release(tick, running.get());
      continue;
    }
    if (claim.entry == nullptr) continue;
    if (claim.connection >= 0) {
      // A connection of a split download: its turn, not the task's.
      claim.entry->split->Serve(claim.connection);
      continue;
    }
    claim.entry->reports_on_tick = true;
    // A task that ended has left the table: there is no claim to release.
    if (Engine::RunTurn(claim.entry, manager, claim.index, tarnel_reader::kTurnLingerMs)) {
      waiter.Release(claim);
    }
  }
  // The ends of the last downloads are shown at once: no job is left to wait.
  tarnel_reader::RefillIfDue(true);
  waiter.JobEnded();
  return nullptr;
}

void MultiTaskDown::MultiUnInitialize() {
  // Running downloads end as failed turns end them: a turn stops before its
  // next read, and one blocked in a receive is released by the shut-down of
  // its connection. Reader jobs then return without waiting for the table
  // to empty.
  tarnel_reader::SetShutdownRequested(true);
  Engine::InterruptTasks(this);
  tarnel_reader::Waiter().Wake();

  // A turn in progress may be sending list messages to a window of this
  // thread, so this thread keeps handling sent messages while the pool's
  // workers end, instead of blocking in the pool's join.
  HANDLE stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (stopped == nullptr) {
    pool.Destroy();
  } else {
    std::thread stopper([stopped] {
      pool.Destroy();
      SetEvent(stopped);
    });
    for (;;) {
      DWORD woke = MsgWaitForMultipleObjects(1, &stopped, FALSE, INFINITE, QS_SENDMESSAGE);
      if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;
    }
    stopper.join();
    CloseHandle(stopped);
  }
  tarnel_reader::Waiter().Close();
  Uninitialize();
  // Every row, list change and end posted so far is written and told.
  tarnel_reader::History().Close();
  // The logins servers accepted served this run only.
  tarnel_reader::ForgetAllLogins();
  engine_running = false;
}

void MultiTaskDown::ForgetLogins() { tarnel_reader::ForgetAllLogins(); }
