/*
 * Runs a scripted HTTP or HTTPS server for tests on a loopback port that the system picks. One
 * acceptor thread polls the listener and a wake pipe, and hands each accepted socket to a worker
 * thread, which reads requests, records them, looks up the handler for the target and writes the
 * answer with the pacing it asks for. The scripts, the request log, the open descriptors and the
 * worker list share one mutex; handlers and socket writes run outside it. Shutdown depends on its
 * order: set the stop flag, wake everyone, join the acceptor, then join the workers.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace tarnel_test {
namespace {

// Bounds the memory one request header can take; ReadRequest stops collecting at this size.
constexpr size_t kMaxHead = 64 * 1024;

// One accepted connection, plain or TLS. Sends use MSG_NOSIGNAL on the plain
// side; TLS writes rely on the thread's blocked SIGPIPE.
class Connection {
 public:
  // The descriptor is borrowed. SSL_set_fd does not pass ownership either, so SSL_free leaves it
  // open and Serve closes it after this object is gone.
  Connection(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx != nullptr) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd);
    }
  }
  ~Connection() {
    if (ssl_ != nullptr) {
      // Only a finished handshake may be followed by a close-notify. One SSL_shutdown call sends
      // it without waiting for the client's own.
      if (handshake_done_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  // The connection is then freed without sending close-notify.
  void SkipCloseNotify() { handshake_done_ = false; }
  bool Handshake() {
    // A plain connection has no handshake, so it counts as ready at once.
    if (ssl_ == nullptr) return true;
    handshake_done_ = SSL_accept(ssl_) == 1;
    return handshake_done_;
  }
  std::string Sni() const {
    const char* name = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name ? name : "";
  }
  // Bytes read (0 at the end of the stream or on failure).
  int Read(char* buffer, int length) {
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, buffer, length);
      return n > 0 ? n : 0;
    }
    ssize_t n = recv(fd_, buffer, static_cast<size_t>(length), 0);
    return n > 0 ? static_cast<int>(n) : 0;
  }
  bool Write(const char* data, size_t length) {
    // A send may take only part of the data, so the loop goes on from the first unsent byte until
    // everything is out or a call fails.
    while (length > 0) {
      int n;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, data, static_cast<int>(length));
      } else {
        n = static_cast<int>(send(fd_, data, length, MSG_NOSIGNAL));
      }
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool handshake_done_ = false;
};

// Reads one request header; false when the stream ends before its empty line.
// Bytes behind the empty line (none from the engine's GETs) are dropped.
bool ReadRequest(Connection& conn, Request* request) {
  std::string head;
  char c;
  while (head.size() < kMaxHead) {
    // Reading byte by byte keeps this from taking anything behind the empty line out of the
    // stream; on a kept connection the next call starts there.
    if (conn.Read(&c, 1) != 1) return false;
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  // For "GET /a/b.zip HTTP/1.1" sp1 is 3 and sp2 is 12, so the target is the 8 characters from
  // index 4. Without a second space the target runs to the end of the line; without any space the
  // request is refused.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  if (sp1 == std::string::npos) return false;
  request->method = line.substr(0, sp1);
  request->target =
      line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  request->head = head;
  return true;
}

// The mask belongs to the calling thread alone, so the test's own threads keep their handling of
// SIGPIPE. A write to a closed socket then fails with an error instead of raising the signal.
void BlockSigpipeOnThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A TCP socket bound to a port of the system's choice on the loopback
// address; -1 when it cannot be.
int BindLoopback(Loopback loopback) {
  int fd = socket(loopback == Loopback::kIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int result;
  if (loopback == Loopback::kIpv6) {
    // The zeroed address leaves the port at 0, which makes bind choose a free one; BoundPort reads
    // it back.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    result = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  if (result != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The port a bound socket has.
int BoundPort(int fd) {
  // sockaddr_storage has room for both address families, and ss_family tells which one to read. A
  // result of 0 means failure, which the callers test for.
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

std::string Request::Header(const std::string& name) const {
  // The search starts at the end of the request line, so that line is never taken for a header.
  // Each round moves pos to the line break that ends the line just checked.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) break;
    std::string line = head.substr(start, end - start);
    // The length test keeps the index in range, and the colon must follow the name directly.
    // Looking for "Range" in "If-Range: x" finds 'n' at index 5 and moves on.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      size_t value = line.find_first_not_of(' ', name.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
    pos = end;
  }
  return std::string();
}

Response Response::Ok(std::string body, std::vector<std::string> headers) {
  Response r;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

Response Response::Redirect(int code, const std::string& location) {
  Response r;
  r.status = std::to_string(code) + (code == 301 ? " Moved Permanently" : " Found");
  r.headers.push_back("Location: " + location);
  return r;
}

Response Response::Raw(std::string bytes) {
  Response r;
  r.raw = true;
  r.body = std::move(bytes);
  return r;
}

Response Response::NoAnswer() {
  Response r;
  r.no_answer = true;
  return r;
}

Response Response::Ranged(const Request& request, const std::string& body, const std::string& etag,
                          const std::string& last_modified) {
  std::vector<std::string> validators;
  if (!etag.empty()) validators.push_back("ETag: " + etag);
  if (!last_modified.empty()) validators.push_back("Last-Modified: " + last_modified);
  const std::string range = request.Header("Range");
  const std::string if_range = request.Header("If-Range");
  // Without an If-Range header the range always applies. With one that matches neither validator,
  // the client holds another version and gets the whole body with 200.
  const bool same_version = if_range.empty() || (!etag.empty() && if_range == etag) ||
                            (!last_modified.empty() && if_range == last_modified);
  unsigned long long from = 0;
  unsigned long long to = 0;
  char rest = 0;
  // "bytes=N-", or "bytes=N-M" with M cut to the last byte (section 14.1.2).
  const int fields = sscanf(range.c_str(), "bytes=%llu-%llu%c", &from, &to, &rest);
  // The trailing %c catches leftovers. "bytes=5-" gives 1 from both scans and is open-ended;
  // "bytes=5-x" gives 1 and then 2, and "bytes=0-4,8-9" gives 3, so both of these fall through to
  // the full 200 answer.
  const bool open_ended = fields == 1 && sscanf(range.c_str(), "bytes=%llu-%c", &from, &rest) == 1;
  if (same_version && (open_ended || (fields == 2 && from <= to))) {
    const std::string size = std::to_string(body.size());
    // With a 10-byte body, "bytes=4-99" gives last = 9, so 6 bytes go out as "bytes 4-9/10". For
    // an empty body the subtraction wraps round, but the next test then holds for every from and
    // answers 416 before last is used.
    const uint64_t last = open_ended || to >= body.size() ? body.size() - 1 : to;
    if (from >= body.size()) {
      Response r;
      r.status = "416 Range Not Satisfiable";
      r.headers = validators;
      r.headers.push_back("Content-Range: bytes */" + size);
      r.body = "<html>416</html>";
      return r;
    }
    Response r = Ok(body.substr(from, last - from + 1), validators);
    r.status = "206 Partial Content";
    r.headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" +
                        std::to_string(last) + "/" + size);
    return r;
  }
  return Ok(body, validators);
}

TestServer::TestServer() { Start(Loopback::kIpv4); }

TestServer::TestServer(Loopback loopback) { Start(loopback); }

TestServer::TestServer(const TlsOptions& tls) : TestServer(tls, Loopback::kIpv4) {}

TestServer::TestServer(const TlsOptions& tls, Loopback loopback) {
  // The context must be complete before Start, because the acceptor thread may serve a connection
  // as soon as it runs.
  tls_ctx_.reset(SSL_CTX_new(TLS_server_method()));
  if (!tls_ctx_ || !TestPki::Get().UseOn(tls_ctx_.get(), tls.cert)) {
    throw std::runtime_error("test server TLS context");
  }
  if (tls.max_version != 0) {
    // Old versions need the lowest security level to be offered at all.
    SSL_CTX_set_security_level(tls_ctx_.get(), 0);
    SSL_CTX_set_cipher_list(tls_ctx_.get(), "DEFAULT:@SECLEVEL=0");
    // With the lower bound equal to the upper one, exactly this version can be negotiated.
    SSL_CTX_set_min_proto_version(tls_ctx_.get(), tls.max_version);
    SSL_CTX_set_max_proto_version(tls_ctx_.get(), tls.max_version);
  }
  Start(loopback);
}

void TestServer::Start(Loopback loopback) {
  loopback_ = loopback;
  listen_fd_ = BindLoopback(loopback);
  if (listen_fd_ >= 0 && listen(listen_fd_, 64) == 0 &&
      fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK) == 0) {
    // port_ stays 0 if any step above failed, and that is the sign of failure tested next.
    port_ = BoundPort(listen_fd_);
  }
  if (port_ == 0 || pipe(wake_pipe_) != 0) {
    // A constructor that throws never gets its destructor run, so the listener has to be closed
    // here.
    if (listen_fd_ >= 0) close(listen_fd_);
    throw std::runtime_error("test server socket");
  }
  // Started last, since the thread uses the listener, the pipe and the TLS context right away.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the same lock as the walk over open_fds_: the acceptor checks the flag under it
    // before accepting, so no connection can be added after the walk and miss its shutdown.
    stopping_ = true;
    // Wakes connection threads blocked in a read or write.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  stopped_cv_.notify_all();
  char byte = 0;
  (void)!write(wake_pipe_[1], &byte, 1);
  // Once the acceptor has ended, no new worker can appear, so the swap below takes them all.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  // Joined without the lock, because each worker needs mutex_ to take its descriptor off the list
  // before it ends.
  for (std::thread& t : workers) t.join();
  close(listen_fd_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
}

std::string TestServer::Url(const std::string& target) const {
  return UrlWithHost(loopback_ == Loopback::kIpv6 ? "[::1]" : "127.0.0.1", target);
}

std::string TestServer::LocalhostUrl(const std::string& target) const {
  return UrlWithHost("localhost", target);
}

std::string TestServer::UrlWithHost(const std::string& host, const std::string& target) const {
  return std::string(tls() ? "https" : "http") + "://" + host + ":" + std::to_string(port_) +
         target;
}

void TestServer::Set(const std::string& target, Response response) {
  Set(target, Handler([response](const Request&) { return response; }));
}

void TestServer::Set(const std::string& target, Handler handler) {
  // Serve copies the handler under this lock, so replacing a script leaves an answer already being
  // made untouched.
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[target] = std::move(handler);
}

size_t TestServer::Hits(const std::string& target) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                           [&](const Request& r) { return r.target == target; }));
}

std::vector<Request> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t TestServer::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool TestServer::HasIpv6Loopback() {
  int fd = BindLoopback(Loopback::kIpv6);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void TestServer::CloseGate() {
  std::lock_guard<std::mutex> lock(mutex_);
  gate_open_ = false;
}

void TestServer::OpenGate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = true;
  }
  // Gated writes and pauses wait on this one condition variable, each with its own predicate, so
  // all waiters are woken and those not concerned go back to waiting.
  stopped_cv_.notify_all();
}

bool TestServer::WaitForGate() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopped_cv_.wait(lock, [this] { return stopping_ || gate_open_; });
  // Stopping wins even when the gate is open, so the answer is abandoned.
  return !stopping_;
}

bool TestServer::Pause(int ms, int fd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Nothing signals the condition variable when a client leaves, so the wait is cut into slices
    // of at most 20 ms with a look at the socket after each. A pause of 50 ms looks after about 20
    // and 40 ms, then ends.
    const auto slice =
        std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    if (stopped_cv_.wait_until(lock, slice, [this] { return stopping_; })) return false;
    if (std::chrono::steady_clock::now() >= until) return true;
    // A client that went away ends the answer, as a real server notices.
    pollfd gone{fd, POLLRDHUP, 0};
    if (poll(&gone, 1, 0) == 1 && (gone.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
      return false;
  }
}

size_t TestServer::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_fds_.size();
}

bool TestServer::WaitForNoOpenConnections(int ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Connections the system has made but the acceptor has not taken yet
    // (a listener's tcpi_unacked) are not closed either.
    tcp_info queue{};
    socklen_t length = sizeof queue;
    // If the query fails, the queue counts as not empty, so the method cannot report success
    // without knowing.
    const bool queued = getsockopt(listen_fd_, IPPROTO_TCP, TCP_INFO, &queue, &length) != 0 ||
                        queue.tcpi_unacked != 0;
    if (open_fds_.empty() && !queued) return true;
    // Tested after the condition, so even a wait of 0 ms checks the state once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A close is told; a connection taken from the queue is looked for.
    closed_cv_.wait_for(lock, std::chrono::milliseconds(queued ? 1 : 20));
  }
}

void TestServer::AcceptLoop() {
  BlockSigpipeOnThisThread();
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // The wake byte is never read, so the pipe stays readable and the stop cannot be missed.
    if (fds[1].revents != 0) return;
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A client may connect between the setting of the flag and the wake byte; accepting it now
      // would open a socket that the destructor has already passed over.
      if (stopping_) return;
      // Taken from the queue under the lock (the listener never waits): a
      // waiter for the end of every connection sees each one either queued
      // or open.
      const int fd = accept(listen_fd_, nullptr, nullptr);
      // The client may have gone between poll and accept; the non-blocking listener then returns
      // an error instead of holding the lock.
      if (fd < 0) continue;
      ++connections_;
      open_fds_.push_back(fd);
      for (std::thread::id id : finished_) {
        auto it = std::find_if(workers_.begin(), workers_.end(),
                               [id](const std::thread& t) { return t.get_id() == id; });
        if (it == workers_.end()) continue;
        // Moved out here and joined after the lock is released, since a thread listed as finished
        // may still be on its way out of Serve.
        ended.push_back(std::move(*it));
        workers_.erase(it);
      }
      finished_.clear();
      // The worker cannot report itself finished before it is in workers_, because that report
      // needs the lock held here.
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
    for (std::thread& t : ended) t.join();
  }
}

void TestServer::Serve(int fd) {
  BlockSigpipeOnThisThread();
  {
    // The inner scope destroys the connection, and with it sends any close-notify, before the
    // descriptor is closed below.
    Connection conn(fd, tls_ctx_.get());
    if (conn.Handshake()) {
      Request request;
      while (ReadRequest(conn, &request)) {
        request.sni = conn.Sni();
        Handler handler;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Recorded before the handler runs, so a handler or a client that has its answer already
          // finds the request in Requests().
          requests_.push_back(request);
          auto it = handlers_.find(request.target);
          if (it != handlers_.end()) handler = it->second;
        }
        Response r;
        if (handler) {
          // Called without the lock, so a handler may take its time or call the server's own
          // members.
          r = handler(request);
        } else {
          r.status = "404 Not Found";
          r.body = "not found";
        }
        if (r.no_answer) break;

        std::string bytes;
        size_t body_start = 0;
        // A raw answer keeps body_start at 0, so all its bytes go through the paced loop, the
        // first piece included.
        if (!r.raw) {
          bytes = "HTTP/1.1 " + r.status + "\r\n";
          for (const std::string& h : r.headers) bytes += h + "\r\n";
          if (r.add_content_length)
            bytes += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
          bytes += r.keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
          bytes += "\r\n";
          body_start = bytes.size();
        }
        bytes += r.body;

        // The header goes in one write; the body follows the pacing.
        bool ok = body_start == 0 || conn.Write(bytes.data(), body_start);
        size_t pos = body_start;
        size_t piece_index = 0;
        while (ok && pos < bytes.size()) {
          size_t size = bytes.size() - pos;
          if (!r.pieces.empty()) {
            // Pieces {3, 5} cut a 12-byte body into writes of 3, 5 and 4 bytes. The repeating last
            // size has to be above zero, since pos moves on by size alone.
            size = std::min(size, r.pieces[std::min(piece_index, r.pieces.size() - 1)]);
            ++piece_index;
          }
          // The first piece follows the header at once; only later ones wait, first for the delay
          // and then for the gate.
          if (pos > body_start && r.piece_delay_ms > 0 && !Pause(r.piece_delay_ms, fd)) ok = false;
          if (ok && pos > body_start && r.gated && !WaitForGate()) ok = false;
          ok = ok && conn.Write(bytes.data() + pos, size);
          pos += size;
        }
        if (r.skip_close_notify) conn.SkipCloseNotify();
        if (!ok || !r.keep_alive) break;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the descriptor off the list and closing it form one step under the lock. Otherwise
    // its number could be reused by a new connection while still listed, and the destructor could
    // shut down the wrong socket.
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    close(fd);
    finished_.push_back(std::this_thread::get_id());
  }
  closed_cv_.notify_all();
}

RefusingPort::RefusingPort(Loopback loopback) : loopback_(loopback) {
  fd_ = BindLoopback(loopback);
  if (fd_ >= 0) port_ = BoundPort(fd_);
  if (port_ == 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("refusing port: cannot bind the loopback");
  }
}

RefusingPort::~RefusingPort() { close(fd_); }

std::string RefusingPort::Url(const std::string& target, const std::string& scheme) const {
  return scheme + "://" + (loopback_ == Loopback::kIpv6 ? "[::1]" : "127.0.0.1") + ":" +
         std::to_string(port_) + target;
}

}  // namespace tarnel_test
