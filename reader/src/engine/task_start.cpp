#include "engine/task_start.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "TarnelHttpParser.h"
#include "TarnelPathParser.h"
#include "TarnelSaveName.h"
#include "TransferDecoder.h"
#include "base/task_failure.h"
#include "download/split_download.h"
#include "engine/download_states.h"
#include "engine/task_turn.h"
#include "history/history_jobs.h"
#include "history/running_table.h"
#include "http/retry_after.h"
#include "parse_owners.h"

namespace tarnel_reader {
namespace {

// The fixed save_path field of a record; a longer path is refused, as a cut
// one would name another file.
constexpr size_t kSavePathSize = sizeof(TASK_INFO::save_path);

TarnelFailure OutOfMemory() {
  return MakeFailure(TARNEL_CAUSE_SAVE_PATH, ENOMEM, strerror(ENOMEM));
}

TarnelFailure PathTooLong() {
  return MakeFailure(TARNEL_CAUSE_SAVE_PATH, ENAMETOOLONG,
                     std::string("the save path is too long"));
}

// One start, step by step. Each step either goes on (true) or refuses the
// start (false, its cause in failure_); what the steps made (the final
// answer's connection, the record with its file) is released with the
// object unless the last step placed it.
class TaskStart {
 public:
  TaskStart(const StartOrder& order, const StartTable& table, uint64_t state_id)
      : order_(order),
        table_(table),
        state_id_(state_id),
        save_path_(order.into == nullptr ? order.save_path : nullptr) {}
  TaskStart(const TaskStart&) = delete;
  TaskStart& operator=(const TaskStart&) = delete;

  StartOutcome Run() {
    if (Check() && Walk() && Judge() && NameAndOpen() && Record() && Place()) {
      return std::move(placed_);
    }
    // A file this start made is not left behind; it goes before the record
    // releases its reserved path, so no other start is given it meanwhile.
    if (made_file_) remove(save_path_);
    StartOutcome refused;
    refused.failure = failure_;
    refused.retry_after = retry_after_;
    return refused;
  }

 private:
  bool Refuse(const TarnelFailure& why) {
    failure_ = why;
    return false;
  }
  TaskEntry* entry() const { return EntryOf(info_.get()); }
  // The download's options, as the host gave them.
  const DownloadOptions& download() const { return order_.walk_options->download; }

  // What can be told before anything is sent: the link, the save path and a
  // free slot. A full table refuses the start before any file is opened, so
  // no existing file at save_path is emptied for a task that cannot run.
  bool Check() {
    if (order_.url == nullptr) return Refuse(MakeFailure(TARNEL_CAUSE_BAD_LINK));
    if (order_.into == nullptr &&
        (order_.save_path == nullptr || strlen(order_.save_path) >= kSavePathSize)) {
      return Refuse(PathTooLong());
    }
    // A path no download may write to is refused before anything is sent.
    if (order_.into == nullptr && order_.stream == nullptr) {
      TarnelFailure refused{};
      if (!SavePathUsable(order_.save_path, &refused)) return Refuse(refused);
      // So is a file that another download is writing (the open checks
      // again, on the file it opens).
      if (WpFileInUse(order_.save_path) != 0) return Refuse(InUse(order_.save_path));
    }
    if (table_.full()) return Refuse(MakeFailure(TARNEL_CAUSE_TABLE_FULL));
    return true;
  }

  // Follows the link to its final answer, whose connection is kept at its
  // first body byte.
  bool Walk() {
    WalkOptions options = *order_.walk_options;
    options.keep_connection = true;
    if (order_.resume != nullptr) options.extra_lines += ContinueLines(*order_.resume);
    // Whether ranges work for this file is asked of the first answer itself.
    try_split_ = order_.resume == nullptr && order_.stream == nullptr && download().connections > 1;
    if (try_split_) options.extra_lines += "Range: bytes=0-\r\n";
    if (!WalkOnce(options)) return Refuse(OutOfMemory());
    if (try_split_ && walk_.end == WalkEnd::kFinal &&
        JudgeFirstAnswer(walk_.facts, &split_plan_) == SplitVerdict::kRedo) {
      // A 206 for part of the file only, or the range refused of a file
      // that is not empty: asked again without Range, as a plain start, on
      // one connection.
      walk_.conn.reset();
      WalkOptions plain = *order_.walk_options;
      plain.keep_connection = true;
      if (!WalkOnce(plain)) return Refuse(OutOfMemory());
      try_split_ = false;
    }
    if (walk_.end != WalkEnd::kFinal) return Refuse(walk_.failure);
    // A stop asked for while the walk ran ends the start before any file is
    // opened.
    if (StartStopRequested(state_id_)) {
      walk_.conn.reset();
      return Refuse(MakeFailure(TARNEL_CAUSE_STOPPED));
    }
    return true;
  }

  // One walk from the order's link, into parse records of its own; false
  // when they cannot be had.
  bool WalkOnce(const WalkOptions& options) {
    link_.reset(TarnelHttpParser::AllocParseUrlObj());
    resp_.reset(TarnelHttpParser::AllocParseServerResp());
    if (!link_ || !resp_) return false;
    walk_ = WalkRedirects(order_.url, link_.get(), resp_.get(), options);
    return true;
  }

  // Reads the final answer into the task's record: whether it is
  // downloaded, how its body ends and how long it is. Only a final 200 is
  // downloaded (204 and 304 too: they complete at once, with an empty file),
  // and a continuation's fitting 206 or 416.
  bool Judge() {
    info_.reset(NewTaskRecord(TransportOf(walk_.conn).kind(), link_->host, link_->path,
                              order_.into == nullptr ? order_.save_path : ""));
    if (!info_) return Refuse(OutOfMemory());
    info_->header_read = 1;
    info_->port = static_cast<uint32_t>(link_->port);
    facts_ = walk_.facts;
    // A head the server did not finish, or whose framing cannot be trusted,
    // is discarded (RFC 9112 section 6.3): its body could not be told apart.
    const char* malformed = walk_.head_cut       ? "the response header was cut off"
                            : facts_.status == 0 ? "no status line"
                            : facts_.malformed   ? "a bare CR or a NUL in the response header"
                            : (facts_.bad_length && !facts_.chunked) ? "invalid Content-Length"
                                                                     : nullptr;
    if (malformed != nullptr) return Refuse(MakeFailure(TARNEL_CAUSE_BAD_RESPONSE, 0, malformed));
    if (try_split_) JudgeSplit();
    Continuation* resume = order_.resume;
    if (resume != nullptr) {
      JudgeRangedAnswer(facts_, resume);
      // A range that does not fit the record is not appended; the caller
      // asks for the whole file instead.
      if (resume->answer == ContinueAnswer::kMismatch) {
        return Refuse(MakeFailure(TARNEL_CAUSE_BAD_RESPONSE, facts_.status,
                                  "the range answered does not fit the partial file"));
      }
      // A whole file in answer would empty a partial file no record vouches
      // for, unless the host lets it.
      if (resume->ranged && resume->keep_file && resume->answer == ContinueAnswer::kPlain &&
          (facts_.status == 200 || facts_.status == 204 || facts_.status == 304)) {
        return Refuse(MakeFailure(TARNEL_CAUSE_PARTIAL_KEPT, facts_.status,
                                  resume->unverified
                                      ? "the server sends the whole file, which would replace "
                                        "the partial file; no record vouches for it"
                                      : "the server sends the whole file, which would replace "
                                        "the partial file; its version is another"));
      }
    }
    // 206: the missing bytes follow; 416: none are missing.
    appending_ = resume != nullptr && (resume->answer == ContinueAnswer::kAppend ||
                                       resume->answer == ContinueAnswer::kWhole);
    // A file written at offsets: its missing ranges are fetched over as
    // many connections as a split download's.
    split_resume_ = appending_ && resume->split;
    if (appending_ && !resume->split) SplitPlainRest(resume);
    if (!appending_ && facts_.status != 200 && facts_.status != 204 && facts_.status != 304) {
      std::string text = std::to_string(facts_.status);
      if (!facts_.reason.empty()) text += " " + facts_.reason;
      // A login the server did not take (or none to give) has a cause of its own.
      if (facts_.status == 401) {
        text += ": " + (!walk_.login_note.empty() ? walk_.login_note
                        : walk_.login_sent        ? std::string("the login was refused")
                                                  : std::string("no login was given"));
        return Refuse(MakeFailure(TARNEL_CAUSE_LOGIN_REFUSED, facts_.status, text));
      }
      retry_after_ = RetryAfterSeconds(facts_.retry_after);
      return Refuse(MakeFailure(TARNEL_CAUSE_HTTP_STATUS, facts_.status, text));
    }
    // A 416's body is only its server's note: the task completes at once
    // (a continuation's, and a first range's of an empty file).
    entry()->framing = empty_ || (appending_ && resume->answer == ContinueAnswer::kWhole)
                           ? BodyFraming::kNone
                           : FramingOf(facts_);
    entry()->framing_set = true;
    // Transfer codings are the hop's, not the file's: they are undone on
    // the way to the file, and an answer with one that cannot be is refused
    // rather than saved still coded.
    if (!facts_.transfer_encoding.empty() && entry()->framing != BodyFraming::kNone &&
        entry()->framing != BodyFraming::kLength) {
      entry()->decoder.reset(new (std::nothrow) TransferDecoder());
      if (!entry()->decoder) return Refuse(OutOfMemory());
      if (!entry()->decoder->Init(facts_.transfer_encoding)) {
        return Refuse(MakeFailure(TARNEL_CAUSE_BAD_RESPONSE, 0, entry()->decoder->error()));
      }
    }
    // A 206 ends at its range's last byte, however it is delimited.
    entry()->ends_at_total = appending_;
    // The length comes from this answer alone: an earlier hop's does not
    // describe this body.
    info_->total_len = entry()->framing == BodyFraming::kLength ? facts_.length : 0;
    if (appending_) {
      // Counted as the whole file, the partial file's bytes already received.
      info_->total_len = resume->total;
      info_->recv_len = split_resume_ ? RangesSize(resume->done) : resume->from;
    } else if (resume != nullptr) {
      resume->total = info_->total_len;
    }
    return true;
  }

  // The answer to the first request's "Range: bytes=0-": a 206 for the
  // whole file is read as a 200's body of that length, and split when the
  // file is long enough and its version can be told.
  void JudgeSplit() {
    SplitVerdict verdict = JudgeFirstAnswer(facts_, &split_plan_);
    if (verdict == SplitVerdict::kEmpty) {
      // An empty file: complete at once, the refusal's note not written.
      facts_.status = 200;
      facts_.has_length = true;
      facts_.length = 0;
      facts_.content_range.clear();
      empty_ = true;
      return;
    }
    if (verdict != SplitVerdict::kSplit && verdict != SplitVerdict::kWhole) return;
    facts_.status = 200;
    facts_.has_length = true;
    facts_.length = split_plan_.total;
    facts_.content_range.clear();
    split_ = verdict == SplitVerdict::kSplit &&
             split_plan_.total >= 2 * std::max<uint64_t>(download().min_split, 1);
  }

  // A verified contiguous prefix whose rest came as a 206 of a version that
  // can be told: the rest is fetched over several connections, as the one
  // range missing of a file written at offsets.
  void SplitPlainRest(Continuation* resume) {
    if (resume->unverified || resume->answer != ContinueAnswer::kAppend ||
        download().connections < 2)
      return;
    if (resume->total < resume->from ||
        resume->total - resume->from < 2 * std::max<uint64_t>(download().min_split, 1))
      return;
    std::string etag;
    std::string last_modified;
    if (IsStrongEtag(facts_.etag)) {
      etag = facts_.etag;
    } else if (!facts_.last_modified.empty()) {
      last_modified = facts_.last_modified;
    } else {
      return;
    }
    resume->etag = etag;
    resume->last_modified = last_modified;
    resume->done = ByteRanges{{0, resume->from}};
    resume->split = true;
    split_resume_ = true;
    plain_split_ = true;
  }

  // Names the file and opens it. Into a folder, a name that another
  // download (of another process, say) took between the choice and the
  // open counts as taken: the next free one is chosen.
  bool NameAndOpen() {
    for (;;) {
      if (!Name()) return false;
      if (Open()) return true;
      if (order_.into == nullptr || failure_.cause != TARNEL_CAUSE_FILE_IN_USE ||
          info_->file != nullptr) {
        return false;
      }
      in_use_.insert(save_path_);
      ReleasePath(save_path_);
      entry()->path_reserved = false;
    }
  }

  // Into a folder: the file is named by the final answer, Content-
  // Disposition's name, else the last link's, kept inside the folder and
  // free.
  bool Name() {
    const FolderTarget* into = order_.into;
    if (into == nullptr) return true;
    std::string link_name = TarnelSaveName::NameFromLink(walk_.link);
    std::string name = TarnelSaveName::SafeFileName(facts_.file_name,
                                                    link_name.empty() ? "index.html" : link_name);
    std::string path = ReserveFreePath(into->folder, name, into->overwrite, in_use_);
    if (path.size() >= kSavePathSize) {
      ReleasePath(path);
      return Refuse(PathTooLong());
    }
    memcpy(info_->save_path, path.c_str(), path.size() + 1);
    entry()->path_reserved = true;  // released with the record
    *into->chosen = path;
    save_path_ = info_->save_path;
    return true;
  }

  // Opens the file only now, so a refused start leaves nothing at the save
  // path and an existing file there untouched.
  bool Open() {
    const bool made_file = order_.into != nullptr && !PathFileExistsA(save_path_);
    TarnelFailure refused{};
    if (order_.stream != nullptr) {
      int error = 0;
      info_->file = WpOpenDescriptorStream(order_.stream->descriptor, &error);
      if (info_->file == nullptr) {
        refused = error == WP_OPEN_IN_USE
                      ? MakeFailure(TARNEL_CAUSE_FILE_IN_USE)
                      : MakeFailure(TARNEL_CAUSE_SAVE_PATH, error, strerror(error));
      }
      entry()->stream = true;
    } else {
      // Never through a link, never into anything but a regular file,
      // checked on the file opened.
      info_->file = OpenDownloadFile(save_path_,
                                     split_resume_ ? WP_OPEN_KEEP
                                     : appending_  ? WP_OPEN_APPEND
                                                   : WP_OPEN_REPLACE,
                                     &refused);
    }
    if (info_->file == nullptr) return Refuse(refused);
    made_file_ = made_file;
    if (split_resume_ && !plain_split_) {
      // The file must still reach the ranges it was found to hold.
      FILE* file = info_->file;
      const Continuation& resume = *order_.resume;
      if (fseek(file, 0, SEEK_END) != 0 || ftell(file) < 0 ||
          static_cast<uint64_t>(ftell(file)) < resume.done.back().end ||
          static_cast<uint64_t>(ftell(file)) > resume.total) {
        return Refuse(
            MakeFailure(TARNEL_CAUSE_SAVE_PATH, 0, "the partial file changed during the request"));
      }
    } else if (appending_) {
      // The range was asked for the size the file had; one that changed
      // since would get bytes at the wrong place. Measured on the file
      // opened, which is left at its end (a plain partial file's rest that
      // is split is kept, not appended to, and may still go over one
      // connection).
      FILE* file = info_->file;
      if (fseek(file, 0, SEEK_END) != 0 || ftell(file) < 0 ||
          static_cast<uint64_t>(ftell(file)) != order_.resume->from) {
        return Refuse(
            MakeFailure(TARNEL_CAUSE_SAVE_PATH, 0, "the partial file changed during the request"));
      }
    }
    KeepSplitWithinFreeSpace();
    return true;
  }

  // A split writes at offsets all over its file from the start on, so the
  // file takes its whole length at once: a length the file's file system
  // has no room for (a server's claim of exabytes, say) is not split. The
  // download goes on over its one connection, whose writes fail on a full
  // disk as any download's do. A file system that does not tell its free
  // space is trusted.
  void KeepSplitWithinFreeSpace() {
    if (!split_ && !plain_split_) return;
    uint64_t free_bytes = 0;
    if (WpFileFreeSpace(info_->file, &free_bytes) != 0) return;
    if (split_ && split_plan_.total > free_bytes) split_ = false;
    if (plain_split_) {
      const Continuation& resume = *order_.resume;
      if (resume.total - resume.from > free_bytes) UnsplitPlainRest();
    }
  }

  // The record's texts, and the download's rows: its running-table row and
  // the validators a continuation needs.
  bool Record() {
    TarnelPathParser paths;
    // The name Content-Disposition offers (RFC 6266, read from that field
    // alone), else the link's. No control character of a link's name goes
    // into the rows and the list.
    const std::string name = !facts_.file_name.empty()
                                 ? facts_.file_name
                                 : TarnelSaveName::WithoutControls(link_->file_name);
    info_->file_name = NewCutTaskText(name.c_str(), paths.GetMaxPathLength());
    info_->url = NewTaskText(walk_.link.c_str(), paths.GetMaxUrlLength());
    if (info_->file_name == nullptr || info_->url == nullptr) return Refuse(OutOfMemory());

    // A download has one row, not one per run: rows that earlier runs into
    // this file left go, so that the save path picks out this download's
    // row alone in every report and at its end. The rows and the record go
    // to the history writer, which writes them in this order however long
    // another process keeps the file locked: the row is in the table before
    // any report or end of the task, moments after the start. Only a split
    // waits for its record (see RecordSplitStart), without which it goes
    // over one connection. Bytes sent to a stream cannot be continued: it
    // gets no row or record.
    char* save_path = const_cast<char*>(save_path_);
    if (order_.stream != nullptr) return true;
    // A continuation's row keeps the time the download's row was first made.
    std::shared_ptr<RowTime> kept =
        order_.resume != nullptr ? std::make_shared<RowTime>() : nullptr;
    PostRowRemoval(save_path, kept);
    if (plain_split_) {
      // Bytes past holes are written from here on: the record says so
      // before any is, with the prefix as its one range held. Without it
      // the rest is appended over one connection.
      const Continuation& resume = *order_.resume;
      if (RecordSplitStart(order_.url, walk_.link, save_path, resume.total, resume.etag,
                           resume.last_modified)) {
        RecordSplitRanges(save_path, resume.etag, resume.last_modified, resume.done);
      } else {
        UnsplitPlainRest();
      }
    }
    if (!appending_ && split_) {
      // Its ranges arrive out of order, so its file may have holes below
      // its size: the record says so, and a continuation starts over.
      split_recorded_ = RecordSplitStart(order_.url, walk_.link, save_path, info_->total_len,
                                         split_plan_.etag, split_plan_.last_modified);
    } else if (!appending_) {
      RecordStart(order_.url, walk_.link, save_path, facts_, info_->total_len);
    }
    tarnel_parser::Text size(FormatSizeText(info_->total_len));
    tarnel_parser::Text speed(FormatSizeText(0));
    tarnel_parser::Text progress(ProgressText(*info_));
    PostRowInsert(info_->file_name, size.get(), speed.get(), progress.get(), info_->url, save_path,
                  std::move(kept));
    return true;
  }

  // The rest of a plain partial file appended over its one connection
  // after all (the file, opened kept, is at its end already).
  void UnsplitPlainRest() {
    if (!plain_split_) return;
    plain_split_ = false;
    split_resume_ = false;
  }

  // Hands the task to the table, with its connection; from then on a
  // worker may serve and end it at any moment.
  bool Place() {
    // Copied now: once placed, the record may end and be freed.
    placed_.url = info_->url;
    placed_.save_path = save_path_;
    // A continued download counts the whole file, its first part included.
    placed_.length = appending_ || entry()->framing == BodyFraming::kLength
                         ? static_cast<int64_t>(info_->total_len)
                     : entry()->framing == BodyFraming::kNone ? 0
                                                              : -1;
    // A stop asked for since ends it here, the file as it is.
    if (StartStopRequested(state_id_)) return Refuse(MakeFailure(TARNEL_CAUSE_STOPPED));
    entry()->state_id = state_id_;
    // Every connection the task makes from here on is made with them.
    entry()->options = download();
    entry()->rate.SetRate(download().rate_limit);
    // Before the task is placed: a worker may serve and end it at once.
    PlaceState(state_id_, placed_.url, placed_.save_path, info_->recv_len, placed_.length);
    const Transport& transport = TransportOf(walk_.conn);
    info_->conn = walk_.conn.release();  // the record's from here on
    entry()->ahead = std::move(walk_.ahead);
    // Without its record a split file could be continued past its holes:
    // one connection then.
    if ((split_ && split_recorded_) || split_resume_) {
      BeginSplit(transport);
      // A continuation's answer is one range among holes: never read as a
      // whole file's body.
      if (split_resume_ && !entry()->split) {
        PostRowRemoval(placed_.save_path.c_str());
        return Refuse(OutOfMemory());
      }
    }
    int slot = table_.place(info_.get());
    if (slot < 0) {
      // All 256 slots are taken: undo the row and give the start up.
      if (order_.stream == nullptr) {
        PostRowRemoval(placed_.save_path.c_str());
      }
      return Refuse(MakeFailure(TARNEL_CAUSE_TABLE_FULL));
    }
    info_.release();  // the table owns it; a worker may already be serving it
    placed_.slot = slot;
    return true;
  }

  // Moves the record's connection into a download over several; without
  // its threads a fresh download goes on over its one connection (and a
  // continuation of a file written at offsets is left without a split).
  void BeginSplit(const Transport& transport) {
    TaskEntry* task = entry();
    if (split_resume_) {
      const Continuation& resume = *order_.resume;
      split_plan_ = SplitPlan();
      split_plan_.total = resume.total;
      split_plan_.etag = resume.etag;
      split_plan_.last_modified = resume.etag.empty() ? resume.last_modified : std::string();
    }
    task->split.reset(new (std::nothrow) SplitDownload(
        transport, link_->host, link_->port, link_->path, info_->file, split_plan_, task->options,
        split_resume_ ? order_.resume->done : ByteRanges()));
    if (task->split) {
      task->split->KeepForContinuation(order_.url, walk_.link, save_path_);
      task->split->SetRequestFields(walk_.fields, walk_.own_lines);
      if (walk_.has_login) task->split->SetLogin(walk_.login);
      task->split->SetOwnRate(&task->rate);
    }
    // It runs from the task's first turn on (Engine::RunTurn).
    if (task->split && task->split->Begin(info_->conn, task->ahead)) {
      info_->conn = nullptr;
      task->ahead.clear();
      task->handle = task->split->WakeHandle();
    } else {
      task->split.reset();
    }
  }

  const StartOrder& order_;
  const StartTable& table_;
  const uint64_t state_id_;
  // The file written: the order's, or the one Name chose in the folder
  // (inside the record).
  const char* save_path_;

  std::unique_ptr<ParseUrlObj, tarnel_parser::UrlObjFree> link_;
  std::unique_ptr<ParseServerResp, tarnel_parser::RespFree> resp_;
  WalkResult walk_;  // its conn: the final answer's, until placed
  HeadFacts facts_;  // the final answer as judged
  bool try_split_ = false;
  SplitPlan split_plan_;
  bool split_ = false;
  bool empty_ = false;  // the first range was refused for an empty file
  bool split_recorded_ = false;
  bool appending_ = false;
  bool split_resume_ = false;  // appending to a file written at offsets
  bool plain_split_ = false;   // a plain partial file's rest, split
  TaskRecord info_;
  bool made_file_ = false;        // Open created the file at save_path_
  std::set<std::string> in_use_;  // names in the folder found held by other downloads

  TarnelFailure failure_{};
  int64_t retry_after_ = -1;
  StartOutcome placed_;
};

}  // namespace

StartOutcome RunStart(const StartOrder& order, const StartTable& table) {
  // The options the snapshot shows the download with.
  StateOptions options;
  const DownloadOptions& download = order.walk_options->download;
  options.connections = order.stream == nullptr ? download.connections : 1;
  options.rate_limit = download.rate_limit;
  options.insecure = download.connect.insecure;
  const uint64_t id = BeginState(
      order.url != nullptr ? order.url : "",
      order.into == nullptr && order.save_path != nullptr ? order.save_path : "", options);
  if (order.walk_options->on_begin) order.walk_options->on_begin(id);
  // Everything the start made and did not place is released before its
  // end is shown.
  StartOutcome outcome = TaskStart(order, table, id).Run();
  outcome.id = id;
  if (outcome.slot < 0) {
    const int cause = outcome.failure.cause;
    EndState(id,
             cause == TARNEL_CAUSE_STOPPED || cause == TARNEL_CAUSE_SHUT_DOWN ? TARNEL_STATE_STOPPED
                                                                              : TARNEL_STATE_FAILED,
             outcome.failure);
  }
  return outcome;
}

}  // namespace tarnel_reader
