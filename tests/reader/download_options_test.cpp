// A download's options reach every connection it makes: the first one, the
// split download's extra connections and their retries.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MultiTaskDown.h"
#include "end_recording_host.h"
#include "full_listener.h"
#include "loopback_listener.h"
#include "ranged_answer.h"
#include "test_server.h"

namespace {

using tarnel_test::Body;
using tarnel_test::PumpUntil;
using tarnel_test::ReadFile;
using tarnel_test::Request;
using tarnel_test::Response;
using tarnel_test::ServerCert;
using tarnel_test::TestServer;
using tarnel_test::TlsOptions;

// A server on 127.0.0.1 that takes one connection and no other: once it has
// accepted it, its accept queue is filled, so that every further connect
// stays pending until its client gives it up. It answers the one request as
// a ranged server answers "Range: bytes=0-" and holds the body after its
// first bytes until Release.
class OneConnectionServer {
 public:
  explicit OneConnectionServer(std::string body) : body_(std::move(body)) {
    listener_ = tarnel_test::ListenOnLoopback(1, &port_);
    if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~OneConnectionServer() {
    Release();
    if (thread_.joinable()) thread_.join();
    for (int filler : fillers_) close(filler);
    if (listener_ >= 0) close(listener_);
  }
  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/one.bin"; }
  int port() const { return port_; }
  // Its queue is full and the first bytes of its answer are sent.
  bool answered() const { return answered_.load(); }
  // The queue could not be filled (the kernel queued every connect tried).
  bool unfilled() const { return unfilled_.load(); }
  // The one request's head.
  std::string head() {
    std::lock_guard<std::mutex> lock(mutex_);
    return head_;
  }
  // Sends the rest of the body and closes the connection.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  static constexpr size_t kFirstBytes = 64 * 1024;

  void Serve() {
    pollfd ready{listener_, POLLIN, 0};
    while (poll(&ready, 1, 50) == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (released_) return;
    }
    const int conn = accept(listener_, nullptr, nullptr);
    if (conn < 0) return;
    Fill();
    std::string head;
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos && recv(conn, &byte, 1, 0) == 1) {
      head.push_back(byte);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      head_ = head;
    }
    const std::string size = std::to_string(body_.size());
    const std::string answer =
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" +
        std::to_string(body_.size() - 1) + "/" + size + "\r\nContent-Length: " + size +
        "\r\nETag: \"one\"\r\nConnection: close\r\n\r\n" + body_.substr(0, kFirstBytes);
    bool sent = Send(conn, answer);
    answered_ = true;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      released_cv_.wait(lock, [this] { return released_; });
    }
    if (sent) Send(conn, body_.substr(kFirstBytes));
    shutdown(conn, SHUT_RDWR);
    close(conn);
  }

  void Fill() {
    if (!tarnel_test::FillAcceptQueue(listener_, &fillers_)) unfilled_ = true;
  }

  static bool Send(int conn, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = send(conn, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  const std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;  // the server's thread's until it ends
  std::atomic<bool> answered_{false};
  std::atomic<bool> unfilled_{false};
  std::thread thread_;
  std::mutex mutex_;  // guards head_ and released_
  std::condition_variable released_cv_;
  std::string head_;
  bool released_ = false;
};

class DownloadOptionsTest : public tarnel_test::SplitHost {
 protected:
  // Far longer than any wait of these tests: a connection left with the
  // engine's time-out shows as one that never gives up.
  DWORD NetTimeoutMs() const override { return 40000; }
};

// A download's TLS trust holds for every connection of a split download:
// unverified, against a certificate no one vouches for, and with a CA file
// of its own where no default root is trusted. All four connections are
// made, each fetching its range, and the file is whole; the CA stays the
// download's own.
TEST_F(DownloadOptionsTest, TrustHoldsForEveryConnection) {
  const std::string ca = tarnel_test::TestPki::Get().ca_file();
  // No default root trusts the test CA while this test runs.
  struct TrustedAgain {
    ~TrustedAgain() { tarnel_test::TestPki::Get().TrustTestCa(); }
  } trusted_again;
  setenv("SSL_CERT_FILE", (SavePath("no-such-ca.pem")).c_str(), 1);
  struct Case {
    const char* name;
    ServerCert cert;
    bool insecure;
    const char* ca_file;
  } cases[] = {
      {"insecure", ServerCert::kUntrusted, true, nullptr},
      {"ca-file", ServerCert::kLocalhost, false, ca.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the server: its threads may still answer a late connection of
    // the split while the server is being destroyed, and the answer reads it.
    const std::string body = Body(2 << 20, 31);
    TestServer server(TlsOptions{c.cert});
    server.Set("/k.bin", [&body](const Request& r) {
      Response answer = tarnel_test::Ranges(r, body, "\"k\"", 16 * 1024);
      answer.gated = true;
      return answer;
    });
    // Each answer stops after its first bytes until all four have begun.
    server.CloseGate();
    TarnelRequestOptions options{};
    options.insecure = c.insecure ? 1 : 0;
    options.ca_file = c.ca_file;
    const std::string path = SavePath(std::string(c.name) + ".bin");
    ASSERT_EQ(StartWith(server.Url("/k.bin"), path, options), 0);
    const bool four = PumpUntil([&] { return server.Requests().size() >= 4; }, 20000);
    const size_t open = server.OpenConnections();
    server.OpenGate();
    WaitEnds(path, 1);
    EXPECT_TRUE(four);
    EXPECT_EQ(open, 4u);
    ASSERT_FALSE(EndsOf(path).empty());
    EXPECT_TRUE(EndsOf(path)[0].completed) << EndsOf(path)[0].cause;
    ASSERT_TRUE(PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }));
    EXPECT_TRUE(ReadFile(path) == body);
    // Four connections were open at once, each with its request (a
    // connection opened as the file completes may be given up before it
    // asks), and every one after the first asked for a range of the same
    // version.
    std::vector<Request> asked = server.Requests();
    ASSERT_GE(asked.size(), 4u);
    EXPECT_EQ(asked[0].Header("Range"), "bytes=0-");
    for (size_t k = 1; k < asked.size(); ++k) EXPECT_EQ(asked[k].Header("If-Range"), "\"k\"");
    if (c.ca_file != nullptr) {
      // A download without it trusts nothing the defaults do not.
      EXPECT_EQ(StartWith(server.Url("/k.bin"), SavePath("other.bin"), TarnelRequestOptions{}), -1);
      EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_TLS_CERTIFICATE);
    }
  }
  Finish();
}

// The connect time-out holds for every connection of a split download: an
// extra connection to a server that takes no more is given up after it,
// long before the engine's own time-out, and the first connection brings
// the whole file.
TEST_F(DownloadOptionsTest, ConnectTimeOutHoldsForEveryConnection) {
  const std::string body = Body(1 << 20, 32);
  OneConnectionServer server(body);
  TarnelRequestOptions options{};
  options.connect_timeout_ms = 300;
  const std::string path = SavePath("c.bin");
  ASSERT_EQ(StartWith(server.Url(), path, options), 0);
  ASSERT_TRUE(PumpUntil([&] { return server.answered(); }, 20000));
  if (server.unfilled()) {
    server.Release();
    Finish();
    GTEST_SKIP() << "the kernel queued every connect: no connect could be left pending";
  }
  // Every extra connect seen pending, until one was and none is.
  std::set<std::string> seen;
  const bool abandoned = PumpUntil(
      [&] {
        std::vector<std::string> pending = tarnel_test::PendingConnects(server.port());
        seen.insert(pending.begin(), pending.end());
        return pending.empty() && !seen.empty();
      },
      20000, 5);
  server.Release();
  WaitEnds(path, 1);
  EXPECT_TRUE(abandoned) << seen.size() << " extra connects seen";
  ASSERT_FALSE(EndsOf(path).empty());
  EXPECT_TRUE(EndsOf(path)[0].completed) << EndsOf(path)[0].cause;
  Finish();
  EXPECT_TRUE(ReadFile(path) == body);
  EXPECT_NE(server.head().find("Range: bytes=0-"), std::string::npos) << server.head();
}

}  // namespace
