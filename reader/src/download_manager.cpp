// MultiTaskDown's driving code: start-up, the start of a download, the
// reader job and shut-down.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DbInterface.h"
#include "MultiTaskDown.h"
#include "TarnelPathParser.h"
#include "TarnelSaveName.h"
#include "ThreadPool.h"
#include "TransferDecoder.h"
#include "parse_owners.h"
#include "start/redirect_walk.h"
#include "start/request_options.h"
#include "start/resume_record.h"
#include "start/start_limits.h"
#include "table/download_states.h"
#include "table/running_table.h"
#include "table/task_failure.h"
#include "table/task_record.h"
#include "turn/rate_limit.h"
#include "turn/split_download.h"
#include "turn/task_turn.h"
#include "turn/task_waiter.h"

namespace {

constexpr int kWorkerCount = 10;
// The fixed save_path field of a record; a longer path is refused, as a cut
// one would name another file.
constexpr size_t kSavePathSize = sizeof(TASK_INFO::save_path);

// The engine's pool; its state is process-wide (ThreadPool::tpool_).
ThreadPool pool;

// From MultiInitialize to the end of MultiUnInitialize. The pool is the
// process's one, and reader jobs serve the table under way, so neither may
// be made again while they run.
std::atomic<bool> engine_running{false};

using tarnel_parser::RespFree;
using tarnel_parser::Text;
using tarnel_parser::UrlObjFree;

// A placed task's first turn, and the reader job that every start queues.
void QueueFirstTurn(MultiTaskDown* manager, int slot) {
  tarnel_reader::Waiter().Add(slot);
  pool.AddWorker(MultiTaskDown::ReaderThread, manager);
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
  tarnel_reader::Waiter().Open();
  pool.Create(kWorkerCount);
  Initialize();
}

int MultiTaskDown::UseDatabaseFolder(const char* folder) {
  // Downloads in the table write to the running table at every turn.
  if (engine_running) return -1;
  return tarnel_reader::ReopenRunningTable(folder) ? 0 : -1;
}

int MultiTaskDown::StartOfKind(const TarnelStartRequest& start,
                               const tarnel_reader::WalkOptions& walk_options) {
  int slot = -1;
  switch (start.kind) {
    case TARNEL_START_FILE:
      slot = StartTask(start.url, start.save_path, walk_options);
      break;
    case TARNEL_START_FOLDER: {
      std::string chosen;
      tarnel_reader::FolderTarget into{start.save_path != nullptr ? start.save_path : "",
                                       start.overwrite != 0, &chosen};
      slot = StartTask(start.url, nullptr, walk_options, &into);
      if (slot >= 0 && start.saved_path != nullptr && start.saved_size > 0) {
        size_t length = std::min(chosen.size(), static_cast<size_t>(start.saved_size - 1));
        memcpy(start.saved_path, chosen.data(), length);
        start.saved_path[length] = '\0';
      }
      break;
    }
    case TARNEL_START_STREAM: {
      tarnel_reader::StreamTarget stream{start.descriptor};
      slot = StartTask(start.url, start.save_path != nullptr ? start.save_path : "", walk_options,
                       nullptr, nullptr, &stream);
      break;
    }
    case TARNEL_START_CONTINUE:
    case TARNEL_START_CONTINUE_ANY:
      return ContinueTask(start.url, start.save_path, start.kind == TARNEL_START_CONTINUE_ANY,
                          walk_options);
    default:
      tarnel_reader::SetLastStartError(
          tarnel_reader::MakeFailure(TARNEL_CAUSE_BAD_OPTION, start.kind, "unknown start kind"));
      return -1;
  }
  if (slot < 0) return -1;
  QueueFirstTurn(this, slot);
  return 0;
}

int MultiTaskDown::TarnelFileReaderToFolder(char* url, char* folder, int overwrite,
                                            char* saved_path, int saved_size) {
  TarnelStartRequest start{TARNEL_START_FOLDER, url, folder, overwrite, -1, saved_path, saved_size};
  return StartOfKind(start, tarnel_reader::WalkOptions());
}

int MultiTaskDown::TarnelFileReaderToStream(char* url, int descriptor, char* name) {
  TarnelStartRequest start{TARNEL_START_STREAM, url, name, 0, descriptor, nullptr, 0};
  return StartOfKind(start, tarnel_reader::WalkOptions());
}

int MultiTaskDown::TarnelFileReader(char* url, char* save_path) {
  TarnelStartRequest start{TARNEL_START_FILE, url, save_path, 0, -1, nullptr, 0};
  return StartOfKind(start, tarnel_reader::WalkOptions());
}

int MultiTaskDown::TarnelFileReaderWithOptions(const TarnelStartRequest* start,
                                               const TarnelRequestOptions* options) {
  if (start == nullptr) {
    tarnel_reader::SetLastStartError(tarnel_reader::MakeFailure(TARNEL_CAUSE_BAD_LINK));
    return -1;
  }
  tarnel_reader::WalkOptions walk;
  TarnelFailure refused{};
  if (!tarnel_reader::ReadRequestOptions(options, &walk, &refused)) {
    tarnel_reader::SetLastStartError(refused);
    return -1;
  }
  tarnel_reader::StartLimitsScope limits(options != nullptr && options->connect_timeout_ms > 0
                                             ? static_cast<DWORD>(options->connect_timeout_ms)
                                             : 0,
                                         options != nullptr && options->insecure != 0);
  return StartOfKind(*start, walk);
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

namespace {

// A start's entry in the host's snapshot: STARTING from the beginning,
// FAILED with the start's cause unless the start placed its task.
class StartState {
 public:
  StartState(const char* url, const char* save_path)
      : id_(tarnel_reader::BeginState(url != nullptr ? url : "",
                                      save_path != nullptr ? save_path : "")) {}
  ~StartState() {
    if (placed_) return;
    TarnelFailure why = MultiTaskDown::GetLastStartError();
    tarnel_reader::EndState(id_,
                            why.cause == TARNEL_CAUSE_STOPPED || why.cause == TARNEL_CAUSE_SHUT_DOWN
                                ? TARNEL_STATE_STOPPED
                                : TARNEL_STATE_FAILED,
                            why);
  }
  StartState(const StartState&) = delete;
  StartState& operator=(const StartState&) = delete;
  uint64_t id() const { return id_; }
  void Placed() { placed_ = true; }

 private:
  uint64_t id_;
  bool placed_ = false;
};

}  // namespace

int MultiTaskDown::TarnelFileReaderContinue(char* url, char* save_path) {
  return ContinueTask(url, save_path, false, tarnel_reader::WalkOptions());
}

int MultiTaskDown::TarnelFileReaderContinueAny(char* url, char* save_path) {
  return ContinueTask(url, save_path, true, tarnel_reader::WalkOptions());
}

int MultiTaskDown::ContinueTask(char* url, char* save_path, bool unverified,
                                const tarnel_reader::WalkOptions& walk_options) {
  using tarnel_reader::ContinueAnswer;
  tarnel_reader::Continuation plan = tarnel_reader::PlanContinuation(url, save_path);
  if (!plan.ranged && unverified) plan = tarnel_reader::PlanUnverified(save_path);
  const bool ranged = plan.ranged;
  unverified = plan.unverified;
  int slot = StartTask(url, save_path, walk_options, nullptr, &plan);
  bool mismatch = slot < 0 && plan.answer == ContinueAnswer::kMismatch;
  if (mismatch) {
    // The server's range does not fit the record: its version is another.
    plan = tarnel_reader::Continuation();
    slot = StartTask(url, save_path, walk_options, nullptr, &plan);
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
  QueueFirstTurn(this, slot);
  return 0;
}

int MultiTaskDown::StartTask(const char* url, const char* save_path,
                             const tarnel_reader::WalkOptions& walk_options,
                             const tarnel_reader::FolderTarget* into,
                             tarnel_reader::Continuation* resume,
                             const tarnel_reader::StreamTarget* stream) {
  using tarnel_reader::ContinueAnswer;
  using tarnel_reader::MakeFailure;
  using tarnel_reader::SetLastStartError;
  StartState state(url, into == nullptr ? save_path : "");
  if (url == nullptr) {
    SetLastStartError(MakeFailure(TARNEL_CAUSE_BAD_LINK));
    return -1;
  }
  if (into == nullptr && (save_path == nullptr || strlen(save_path) >= kSavePathSize)) {
    SetLastStartError(MakeFailure(TARNEL_CAUSE_SAVE_PATH, ENAMETOOLONG,
                                  std::string("the save path is too long")));
    return -1;
  }
  // A path no download may write to is refused before anything is sent.
  if (into == nullptr && stream == nullptr) {
    TarnelFailure refused{};
    if (!tarnel_reader::SavePathUsable(save_path, &refused)) {
      SetLastStartError(refused);
      return -1;
    }
  }
  // A full table refuses the start before anything is sent or opened, so no
  // existing file at save_path is emptied for a task that cannot run.
  if (IsTableFull()) {
    SetLastStartError(MakeFailure(TARNEL_CAUSE_TABLE_FULL));
    return -1;
  }
  std::unique_ptr<ParseUrlObj, UrlObjFree> link(TarnelHttpParser::AllocParseUrlObj());
  std::unique_ptr<ParseServerResp, RespFree> resp(TarnelHttpParser::AllocParseServerResp());
  if (!link || !resp) {
    SetLastStartError(MakeFailure(TARNEL_CAUSE_SAVE_PATH, ENOMEM, strerror(ENOMEM)));
    return -1;
  }

  tarnel_reader::WalkOptions options = walk_options;
  options.keep_connection = true;
  if (resume != nullptr) options.extra_lines += tarnel_reader::ContinueLines(*resume);
  // Whether ranges work for this file is asked of the first answer itself.
  bool try_split = resume == nullptr && stream == nullptr && tarnel_reader::SplitConnections() > 1;
  if (try_split) options.extra_lines += "Range: bytes=0-\r\n";
  tarnel_reader::WalkResult walk =
      tarnel_reader::WalkRedirects(url, link.get(), resp.get(), options);
  tarnel_reader::SplitPlan split_plan;
  if (try_split && walk.end == tarnel_reader::WalkEnd::kFinal &&
      tarnel_reader::JudgeFirstAnswer(walk.facts, &split_plan) ==
          tarnel_reader::SplitVerdict::kRedo) {
    // A 206 for part of the file only: asked again without Range, as a
    // plain start, on one connection.
    if (walk.conn != nullptr) walk.transport->Close(walk.conn);
    link.reset(TarnelHttpParser::AllocParseUrlObj());
    resp.reset(TarnelHttpParser::AllocParseServerResp());
    if (!link || !resp) {
      SetLastStartError(MakeFailure(TARNEL_CAUSE_SAVE_PATH, ENOMEM, strerror(ENOMEM)));
      return -1;
    }
    tarnel_reader::WalkOptions plain = walk_options;
    plain.keep_connection = true;
    walk = tarnel_reader::WalkRedirects(url, link.get(), resp.get(), plain);
    try_split = false;
  }
  if (walk.end != tarnel_reader::WalkEnd::kFinal) {
    SetLastStartError(walk.failure);
    return -1;
  }
  // A stop asked for while the walk ran ends the start before any file is
  // opened.
  if (tarnel_reader::StartStopRequested(state.id())) {
    if (walk.conn != nullptr) walk.transport->Close(walk.conn);
    SetLastStartError(MakeFailure(TARNEL_CAUSE_STOPPED));
    return -1;
  }
  tarnel_reader::TaskRecord info(tarnel_reader::NewTaskRecord(
      walk.transport->kind(), link->host, link->path, into == nullptr ? save_path : ""));
  if (!info) {
    walk.transport->Close(walk.conn);
    SetLastStartError(MakeFailure(TARNEL_CAUSE_SAVE_PATH, ENOMEM, strerror(ENOMEM)));
    return -1;
  }
  info->conn = walk.conn;
  info->header_read = 1;
  info->port = static_cast<uint32_t>(link->port);

  // Only a final 200 is downloaded (204 and 304 too: they complete at once,
  // with an empty file). The file is opened only then, so a refused start
  // leaves nothing at the save path and an existing file there untouched.
  tarnel_reader::HeadFacts facts = walk.facts;
  // A head the server did not finish, or whose framing cannot be trusted,
  // is discarded (RFC 9112 section 6.3): its body could not be told apart.
  const char* malformed = walk.head_cut       ? "the response header was cut off"
                          : facts.status == 0 ? "no status line"
                          : facts.malformed   ? "a bare CR or a NUL in the response header"
                          : (facts.bad_length && !facts.chunked) ? "invalid Content-Length"
                                                                 : nullptr;
  if (malformed != nullptr) {
    SetLastStartError(MakeFailure(TARNEL_CAUSE_BAD_RESPONSE, 0, malformed));
    return -1;
  }
  bool split = false;
  if (try_split) {
    using tarnel_reader::SplitVerdict;
    SplitVerdict verdict = tarnel_reader::JudgeFirstAnswer(facts, &split_plan);
    if (verdict == SplitVerdict::kSplit || verdict == SplitVerdict::kWhole) {
      // The whole file: read as a 200's body of that length.
      facts.status = 200;
      facts.has_length = true;
      facts.length = split_plan.total;
      facts.content_range.clear();
      split = verdict == SplitVerdict::kSplit &&
              split_plan.total >= 2 * std::max<uint64_t>(tarnel_reader::MinSplit(), 1);
    }
  }
  if (resume != nullptr) {
    tarnel_reader::JudgeRangedAnswer(facts, resume);
    // A range that does not fit the record is not appended; the caller asks
    // for the whole file instead.
    if (resume->answer == ContinueAnswer::kMismatch) {
      SetLastStartError(MakeFailure(TARNEL_CAUSE_BAD_RESPONSE, facts.status,
                                    "the range answered does not fit the partial file"));
      return -1;
    }
  }
  // 206: the missing bytes follow; 416: none are missing.
  const bool appending = resume != nullptr && (resume->answer == ContinueAnswer::kAppend ||
                                               resume->answer == ContinueAnswer::kWhole);
  // A file written at offsets: its missing ranges are fetched over as many
  // connections as a split download's.
  const bool split_resume = appending && resume->split;
  if (!appending && facts.status != 200 && facts.status != 204 && facts.status != 304) {
    std::string text = std::to_string(facts.status);
    if (!facts.reason.empty()) text += " " + facts.reason;
    SetLastStartError(MakeFailure(TARNEL_CAUSE_HTTP_STATUS, facts.status, text));
    tarnel_reader::SetLastRetryAfter(facts.retry_after);
    return -1;
  }
  tarnel_reader::TaskEntry* entry = tarnel_reader::EntryOf(info.get());
  // A 416's body is only its server's note: the task completes at once.
  entry->framing = appending && resume->answer == ContinueAnswer::kWhole
                       ? tarnel_reader::BodyFraming::kNone
                       : tarnel_reader::FramingOf(facts);
  entry->framing_set = true;
  // Transfer codings are the hop's, not the file's: they are undone on the
  // way to the file, and an answer with one that cannot be is refused
  // rather than saved still coded.
  if (!facts.transfer_encoding.empty() && entry->framing != tarnel_reader::BodyFraming::kNone &&
      entry->framing != tarnel_reader::BodyFraming::kLength) {
    entry->decoder.reset(new (std::nothrow) TransferDecoder());
    if (!entry->decoder) {
      SetLastStartError(MakeFailure(TARNEL_CAUSE_SAVE_PATH, ENOMEM, strerror(ENOMEM)));
      return -1;
    }
    if (!entry->decoder->Init(facts.transfer_encoding)) {
      SetLastStartError(MakeFailure(TARNEL_CAUSE_BAD_RESPONSE, 0, entry->decoder->error()));
      return -1;
    }
  }
  // A 206 ends at its range's last byte, however it is delimited.
  entry->ends_at_total = appending;
  // The length comes from this answer alone: an earlier hop's does not
  // describe this body.
  info->total_len = entry->framing == tarnel_reader::BodyFraming::kLength ? facts.length : 0;
  if (appending) {
    // Counted as the whole file, the partial file's bytes already received.
    info->total_len = resume->total;
    info->recv_len = split_resume ? tarnel_reader::RangesSize(resume->done) : resume->from;
  } else if (resume != nullptr) {
    resume->total = info->total_len;
  }
  if (into != nullptr) {
    // Named by the final answer: Content-Disposition's name, else the last
    // link's, kept inside the folder and free.
    std::string link_name = TarnelSaveName::NameFromLink(walk.link);
    std::string name =
        TarnelSaveName::SafeFileName(facts.file_name, link_name.empty() ? "index.html" : link_name);
    std::string path = tarnel_reader::ReserveFreePath(into->folder, name, into->overwrite);
    if (path.size() >= kSavePathSize) {
      tarnel_reader::ReleasePath(path);
      SetLastStartError(MakeFailure(TARNEL_CAUSE_SAVE_PATH, ENAMETOOLONG,
                                    std::string("the save path is too long")));
      return -1;
    }
    memcpy(info->save_path, path.c_str(), path.size() + 1);
    entry->path_reserved = true;  // released with the record
    *into->chosen = path;
    save_path = info->save_path;
  }
  // A file this start makes is not left behind when the start fails later.
  const bool made_file = into != nullptr && !PathFileExistsA(save_path);
  TarnelFailure refused{};
  if (stream != nullptr) {
    int error = 0;
    info->file = WpOpenDescriptorStream(stream->descriptor, &error);
    if (info->file == nullptr)
      refused = MakeFailure(TARNEL_CAUSE_SAVE_PATH, error, strerror(error));
    entry->stream = true;
  } else {
    // Never through a link, never into anything but a regular file, checked
    // on the file opened.
    info->file = tarnel_reader::OpenDownloadFile(save_path,
                                                 split_resume ? WP_OPEN_KEEP
                                                 : appending  ? WP_OPEN_APPEND
                                                              : WP_OPEN_REPLACE,
                                                 &refused);
  }
  if (info->file == nullptr) {
    SetLastStartError(refused);
    return -1;
  }
  if (split_resume) {
    // The file must still reach the ranges it was found to hold.
    if (fseek(info->file, 0, SEEK_END) != 0 || ftell(info->file) < 0 ||
        static_cast<uint64_t>(ftell(info->file)) < resume->done.back().end ||
        static_cast<uint64_t>(ftell(info->file)) > resume->total) {
      SetLastStartError(
          MakeFailure(TARNEL_CAUSE_SAVE_PATH, 0, "the partial file changed during the request"));
      return -1;
    }
  } else if (appending) {
    // The range was asked for the size the file had; one that changed since
    // would get bytes at the wrong place. Measured on the file opened.
    if (fseek(info->file, 0, SEEK_END) != 0 || ftell(info->file) < 0 ||
        static_cast<uint64_t>(ftell(info->file)) != resume->from) {
      SetLastStartError(
          MakeFailure(TARNEL_CAUSE_SAVE_PATH, 0, "the partial file changed during the request"));
      return -1;
    }
  }

  TarnelPathParser paths;
  // The name Content-Disposition offers (RFC 6266, read from that field
  // alone), else the link's.
  // No control character of a link's name goes into the rows and the list.
  const std::string name =
      !facts.file_name.empty() ? facts.file_name : TarnelSaveName::WithoutControls(link->file_name);
  info->file_name = tarnel_reader::NewCutTaskText(name.c_str(), paths.GetMaxPathLength());
  info->url = tarnel_reader::NewTaskText(walk.link.c_str(), paths.GetMaxUrlLength());
  if (info->file_name == nullptr || info->url == nullptr) {
    if (made_file) remove(save_path);
    SetLastStartError(MakeFailure(TARNEL_CAUSE_SAVE_PATH, ENOMEM, strerror(ENOMEM)));
    return -1;
  }

  // A download has one row, not one per run: rows that earlier runs into
  // this file left go, so that the save path picks out this download's row
  // alone in every report and at its end. When that write fails (another
  // process holds the file locked past the busy time-out) the start's other
  // writes would wait as long each: the download runs without its record
  // and row, as it would after the same failures one by one.
  // Bytes sent to a stream cannot be continued: it gets no row or record.
  bool split_recorded = false;
  if (stream == nullptr &&
      tarnel_reader::RunningTable().RemoveSavePath(const_cast<char*>(save_path))) {
    if (!appending && split) {
      // Its ranges arrive out of order, so its file may have holes below
      // its size: the record says so, and a continuation starts over.
      split_recorded = tarnel_reader::RecordSplitStart(url, walk.link, save_path, info->total_len,
                                                       split_plan.etag, split_plan.last_modified);
    } else if (!appending) {
      tarnel_reader::RecordStart(url, walk.link, save_path, facts, info->total_len);
    }
    Text size(FormatSizeText(info->total_len));
    Text speed(FormatSizeText(0));
    Text progress(tarnel_reader::ProgressText(*info));
    DbInterface::WriteDownloadDb(info->file_name, size.get(), speed.get(), progress.get(),
                                 info->url, const_cast<char*>(save_path));
  }
  // Copied now: once placed, the record may end and be freed at any moment.
  std::string placed_url = info->url;
  std::string placed_path = save_path;
  // A continued download counts the whole file, its first part included.
  int64_t placed_length = appending || entry->framing == tarnel_reader::BodyFraming::kLength
                              ? static_cast<int64_t>(info->total_len)
                          : entry->framing == tarnel_reader::BodyFraming::kNone ? 0
                                                                                : -1;
  // A stop asked for since ends it here, the file as it is.
  if (tarnel_reader::StartStopRequested(state.id())) {
    if (made_file) remove(save_path);
    SetLastStartError(MakeFailure(TARNEL_CAUSE_STOPPED));
    return -1;
  }
  entry->state_id = state.id();
  entry->receive_timeout_ms = walk_options.head_timeout_ms;
  entry->rate.SetRate(walk_options.rate_limit);
  // Before the task is placed: a worker may serve and end it at once.
  tarnel_reader::PlaceState(state.id(), placed_url, placed_path, info->recv_len, placed_length);
  // Without its record a split file could be continued past its holes: one
  // connection then.
  if (split_resume) {
    split_plan = tarnel_reader::SplitPlan();
    split_plan.total = resume->total;
    split_plan.etag = resume->etag;
    split_plan.last_modified = resume->etag.empty() ? resume->last_modified : std::string();
  }
  if ((split && split_recorded) || split_resume) {
    entry->split.reset(new (std::nothrow) tarnel_reader::SplitDownload(
        *walk.transport, link->host, link->port, link->path, info->file, split_plan,
        tarnel_reader::SplitConnections(), tarnel_reader::MinSplit(),
        split_resume ? resume->done : tarnel_reader::ByteRanges()));
    // Without its threads a fresh download goes on over its one connection.
    if (entry->split) {
      entry->split->KeepForContinuation(url, walk.link, save_path);
      entry->split->SetReceiveTimeout(entry->receive_timeout_ms);
      entry->split->SetRequestFields(walk.fields, walk.own_lines);
      entry->split->SetOwnRate(&entry->rate);
    }
    if (entry->split && entry->split->Begin(info->conn)) {
      info->conn = nullptr;
      entry->turns_begun = true;
      entry->handle = entry->split->WakeHandle();
    } else {
      entry->split.reset();
      // A continuation's answer is one range among holes: never read as a
      // whole file's body.
      if (split_resume) {
        tarnel_reader::RunningTable().RemoveSavePath(const_cast<char*>(placed_path.c_str()));
        SetLastStartError(MakeFailure(TARNEL_CAUSE_SAVE_PATH, ENOMEM, strerror(ENOMEM)));
        return -1;
      }
    }
  }
  int slot = PlaceTaskInfo(info.get());
  if (slot < 0) {
    // All 256 slots are taken: undo the row and give the start up.
    if (stream == nullptr)
      tarnel_reader::RunningTable().RemoveSavePath(const_cast<char*>(placed_path.c_str()));
    // Removed before its path is freed, so no other start is given it meanwhile.
    if (made_file) remove(placed_path.c_str());
    info.reset();
    SetLastStartError(MakeFailure(TARNEL_CAUSE_TABLE_FULL));
    return -1;
  }
  state.Placed();
  info.release();  // the table owns it; a worker may already be serving it
  tarnel_reader::SetLastStart(placed_url.c_str(), placed_path.c_str(), placed_length);
  SetLastStartError(TarnelFailure{});
  return slot;
}

void* MultiTaskDown::ReaderThread(void* arg) {
  if (arg == nullptr) return nullptr;
  MultiTaskDown* manager = static_cast<MultiTaskDown*>(arg);
  tarnel_reader::TaskWaiter& waiter = tarnel_reader::Waiter();
  auto claim_slot = [manager](int index, bool for_report) {
    return manager->ClaimTask(index, for_report);
  };
  std::vector<tarnel_reader::TaskWaiter::Claim> tick;
  tarnel_reader::MarkReaderJob();
  while (!tarnel_reader::ShutdownRequested() && manager->GetAllTaskCount() != 0) {
    tarnel_reader::RefillIfDue(ccs, false);
    // Waits outside ccs; what it claims is this job's alone until released.
    tarnel_reader::TaskWaiter::Claim claim =
        waiter.Next(claim_slot, manager->GetAllTaskCount(), &tick);
    if (!tick.empty()) {
      std::vector<TASK_INFO*> tasks;
      std::vector<int> indexes;
      for (const auto& c : tick) {
        tasks.push_back(c.entry);
        indexes.push_back(c.index);
      }
      std::unique_ptr<bool[]> running(new bool[tick.size()]);
      ReportTasks(manager, static_cast<int>(tick.size()), tasks.data(), indexes.data(),
                  running.get());
      waiter.Release(tick, running.get());
      continue;
    }
    if (claim.entry == nullptr) continue;
    claim.entry->reports_on_tick = true;
    // A task that ended has left the table: there is no claim to release.
    if (RunTurn(claim.entry, manager, claim.index, tarnel_reader::kTurnLingerMs)) {
      waiter.Release(claim);
    }
  }
  // The ends of the last downloads are shown at once: no job is left to wait.
  tarnel_reader::RefillIfDue(ccs, true);
  return nullptr;
}

void MultiTaskDown::MultiUnInitialize() {
  // Running downloads end as failed turns end them: a turn stops before its
  // next read, and one blocked in a receive is released by the shut-down of
  // its connection. Reader jobs then return without waiting for the table
  // to empty.
  tarnel_reader::SetShutdownRequested(true);
  InterruptTasks();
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
  engine_running = false;
}
