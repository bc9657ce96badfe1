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
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "base/rate_limit.h"
#include "download/download_options.h"
#include "download/login_cache.h"
#include "history/resume_record.h"
#include "http/body_sink.h"
#include "http/head_reader.h"
#include "http/request_text.h"
#include "http/response_head.h"
#include "net/address_resolve.h"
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

// The longest a refusal's Retry-After holds further connections back.
constexpr int64_t kMaxRetryAfterWaitMs = 60 * 1000;

// True when an answer to "Range: bytes=first-last" with If-Range fits plan
// exactly: 206, that range of the complete length, the same validator, and a
// Content-Length (if any) of the range's size.
bool FitsRange(const HeadFacts& facts, const SplitPlan& plan, uint64_t first, uint64_t last);

// What a split download needs of the loop that runs its connections: the
// engine's reader jobs and readiness set (engine/split_loop.cpp), or a
// test's own. Each call asks for one turn of connection c (a claim, then
// SplitDownload::Serve) on whatever thread the loop runs it; calls come from
// any thread, the split's lock possibly held, and never wait.
class SplitLoop {
 public:
  virtual ~SplitLoop() = default;
  // A turn once s is readable (writable with write), or at due_ms (NowMs's
  // clock) when that comes first; 0: no time.
  virtual void Watch(int c, SOCKET s, bool write, int64_t due_ms) = 0;
  // A turn soon, without waiting for anything.
  virtual void Queue(int c) = 0;
  // A turn at due_ms.
  virtual void QueueAt(int c, int64_t due_ms) = 0;
  // The download's own turn (Poll, through its task) at due_ms.
  virtual void WakeAt(int64_t due_ms) = 0;
  // Up to count turns may be under way at once: as many threads, at most.
  virtual void WantThreads(int count) = 0;
};

// The download's connections are small state machines: each connects,
// sends its range's request, reads the answer's head and then its body into
// a BodySink, and takes the next range, over as many turns as it has to
// wait; a turn never waits, it reads what has arrived (receives of up to
// kSplitRead bytes, each written at its offset as it arrives) and then asks
// the loop for the socket's next readiness, or for a time. A connection is
// served by one turn at a time (its claim); turns of different connections
// run at once, and share the ranges under the download's lock.
class SplitDownload {
 public:
  enum class State { kRunning, kComplete, kFailed };
  // The most bytes one receive of a turn takes: the split is the engine's
  // own extension, read in larger pieces than the one-connection turns.
  static constexpr int kSplitRead = 256 * 1024;

  // A download of plan.total bytes of host:port/path into file (open for
  // writing; written only at offsets from now on), over at most
  // options.connections connections, each made with options.connect and
  // given up after options.receive_timeout_ms of silence. done: the ranges
  // the file holds already (a continuation); the others are fetched, and the
  // first answer (see Begin) is for the first of them, else for the whole
  // file. host is resolved here, once, for every connection.
  SplitDownload(const Transport& transport, std::string host, int port, std::string path,
                FILE* file, SplitPlan plan, const DownloadOptions& options,
                ByteRanges done = ByteRanges());
  // Stops the connections (see Stop).
  ~SplitDownload();
  SplitDownload(const SplitDownload&) = delete;
  SplitDownload& operator=(const SplitDownload&) = delete;

  // The host's fields and the engine's own lines (a userinfo's
  // Authorization) that the first request carried, sent with every further
  // request too. Before Begin.
  void SetRequestFields(std::vector<HeaderField> fields, std::string lines);
  // The credentials the first request had on the origin: every further
  // request sends them as the login store says (a Digest one with its next
  // nonce count). Before Begin.
  void SetLogin(OriginLogin login) {
    login_ = std::move(login);
    has_login_ = true;
  }
  // The download's own speed limit beside the engine's (null: none); it
  // outlives the download. Before Begin.
  void SetOwnRate(RateLimiter* own) { own_rate_ = own; }
  // Takes the first connection, which is past the first answer's head,
  // ahead holding the bytes read past it; the download owns it from here on
  // (false when nothing can run: the caller keeps first then and closes
  // it). Nothing runs before Run.
  bool Begin(void* first, std::string ahead = std::string());
  // Runs the connections through loop from now on, the first connection's
  // turn first. Once, after Begin.
  void Run(std::unique_ptr<SplitLoop> loop);
  bool running() const { return running_.load(std::memory_order_acquire); }
  // Readable whenever the download has ended (completed or failed), or its
  // own turn is due.
  SOCKET WakeHandle() const { return wake_[0]; }
  // Reads what the wake handle holds.
  void DrainWake();
  // Bytes written so far, every range together.
  uint64_t Received() const { return received_.load(std::memory_order_acquire); }
  // Connections running now (one still waiting for its answer included).
  int Connections();
  // kComplete once every byte is written; kFailed with *why once no
  // connection can go on. The download's own turn: a wait that a refusal
  // asked for, once over, lets connections open again.
  State Poll(TarnelFailure* why);
  // Ends every connection soon: each turn after this ends its connection,
  // no new one opens. Any thread.
  void Interrupt();
  // Ends the download: interrupts it, waits for the turns under way (never
  // for a connection's server) and closes every connection. The destructor
  // does too. Not on a thread that serves one of its turns.
  void Stop();
  // What a continuation of the file needs once the download has stopped:
  // the link as given and its last hop, and the save path.
  void KeepForContinuation(std::string url, std::string final_link, std::string save_path);
  // After Stop: records what a continuation needs. A file written from its
  // start on without a hole (whole, say) gets a plain record with the
  // validator, cut to those bytes; any other keeps the record that says it
  // may have holes, with the ranges it holds.
  void KeepWrittenStart();

  // For the loop, c from 0 to kMaxConnections - 1: Claim makes the calling
  // thread the one that serves connection c's next turn; false when another
  // serves it now (its turn runs again once that one ends), or when the
  // download has stopped or does not run yet. Serve runs the claimed turn
  // and ends the claim, asking the loop for the connection's next turn.
  bool Claim(int c);
  void Serve(int c);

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

  // Where a connection's state machine stands.
  enum class Phase {
    kFree,      // no connection: the slot waits for MaybeOpenLocked
    kStart,     // a range to fetch: connect for it
    kConnect,   // connecting (HTTPS: and the handshake)
    kSend,      // sending the range's request
    kHead,      // reading the answer's head
    kAnswered,  // the answer fits: its body is read next
    kBody,      // reading the body into the file
  };

  // What a turn asks of the loop when it ends.
  struct Next {
    enum class Kind { kNone, kSocket, kSoon, kAt } kind = Kind::kNone;
    SOCKET socket = INVALID_SOCKET;
    bool write = false;
    int64_t due_ms = 0;
  };

  // One connection. Guarded by mutex_: in_use, phase while not in_use,
  // part, opening, lone and handle; the rest belongs to the turn that holds
  // the claim (claims_mutex_ guards claimed and asked).
  struct Conn {
    bool in_use = false;
    Phase phase = Phase::kFree;
    size_t part = 0;
    bool opening = false;  // counted in opening_: it waits for its answer
    bool lone = false;     // the fall-back's one connection, alone
    // The socket that Interrupt shuts down; INVALID_SOCKET before the
    // connection's first socket and once it is closed.
    SOCKET handle = INVALID_SOCKET;
    bool claimed = false;
    bool asked = false;  // a turn was asked for while claimed

    std::unique_ptr<Connecting> connecting;
    void* conn = nullptr;  // the transport's, from kSend on
    std::string request;
    size_t sent = 0;
    int64_t head_deadline_ms = 0;  // the request and the whole head by then
    HeadReader head;
    std::string ahead;  // read past the head, the body's first bytes
    uint64_t answer_begin = 0;
    uint64_t answer_end = 0;
    std::unique_ptr<BodySink> body;
    int64_t last_byte_ms = 0;
    uint64_t before = 0;  // Received() when the answer began
    bool fits = false;    // the answer was judged to fit its range
    int64_t retry_after_ms = -1;
    // Its own answer to the Digest challenge a 401 gave it: its requests
    // count their own nonce from then on, never interleaved with another
    // connection's (a server may refuse counts that arrive out of order).
    bool own_login = false;
    AuthChallenge login_challenge;
    uint32_t login_nc = 0;
    std::string login_cnonce;
    bool login_retried = false;  // its range was asked again after a 401
    bool ask_again = false;      // the range goes on with a new request
  };

  // The turn of connection c: its phases as far as they go without
  // waiting.
  Next Turn(int c);
  // Phases that end the turn return true with *next, or false when the
  // connection goes on at once (its phase has moved on).
  bool StartRange(int c, Next* next);
  bool StepConnect(int c, Next* next);
  bool StepSend(int c, Next* next);
  bool StepHead(int c, Next* next);
  void BeginBody(int c);
  bool StepBody(int c, Next* next);
  // The range ended: done (every byte of its part written) or failed (why);
  // the connection is closed. True when it goes on with another range.
  bool EndRange(int c, bool done, const TarnelFailure& why);
  // EndRange for a phase: false when the connection goes on with another
  // range, else true with nothing to wait for.
  bool RangeEnded(int c, bool done, const TarnelFailure& why, Next* next);
  // A read that brought nothing (or was not made) no longer holds the
  // bytes it may have brought.
  void Unreserve(size_t part);
  // Closes connection c's socket, taking it out of Interrupt's reach first.
  void CloseConnection(int c);
  // How long a connection may stay silent (a connection beside others is
  // given up after half of it), and its answer's head take.
  int64_t ReceiveTimeoutMs() const;
  // Judges the head read on connection c: false with *why when it does not
  // fit its range.
  bool JudgeAnswer(int c, TarnelFailure* why);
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
  // REQUIRES: mutex_.
  void EndLocked(State state, const TarnelFailure& why);
  // Shuts down every connection's socket and asks for their turns.
  // REQUIRES: mutex_.
  void InterruptLocked();
  void WakeTask();

  const Transport& transport_;
  const std::string host_;
  const int port_;
  const std::string path_;
  FILE* const file_;
  const SplitPlan plan_;
  const uint64_t min_split_;
  const ByteRanges done_;                 // held before this run
  uint64_t first_answer_begin_ = 0;       // the first byte of the first answer
  uint64_t first_answer_end_ = 0;         // one past the last byte of the first answer
  void* first_ = nullptr;                 // the first answer's connection, until Run
  std::string first_ahead_;               // read past the first answer's head
  std::vector<SocketAddress> addresses_;  // host's, for every connection
  int resolve_code_ = 0;                  // why host did not resolve
  bool proxied_ = false;                  // connections go through a proxy
  std::vector<HeaderField> fields_;       // of every request
  std::string lines_;
  OriginLogin login_;  // with has_login_: the credentials of every request
  bool has_login_ = false;
  RateLimiter* own_rate_ = nullptr;
  std::mutex save_mutex_;  // one record of the ranges at a time
  std::atomic<int64_t> next_save_ms_{0};
  std::atomic<uint64_t> next_save_bytes_{0};
  std::string url_, final_link_, save_path_;  // for KeepWrittenStart
  const int64_t receive_timeout_ms_;          // 0: the engine's time-out
  ConnectOptions connect_;                    // of every connection
  // The run's cookies (null: none), which every request takes its Cookie
  // from and every answer gives its Set-Cookie fields to; the jar has a
  // lock of its own.
  const std::shared_ptr<CookieJar> cookies_;
  const CookieTarget cookie_target_;  // host_ and path_, as cookies see them
  SOCKET wake_[2] = {INVALID_SOCKET, INVALID_SOCKET};
  std::atomic<uint64_t> received_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::unique_ptr<SplitLoop> loop_;  // set by Run, before any turn

  // The claims of the connections' turns. Never held while a turn runs.
  std::mutex claims_mutex_;
  std::condition_variable claims_ended_;
  int claimed_ = 0;        // turns under way (guarded by claims_mutex_)
  bool stopping_ = false;  // Stop began: no more claims (guarded by claims_mutex_)

  std::mutex mutex_;  // guards what follows, and Conn's shared fields
  Conn conns_[kMaxConnections];
  std::vector<Part> parts_;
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
