// One file over several connections (SplitDownload), fed by scripted
// servers. The input chooses the connections, the file's length, the
// smallest split, the validator and whether the download is stopped midway,
// then, for each connection in the order they open, how its server answers
// the range asked for: well (at once, paced, without a length, with bytes
// past the range, held open after it) or with a fault of ranged answers (no
// connection, no answer, a head cut off, stalled or trickled, a body cut
// off anywhere or one byte before its end, stalled or reset, another
// version, a 200 for the whole file, a Content-Range later than or
// overlapping the one asked for, another complete length or Content-Length,
// a refusal, chunks, a weak or missing validator, or a head taken from the
// input as it stands). The first connection is the first answer's, read
// from its first body byte, so only the body faults apply to it.
// Connections past the script are answered well.
//
// Checked after every run: a download reported complete holds exactly the
// file's bytes; any other ended with a cause and holds only the file's own
// bytes at their places, or zeros where nothing came, never another
// version's or another place's; what it keeps for a continuation (its
// first bytes, or the ranges recorded) holds the file's own bytes; with
// fewer faulty connections than the engine gives up after (three before it
// falls back to one connection alone, and that one) it completes, and so it
// does when the first answer runs well and no other connection writes a
// byte; every extra request asks for a closed range inside the file with
// If-Range and the validator; no more connections run at once than
// allowed; the engine closes every connection; and the download ends
// within the time its faults can cost.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MultiTaskDown.h"
#include "NetSocketEx.h"
#include "base/task_failure.h"
#include "download/split_download.h"
#include "fuzz_input.h"
#include "history/resume_record.h"
#include "history/running_table.h"
#include "http/head_reader.h"
#include "http/response_head.h"
#include "local_listener.h"
#include "net/transport.h"
#include "scratch_dir.h"
#include "split_driver.h"
#include "winport.h"

namespace {

using tarnel_reader::SplitDownload;

// How one connection's server answers.
enum class Answer : uint8_t {
  kWell,           // the range asked for, at once
  kPaced,          // the same in pieces a few milliseconds apart
  kNoLength,       // the same without Content-Length, ended by the close
  kPastTheRange,   // the same, then bytes of another version
  kKeptOpen,       // the same, then the connection held open
  kNoConnection,   // the connection cannot be made
  kNoAnswer,       // closed once the request is read
  kHeadCut,        // part of the head, then closed
  kHeadStall,      // part of the head, then silence
  kHeadTrickle,    // a long head a byte at a time
  kBodyCut,        // closed after some of the body
  kLastByteCut,    // closed one byte before the body's end
  kBodyStall,      // silence after some of the body
  kReset,          // reset after some of the body
  kOtherVersion,   // the range of another version, with its validator
  kWhole,          // 200 with the whole file
  kShifted,        // a range that starts later, with its bytes
  kEarlier,        // a range that starts earlier (overlapping), with its bytes
  kOtherTotal,     // the range asked for, of another complete length
  kWrongLength,    // a Content-Length (and body) other than the range's
  kRefused,        // 503, 429 or 403, with or without Retry-After
  kChunked,        // the range asked for, in chunks
  kWeakValidator,  // a weak ETag, or no Last-Modified
  kAsGiven,        // a head from the input, then the range's bytes
  kCount
};

// The body faults, for the first connection.
const Answer kBodyAnswers[] = {Answer::kWell,      Answer::kPaced,   Answer::kPastTheRange,
                               Answer::kKeptOpen,  Answer::kBodyCut, Answer::kLastByteCut,
                               Answer::kBodyStall, Answer::kReset};

struct Script {
  Answer answer = Answer::kWell;
  uint16_t param = 0;
  std::string head;  // kAsGiven
};

// Connections scripted at most; the rest are answered well.
constexpr size_t kMaxScripts = 24;
// How long a connection may be silent (half of it beside others).
constexpr int kReceiveTimeoutMs = 400;
// The engine falls back to one connection alone after three connections in
// a row that bring nothing (or little), and gives up only when that one
// fails too.
constexpr int kToleratedFaults = 4;

const char kEtag[] = "\"v1\"";
const char kOtherEtag[] = "\"v2\"";
const char kDate[] = "Wed, 21 Oct 2015 07:28:00 GMT";
const char kOtherDate[] = "Wed, 21 Oct 2015 07:28:01 GMT";
// The link's path as the engine keeps it: without its first "/".
const char kPath[] = "files/split.bin";
const char kLink[] = "http://127.0.0.1/files/split.bin";

// The file's byte at offset: never zero, never the other version's there.
char SourceByte(uint64_t offset) {
  const uint32_t x = static_cast<uint32_t>(offset * 2654435761u);
  return static_cast<char>(1 + (x >> 24) % 127);
}
char OtherByte(uint64_t offset) { return static_cast<char>(SourceByte(offset) | 0x80); }

std::string Bytes(uint64_t first, uint64_t count, bool other = false) {
  std::string bytes(count, '\0');
  for (uint64_t i = 0; i < count; ++i)
    bytes[i] = other ? OtherByte(first + i) : SourceByte(first + i);
  return bytes;
}

// SPLIT_FUZZ_TRACE set: each run tells its connections and its end.
bool g_trace = false;
std::string g_dir;
std::string g_start_dir;
std::string g_save_path;
std::string g_listen_path;
NetSocketEx* g_listener = nullptr;

// Waits up to ms for the socket's readiness; the poll's revents.
short WaitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) == 1 ? p.revents : 0;
}

// One connection's server, on a thread of its own.
class ScriptedServer {
 public:
  // first: the first answer's connection, which carries first_range.
  ScriptedServer(int fd, Script script, bool first, tarnel_reader::ByteRange first_range,
                 uint64_t total, bool by_date, const std::atomic<bool>* over)
      : fd_(fd),
        script_(std::move(script)),
        first_(first),
        first_range_(first_range),
        total_(total),
        by_date_(by_date),
        over_(over) {}
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    thread_ = std::thread([this] { Serve(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // False when the server waited for the engine to close the connection
  // and it stayed open past the run's end.
  bool closed_by_engine() const { return closed_by_engine_; }

 private:
  // Reads the request head; false when the engine closed first.
  bool ReadRequest() {
    char byte;
    while (request_.size() < 8192) {
      if (WaitFor(fd_, POLLIN, 2000) == 0) return false;
      ssize_t n = recv(fd_, &byte, 1, 0);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return false;
      }
      request_.push_back(byte);
      if (request_.size() >= 4 && request_.compare(request_.size() - 4, 4, "\r\n\r\n") == 0) {
        return true;
      }
    }
    return false;
  }

  // The closed range the request asks for, checked: GET of the path, one
  // range inside the file, If-Range with the validator.
  void RangeAsked(uint64_t* first, uint64_t* last) {
    FUZZ_CHECK(request_.compare(0, 5 + sizeof(kPath), std::string("GET /") + kPath + " ") == 0);
    const size_t at = request_.find("\r\nRange: bytes=");
    FUZZ_CHECK(at != std::string::npos);
    unsigned long long a = 0, b = 0;
    char dash = 0, end = 0;
    if (g_trace) fprintf(stderr, "request: %s", request_.c_str());
    FUZZ_CHECK(sscanf(request_.c_str() + at + 15, "%llu%c%llu%c", &a, &dash, &b, &end) == 4);
    FUZZ_CHECK(dash == '-' && end == '\r' && a <= b && b < total_);
    const std::string if_range =
        std::string("\r\nIf-Range: ") + (by_date_ ? kDate : kEtag) + "\r\n";
    FUZZ_CHECK(request_.find(if_range) != std::string::npos);
    *first = a;
    *last = b;
  }

  std::string ValidatorLine(bool other) const {
    if (by_date_) return std::string("Last-Modified: ") + (other ? kOtherDate : kDate) + "\r\n";
    return std::string("ETag: ") + (other ? kOtherEtag : kEtag) + "\r\n";
  }

  static std::string RangeHead(uint64_t first, uint64_t last, uint64_t total) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/" + std::to_string(total) + "\r\n";
  }

  // Sends bytes piece bytes at a time, delay_ms apart; false once the
  // engine has closed or the socket failed.
  bool Send(const std::string& bytes, size_t piece, int delay_ms) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      if (delay_ms > 0 && sent > 0 && (WaitFor(fd_, POLLIN, delay_ms) & (POLLIN | POLLHUP))) {
        return false;  // the engine closed (it sends nothing after its request)
      }
      const size_t want = std::min(piece == 0 ? bytes.size() : piece, bytes.size() - sent);
      size_t done = 0;
      while (done < want) {
        const short ready = WaitFor(fd_, POLLOUT | POLLIN, 2000);
        if (ready & (POLLIN | POLLHUP | POLLERR)) return false;
        if (!(ready & POLLOUT)) continue;
        ssize_t n = send(fd_, bytes.data() + sent + done, want - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
      }
      sent += done;
    }
    return true;
  }

  // Holds the connection until the engine closes it, or a second after the
  // run is over.
  void AwaitClose() {
    closed_by_engine_ = false;
    char sink[256];
    int64_t over_for = 0;
    for (;;) {
      if (WaitFor(fd_, POLLIN, 20) != 0) {
        ssize_t n = recv(fd_, sink, sizeof(sink), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          closed_by_engine_ = true;
          return;
        }
      }
      if (over_->load() && (over_for += 20) > 1000) return;
    }
  }

  void Serve() {
    Run();
    close(fd_);
  }

  void Run() {
    const uint16_t p = script_.param;
    uint64_t first = first_range_.first;
    uint64_t last = first_range_.end - 1;
    if (!first_) {
      if (!ReadRequest()) return;
      RangeAsked(&first, &last);
    }
    const uint64_t size = last - first + 1;
    std::string head;
    if (!first_) head = RangeHead(first, last, total_) + ValidatorLine(false);
    std::string length = "Content-Length: " + std::to_string(size) + "\r\n";
    std::string body = Bytes(first, size);
    size_t piece = 0;
    int delay_ms = 0;
    size_t cut = std::string::npos;  // bytes of the answer sent before the close
    bool stall = false, reset = false, keep_open = false;
    const uint64_t some = p % size;
    switch (script_.answer) {
      case Answer::kWell:
        break;
      case Answer::kPaced:
        piece = std::max<size_t>(1, size / (2 + p % 8));
        delay_ms = 1 + (p >> 8) % 20;
        break;
      case Answer::kNoLength:
        length.clear();
        break;
      case Answer::kPastTheRange:
        body += Bytes(last + 1, 1 + p % 5000, true);
        break;
      case Answer::kKeptOpen:
        keep_open = true;
        break;
      case Answer::kNoConnection:
        break;  // never served
      case Answer::kNoAnswer:
        return;
      case Answer::kHeadCut:
      case Answer::kHeadStall:
        cut = (head.size() + length.size()) * (p % 100) / 100;
        stall = script_.answer == Answer::kHeadStall;
        break;
      case Answer::kHeadTrickle:
        head += "X-Pad: " + std::string(3900, 'p') + "\r\n";
        piece = 1;
        delay_ms = 5;
        break;
      case Answer::kBodyCut:
      case Answer::kBodyStall:
      case Answer::kReset:
      case Answer::kLastByteCut: {
        const uint64_t keep = script_.answer == Answer::kLastByteCut ? size - 1 : some;
        cut = head.size() + length.size() + 2 + keep;
        stall = script_.answer == Answer::kBodyStall;
        reset = script_.answer == Answer::kReset;
        break;
      }
      case Answer::kOtherVersion:
        head = RangeHead(first, last, total_) + ValidatorLine(true);
        body = Bytes(first, size, true);
        break;
      case Answer::kWhole:
        head = "HTTP/1.1 200 OK\r\n" + ValidatorLine(false);
        length = "Content-Length: " + std::to_string(total_) + "\r\n";
        body = Bytes(0, total_);
        break;
      case Answer::kShifted:
      case Answer::kEarlier: {
        // Another range of the same length (clipped at the file's ends).
        const uint64_t by = 1 + p % size;
        uint64_t a = first, b = last;
        if (script_.answer == Answer::kShifted) {
          a = std::min(first + by, total_ - 1);
          b = std::min(last + by, total_ - 1);
        } else {
          a = first >= by ? first - by : 0;
        }
        if (a == first && b == last && b > a) --b;  // at the file's end: a shorter range
        if (a == first && b == last) return;        // one byte of one: closed instead
        head = RangeHead(a, b, total_) + ValidatorLine(false);
        length = "Content-Length: " + std::to_string(b - a + 1) + "\r\n";
        body = Bytes(a, b - a + 1);
        break;
      }
      case Answer::kOtherTotal:
        head = RangeHead(first, last, total_ + 1 + p % 8) + ValidatorLine(false);
        break;
      case Answer::kWrongLength: {
        const uint64_t wrong = p % 2 == 0 || size == 1 ? size + 1 + p % 4 : size - 1;
        length = "Content-Length: " + std::to_string(wrong) + "\r\n";
        body = Bytes(first, std::min(wrong, total_ - first)) +
               Bytes(total_, wrong - std::min(wrong, total_ - first), true);
        break;
      }
      case Answer::kRefused: {
        static const char* const kStatus[] = {"503 Service Unavailable", "429 Too Many Requests",
                                              "403 Forbidden"};
        head = std::string("HTTP/1.1 ") + kStatus[p % 3] + "\r\n";
        if (p & 4) head += std::string("Retry-After: ") + ((p & 8) ? "1" : "0") + "\r\n";
        body = "busy";
        length = "Content-Length: 4\r\n";
        break;
      }
      case Answer::kChunked: {
        length = "Transfer-Encoding: chunked\r\n";
        char size_line[32];
        snprintf(size_line, sizeof(size_line), "%llx\r\n", static_cast<unsigned long long>(size));
        body = size_line + body + "\r\n0\r\n\r\n";
        break;
      }
      case Answer::kWeakValidator:
        head = RangeHead(first, last, total_) + (by_date_ ? std::string() : "ETag: W/\"v1\"\r\n");
        break;
      case Answer::kAsGiven:
        head = script_.head;
        length.clear();
        break;
      case Answer::kCount:
        break;
    }
    // The first connection's head was read before the download began.
    std::string answer = first_ ? body : head + length + "\r\n" + body;
    if (script_.answer == Answer::kAsGiven) answer = head + body;
    if (first_ && cut != std::string::npos) cut -= head.size() + length.size() + 2;
    const size_t head_size = answer.size() - std::min(answer.size(), body.size());
    if (cut < answer.size()) answer.resize(cut);
    // Pieces and pauses are the body's, but for a trickled head.
    const size_t at_once =
        script_.answer == Answer::kHeadTrickle ? 0 : std::min(head_size, answer.size());
    const bool whole =
        Send(answer.substr(0, at_once), 0, 0) && Send(answer.substr(at_once), piece, delay_ms);
    if (reset) {
      linger hard{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
      return;
    }
    if (!whole || (cut != std::string::npos && !stall)) return;
    if (!stall && !keep_open) shutdown(fd_, SHUT_WR);
    AwaitClose();
  }

  const int fd_;
  const Script script_;
  const bool first_;
  const tarnel_reader::ByteRange first_range_;
  const uint64_t total_;
  const bool by_date_;
  const std::atomic<bool>* over_;
  std::string request_;
  bool closed_by_engine_ = true;
  std::thread thread_;
};

// What one run's servers answer, in the order the connections open.
class Run {
 public:
  Run(std::vector<Script> scripts, tarnel_reader::ByteRange first_range, uint64_t total,
      bool by_date)
      : scripts_(std::move(scripts)), first_range_(first_range), total_(total), by_date_(by_date) {}

  // The next connection and its server; null (with *why) when its script
  // says it cannot be made. The first is the first answer's.
  void* Open(TarnelFailure* why) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool first = servers_.empty() && !opened_first_;
    opened_first_ = true;
    Script script;
    if (next_ < scripts_.size()) script = scripts_[next_];
    ++next_;
    if (first) {
      script.answer = kBodyAnswers[static_cast<size_t>(script.answer) %
                                   (sizeof(kBodyAnswers) / sizeof(kBodyAnswers[0]))];
    }
    if (IsFault(script.answer)) ++faults_;
    if (first) {
      first_well_ = !IsFault(script.answer);
    } else if (!WritesNothing(script.answer)) {
      extra_may_write_ = true;
    }
    if (g_trace) {
      fprintf(stderr, "connection %zu: answer %d, param %u\n", next_ - 1,
              static_cast<int>(script.answer), script.param);
    }
    cost_ms_ += CostMs(script.answer);
    if (script.answer == Answer::kNoConnection) {
      if (why != nullptr) *why = tarnel_reader::MakeFailure(TARNEL_CAUSE_CONNECTION_REFUSED);
      return nullptr;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, g_listen_path.c_str(), g_listen_path.size() + 1);
    FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0);
    NetSocketEx* sock = new NetSocketEx;
    FUZZ_CHECK(g_listener->Accept(*sock, nullptr, nullptr));
    // As the engine's own connections: reads and sends wait so long at most.
    WpSetSocketTimeout(sock->GetSocketHandle(), SO_RCVTIMEO, kReceiveTimeoutMs);
    WpSetSocketTimeout(sock->GetSocketHandle(), SO_SNDTIMEO, kReceiveTimeoutMs);
    FUZZ_CHECK(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0);
    servers_.push_back(std::make_unique<ScriptedServer>(fd, script, first, first_range_, total_,
                                                        by_date_, &over_));
    servers_.back()->Start();
    return sock;
  }

  // Ends the servers once the download has stopped; false when the engine
  // left one of its connections open.
  bool End() {
    over_.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    bool closed = true;
    for (auto& server : servers_) {
      server->Join();
      closed = closed && server->closed_by_engine();
    }
    return closed;
  }

  int faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
  }
  // The first answer ran well, and no other connection wrote a byte (or
  // had a chance to).
  bool FirstAlone() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_well_ && !extra_may_write_;
  }
  int64_t cost_ms() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cost_ms_;
  }

 private:
  static bool IsFault(Answer answer) {
    switch (answer) {
      case Answer::kWell:
      case Answer::kPaced:
      case Answer::kNoLength:
      case Answer::kPastTheRange:
      case Answer::kKeptOpen:
        return false;
      default:
        return true;
    }
  }
  // Answers that never fit the range asked for, so nothing of them is written.
  static bool WritesNothing(Answer answer) {
    switch (answer) {
      case Answer::kNoConnection:
      case Answer::kNoAnswer:
      case Answer::kHeadCut:
      case Answer::kHeadStall:
      case Answer::kHeadTrickle:
      case Answer::kOtherVersion:
      case Answer::kWhole:
      case Answer::kShifted:
      case Answer::kEarlier:
      case Answer::kOtherTotal:
      case Answer::kWrongLength:
      case Answer::kRefused:
      case Answer::kChunked:
      case Answer::kWeakValidator:
        return true;
      default:
        return false;
    }
  }
  // The longest an answer can hold its connection up.
  static int64_t CostMs(Answer answer) {
    switch (answer) {
      case Answer::kPaced:
        return 9 * 20;
      case Answer::kHeadStall:
      case Answer::kHeadTrickle:
      case Answer::kBodyStall:
        return kReceiveTimeoutMs + 150;
      case Answer::kRefused:
        return 1100;
      default:
        return 0;
    }
  }

  const std::vector<Script> scripts_;
  const tarnel_reader::ByteRange first_range_;
  const uint64_t total_;
  const bool by_date_;
  std::atomic<bool> over_{false};
  std::mutex mutex_;  // guards everything below
  std::vector<std::unique_ptr<ScriptedServer>> servers_;
  size_t next_ = 0;
  bool opened_first_ = false;
  int faults_ = 0;
  bool first_well_ = false;
  bool extra_may_write_ = false;
  int64_t cost_ms_ = 0;
};

Run* g_run = nullptr;

// A connection the run makes at its first step (or that fails there), its
// reads switched to never wait.
class MadeConnection final : public tarnel_reader::Connecting {
 public:
  explicit MadeConnection(const tarnel_reader::Transport& transport) : transport_(transport) {}
  ~MadeConnection() override {
    if (conn_ != nullptr) transport_.Close(conn_);
  }
  Step Advance(TarnelFailure* why) override {
    if (conn_ == nullptr) conn_ = g_run->Open(why);
    if (conn_ == nullptr) return Step::kFailed;
    if (!transport_.BeginTurns(conn_)) {
      *why = tarnel_reader::MakeFailure(TARNEL_CAUSE_RECEIVE_FAILED);
      return Step::kFailed;
    }
    return Step::kMade;
  }
  SOCKET Handle() const override {
    return conn_ != nullptr ? transport_.Handle(conn_) : INVALID_SOCKET;
  }
  int64_t DeadlineMs() const override { return 0; }
  void* Release() override {
    void* conn = conn_;
    conn_ = nullptr;
    return conn;
  }

 private:
  const tarnel_reader::Transport& transport_;
  void* conn_ = nullptr;
};

// The HTTP transport, with each connection made to the run's next server.
class ScriptedTransport final : public tarnel_reader::Transport {
 public:
  tarnel_reader::TaskKind kind() const override { return tarnel_reader::TaskKind::kHttp; }
  void* Connect(const char*, int, const tarnel_reader::ConnectOptions&,
                TarnelFailure* why) const override {
    return g_run->Open(why);
  }
  // The run's next connection is made at once, or fails at once.
  std::unique_ptr<tarnel_reader::Connecting> StartConnect(
      const char*, std::vector<tarnel_reader::SocketAddress>,
      const tarnel_reader::ConnectOptions&) const override {
    return std::make_unique<MadeConnection>(*this);
  }
  int SendAvailable(void* conn, const char* data, int length, bool* want_read) const override {
    return http().SendAvailable(conn, data, length, want_read);
  }
  bool SendAll(void* conn, const char* data, int length) const override {
    return http().SendAll(conn, data, length);
  }
  int ReceiveByte(void* conn, char* byte) const override { return http().ReceiveByte(conn, byte); }
  tarnel_reader::ReadResult ReceiveWithin(void* conn, char* buffer, int length,
                                          int timeout_ms) const override {
    return http().ReceiveWithin(conn, buffer, length, timeout_ms);
  }
  bool Drop(void* conn, int length) const override { return http().Drop(conn, length); }
  bool BeginTurns(void* conn) const override { return http().BeginTurns(conn); }
  tarnel_reader::ReadResult ReceiveAvailable(void* conn, char* buffer, int length) const override {
    return http().ReceiveAvailable(conn, buffer, length);
  }
  SOCKET Handle(void* conn) const override { return http().Handle(conn); }
  bool HasBuffered(void* conn) const override { return http().HasBuffered(conn); }
  void Interrupt(void* conn) const override { http().Interrupt(conn); }
  void Close(void* conn) const override { http().Close(conn); }

 private:
  static const Transport& http() { return Transport::Of(tarnel_reader::TaskKind::kHttp); }
};

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The head of a kAsGiven answer: the input's bytes up to the first empty
// line (so that what follows is the range's own bytes), at most 4 KiB.
std::string HeadOf(const uint8_t** data, size_t* size) {
  const size_t limit = std::min<size_t>(tarnel_fuzz::TakeNumber(data, size, 2) % 4096, *size);
  std::string head;
  while (head.size() < limit && !tarnel_reader::EndsHead(head)) {
    head.push_back(static_cast<char>(**data));
    ++*data;
    --*size;
  }
  return head;
}

void RemoveDir() {
  delete g_listener;
  g_listener = nullptr;
  std::error_code ignored;
  std::filesystem::current_path("/", ignored);
  std::filesystem::remove_all(g_dir, ignored);
}

void RunOnce(const uint8_t* data, size_t size) {
  using tarnel_fuzz::TakeNumber;
  const uint32_t first_byte = TakeNumber(&data, &size, 1);
  const int connections = 1 + static_cast<int>(first_byte % 16);
  const uint64_t total = 1 + TakeNumber(&data, &size, 2);
  // Its top bit: a continuation of a file that holds some eighths already
  // (bits 4 to 6 choose which).
  static const uint8_t kHeld[] = {0xaa, 0x55, 0xf0, 0x0f, 0x81, 0x7e, 0xdb, 0x24};
  tarnel_reader::ByteRanges held;
  if ((first_byte & 0x80) != 0 && total >= 8) {
    for (uint64_t k = 0; k < 8; ++k) {
      if ((kHeld[(first_byte >> 4) & 7] >> k) & 1)
        held.push_back({k * total / 8, (k + 1) * total / 8});
    }
    held = tarnel_reader::JoinedRanges(held);
  }
  // The first answer is for the first range missing.
  const tarnel_reader::ByteRange first_range = tarnel_reader::MissingRanges(held, total)[0];
  const uint64_t min_split = std::max<uint64_t>(1, total / (1 + TakeNumber(&data, &size, 1) % 64));
  const uint32_t flags = TakeNumber(&data, &size, 1);
  const bool by_date = (flags & 1) != 0;
  const bool stop = (flags & 2) != 0;
  const int stop_after_ms = static_cast<int>(flags >> 2) * 5;
  std::vector<Script> scripts;
  while (size > 0 && scripts.size() < kMaxScripts) {
    Script script;
    script.answer =
        static_cast<Answer>(TakeNumber(&data, &size, 1) % static_cast<uint32_t>(Answer::kCount));
    script.param = static_cast<uint16_t>(TakeNumber(&data, &size, 2));
    if (script.answer == Answer::kAsGiven) script.head = HeadOf(&data, &size);
    scripts.push_back(std::move(script));
  }

  tarnel_reader::SplitPlan plan;
  plan.total = total;
  if (by_date) {
    plan.last_modified = kDate;
  } else {
    plan.etag = kEtag;
  }
  FILE* file = fopen(g_save_path.c_str(), "wb");
  FUZZ_CHECK(file != nullptr);
  for (const tarnel_reader::ByteRange& range : held) {
    const std::string bytes = Bytes(range.first, range.end - range.first);
    FUZZ_CHECK(WpFileWriteAt(file, bytes.data(), bytes.size(), range.first) == 0);
  }
  Run run(std::move(scripts), first_range, total, by_date);
  g_run = &run;
  static const ScriptedTransport transport;
  const auto began = std::chrono::steady_clock::now();
  auto elapsed_ms = [&began] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 began)
        .count();
  };
  SplitDownload::State state;
  TarnelFailure why{};
  {
    tarnel_reader::DownloadOptions options;
    options.connections = connections;
    options.min_split = min_split;
    options.receive_timeout_ms = kReceiveTimeoutMs;
    SplitDownload split(transport, "127.0.0.1", 80, kPath, file, plan, options, held);
    // The record a split start writes, which the ranges are kept beside.
    FUZZ_CHECK(tarnel_reader::RecordSplitStart(kLink, kLink, g_save_path.c_str(), total, plan.etag,
                                               plan.last_modified));
    split.KeepForContinuation(kLink, kLink, g_save_path);
    void* first = run.Open(nullptr);
    FUZZ_CHECK(first != nullptr);
    if (split.Begin(first)) {
      split.Run(std::make_unique<tarnel_test::SplitDriver>(&split, 4));
    } else {
      transport.Close(first);
    }
    bool stopped = false;
    for (;;) {
      state = split.Poll(&why);
      if (state != SplitDownload::State::kRunning) break;
      // Every fault can hold the download up for a while; past all of them
      // together (and a margin), it hangs.
      FUZZ_CHECK(elapsed_ms() < 3000 + run.cost_ms());
      if (stop && !stopped && elapsed_ms() >= stop_after_ms) {
        split.Interrupt();
        stopped = true;
      }
      WaitFor(static_cast<int>(split.WakeHandle()), POLLIN, 10);
      split.DrainWake();
    }
    if (g_trace) {
      fprintf(stderr, "%d connections, %llu bytes, split %llu: state %d, cause %d (%s)\n",
              connections, static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(min_split), static_cast<int>(state), why.cause,
              why.text);
    }
    FUZZ_CHECK(split.Received() <= total);
    FUZZ_CHECK(split.PeakConnections() <= connections);
    if (state == SplitDownload::State::kComplete) {
      FUZZ_CHECK(split.Received() == total);
    } else {
      FUZZ_CHECK(why.cause != TARNEL_CAUSE_NONE);
      // Only a stop or the faults end a download early, and not while the
      // first answer can carry every byte no other connection wrote.
      FUZZ_CHECK(stopped || run.faults() >= kToleratedFaults);
      FUZZ_CHECK(stopped || !held.empty() || !run.FirstAlone());
      FUZZ_CHECK(!stopped || why.cause == TARNEL_CAUSE_SHUT_DOWN ||
                 run.faults() >= kToleratedFaults);
    }
    split.Stop();
    fflush(file);
    const std::string written = ReadWholeFile(g_save_path);
    if (state == SplitDownload::State::kComplete) {
      if (g_trace && written != Bytes(0, total)) {
        const std::string want = Bytes(0, total);
        for (size_t i = 0; i < std::min(written.size(), want.size()); ++i) {
          if (written[i] == want[i]) continue;
          size_t j = i;
          while (j < want.size() && written[j] != want[j]) ++j;
          fprintf(stderr, "differs at %zu-%zu: %s\n", i, j,
                  written[i] == 0 ? "zeros" : "other bytes");
          i = j;
        }
        fprintf(stderr, "size %zu of %zu\n", written.size(), want.size());
      }
      FUZZ_CHECK(written == Bytes(0, total));
    } else {
      // The file's own bytes at their places, or nothing yet.
      FUZZ_CHECK(written.size() <= total);
      for (size_t i = 0; i < written.size(); ++i) {
        FUZZ_CHECK(written[i] == '\0' || written[i] == SourceByte(i));
      }
    }
    split.KeepWrittenStart();
  }
  FUZZ_CHECK(run.End());
  g_run = nullptr;
  fclose(file);
  // What a continuation finds: the file's first bytes without a hole, or
  // ranges that hold the file's own bytes.
  const std::string kept = ReadWholeFile(g_save_path);
  const tarnel_reader::Continuation next =
      tarnel_reader::PlanContinuation(kLink, g_save_path.c_str());
  if (state == SplitDownload::State::kComplete) FUZZ_CHECK(kept.size() == total);
  if (next.split) {
    for (const tarnel_reader::ByteRange& range : next.done) {
      FUZZ_CHECK(range.end <= kept.size());
      FUZZ_CHECK(kept.compare(range.first, range.end - range.first,
                              Bytes(range.first, range.end - range.first)) == 0);
    }
  } else {
    FUZZ_CHECK(kept == Bytes(0, kept.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::error_code error;
  std::filesystem::path base = "/dev/shm";
  if (!std::filesystem::is_directory(base, error)) base = std::filesystem::temp_directory_path();
  static tarnel_test::ScratchDir scratch;
  if (!scratch.Make("split-fuzz", base)) std::abort();
  g_dir = scratch.path();
  g_save_path = g_dir + "/split.bin";
  g_listen_path = g_dir + "/server.sock";
  g_start_dir = std::filesystem::current_path().string();

  g_listener = tarnel_fuzz::ListenLocally(g_listen_path, 64);
  std::atexit(RemoveDir);
  SetNetTimeoutForTesting(kReceiveTimeoutMs);
  g_trace = getenv("SPLIT_FUZZ_TRACE") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The record of a stopped download is kept in the current directory.
  FUZZ_CHECK(chdir(g_dir.c_str()) == 0);
  // Each run learns afresh which connections the server refuses.
  tarnel_reader::ForgetHostConnectionLimits();
  RunOnce(data, size);
  std::remove(g_save_path.c_str());
  FUZZ_CHECK(chdir(g_start_dir.c_str()) == 0);
  return 0;
}
