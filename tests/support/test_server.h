// TestServer: an HTTP/1.1 server on 127.0.0.1 (or [::1]) for network tests,
// plain or TLS.
//
// The server listens on an ephemeral port from construction to destruction
// and serves each connection on a thread of its own, so a test drives its
// client on the test's thread. Responses are scripted per request target
// ("/a/b.zip", query included); a target without a script gets a 404. Every
// request is recorded. All members may be called from any thread while the
// server runs; scripts may be changed at any time and apply to the next
// request.
//
//   tarnel_test::TestServer server;                       // plain HTTP
//   server.Set("/file", Response::Ok("hello", {"Content-Disposition: ..."}));
//   server.Set("/old", Response::Redirect(302, "/file"));
//   probe(server.Url("/old"));                            // "http://127.0.0.1:<port>/old"
//   EXPECT_EQ(server.Hits("/file"), 1u);
//
//   TestPki::Get().TrustTestCa();                         // before TLS clients start
//   tarnel_test::TestServer tls(TlsOptions{ServerCert::kLocalhost});
//   tls.Url("/x");                                        // "https://127.0.0.1:<port>/x"
//
//   if (!TestServer::HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
//   tarnel_test::TestServer v6(Loopback::kIpv6);          // or (TlsOptions{}, kIpv6)
//   v6.Url("/x");                                         // "http://[::1]:<port>/x"
//
// The server's threads block SIGPIPE for themselves, so a client that goes
// away mid-answer never ends the test process.
//
// A handler may run until the server's destructor has returned (a client's
// late connection): what it uses by reference must be declared before the
// server, so that it is destroyed after it.
#ifndef TARNEL_TESTS_TEST_SERVER_H
#define TARNEL_TESTS_TEST_SERVER_H

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_pki.h"

namespace tarnel_test {

// One request as the server read it.
struct Request {
  std::string method;  // "GET"
  std::string target;  // "/a/b.zip"
  std::string head;    // the whole header up to and including its empty line
  std::string sni;     // TLS: the host name the client sent by SNI, empty without
  // The value of the first header line named name (matched without regard to
  // case), empty when there is none.
  std::string Header(const std::string& name) const;
};

// A scripted answer.
struct Response {
  std::string status = "200 OK";     // written behind "HTTP/1.1 "
  std::vector<std::string> headers;  // "Name: value" lines, written in order
  std::string body;
  bool add_content_length = true;  // write "Content-Length:" with the body's size
  // Pacing of the body (or of the raw bytes): sizes of the successive writes,
  // the last size repeating; empty writes everything at once. piece_delay_ms
  // passes between two writes.
  std::vector<size_t> pieces;
  int piece_delay_ms = 0;
  // After the body: keep the connection for the next request, or close it.
  bool keep_alive = false;
  // raw: body is written as it stands, without status line or header, for
  // malformed answers. no_answer: the request is read and the connection
  // closed without a byte.
  bool raw = false;
  bool no_answer = false;
  // TLS: the connection ends without a close-notify alert, as if the server
  // had dropped the socket.
  bool skip_close_notify = false;
  // Every write after the first waits, besides piece_delay_ms, until the
  // server's gate is open (see CloseGate).
  bool gated = false;

  // 200 with body and extra header lines.
  static Response Ok(std::string body, std::vector<std::string> headers = {});
  // A redirect: status code 301, 302 or 307 with a "Location:" line.
  static Response Redirect(int code, const std::string& location);
  // bytes exactly as given.
  static Response Raw(std::string bytes);
  // Reads the request and closes the connection without answering.
  static Response NoAnswer();
  // body as a server that honours single ranges answers request (RFC 9110
  // sections 13.1.5 and 14): for "Range: bytes=N-" or "bytes=N-M", unless
  // an "If-Range:" matches neither etag nor last_modified, 206 with bytes N
  // to M (or the end) and "Content-Range: bytes N-L/size", or 416 with
  // "Content-Range: bytes */size" when N is at least the size; otherwise 200
  // with the whole body. etag and last_modified, when not empty, are sent as
  // ETag and Last-Modified with every answer.
  static Response Ranged(const Request& request, const std::string& body, const std::string& etag,
                         const std::string& last_modified = "");
};

struct TlsOptions {
  ServerCert cert = ServerCert::kLocalhost;
  // Highest protocol version offered (TLS1_VERSION for a server that only
  // speaks TLS 1.0); 0 offers what OpenSSL offers by default.
  int max_version = 0;
};

// The loopback address a server listens on.
enum class Loopback { kIpv4, kIpv6 };  // 127.0.0.1, ::1

class TestServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  TestServer();                                // plain HTTP
  explicit TestServer(const TlsOptions& tls);  // HTTPS
  // The same on the given loopback; throws std::runtime_error when it cannot
  // listen there (see HasIpv6Loopback).
  explicit TestServer(Loopback loopback);
  TestServer(const TlsOptions& tls, Loopback loopback);
  ~TestServer();  // stops listening, ends every connection
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  bool tls() const { return tls_ctx_ != nullptr; }
  // "http://127.0.0.1:<port>" (or https, or "[::1]" as the host) followed by
  // target, which starts with "/".
  std::string Url(const std::string& target) const;
  // The same with "localhost" as the host name.
  std::string LocalhostUrl(const std::string& target) const;
  // The same with host (a name, or an address as a link writes it).
  std::string UrlWithHost(const std::string& host, const std::string& target) const;

  void Set(const std::string& target, Response response);
  void Set(const std::string& target, Handler handler);

  // Requests received for target so far, and every request in arrival order.
  size_t Hits(const std::string& target) const;
  std::vector<Request> Requests() const;
  // Connections accepted so far (handshake failures included), and those
  // open now.
  size_t Connections() const;
  size_t OpenConnections() const;
  // Waits until every connection made to the server so far, those still in
  // its listener's queue included, has been served to its end and closed on
  // the server's side (its descriptor too), so that Requests() holds every
  // request they brought; false when one is still open or queued after ms.
  bool WaitForNoOpenConnections(int ms = 30000) const;

  // The gate of gated responses, open from construction: while it is closed
  // their writes after the first wait; opening it lets them all go on.
  void CloseGate();
  void OpenGate();

  // True when a TCP socket can be bound to ::1 on this machine.
  static bool HasIpv6Loopback();

 private:
  void Start(Loopback loopback);
  void AcceptLoop();
  void Serve(int fd);
  // Sleeps for ms or until the server stops or the client on fd closes;
  // false when one of those came first.
  bool Pause(int ms, int fd);
  // Waits until the gate is open; false when the server stopped first.
  bool WaitForGate();

  struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> tls_ctx_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  Loopback loopback_ = Loopback::kIpv4;
  std::thread acceptor_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable stopped_cv_;
  mutable std::condition_variable closed_cv_;  // a connection was closed
  bool stopping_ = false;
  bool gate_open_ = true;
  std::map<std::string, Handler> handlers_;
  std::vector<Request> requests_;
  size_t connections_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  // Connection threads that have ended, joined at the next accept so that a
  // long run of connections does not keep every ended thread's stack.
  std::vector<std::thread::id> finished_;
};

// A port on 127.0.0.1 (or ::1) that refuses every connection for as long as
// the object lives: a socket is bound to it and never listens, so the system
// answers each connect with a reset, and no other socket (of this test,
// another test or another copy of the suite) can take the port meanwhile.
// Throws std::runtime_error when no port can be bound there.
//
//   tarnel_test::RefusingPort refusing;
//   refusing.Url("/x");                                  // "http://127.0.0.1:<port>/x"
class RefusingPort {
 public:
  explicit RefusingPort(Loopback loopback = Loopback::kIpv4);
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or scheme, or "[::1]" as the host) followed
  // by target, which starts with "/".
  std::string Url(const std::string& target, const std::string& scheme = "http") const;

 private:
  int fd_ = -1;
  int port_ = 0;
  Loopback loopback_;
};

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_TEST_SERVER_H
