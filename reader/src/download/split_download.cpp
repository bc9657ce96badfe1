#include "download/split_download.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <utility>

#include "NetSocketEx.h"
#include "base/clock.h"
#include "base/rate_limit.h"
#include "base/task_failure.h"
#include "download/redirect_walk.h"
#include "history/resume_record.h"
#include "http/auth_challenge.h"
#include "http/digest_response.h"
#include "http/head_reader.h"
#include "http/request_text.h"
#include "http/retry_after.h"
#include "net/proxy_route.h"

namespace tarnel_reader {
namespace {

std::atomic<int> split_connections{1};
std::atomic<uint64_t> min_split{kDefaultMinSplit};

// Connections in a row that end without a byte before the download falls
// back to one connection at a time.
constexpr int kMaxFailedOpens = 3;
// Bytes one turn of a connection reads at most before it hands its thread
// to the others.
constexpr uint64_t kTurnShareBytes = 4 * 1024 * 1024;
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
      cookies_(options.cookies),
      cookie_target_(TargetOf(host_, path_, transport.kind() == TaskKind::kHttps)),
      cap_(std::min(std::clamp(options.connections, 1, kMaxConnections),
                    HostConnectionLimit(host_, port))) {
  // Connections are made without waiting and given up by the download
  // itself: no stop is asked of them.
  connect_.stop = nullptr;
  // Through a proxy each connection is made by the chain: the host's name
  // may be one only the proxy knows.
  proxied_ = RouteFor(connect_.proxy, transport_.kind() == TaskKind::kHttps, host_) != nullptr;
  // Once for every connection: the first one's look-up just found the host.
  if (!proxied_ &&
      !ResolveStream(host_.c_str(), static_cast<unsigned>(port_), AF_UNSPEC, &addresses_)) {
    resolve_code_ = WSAGetLastError();
  }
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

SplitDownload::~SplitDownload() {
  Stop();
  // The loop's own threads, if it has any, end while everything they
  // might still look at lives.
  loop_.reset();
}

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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
    InterruptLocked();
  }
  // The turns under way end soon (a turn never waits for a server); none
  // begins after this.
  {
    std::unique_lock<std::mutex> claims(claims_mutex_);
    stopping_ = true;
    claims_ended_.wait(claims, [this] { return claimed_ == 0; });
  }
  for (int c = 0; c < kMaxConnections; ++c) CloseConnection(c);
  if (first_ != nullptr) {
    transport_.Close(first_);
    first_ = nullptr;
  }
  for (SOCKET& s : wake_) {
    if (s != INVALID_SOCKET) closesocket(s);
    s = INVALID_SOCKET;
  }
}

bool SplitDownload::Begin(void* first, std::string ahead) {
  if (parts_.empty() || first == nullptr || WpSocketPair(wake_) != 0) return false;
  first_ = first;
  first_ahead_ = std::move(ahead);
  return true;
}

void SplitDownload::Run(std::unique_ptr<SplitLoop> loop) {
  if (running() || first_ == nullptr || !loop) return;
  next_save_ms_.store(NowMs() + kSaveIntervalMs);
  next_save_bytes_.store(Received() + kSaveBytes);
  loop_ = std::move(loop);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first connection is past its answer's head, which was judged by
    // the start: its body comes next.
    Conn& k = conns_[0];
    k.in_use = true;
    k.part = 0;
    k.conn = first_;
    k.handle = transport_.Handle(first_);
    k.ahead = std::move(first_ahead_);
    k.answer_begin = first_answer_begin_;
    k.answer_end = first_answer_end_;
    // Reads that cannot be made to never wait fail it at its first turn
    // (kBody without a body).
    k.phase = transport_.BeginTurns(k.conn) ? Phase::kAnswered : Phase::kBody;
    k.fits = true;
    first_ = nullptr;
    parts_[0].owned = true;
    active_ = peak_ = 1;
  }
  running_.store(true, std::memory_order_release);
  loop_->Queue(0);
}

void SplitDownload::DrainWake() {
  char bytes[16];
  WSAPOLLFD ready{wake_[0], POLLIN, 0};
  while (WSAPoll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
    if (WpSocketReceive(wake_[0], bytes, sizeof(bytes), 0) <= 0) break;
  }
}

void SplitDownload::WakeTask() {
  const char byte = 1;
  WpSocketSend(wake_[1], &byte, 1, 0);
}

SplitDownload::State SplitDownload::Poll(TarnelFailure* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The wait a refusal asked for is over: connections may open again.
  if (state_ == State::kRunning && running() && not_before_ms_ != 0) {
    if (NowMs() >= not_before_ms_) {
      not_before_ms_ = 0;
      MaybeOpenLocked();
    } else {
      loop_->WakeAt(not_before_ms_);
    }
  }
  if (state_ == State::kFailed && why != nullptr) *why = why_;
  return state_;
}

void SplitDownload::Interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_.store(true);
  InterruptLocked();
}

void SplitDownload::InterruptLocked() {
  for (int c = 0; c < kMaxConnections; ++c) {
    Conn& k = conns_[c];
    if (!k.in_use) continue;
    if (k.handle != INVALID_SOCKET) shutdown(static_cast<int>(k.handle), SD_BOTH);
    if (running()) loop_->Queue(c);
  }
  // With no connection left to end it, the download ends now.
  if (active_ == 0 && state_ == State::kRunning && running()) {
    EndLocked(State::kFailed, MakeFailure(TARNEL_CAUSE_SHUT_DOWN));
  }
}

int SplitDownload::PeakConnections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

bool SplitDownload::Claim(int c) {
  if (c < 0 || c >= kMaxConnections || !running()) return false;
  std::lock_guard<std::mutex> claims(claims_mutex_);
  if (stopping_) return false;
  Conn& k = conns_[c];
  if (k.claimed) {
    k.asked = true;
    return false;
  }
  k.claimed = true;
  ++claimed_;
  return true;
}

void SplitDownload::Serve(int c) {
  const Next next = Turn(c);
  // Asked for before the claim ends: until then the socket is this turn's.
  switch (next.kind) {
    case Next::Kind::kSocket:
      loop_->Watch(c, next.socket, next.write, next.due_ms);
      break;
    case Next::Kind::kSoon:
      loop_->Queue(c);
      break;
    case Next::Kind::kAt:
      loop_->QueueAt(c, next.due_ms);
      break;
    case Next::Kind::kNone:
      break;
  }
  std::lock_guard<std::mutex> claims(claims_mutex_);
  Conn& k = conns_[c];
  k.claimed = false;
  if (k.asked) {
    k.asked = false;
    if (!stopping_) loop_->Queue(c);
  }
  if (--claimed_ == 0) claims_ended_.notify_all();
}

void SplitDownload::CloseConnection(int c) {
  Conn& k = conns_[c];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    k.handle = INVALID_SOCKET;
  }
  k.connecting.reset();
  if (k.conn != nullptr) transport_.Close(k.conn);
  k.conn = nullptr;
  k.body.reset();
}

SplitDownload::Next SplitDownload::Turn(int c) {
  Conn& k = conns_[c];
  Next next;
  for (;;) {
    Phase phase;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!k.in_use) return next;
      phase = k.phase;
    }
    if (stop_.load() || ShutdownRequested()) {
      if (EndRange(c, false, MakeFailure(TARNEL_CAUSE_SHUT_DOWN))) continue;
      return next;
    }
    bool waits = false;
    switch (phase) {
      case Phase::kFree:
        return next;
      case Phase::kStart:
        waits = StartRange(c, &next);
        break;
      case Phase::kConnect:
        waits = StepConnect(c, &next);
        break;
      case Phase::kSend:
        waits = StepSend(c, &next);
        break;
      case Phase::kHead:
        waits = StepHead(c, &next);
        break;
      case Phase::kAnswered:
        BeginBody(c);
        break;
      case Phase::kBody:
        waits = StepBody(c, &next);
        break;
    }
    if (waits) return next;
  }
}

bool SplitDownload::StartRange(int c, Next* next) {
  Conn& k = conns_[c];
  uint64_t first;
  uint64_t last;
  bool taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Part& p = parts_[k.part];
    first = p.pos;
    last = p.end - 1;
    // Another connection read on into the part since it was handed out:
    // nothing is left to ask for.
    taken = first >= p.end;
    k.lone = alone_ && active_ == 1;
  }
  k.answer_begin = first;
  k.answer_end = last + 1;
  k.fits = false;
  k.retry_after_ms = -1;
  k.before = Received();
  if (taken) {
    k.fits = true;
    return RangeEnded(c, true, TarnelFailure{}, next);
  }
  if (!proxied_ && addresses_.empty()) {
    return RangeEnded(c, false,
                      SocketFailure(resolve_code_ != 0 ? resolve_code_ : WSAHOST_NOT_FOUND), next);
  }
  k.connecting = proxied_ ? StartChainConnect(transport_, host_.c_str(), port_, connect_)
                          : transport_.StartConnect(host_.c_str(), addresses_, connect_);
  if (!k.connecting) return RangeEnded(c, false, SocketFailure(WSAENOBUFS), next);
  const std::string& validator = !plan_.etag.empty() ? plan_.etag : plan_.last_modified;
  std::string login;
  if (has_login_ && k.own_login) {
    login = AnswerChallengeAt(k.login_challenge, login_, "/" + path_, ++k.login_nc, k.login_cnonce);
  } else if (has_login_) {
    login = StoredAuthorization(login_, "/" + path_);
  }
  const std::string lines = lines_ + login + "Range: bytes=" + std::to_string(first) + "-" +
                            std::to_string(last) + "\r\nIf-Range: " + validator + "\r\n";
  // The run's cookies as they are now: an answer of another connection may
  // have changed them since the first request.
  k.request =
      RequestText("GET", host_.c_str(), port_, path_.c_str(), lines,
                  WithJarCookies(fields_, cookies_.get(), cookie_target_, CookieClockNow()));
  const bool secure = transport_.kind() == TaskKind::kHttps;
  const ProxyServer* proxy = RouteFor(connect_.proxy, secure, host_);
  if (proxy != nullptr && Forwards(*proxy, secure)) {
    k.request = ForwardedRequest(k.request, host_, port_, *proxy);
  }
  k.sent = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  k.phase = Phase::kConnect;
  return false;
}

bool SplitDownload::StepConnect(int c, Next* next) {
  Conn& k = conns_[c];
  TarnelFailure why = MakeFailure(TARNEL_CAUSE_CONNECT_FAILED);
  {
    // An address's socket may be closed, and the next one made, during the
    // step: out of the interrupt's reach meanwhile (the turn looks at the
    // stop itself once the step is over).
    std::lock_guard<std::mutex> lock(mutex_);
    k.handle = INVALID_SOCKET;
  }
  const Connecting::Step step = k.connecting->Advance(&why);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    k.handle = k.connecting->Handle();
    if (stop_.load()) return false;  // the turn's next round ends it
  }
  switch (step) {
    case Connecting::Step::kWaitRead:
    case Connecting::Step::kWaitWrite:
      next->kind = Next::Kind::kSocket;
      next->socket = k.connecting->Handle();
      next->write = step == Connecting::Step::kWaitWrite;
      next->due_ms = k.connecting->DeadlineMs();
      return true;
    case Connecting::Step::kFailed:
      return RangeEnded(c, false, why, next);
    case Connecting::Step::kMade:
      break;
  }
  k.conn = k.connecting->Release();
  k.connecting.reset();
  // The whole head within one time-out of the request, however its bytes
  // are spaced: a server that trickles a long head would otherwise hold the
  // range for as many time-outs as the head has bytes.
  k.head_deadline_ms = NowMs() + ReceiveTimeoutMs();
  std::lock_guard<std::mutex> lock(mutex_);
  k.handle = transport_.Handle(k.conn);
  k.phase = Phase::kSend;
  return false;
}

bool SplitDownload::StepSend(int c, Next* next) {
  Conn& k = conns_[c];
  while (k.sent < k.request.size()) {
    bool want_read = false;
    const int sent = transport_.SendAvailable(
        k.conn, k.request.data() + k.sent, static_cast<int>(k.request.size() - k.sent), &want_read);
    if (sent < 0) return RangeEnded(c, false, MakeFailure(TARNEL_CAUSE_NO_ANSWER), next);
    if (sent == 0) {
      if (NowMs() >= k.head_deadline_ms) {
        return RangeEnded(c, false, MakeFailure(TARNEL_CAUSE_TIMED_OUT), next);
      }
      next->kind = Next::Kind::kSocket;
      next->socket = transport_.Handle(k.conn);
      next->write = !want_read;
      next->due_ms = k.head_deadline_ms;
      return true;
    }
    k.sent += static_cast<size_t>(sent);
  }
  k.head.Clear();
  k.ahead.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  k.phase = Phase::kHead;
  return false;
}

bool SplitDownload::StepHead(int c, Next* next) {
  Conn& k = conns_[c];
  char bytes[kChunkBufferSize];
  TarnelFailure why{};
  bool failed = false;
  while (k.head.state() == HeadReader::State::kReading) {
    ReadResult read = transport_.ReceiveAvailable(k.conn, bytes, kChunkRead);
    if (read.status == ReadStatus::kNothing) {
      if (NowMs() >= k.head_deadline_ms) {
        why = MakeFailure(TARNEL_CAUSE_TIMED_OUT);
        failed = true;
        break;
      }
      next->kind = Next::Kind::kSocket;
      next->socket = transport_.Handle(k.conn);
      next->write = false;
      next->due_ms = k.head_deadline_ms;
      return true;
    }
    if (read.status != ReadStatus::kData) {
      why = MakeFailure(TARNEL_CAUSE_NO_ANSWER);
      failed = true;
      break;
    }
    const size_t taken = k.head.Feed(bytes, static_cast<size_t>(read.count));
    k.ahead.assign(bytes + taken, static_cast<size_t>(read.count) - taken);
  }
  if (!failed && k.head.state() == HeadReader::State::kTooLong) {
    why = MakeFailure(TARNEL_CAUSE_HEADER_TOO_LONG);
    failed = true;
  }
  if (!failed && !JudgeAnswer(c, &why)) failed = true;
  if (failed && k.ask_again) {
    // The login's challenge answered on a new connection, the range kept.
    k.ask_again = false;
    CloseConnection(c);
    std::lock_guard<std::mutex> lock(mutex_);
    k.phase = Phase::kStart;
    return false;
  }
  if (failed) return RangeEnded(c, false, why, next);
  k.fits = true;
  std::lock_guard<std::mutex> lock(mutex_);
  k.phase = Phase::kAnswered;
  return false;
}

bool SplitDownload::JudgeAnswer(int c, TarnelFailure* why) {
  Conn& k = conns_[c];
  if (stop_.load() || ShutdownRequested()) {
    *why = MakeFailure(TARNEL_CAUSE_SHUT_DOWN);
    return false;
  }
  if (cookies_ != nullptr) cookies_->TakeAnswer(cookie_target_, k.head.head(), CookieClockNow());
  HeadFacts facts = ReadHeadFacts(k.head.head());
  if (RefusesConnections(facts.status)) {
    const int64_t seconds = RetryAfterSeconds(facts.retry_after);
    k.retry_after_ms = seconds < 0 ? -1 : std::min(seconds * 1000, kMaxRetryAfterWaitMs);
    *why = MakeFailure(TARNEL_CAUSE_HTTP_STATUS, facts.status,
                       "the server refused another connection");
    return false;
  }
  if (facts.status == 401) {
    // A Digest nonce that went stale, or a count that came out of order:
    // the connection answers the challenge itself, once per range. A login
    // refused fails this range alone.
    const std::vector<AuthChallenge> challenges = ChallengesOfHead(k.head.head());
    const AuthChallenge* chosen = ChosenChallenge(challenges);
    if (has_login_ && !k.login_retried && chosen != nullptr && chosen->scheme == "digest") {
      k.own_login = true;
      k.login_challenge = *chosen;
      k.login_nc = 0;
      k.login_cnonce = NewClientNonce();
      k.login_retried = true;
      k.ask_again = true;
    }
    *why = MakeFailure(TARNEL_CAUSE_LOGIN_REFUSED, facts.status,
                       "the server asked for the login again on another connection");
    return false;
  }
  k.login_retried = false;
  if (!FitsRange(facts, plan_, k.answer_begin, k.answer_end - 1)) {
    *why = MakeFailure(TARNEL_CAUSE_BAD_RESPONSE, facts.status,
                       "the answer to a range does not fit the file (did it change?)");
    return false;
  }
  return true;
}

void SplitDownload::BeginBody(int c) {
  Conn& k = conns_[c];
  // The answer fits its range (FitsRange): its bytes go to their offsets,
  // up to the range's end, and an end before it is a cut-off. The sink's
  // offset is where the answer's next byte belongs: past the part when its
  // end was cut while a read was under way. Counted from the answer's own
  // first byte, not from the part, which another connection may have read
  // on into (and so ended) meanwhile.
  k.body.reset(new BodySink(file_, BodyFraming::kLength, k.answer_end - k.answer_begin, true));
  k.body->WriteAt(k.answer_begin);
  k.last_byte_ms = NowMs();
  k.fits = true;
  std::lock_guard<std::mutex> lock(mutex_);
  parts_[k.part].since_ms = NowMs();
  parts_[k.part].got = 0;
  if (k.opening) opening_ = false;
  k.opening = false;
  k.before = Received();
  k.phase = Phase::kBody;
  MaybeOpenLocked();
}

bool SplitDownload::StepBody(int c, Next* next) {
  Conn& k = conns_[c];
  if (!k.body) return RangeEnded(c, false, MakeFailure(TARNEL_CAUSE_RECEIVE_FAILED), next);
  BodySink& body = *k.body;
  char chunk[kSplitRead];
  uint64_t turn_bytes = 0;
  for (;;) {
    int request = 0;
    int others = 0;
    bool ended = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Part& p = parts_[k.part];
      ended = p.pos >= p.end && (body.offset() != p.end || !ExtendLocked(k.part, k.answer_end));
      // The answer's next byte belongs at the part's next byte, or nowhere.
      ended = ended || body.offset() != p.pos;
      if (!ended) {
        request = static_cast<int>(
            std::min<uint64_t>(RatesLimited(own_rate_) ? kChunkRead : kSplitRead, p.end - p.pos));
        // The bytes the read may bring are this connection's: no cut of the
        // range lands among them, which would leave the answer's stream
        // past the range's end and end a connection that could read on.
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
    }
    if (ended) return RangeEnded(c, true, TarnelFailure{}, next);
    char* data = chunk;
    size_t count = 0;
    if (!k.ahead.empty()) {
      // What the head's reads brought past it, first.
      data = &k.ahead[0];
      count = k.ahead.size();
    } else {
      // A turn at the time the bytes would be granted: held back by the
      // limit, the connection is not silent.
      int wait_ms = 0;
      if (TakeRates(own_rate_, request, &wait_ms) == 0) {
        Unreserve(k.part);
        k.last_byte_ms = NowMs();
        next->kind = Next::Kind::kAt;
        next->due_ms = NowMs() + std::clamp(wait_ms, 1, 100);
        return true;
      }
      ReadResult read = transport_.ReceiveAvailable(k.conn, chunk, request);
      ReturnRates(own_rate_, request - (read.status == ReadStatus::kData ? read.count : 0));
      if (read.status == ReadStatus::kNothing) {
        Unreserve(k.part);
        // With other connections beside it, a silent one is given up
        // sooner: they take its range.
        const int64_t stall = others > 0 ? ReceiveTimeoutMs() / 2 : ReceiveTimeoutMs();
        if (NowMs() - k.last_byte_ms >= stall) {
          return RangeEnded(c, false, MakeFailure(TARNEL_CAUSE_TIMED_OUT), next);
        }
        next->kind = Next::Kind::kSocket;
        next->socket = transport_.Handle(k.conn);
        next->write = false;
        next->due_ms = k.last_byte_ms + stall;
        return true;
      }
      if (read.status == ReadStatus::kFailed) {
        return RangeEnded(c, false, MakeFailure(TARNEL_CAUSE_RECEIVE_FAILED, read.code), next);
      }
      if (read.status != ReadStatus::kData) {
        return RangeEnded(c, false, MakeFailure(TARNEL_CAUSE_CLOSED_EARLY), next);
      }
      count = static_cast<size_t>(read.count);
    }
    k.last_byte_ms = NowMs();
    {
      // The range may have been cut meanwhile: bytes past its end belong to
      // another connection's range; and the connection before it may have
      // read on into all of it. Those written now are not cut off.
      std::lock_guard<std::mutex> lock(mutex_);
      Part& p = parts_[k.part];
      p.reading = 0;
      ended = p.pos >= p.end || body.offset() != p.pos;
      if (!ended) {
        p.pending = std::min<uint64_t>(count, p.end - p.pos);
        body.LimitTo(p.pos + p.pending);
      }
    }
    if (ended) return RangeEnded(c, true, TarnelFailure{}, next);
    const uint64_t before = body.stored();
    const BodySink::Step step = body.Take(data, count);
    const uint64_t written = body.stored() - before;
    k.ahead.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Part& p = parts_[k.part];
      p.pos += written;
      p.pending = 0;
      p.got += written;
    }
    received_.fetch_add(written, std::memory_order_acq_rel);
    if (step == BodySink::Step::kWriteFailed) {
      const int error = body.write_error();
      return RangeEnded(c, false,
                        MakeFailure(TARNEL_CAUSE_WRITE_ERROR, error,
                                    std::string("cannot write the file: ") + strerror(error)),
                        next);
    }
    SaveRanges(false);
    // A fast connection hands its thread to the others now and then; the
    // bytes a TLS channel holds decrypted are read at its next turn.
    turn_bytes += count;
    if (turn_bytes >= kTurnShareBytes) {
      next->kind = Next::Kind::kSoon;
      return true;
    }
  }
}

void SplitDownload::Unreserve(size_t part) {
  std::lock_guard<std::mutex> lock(mutex_);
  parts_[part].reading = 0;
}

bool SplitDownload::RangeEnded(int c, bool done, const TarnelFailure& why, Next* next) {
  if (EndRange(c, done, why)) return false;
  next->kind = Next::Kind::kNone;
  return true;
}

bool SplitDownload::EndRange(int c, bool done, const TarnelFailure& why) {
  Conn& k = conns_[c];
  CloseConnection(c);
  // A range that ended is recorded at once.
  if (done) SaveRanges(true);

  std::lock_guard<std::mutex> lock(mutex_);
  if (k.opening) opening_ = false;
  k.opening = false;
  const size_t part = k.part;
  const bool fits = k.fits;
  const bool lone = k.lone;
  auto finish = [&](bool ended_well, const TarnelFailure& cause, bool alone) {
    k.in_use = false;
    k.phase = Phase::kFree;
    ConnectionEndedLocked(ended_well, cause, alone);
    return false;
  };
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
      if (k.retry_after_ms > 0) {
        not_before_ms_ = NowMs() + k.retry_after_ms;
        loop_->WakeAt(not_before_ms_);
      }
    } else if (!fits && why.cause != TARNEL_CAUSE_SHUT_DOWN) {
      // One that answers with another version: no more connections than
      // now run.
      cap_ = std::max(1, std::min(cap_, active_ - 1));
    }
    if (Received() == k.before) {
      ++failed_opens_;
    } else {
      failed_opens_ = 0;
    }
    // Connections that each bring a few bytes and then fail or fall
    // silent are not reopened at the same pace: every few of them in a
    // row halve the connections, down to one at a time.
    const uint64_t asked = k.answer_end - k.answer_begin;
    if (why.cause != TARNEL_CAUSE_SHUT_DOWN && why.cause != TARNEL_CAUSE_HTTP_STATUS) {
      if (brought >= min_split_ || (brought > 0 && brought >= (asked + 3) / 4)) {
        poor_in_a_row_ = 0;
      } else if (++poor_in_a_row_ >= kPoorInARow) {
        poor_in_a_row_ = 0;
        cap_ = std::max(1, cap_ / 2);
        alone_ = alone_ || cap_ == 1;
      }
    }
    return finish(false, why, lone);
  }
  failed_opens_ = 0;
  poor_in_a_row_ = 0;
  parts_[part].owned = false;
  parts_[part].reading = 0;
  if (AllDoneLocked()) return finish(true, why, false);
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
  if (active_ > cap_) return finish(true, why, false);
  const long next = TakeRangeLocked(last_rate_);
  if (next < 0) return finish(true, why, false);
  k.part = static_cast<size_t>(next);
  k.phase = Phase::kStart;
  return true;
}

int64_t SplitDownload::ReceiveTimeoutMs() const {
  return receive_timeout_ms_ > 0 ? receive_timeout_ms_ : static_cast<int64_t>(GetNetTimeout());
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
  if (stop_.load() || !running() || state_ != State::kRunning || opening_ || active_ >= cap_) {
    return;
  }
  if (not_before_ms_ != 0 && NowMs() < not_before_ms_) return;
  int free = -1;
  for (int c = 0; c < kMaxConnections && free < 0; ++c) {
    if (!conns_[c].in_use) free = c;
  }
  if (free < 0) return;
  long part = TakeRangeLocked(last_rate_);
  if (part < 0) return;
  Conn& k = conns_[free];
  k.in_use = true;
  k.phase = Phase::kStart;
  k.part = static_cast<size_t>(part);
  k.opening = true;
  opening_ = true;
  ++active_;
  peak_ = std::max(peak_, active_);
  loop_->WantThreads(active_);
  loop_->Queue(free);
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
    InterruptLocked();
  }
  WakeTask();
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
