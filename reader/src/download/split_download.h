// Internal: one download over several connections, each fetching ranges of
// the file and writing them at their offsets.
//
// The first answer decides whether a download may split: a 206 to
// "Range: bytes=0-" that covers the whole file, with a strong validator.
// Every further request then asks for one range with If-Range and that
// validator; an answer that does not fit exactly (another status, validator,
// length or range) is never written: its connection ends and its range goes
// back to the others. The work is split as it goes: the file starts in one
// range per connection; a connection that finishes takes a range given back,
// else the end of the range that would take longest to finish, cut so that
// both connections end together at their rates (half while the rates are
// not known), when that end is at least the minimum split; beside a
// connection far slower than the others, also a smaller end. Connections
// open one at a time, each once the one before it has its answer.
//
// The ranges written are recorded beside the file's record (see
// RecordSplitRanges) as they end, and otherwise about once a second or
// every few MiB, each only after its bytes were written: a continuation,
// even after the process was killed, fetches the others alone.
#ifndef TARNEL_READER_SPLIT_DOWNLOAD_H
#define TARNEL_READER_SPLIT_DOWNLOAD_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MultiTaskDown.h"
#include "base/rate_limit.h"
#include "download/download_options.h"
#include "history/resume_record.h"
#include "http/request_text.h"
#include "http/response_head.h"
#include "net/transport.h"
#include "winport.h"

namespace tarnel_reader {

// The connections each start may use (1 to kMaxConnections; 1: one
// connection, no Range asked) and the smallest range split off. Process-wide.
void SetSplitOptions(int connections, uint64_t min_split);
int SplitConnections();
uint64_t MinSplit();

// What the first answer says of ranges for this file.
struct SplitPlan {
  uint64_t total = 0;
  std::string etag;           // strong, or empty
  std::string last_modified;  // the validator when there is no strong ETag
};
enum class SplitVerdict {
  kSplit,   // a 206 for the whole file with a validator: the file may split
  kWhole,   // a 206 for the whole file without a strong validator: one connection
  kRedo,    // a 206 for part of the file, or a range refused (416) of a file
            // that is not empty: asked again without Range
  kEmpty,   // a 416 that says the file is empty ("bytes */0"): saved empty
  kSingle,  // any other answer: served as today
};
SplitVerdict JudgeFirstAnswer(const HeadFacts& facts, SplitPlan* plan);

// The most connections a server (host and port) is given, learnt from its
// refusals (403, 429, 503) of extra connections; kMaxConnections until then.
// For the process's life.
int HostConnectionLimit(const std::string& host, int port);
void LowerHostConnectionLimit(const std::string& host, int port, int limit);
// For tests and the fuzz target: every server's limit back to kMaxConnections.
void ForgetHostConnectionLimits();

// The delay a Retry-After line of head asks for (delta-seconds; a date
// counts as one second), at most ten minutes; -1 without one.
int64_t RetryAfterMs(const char* head);

// True when an answer to "Range: bytes=first-last" with If-Range fits plan
// exactly: 206, that range of the complete length, the same validator, and a
// Content-Length (if any) of the range's size.
bool FitsRange(const HeadFacts& facts, const SplitPlan& plan, uint64_t first, uint64_t last);

class SplitDownload {
 public:
  enum class State { kRunning, kComplete, kFailed };

  // A download of plan.total bytes of host:port/path into file (open for
  // writing; written only at offsets from now on), over at most
  // options.connections connections, each made with options.connect (and
  // given up once the download stops) and given up after
  // options.receive_timeout_ms of silence. done: the ranges the file holds
  // already (a continuation); the others are fetched, and the first answer
  // (see Begin) is for the first of them, else for the whole file.
  SplitDownload(const Transport& transport, std::string host, int port, std::string path,
                FILE* file, SplitPlan plan, const DownloadOptions& options,
                ByteRanges done = ByteRanges());
  // Stops the connections and waits for them.
  ~SplitDownload();
  SplitDownload(const SplitDownload&) = delete;
  SplitDownload& operator=(const SplitDownload&) = delete;

  // The host's fields and the engine's own lines (a userinfo's
  // Authorization) that the first request carried, sent with every further
  // request too. Before Begin.
  void SetRequestFields(std::vector<HeaderField> fields, std::string lines);
  // The download's own speed limit beside the engine's (null: none); it
  // outlives the download. Before Begin.
  void SetOwnRate(RateLimiter* own) { own_rate_ = own; }
  // Starts the first connection, which is at the first body byte of the
  // first answer; the download owns it from here on (false when nothing can
  // run: the caller keeps first then and closes it).
  bool Begin(void* first);
  // Readable whenever the download has ended (completed or failed).
  SOCKET WakeHandle() const { return wake_[0]; }
  // Reads what the wake handle holds.
  void DrainWake();
  // Bytes written so far, every range together.
  uint64_t Received() const { return received_.load(std::memory_order_acquire); }
  // Connections running now (one still waiting for its answer included).
  int Connections();
  // kComplete once every byte is written; kFailed with *why once no
  // connection can go on.
  State Poll(TarnelFailure* why);
  // Ends every connection soon: blocked reads return, no new one opens.
  // Any thread.
  void Interrupt();

  // Stops the connections and waits for them (the destructor does too).
  void Stop();
  // What a continuation of the file needs once the download has stopped:
  // the link as given and its last hop, and the save path.
  void KeepForContinuation(std::string url, std::string final_link, std::string save_path);
  // After Stop: records what a continuation needs. A file written from its
  // start on without a hole (whole, say) gets a plain record with the
  // validator, cut to those bytes; any other keeps the record that says it
  // may have holes, with the ranges it holds.
  void KeepWrittenStart();

  // For tests: the most connections that were open at once.
  int PeakConnections();

 private:
  struct Part {
    uint64_t start;    // the first byte of the range
    uint64_t pos;      // the next byte to write
    uint64_t end;      // one past the last byte of the range
    uint64_t pending;  // bytes read past pos that are being written now
    bool owned;        // a connection fetches it
    // The owning connection's pace: when its answer began (0: not yet) and
    // the bytes it has written since.
    int64_t since_ms;
    uint64_t got;
    uint64_t reading = 0;  // at most this many bytes past pos are being read now
  };

  void Run(size_t part, void* conn, bool opening);
  // How long a connection may stay silent (a connection beside others is
  // given up after half of it), and its answer's head take.
  int64_t ReceiveTimeoutMs() const;
  // Sends the range's request on conn and judges its answer.
  // *retry_after_ms: what a refusal's Retry-After asks for, or -1.
  bool Request(void* conn, uint64_t first, uint64_t last, TarnelFailure* why,
               int64_t* retry_after_ms);
  // Reads part's bytes from conn into the file until the part is done.
  // The connection's answer carries the bytes from answer_begin to one
  // before answer_end.
  bool ReadPart(void* conn, size_t part, uint64_t answer_begin, uint64_t answer_end,
                TarnelFailure* why);
  // A connection at the end of its part whose answer carries more takes the
  // part that follows when no byte of it has been written (its connection
  // was refused, or still waits for its answer), and reads on.
  // REQUIRES: mutex_.
  bool ExtendLocked(size_t part, uint64_t answer_end);
  // A range for a connection that is free: one given back, else the end of
  // the range that would take longest to finish, cut so that both
  // connections end together at their rates (half when a rate is not known
  // yet) when that piece is at least the minimum split, or, beside a
  // connection far slower than the others, smaller; -1 when none.
  // rate: the free connection's last bytes per millisecond (0: not known).
  // REQUIRES: mutex_.
  long TakeRangeLocked(double rate);
  // Part's bytes per millisecond, -1 while too short a time tells nothing.
  // REQUIRES: mutex_.
  double RateLocked(const Part& part, int64_t now) const;
  // Opens the next connection when one may open. REQUIRES: mutex_.
  void MaybeOpenLocked();
  // A connection ended; ended_well: its range is done; lone: it ran alone
  // after the fall-back to one connection. REQUIRES: mutex_.
  void ConnectionEndedLocked(bool ended_well, const TarnelFailure& why, bool lone = false);
  bool AllDoneLocked() const;
  // The ranges the file holds: the earlier runs' and this one's.
  ByteRanges WrittenRanges();
  // Records WrittenRanges, at_once or when a second or a few MiB went by
  // since the last time.
  void SaveRanges(bool at_once);
  void EndLocked(State state, const TarnelFailure& why);
  void Watch(void* conn);
  void Unwatch(void* conn);

  const Transport& transport_;
  const std::string host_;
  const int port_;
  const std::string path_;
  FILE* const file_;
  const SplitPlan plan_;
  const uint64_t min_split_;
  const ByteRanges done_;            // held before this run
  uint64_t first_answer_begin_ = 0;  // the first byte of the first answer
  uint64_t first_answer_end_ = 0;    // one past the last byte of the first answer
  std::vector<HeaderField> fields_;  // of every request
  std::string lines_;
  RateLimiter* own_rate_ = nullptr;
  std::mutex save_mutex_;  // one record of the ranges at a time
  std::atomic<int64_t> next_save_ms_{0};
  std::atomic<uint64_t> next_save_bytes_{0};
  std::string url_, final_link_, save_path_;  // for KeepWrittenStart
  const int64_t receive_timeout_ms_;          // 0: the engine's time-out
  ConnectOptions connect_;                    // of every connection, its stop the download's
  SOCKET wake_[2] = {INVALID_SOCKET, INVALID_SOCKET};
  std::atomic<uint64_t> received_{0};
  std::atomic<bool> stop_{false};

  std::mutex mutex_;
  std::vector<Part> parts_;
  std::vector<void*> live_;  // connections that Interrupt shuts down
  std::vector<std::thread> threads_;
  int cap_;                    // connections that may be open at once
  int active_ = 0;             // connections running (opening included)
  int peak_ = 0;               // the most that ran at once
  bool opening_ = false;       // a connection waits for its answer
  int failed_opens_ = 0;       // in a row, without a byte written meanwhile
  int poor_in_a_row_ = 0;      // ended early in a row, each with less than min_split_
  bool alone_ = false;         // fell back to one connection at a time
  int64_t not_before_ms_ = 0;  // no connection opens before (a Retry-After)
  double last_rate_ = 0;       // bytes per ms of the last connection to finish its range
  int64_t last_look_ms_ = 0;   // when a running connection last looked for a free place
  State state_ = State::kRunning;
  TarnelFailure why_{};       // the failure, once kFailed
  TarnelFailure last_why_{};  // why the last connection ended early
};

}  // namespace tarnel_reader

#endif  // TARNEL_READER_SPLIT_DOWNLOAD_H
