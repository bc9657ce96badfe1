#include "download/split_download.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "NetSocketEx.h"
#include "base/clock.h"
#include "base/rate_limit.h"
#include "base/task_failure.h"
#include "download/redirect_walk.h"
#include "history/resume_record.h"
#include "http/request_text.h"

namespace tarnel_reader {
namespace {

std::atomic<int> split_connections{1};
std::atomic<uint64_t> min_split{kDefaultMinSplit};

// How long a connection's wait for bytes lasts before it looks at the stop
// flag and its stall clock again.
constexpr int kPollMs = 100;
// Connections in a row that end without a byte before the download falls
// back to one connection at a time.
constexpr int kMaxFailedOpens = 3;
// Connections in a row that each ended early with less than the minimum
// split written, and less than a quarter of the range they asked for: each
// time, half as many connections from then on.
constexpr int kPoorInARow = 3;
// How long a connection's answer must have run before its rate counts.
constexpr int64_t kRateAfterMs = 1000;
// A connection far slower than the free one (this many times) with at
// least this long still to go gives up the end of its range even when that
// piece is below the minimum split, down to kSmallestPiece bytes.
constexpr double kFarSlower = 4.0;
constexpr double kSlowTailMs = 300.0;
constexpr uint64_t kSmallestPiece = 16 * 1024;
// How often a running connection looks whether a free place could take
// such a piece.
constexpr int64_t kLookMs = 500;
// How often the ranges written are recorded while they grow: coarse, so
// that the records cost nothing beside the transfer.
constexpr int64_t kSaveIntervalMs = 1000;
constexpr uint64_t kSaveBytes = 4 * 1024 * 1024;

bool RefusesConnections(int status) { return status == 403 || status == 429 || status == 503; }

std::mutex host_limits_mutex;
std::map<std::string, int> host_limits;  // by "host:port", guarded by host_limits_mutex

std::string HostKey(const std::string& host, int port) { return host + ":" + std::to_string(port); }

}  // namespace

int HostConnectionLimit(const std::string& host, int port) {
  std::lock_guard<std::mutex> lock(host_limits_mutex);
  auto found = host_limits.find(HostKey(host, port));
  return found != host_limits.end() ? found->second : kMaxConnections;
}

void LowerHostConnectionLimit(const std::string& host, int port, int limit) {
  std::lock_guard<std::mutex> lock(host_limits_mutex);
  int& known = host_limits.emplace(HostKey(host, port), kMaxConnections).first->second;
  known = std::max(1, std::min(known, limit));
}

void ForgetHostConnectionLimits() {
  std::lock_guard<std::mutex> lock(host_limits_mutex);
  host_limits.clear();
}

int64_t RetryAfterMs(const char* head) {
  static const char kName[] = "retry-after:";
  const size_t name_length = sizeof(kName) - 1;
  for (const char* line = head; line != nullptr && *line != '\0';) {
    if (_strnicmp(line, kName, name_length) == 0) {
      const char* value = line + name_length;
      while (*value == ' ' || *value == '\t') ++value;
      if (*value < '0' || *value > '9') return 1000;  // an HTTP-date
      int64_t seconds = 0;
      while (*value >= '0' && *value <= '9' && seconds < 600)
        seconds = seconds * 10 + (*value++ - '0');
      return std::min<int64_t>(seconds, 600) * 1000;
    }
    line = strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return -1;
}

void SetSplitOptions(int connections, uint64_t split) {
  split_connections.store(std::clamp(connections, 1, kMaxConnections));
  min_split.store(std::max<uint64_t>(split, 1));
}

int SplitConnections() { return split_connections.load(); }
uint64_t MinSplit() { return min_split.load(); }

SplitVerdict JudgeFirstAnswer(const HeadFacts& facts, SplitPlan* plan) {
  ContentRange range;
  if (facts.status == 416) {
    // "bytes=0-" is unsatisfiable only for an empty file (RFC 9110 section
    // 15.5.17); any other refusal of it is the range's, not the file's.
    if (ParseContentRange(facts.content_range, &range) && !range.has_range && range.has_complete &&
        range.complete == 0) {
      return SplitVerdict::kEmpty;
    }
    return SplitVerdict::kRedo;
  }
  if (facts.status != 206) return SplitVerdict::kSingle;
  // Only the whole file, in one piece, can be read as a start's body.
  if (!ParseContentRange(facts.content_range, &range) || !range.has_range || !range.has_complete ||
      range.first != 0 || range.last + 1 != range.complete || facts.chunked || facts.other_coding ||
      (facts.has_length && facts.length != range.complete)) {
    return SplitVerdict::kRedo;
  }
  *plan = SplitPlan();
  plan->total = range.complete;
  if (IsStrongEtag(facts.etag)) {
    plan->etag = facts.etag;
  } else if (!facts.last_modified.empty()) {
    plan->last_modified = facts.last_modified;
  } else {
    // Without a validator another range could come from another version.
    return SplitVerdict::kWhole;
  }
  return SplitVerdict::kSplit;
}

bool FitsRange(const HeadFacts& facts, const SplitPlan& plan, uint64_t first, uint64_t last) {
  if (facts.status != 206 || facts.chunked || facts.other_coding) return false;
  ContentRange range;
  if (!ParseContentRange(facts.content_range, &range) || !range.has_range || !range.has_complete ||
      range.first != first || range.last != last || range.complete != plan.total) {
    return false;
  }
  if (facts.has_length && facts.length != last - first + 1) return false;
  if (!plan.etag.empty()) return facts.etag == plan.etag;
  return !plan.last_modified.empty() && facts.last_modified == plan.last_modified;
}

SplitDownload::SplitDownload(const Transport& transport, std::string host, int port,
                             std::string path, FILE* file, SplitPlan plan,
                             const DownloadOptions& options, ByteRanges done)
    : transport_(transport),
      host_(std::move(host)),
      port_(port),
      path_(std::move(path)),
      file_(file),
      plan_(std::move(plan)),
      min_split_(std::max<uint64_t>(options.min_split, 1)),
      done_(JoinedRanges(std::move(done))),
      receive_timeout_ms_(options.receive_timeout_ms),
      connect_(options.connect),
      cap_(std::min(std::clamp(options.connections, 1, kMaxConnections),
                    HostConnectionLimit(host_, port))) {
  // A connect or handshake under way ends with the download.
  connect_.stop = [this] { return stop_.load() || ShutdownRequested(); };
  const uint64_t total = plan_.total;
  first_answer_end_ = total;
  if (!done_.empty()) {
    // A continuation: the ranges missing, the first answer's first.
    for (const ByteRange& r : MissingRanges(done_, total)) {
      parts_.push_back({r.first, r.first, r.end, 0, false, 0, 0});
    }
    if (!parts_.empty()) {
      first_answer_begin_ = parts_[0].start;
      first_answer_end_ = parts_[0].end;
    }
    received_.store(RangesSize(done_));
    return;
  }
  // One range per connection, none smaller than the minimum.
  uint64_t count = std::clamp<uint64_t>(total / min_split_, 1, static_cast<uint64_t>(cap_));
  const uint64_t piece = total / count;
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t begin = k * piece;
    uint64_t end = k + 1 == count ? total : begin + piece;
    parts_.push_back({begin, begin, end, 0, false, 0, 0});
  }
}

SplitDownload::~SplitDownload() { Stop(); }

void SplitDownload::KeepForContinuation(std::string url, std::string final_link,
                                        std::string save_path) {
  url_ = std::move(url);
  final_link_ = std::move(final_link);
  save_path_ = std::move(save_path);
}

void SplitDownload::SetRequestFields(std::vector<HeaderField> fields, std::string lines) {
  fields_ = std::move(fields);
  lines_ = std::move(lines);
}

ByteRanges SplitDownload::WrittenRanges() {
  ByteRanges held = done_;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Part& p : parts_) held.push_back({p.start, p.pos});
  return JoinedRanges(std::move(held));
}

void SplitDownload::SaveRanges(bool at_once) {
  // A file deleted meanwhile holds nothing at its path: its ranges are
  // not another file's.
  if (save_path_.empty() || WpFileDeleted(file_) != 0) return;
  const int64_t now = NowMs();
  const uint64_t written = Received();
  if (!at_once && now < next_save_ms_.load(std::memory_order_relaxed) &&
      written < next_save_bytes_.load(std::memory_order_relaxed)) {
    return;
  }
  // One connection records for all; the others go on reading meanwhile.
  std::unique_lock<std::mutex> saving(save_mutex_, std::defer_lock);
  if (at_once) {
    saving.lock();
  } else if (!saving.try_lock()) {
    return;
  }
  next_save_ms_.store(now + kSaveIntervalMs, std::memory_order_relaxed);
  next_save_bytes_.store(written + kSaveBytes, std::memory_order_relaxed);
  // Taken now: every range in it was written before.
  RecordSplitRanges(save_path_.c_str(), plan_.etag, plan_.last_modified, WrittenRanges());
}

void SplitDownload::KeepWrittenStart() {
  // The path of a file deleted meanwhile may name another file by now: it
  // is neither cut nor recorded.
  if (save_path_.empty() || file_ == nullptr || WpFileDeleted(file_) != 0) return;
  const ByteRanges held = WrittenRanges();
  // A hole below the last byte written: the ranges are the record.
  if (held.size() > 1 || (held.size() == 1 && held[0].first != 0)) {
    SaveRanges(true);
    return;
  }
  const uint64_t prefix = held.empty() ? 0 : held[0].end;
  // A file that cannot be cut keeps the record that says it has holes.
  if (prefix < plan_.total && WpFileTruncate(file_, prefix) != 0) {
    SaveRanges(true);
    return;
  }
  HeadFacts facts;
  facts.etag = plan_.etag;
  facts.last_modified = plan_.last_modified;
  RecordStart(url_.c_str(), final_link_, save_path_.c_str(), facts, plan_.total);
}

void SplitDownload::Stop() {
  Interrupt();
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (std::thread& thread : threads) thread.join();
  }
  for (SOCKET& s : wake_) {
    if (s != INVALID_SOCKET) closesocket(s);
    s = INVALID_SOCKET;
  }
}

bool SplitDownload::Begin(void* first) {
  if (parts_.empty() || WpSocketPair(wake_) != 0) return false;
  next_save_ms_.store(NowMs() + kSaveIntervalMs);
  next_save_bytes_.store(Received() + kSaveBytes);
  std::lock_guard<std::mutex> lock(mutex_);
  parts_[0].owned = true;
  active_ = peak_ = 1;
  try {
    threads_.emplace_back(&SplitDownload::Run, this, size_t{0}, first, false);
  } catch (const std::system_error&) {
    active_ = 0;
    parts_[0].owned = false;
    return false;
  }
  return true;
}

void SplitDownload::DrainWake() {
  char bytes[16];
  WSAPOLLFD ready{wake_[0], POLLIN, 0};
  while (WSAPoll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
    if (WpSocketReceive(wake_[0], bytes, sizeof(bytes), 0) <= 0) break;
  }
}

SplitDownload::State SplitDownload::Poll(TarnelFailure* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == State::kFailed && why != nullptr) *why = why_;
  return state_;
}

void SplitDownload::Interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_.store(true);
  for (void* conn : live_) transport_.Interrupt(conn);
}

int SplitDownload::PeakConnections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

void SplitDownload::Watch(void* conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_.push_back(conn);
  if (stop_.load()) transport_.Interrupt(conn);
}

void SplitDownload::Unwatch(void* conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_.erase(std::remove(live_.begin(), live_.end(), conn), live_.end());
}

void SplitDownload::Run(size_t part, void* conn, bool opening) {
  for (;;) {
    TarnelFailure why{};
    bool fits = conn != nullptr;  // the first answer was judged already
    int64_t retry_after_ms = -1;
    uint64_t answer_begin = first_answer_begin_;
    uint64_t answer_end = first_answer_end_;
    // Another connection read on into the part since it was handed out:
    // nothing is left to ask for.
    bool taken = false;
    // The one connection of the fall-back, alone: its failure is the
    // download's, as a single connection's would be.
    bool lone = false;
    if (conn == nullptr) {
      uint64_t first;
      uint64_t last;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        first = parts_[part].pos;
        last = parts_[part].end - 1;
        taken = first >= parts_[part].end;
        lone = alone_ && active_ == 1;
      }
      answer_begin = first;
      answer_end = last + 1;
      if (taken) {
        fits = true;
      } else {
        conn = transport_.Connect(host_.c_str(), port_, connect_, &why);
        if (conn != nullptr) {
          Watch(conn);
          fits = Request(conn, first, last, &why, &retry_after_ms);
        }
      }
    } else {
      Watch(conn);
    }
    if (fits) {
      std::lock_guard<std::mutex> lock(mutex_);
      parts_[part].since_ms = NowMs();
      parts_[part].got = 0;
      if (opening) opening_ = false;
      opening = false;
      MaybeOpenLocked();
    }
    const uint64_t before = Received();
    bool done = fits;
    if (done && !taken && !transport_.BeginTurns(conn)) {
      done = false;
      why = MakeFailure(TARNEL_CAUSE_RECEIVE_FAILED);
    }
    if (done && !taken) done = ReadPart(conn, part, answer_begin, answer_end, &why);
    if (conn != nullptr) {
      Unwatch(conn);
      transport_.Close(conn);
      conn = nullptr;
    }
    // A range that ended is recorded at once.
    if (done) SaveRanges(true);

    std::lock_guard<std::mutex> lock(mutex_);
    if (opening) opening_ = false;
    opening = false;
    if (!done) {
      const uint64_t brought = fits ? parts_[part].got : 0;
      // The range goes back to the others.
      parts_[part].owned = false;
      parts_[part].pending = 0;
      parts_[part].reading = 0;
      if (!fits && why.cause == TARNEL_CAUSE_HTTP_STATUS) {
        // A server that refuses another connection: half as many from now
        // on, for this download and the server's later ones, none opened
        // again before its Retry-After.
        cap_ = std::max(1, cap_ / 2);
        LowerHostConnectionLimit(host_, port_, cap_);
        if (retry_after_ms > 0) not_before_ms_ = NowMs() + retry_after_ms;
      } else if (!fits && why.cause != TARNEL_CAUSE_SHUT_DOWN) {
        // One that answers with another version: no more connections than
        // now run.
        cap_ = std::max(1, std::min(cap_, active_ - 1));
      }
      if (Received() == before) {
        ++failed_opens_;
      } else {
        failed_opens_ = 0;
      }
      // Connections that each bring a few bytes and then fail or fall
      // silent are not reopened at the same pace: every few of them in a
      // row halve the connections, down to one at a time.
      const uint64_t asked = answer_end - answer_begin;
      if (why.cause != TARNEL_CAUSE_SHUT_DOWN && why.cause != TARNEL_CAUSE_HTTP_STATUS) {
        if (brought >= min_split_ || (brought > 0 && brought >= (asked + 3) / 4)) {
          poor_in_a_row_ = 0;
        } else if (++poor_in_a_row_ >= kPoorInARow) {
          poor_in_a_row_ = 0;
          cap_ = std::max(1, cap_ / 2);
          alone_ = alone_ || cap_ == 1;
        }
      }
      ConnectionEndedLocked(false, why, lone);
      return;
    }
    failed_opens_ = 0;
    poor_in_a_row_ = 0;
    parts_[part].owned = false;
    parts_[part].reading = 0;
    if (AllDoneLocked()) {
      ConnectionEndedLocked(true, why);
      return;
    }
    // This connection's pace, for its share of the next range; a range
    // that took less than a rate needs to tell counts as having taken that
    // long (a server's first burst says little of its pace).
    const Part& ended = parts_[part];
    const int64_t now = NowMs();
    if (ended.since_ms != 0 && ended.got > 0) {
      last_rate_ = static_cast<double>(ended.got) /
                   static_cast<double>(std::max(kRateAfterMs, now - ended.since_ms));
    }
    // Fewer connections than run now are allowed: this one ends here, the
    // others go on.
    if (active_ > cap_) {
      ConnectionEndedLocked(true, why);
      return;
    }
    long next = TakeRangeLocked(last_rate_);
    if (next < 0) {
      ConnectionEndedLocked(true, why);
      return;
    }
    part = static_cast<size_t>(next);
  }
}

int64_t SplitDownload::ReceiveTimeoutMs() const {
  return receive_timeout_ms_ > 0 ? receive_timeout_ms_ : static_cast<int64_t>(GetNetTimeout());
}

bool SplitDownload::Request(void* conn, uint64_t first, uint64_t last, TarnelFailure* why,
                            int64_t* retry_after_ms) {
  const std::string& validator = !plan_.etag.empty() ? plan_.etag : plan_.last_modified;
  std::string lines = lines_ + "Range: bytes=" + std::to_string(first) + "-" +
                      std::to_string(last) + "\r\nIf-Range: " + validator + "\r\n";
  // The whole head within one time-out, however its bytes are spaced: a
  // server that trickles a long head would otherwise hold the range for
  // as many time-outs as the head has bytes.
  const std::string request =
      RequestText("GET", host_.c_str(), port_, path_.c_str(), lines, fields_);
  std::string head;
  HeadEnd end = HeadEnd::kClosed;
  if (transport_.SendAll(conn, request.data(), static_cast<int>(request.size()))) {
    end = ReadHeadBy(transport_, conn, &head, kHeadBufferSize - 1, NowMs() + ReceiveTimeoutMs());
  }
  if (stop_.load() || ShutdownRequested()) {
    *why = MakeFailure(TARNEL_CAUSE_SHUT_DOWN);
    return false;
  }
  if (end != HeadEnd::kEnded) {
    *why = MakeFailure(end == HeadEnd::kTooLong    ? TARNEL_CAUSE_HEADER_TOO_LONG
                       : end == HeadEnd::kTimedOut ? TARNEL_CAUSE_TIMED_OUT
                                                   : TARNEL_CAUSE_NO_ANSWER);
    return false;
  }
  HeadFacts facts = ReadHeadFacts(head);
  if (RefusesConnections(facts.status)) {
    *retry_after_ms = RetryAfterMs(head.c_str());
    *why = MakeFailure(TARNEL_CAUSE_HTTP_STATUS, facts.status,
                       "the server refused another connection");
    return false;
  }
  if (!FitsRange(facts, plan_, first, last)) {
    *why = MakeFailure(TARNEL_CAUSE_BAD_RESPONSE, facts.status,
                       "the answer to a range does not fit the file (did it change?)");
    return false;
  }
  return true;
}

bool SplitDownload::ExtendLocked(size_t part, uint64_t answer_end) {
  Part& p = parts_[part];
  for (Part& next : parts_) {
    if (&next == &p || next.pos != p.end || next.pos >= next.end) continue;
    // A part whose connection has not written a byte of it yet (it waits
    // for its answer, say) is taken too: a server that keeps the other
    // connections waiting while it serves this one must not end the
    // download. Its connection then finds its part done.
    if (next.owned && (next.pos != next.start || next.pending != 0)) return false;
    if (next.end > answer_end) return false;
    p.end = next.end;
    next.start = next.pos = next.end;  // now part of p
    return true;
  }
  return false;
}

bool SplitDownload::ReadPart(void* conn, size_t part, uint64_t answer_begin, uint64_t answer_end,
                             TarnelFailure* why) {
  const SOCKET handle = transport_.Handle(conn);
  char chunk[kChunkBufferSize];
  int64_t last_byte = NowMs();
  // Where the answer's bytes read so far end: past the part when its end
  // was cut while a read was under way. Counted from the answer's own
  // first byte, not from the part, which another connection may have read
  // on into (and so ended) meanwhile.
  uint64_t stream_pos = answer_begin;
  for (;;) {
    if (stop_.load() || ShutdownRequested()) {
      *why = MakeFailure(TARNEL_CAUSE_SHUT_DOWN);
      return false;
    }
    int request;
    int others;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Part& p = parts_[part];
      if (p.pos >= p.end && (stream_pos != p.end || !ExtendLocked(part, answer_end))) return true;
      // The answer's next byte belongs at the part's next byte, or nowhere.
      if (stream_pos != p.pos) return true;
      request = static_cast<int>(std::min<uint64_t>(kChunkRead, p.end - p.pos));
      // The bytes the read may bring are this connection's: no cut of the
      // range lands among them, which would leave the answer's stream past
      // the range's end and end a connection that could read on.
      p.reading = static_cast<uint64_t>(request);
      others = active_ - 1;
      const int64_t now = NowMs();
      // The wait a refusal asked for is over: connections may open again.
      if (not_before_ms_ != 0 && now >= not_before_ms_) {
        not_before_ms_ = 0;
        MaybeOpenLocked();
      }
      // With a place free, now and then: a connection that has turned out
      // far slower than the others gives up the end of its range.
      if (active_ < cap_ && now - last_look_ms_ >= kLookMs) {
        last_look_ms_ = now;
        MaybeOpenLocked();
      }
    }
    auto stopped = [this] { return stop_.load() || ShutdownRequested(); };
    if (AcquireRates(own_rate_, request, kPollMs, stopped) == 0) {
      last_byte = NowMs();  // held back by the limit, not silent
      continue;
    }
    ReadResult read = transport_.ReceiveAvailable(conn, chunk, request);
    ReturnRates(own_rate_, request - (read.status == ReadStatus::kData ? read.count : 0));
    if (read.status == ReadStatus::kNothing) {
      // With other connections beside it, a silent one is given up sooner:
      // they take its range.
      const int64_t stall = others > 0 ? ReceiveTimeoutMs() / 2 : ReceiveTimeoutMs();
      if (NowMs() - last_byte >= stall) {
        *why = MakeFailure(TARNEL_CAUSE_TIMED_OUT);
        return false;
      }
      WSAPOLLFD ready{handle, POLLIN, 0};
      WSAPoll(&ready, 1, kPollMs);
      continue;
    }
    if (read.status == ReadStatus::kClosed || read.status == ReadStatus::kTruncated) {
      *why = MakeFailure(TARNEL_CAUSE_CLOSED_EARLY);
      return false;
    }
    if (read.status == ReadStatus::kFailed) {
      *why = MakeFailure(TARNEL_CAUSE_RECEIVE_FAILED, read.code);
      return false;
    }
    last_byte = NowMs();
    uint64_t at;
    size_t count;
    {
      // The range may have been cut meanwhile: bytes past its end belong
      // to another connection's range.
      std::lock_guard<std::mutex> lock(mutex_);
      Part& p = parts_[part];
      if (p.pos >= p.end) return true;
      count =
          static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(read.count), p.end - p.pos));
      p.pending = count;
      p.reading = 0;
      at = p.pos;
      stream_pos = at + static_cast<uint64_t>(read.count);
    }
    if (WpFileWriteAt(file_, chunk, count, at) != 0) {
      int error = errno;
      *why = MakeFailure(TARNEL_CAUSE_WRITE_ERROR, error,
                         std::string("cannot write the file: ") + strerror(error));
      std::lock_guard<std::mutex> lock(mutex_);
      parts_[part].pending = 0;
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Part& p = parts_[part];
      p.pos += count;
      p.pending = 0;
      p.got += count;
    }
    received_.fetch_add(count, std::memory_order_acq_rel);
    SaveRanges(false);
  }
}

int SplitDownload::Connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

double SplitDownload::RateLocked(const Part& part, int64_t now) const {
  if (part.since_ms == 0 || now - part.since_ms < kRateAfterMs) return -1;
  return static_cast<double>(part.got) / static_cast<double>(now - part.since_ms);
}

long SplitDownload::TakeRangeLocked(double rate) {
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (!parts_[i].owned && parts_[i].pos < parts_[i].end) {
      parts_[i].owned = true;
      parts_[i].reading = 0;
      parts_[i].since_ms = 0;  // the pace of its new connection is not known yet
      parts_[i].got = 0;
      return static_cast<long>(i);
    }
  }
  const int64_t now = NowMs();
  // The pace to expect of a connection whose rate is not known yet: the
  // mean of those known (bytes alone decide while none is).
  double known_sum = 0;
  int known = 0;
  for (const Part& p : parts_) {
    const double r = p.owned ? RateLocked(p, now) : -1;
    if (r >= 0) {
      known_sum += r;
      ++known;
    }
  }
  const double usual = known > 0 ? known_sum / known : 0;
  // The range whose connection would take longest to finish it, past the
  // bytes that connection is reading or writing now; one that has sent
  // nothing for as long as a rate takes to tell never finishes.
  long best = -1;
  uint64_t best_left = 0;
  double best_ms = -1;
  double best_rate = -1;
  for (size_t i = 0; i < parts_.size(); ++i) {
    const Part& p = parts_[i];
    const uint64_t base = p.pos + p.pending + p.reading;
    const uint64_t left = p.end > base ? p.end - base : 0;
    if (!p.owned || left == 0) continue;
    const double r = RateLocked(p, now);
    const double pace = r >= 0 ? r : usual;
    const double ms = pace > 0 ? static_cast<double>(left) / pace
                      : r == 0 ? 1e18
                               : static_cast<double>(left);
    if (ms > best_ms) {
      best = static_cast<long>(i);
      best_left = left;
      best_ms = ms;
      best_rate = r;
    }
  }
  if (best < 0) return -1;
  // Cut so that both end together: the free connection takes the share of
  // its rate in the two (a rate not known yet taken as the usual one); half
  // while neither is known.
  const double mine = rate > 0 ? rate : usual;
  const double theirs = best_rate >= 0 ? best_rate : usual;
  uint64_t piece = best_left / 2;
  const bool far_slower =
      mine > 0 && best_rate >= 0 && best_rate * kFarSlower <= mine && best_ms >= kSlowTailMs;
  if (mine > 0 && (best_rate >= 0 || (rate > 0 && usual > 0))) {
    piece = static_cast<uint64_t>(static_cast<double>(best_left) * mine / (mine + theirs));
  }
  piece = std::min(piece, best_left);
  if (piece == 0 || (piece < min_split_ && !(far_slower && piece >= kSmallestPiece))) return -1;
  Part& cut = parts_[static_cast<size_t>(best)];
  const uint64_t end = cut.end;
  cut.end = end - piece;
  parts_.push_back({end - piece, end - piece, end, 0, true, 0, 0});
  return static_cast<long>(parts_.size() - 1);
}

void SplitDownload::MaybeOpenLocked() {
  if (stop_.load() || state_ != State::kRunning || opening_ || active_ >= cap_) return;
  if (not_before_ms_ != 0 && NowMs() < not_before_ms_) return;
  long part = TakeRangeLocked(last_rate_);
  if (part < 0) return;
  opening_ = true;
  ++active_;
  peak_ = std::max(peak_, active_);
  try {
    threads_.emplace_back(&SplitDownload::Run, this, static_cast<size_t>(part), nullptr, true);
  } catch (const std::system_error&) {
    opening_ = false;
    --active_;
    parts_[static_cast<size_t>(part)].owned = false;
  }
}

bool SplitDownload::AllDoneLocked() const {
  for (const Part& p : parts_) {
    if (p.pos < p.end) return false;
  }
  return Received() == plan_.total;
}

void SplitDownload::EndLocked(State state, const TarnelFailure& why) {
  if (state_ != State::kRunning) return;
  state_ = state;
  why_ = why;
  if (state == State::kFailed) {
    stop_.store(true);
    for (void* conn : live_) transport_.Interrupt(conn);
  }
  const char byte = 1;
  WpSocketSend(wake_[1], &byte, 1, 0);
}

void SplitDownload::ConnectionEndedLocked(bool ended_well, const TarnelFailure& why, bool lone) {
  --active_;
  if (state_ != State::kRunning) return;
  if (AllDoneLocked()) {
    EndLocked(State::kComplete, TarnelFailure{});
    return;
  }
  if (ended_well) return;
  last_why_ = why;
  // A full disk ends every range at once.
  if (why.cause == TARNEL_CAUSE_WRITE_ERROR) {
    EndLocked(State::kFailed, why);
    return;
  }
  if (stop_.load()) {
    if (active_ == 0) EndLocked(State::kFailed, MakeFailure(TARNEL_CAUSE_SHUT_DOWN));
    return;
  }
  // The fall-back's one connection failed: the download fails as one over
  // a single connection would (a retry continues it).
  if (lone) {
    EndLocked(State::kFailed, why);
    return;
  }
  // Connections that bring nothing are not opened again and again: the
  // missing ranges are fetched over one connection at a time, once the
  // others have ended.
  if (failed_opens_ >= kMaxFailedOpens) {
    cap_ = 1;
    alone_ = true;
  }
  if (active_ > 0) {
    MaybeOpenLocked();
    return;
  }
  // With no connection left, one opens at once, as a single download's.
  not_before_ms_ = 0;
  cap_ = std::max(cap_, 1);
  MaybeOpenLocked();
  if (active_ > 0) return;
  EndLocked(State::kFailed, why);
}

}  // namespace tarnel_reader
