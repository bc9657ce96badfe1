// Faults of ranged answers met by a download over several connections
// (MultiTaskDown::SetConnections): answers that overlap the range asked
// for, fall short of it or run past it, come in another order, carry a
// Content-Range other than the one asked for or another version's
// validator or length, a server that switches to 200 midway, and
// connections that die in each phase of their answer. Each download ends
// with the file identical to the first answer's version, or fails with a
// cause and its file cut to that version's first bytes: never a mixed file,
// never complete with holes, never a hang, and no storm of connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MultiTaskDown.h"
#include "download/split_download.h"
#include "end_recording_host.h"
#include "history/resume_record.h"
#include "loopback_listener.h"
#include "test_server.h"

namespace tarnel_test {
namespace {

const std::string kV1 = Body(1 << 20, 31);
const std::string kV2 = Body(1 << 20, 32);
const char kEtag[] = "\"v1\"";
const char kDate[] = "Wed, 21 Oct 2015 07:28:00 GMT";

// The range a request asks for ("bytes=a-b", or "bytes=a-" to the end).
struct Asked {
  size_t first = 0;
  size_t last = 0;
  size_t size() const { return last - first + 1; }
};
Asked RangeOf(const Request& r) {
  unsigned long long a = 0, b = kV1.size() - 1;
  sscanf(r.Header("Range").c_str(), "bytes=%llu-%llu", &a, &b);
  return {static_cast<size_t>(a), static_cast<size_t>(b)};
}

// The first answer's version, paced so that several connections open while
// the first one runs.
Response Good(const Request& r, bool by_date) {
  Response good = by_date ? Response::Ranged(r, kV1, "", kDate) : Response::Ranged(r, kV1, kEtag);
  good.pieces = {8192};
  good.piece_delay_ms = 4;
  return good;
}

// A 206 for first-last of a file of complete bytes, with the given header
// lines and body, and a Content-Length of length.
Response Partial(size_t first, size_t last, size_t complete, std::vector<std::string> lines,
                 std::string body, size_t length) {
  Response r = Response::Ok(std::move(body), std::move(lines));
  r.status = "206 Partial Content";
  r.headers.push_back("Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                      "/" + std::to_string(complete));
  r.add_content_length = false;
  r.headers.push_back("Content-Length: " + std::to_string(length));
  return r;
}

// The good answer's body cut to keep bytes, its Content-Length as it was:
// the server closes there.
Response CutAt(Response good, size_t keep) {
  const size_t length = good.body.size();
  good.body.resize(keep);
  good.add_content_length = false;
  good.headers.push_back("Content-Length: " + std::to_string(length));
  return good;
}

// The range's answer with a long head sent a byte every 20 ms.
Response TrickledHead(const Request& r, const Response& good) {
  const Asked a = RangeOf(r);
  Response trickle = Response::Raw(
      "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes " +
      std::to_string(a.first) + "-" + std::to_string(a.last) + "/" + std::to_string(kV1.size()) +
      "\r\nX-Pad: " + std::string(3000, 'p') + "\r\n\r\n" + good.body);
  trickle.pieces = {1};
  trickle.piece_delay_ms = 20;
  return trickle;
}

// The second request, every ranged one, or every ranged one while another
// connection is open (a server that serves one connection per client well).
enum class Which { kSecond, kEveryExtra, kBesideAnother };
enum class Ends { kIdentical, kFailsClearly };

struct RangeFault {
  const char* name;
  // The faulty answer to r, given the good one.
  Response (*answer)(const Request& r, const Response& good);
  Which which;
  Ends ends;
  bool by_date = false;  // the version known by its Last-Modified alone
};

void PrintTo(const RangeFault& c, std::ostream* os) { *os << c.name; }

const RangeFault kRangeFaults[] = {
    // A Content-Range that starts 4 KiB before the one asked for, with the
    // version's own bytes: right bytes, wrong places if written.
    {"OverlapsTheRangeBefore",
     [](const Request& r, const Response&) {
       const Asked a = RangeOf(r);
       const size_t from = a.first >= 4096 ? a.first - 4096 : 0;
       return Partial(from, a.last, kV1.size(), {"ETag: \"v1\""},
                      kV1.substr(from, a.last - from + 1), a.last - from + 1);
     },
     Which::kEveryExtra, Ends::kIdentical},
    // The range one byte later, of another version.
    {"ShiftedByOneByte",
     [](const Request& r, const Response&) {
       const Asked a = RangeOf(r);
       const size_t last = std::min(a.last + 1, kV1.size() - 1);
       return Partial(a.first + 1, last, kV1.size(), {"ETag: \"v1\""},
                      kV2.substr(a.first + 1, last - a.first), last - a.first);
     },
     Which::kSecond, Ends::kIdentical},
    // Half the range, then the close: the rest is asked for again.
    {"FallsShort",
     [](const Request&, const Response& good) { return CutAt(good, (good.body.size() + 1) / 2); },
     Which::kEveryExtra, Ends::kIdentical},
    // The range, then more bytes: those of the range again, and another
    // version's.
    {"RunsPastTheRange",
     [](const Request&, const Response& good) {
       Response r = good;
       const size_t length = r.body.size();
       r.body += good.body.substr(0, 5000) + kV2.substr(0, 5000);
       r.add_content_length = false;
       r.headers.push_back("Content-Length: " + std::to_string(length));
       return r;
     },
     Which::kEveryExtra, Ends::kIdentical},
    // Out of order: the later ranges come at once while the first is paced.
    {"LaterRangesFirst",
     [](const Request&, const Response& good) {
       Response r = good;
       r.pieces.clear();
       return r;
     },
     Which::kEveryExtra, Ends::kIdentical},
    // As a server that ignores If-Range: the range of the version it has now.
    {"AnotherEtag",
     [](const Request& r, const Response&) {
       const Asked a = RangeOf(r);
       return Partial(a.first, a.last, kV1.size(), {"ETag: \"v2\""}, kV2.substr(a.first, a.size()),
                      a.size());
     },
     Which::kEveryExtra, Ends::kIdentical},
    {"AnotherLastModified",
     [](const Request& r, const Response&) {
       const Asked a = RangeOf(r);
       return Partial(a.first, a.last, kV1.size(), {"Last-Modified: Thu, 22 Oct 2015 07:28:00 GMT"},
                      kV2.substr(a.first, a.size()), a.size());
     },
     Which::kSecond, Ends::kIdentical, true},
    {"AWeakEtag",
     [](const Request& r, const Response& good) {
       const Asked a = RangeOf(r);
       return Partial(a.first, a.last, kV1.size(), {"ETag: W/\"v1\""}, good.body, a.size());
     },
     Which::kEveryExtra, Ends::kIdentical},
    {"AnotherCompleteLength",
     [](const Request& r, const Response& good) {
       const Asked a = RangeOf(r);
       return Partial(a.first, a.last, kV1.size() + 1, {"ETag: \"v1\""}, good.body, a.size());
     },
     Which::kEveryExtra, Ends::kIdentical},
    {"AnotherContentLength",
     [](const Request& r, const Response& good) {
       const Asked a = RangeOf(r);
       return Partial(a.first, a.last, kV1.size(), {"ETag: \"v1\""}, good.body + "x", a.size() + 1);
     },
     Which::kEveryExtra, Ends::kIdentical},
    {"InChunks",
     [](const Request& r, const Response& good) {
       const Asked a = RangeOf(r);
       char size_line[32];
       snprintf(size_line, sizeof(size_line), "%zx\r\n", good.body.size());
       Response chunked =
           Partial(a.first, a.last, kV1.size(), {"ETag: \"v1\"", "Transfer-Encoding: chunked"},
                   size_line + good.body + "\r\n0\r\n\r\n", 0);
       chunked.headers.pop_back();  // no Content-Length
       return chunked;
     },
     Which::kEveryExtra, Ends::kIdentical},
    // The server switches to 200 for the whole file midway.
    {"SwitchesTo200",
     [](const Request&, const Response&) { return Response::Ok(kV1, {"ETag: \"v1\""}); },
     Which::kEveryExtra, Ends::kIdentical},
    // The file changed on the server: If-Range asks for all of the new one.
    {"SwitchesTo200OfANewVersion",
     [](const Request& r, const Response&) { return Response::Ranged(r, kV2, "\"v2\""); },
     Which::kEveryExtra, Ends::kIdentical},
    {"RefusesWith503",
     [](const Request&, const Response&) {
       Response busy = Response::Ok("busy", {"Retry-After: 1"});
       busy.status = "503 Service Unavailable";
       return busy;
     },
     Which::kEveryExtra, Ends::kIdentical},
    // Connections that die in each phase: before a byte of the head, in the
    // head, after it, midway, one byte before the end.
    {"DiesBeforeTheHead", [](const Request&, const Response&) { return Response::NoAnswer(); },
     Which::kEveryExtra, Ends::kIdentical},
    {"DiesInTheHead",
     [](const Request&, const Response&) {
       return Response::Raw("HTTP/1.1 206 Partial Content\r\nContent-Ra");
     },
     Which::kEveryExtra, Ends::kIdentical},
    {"DiesAfterTheHead", [](const Request&, const Response& good) { return CutAt(good, 0); },
     Which::kSecond, Ends::kIdentical},
    {"DiesAfterTheHeadOnEveryExtra",
     [](const Request&, const Response& good) { return CutAt(good, 0); }, Which::kEveryExtra,
     Ends::kIdentical},
    {"DiesMidway",
     [](const Request&, const Response& good) { return CutAt(good, good.body.size() / 3); },
     Which::kSecond, Ends::kIdentical},
    {"DiesBeforeTheLastByte",
     [](const Request&, const Response& good) { return CutAt(good, good.body.size() - 1); },
     Which::kSecond, Ends::kIdentical},
    {"DiesBeforeTheLastByteOnEveryExtra",
     [](const Request&, const Response& good) { return CutAt(good, good.body.size() - 1); },
     Which::kEveryExtra, Ends::kFailsClearly},
    // As long as another connection is open: the missing bytes come over
    // one connection alone.
    {"DiesBeforeTheLastByteBesideAnother",
     [](const Request&, const Response& good) { return CutAt(good, good.body.size() - 1); },
     Which::kBesideAnother, Ends::kIdentical},
    // Silent after 4 KiB: given up, its range taken by the others.
    {"StallsMidway",
     [](const Request&, const Response& good) {
       Response r = good;
       r.pieces = {4096};
       r.piece_delay_ms = 60000;  // ended by the server's destruction
       return r;
     },
     Which::kSecond, Ends::kIdentical},
    {"StallsMidwayBesideAnother",
     [](const Request&, const Response& good) {
       Response r = good;
       r.pieces = {4096};
       r.piece_delay_ms = 60000;  // ended by the client's close
       return r;
     },
     Which::kBesideAnother, Ends::kIdentical},
    // Every range silent after 4 KiB, even alone: the connections halve
    // down to one, whose stall ends the download (not some 200 connections
    // of 4 KiB each).
    {"StallsMidwayOnEveryExtra",
     [](const Request&, const Response& good) {
       Response r = good;
       r.pieces = {4096};
       r.piece_delay_ms = 60000;  // ended by the client's close
       return r;
     },
     Which::kEveryExtra, Ends::kFailsClearly},
    // Taken, then hardly answered: as a server that serves one connection
    // at a time and keeps the others waiting.
    {"KeepsItWaiting",
     [](const Request&, const Response&) {
       Response wait = Response::Raw("HTTP/1.1 206 Partial Content\r\n");
       wait.pieces = {1};
       wait.piece_delay_ms = 60000;  // ended by the server's destruction
       return wait;
     },
     Which::kEveryExtra, Ends::kIdentical},
    // A long head a byte at a time, each well inside the time-out: given
    // up after one time-out for the whole head.
    {"TricklesItsHead", TrickledHead, Which::kSecond, Ends::kIdentical},
    {"TricklesItsHeadOnEveryExtra", TrickledHead, Which::kEveryExtra, Ends::kIdentical},
};

class SplitFaultHost : public EndRecordingHost {
 protected:
  void SetUp() override {
    MultiTaskDown::SetConnections(4, 64 * 1024);
    tarnel_reader::ForgetHostConnectionLimits();
    EndRecordingHost::SetUp();
  }
  void TearDown() override {
    EndRecordingHost::TearDown();
    MultiTaskDown::SetConnections(1, 0);
    tarnel_reader::ForgetHostConnectionLimits();
  }
  // Stalls end within a second.
  DWORD NetTimeoutMs() const override { return 1000; }

  // Downloads url into f.bin and returns its one end.
  DownloadEnd Download(const std::string& url) {
    const std::string path = SavePath("f.bin");
    EXPECT_EQ(Start(url, path), 0);
    EXPECT_TRUE(PumpUntil([&] { return !EndsOf(path).empty(); }, 30000));
    Finish();
    EXPECT_EQ(EndsOf(path).size(), 1u);
    return EndsOf(path).empty() ? DownloadEnd{} : EndsOf(path)[0];
  }
};

class RangeFaultTest : public SplitFaultHost, public ::testing::WithParamInterface<RangeFault> {};

TEST_P(RangeFaultTest, EndsIdenticalOrFailsClearly) {
  const RangeFault& c = GetParam();
  TestServer server;
  std::atomic<int> count{0};
  server.Set("/f.bin", [&](const Request& r) {
    const int n = ++count;
    Response good = Good(r, c.by_date);
    const bool ranged = !r.Header("If-Range").empty();
    bool faulty = c.which == Which::kSecond ? n == 2 : ranged;
    if (faulty && c.which == Which::kBesideAnother) {
      // A connection that has just ended is given a moment to be gone.
      for (int wait = 0; wait < 10 && server.OpenConnections() > 1; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      faulty = server.OpenConnections() > 1;
    }
    return faulty ? c.answer(r, good) : good;
  });
  const DownloadEnd end = Download(server.Url("/f.bin"));
  const std::string kept = ReadFile(SavePath("f.bin"));
  if (c.ends == Ends::kIdentical) {
    EXPECT_TRUE(end.completed) << end.cause << " " << end.how.text;
    EXPECT_TRUE(kept == kV1);
    EXPECT_EQ(DoneRows().size(), 1u);
    EXPECT_EQ(ShownFiles().size(), 1u);
  } else {
    EXPECT_FALSE(end.completed);
    EXPECT_NE(end.cause, TARNEL_CAUSE_NONE);
    // What a continuation takes as held is the version's own bytes: the
    // file's first bytes, or the ranges recorded beside it.
    const std::string url = server.Url("/f.bin");
    const tarnel_reader::Continuation next =
        tarnel_reader::PlanContinuation(url.c_str(), SavePath("f.bin").c_str());
    EXPECT_TRUE(next.ranged);
    if (next.split) {
      EXPECT_LT(tarnel_reader::RangesSize(next.done), kV1.size());
      for (const tarnel_reader::ByteRange& range : next.done) {
        ASSERT_LE(range.end, kept.size());
        EXPECT_TRUE(kept.compare(range.first, range.end - range.first, kV1, range.first,
                                 range.end - range.first) == 0);
      }
    } else {
      EXPECT_LT(kept.size(), kV1.size());
      EXPECT_TRUE(kept == kV1.substr(0, kept.size()));
    }
    EXPECT_TRUE(DoneRows().empty());
    EXPECT_TRUE(ShownFiles().empty());
  }
  // Every later request asks for a closed range with the validator.
  const std::vector<Request> requests = server.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Range"), "bytes=0-");
  for (size_t k = 1; k < requests.size(); ++k) {
    unsigned long long a = 0, b = 0;
    char end_of_value = 0;
    EXPECT_EQ(
        sscanf(requests[k].Header("Range").c_str(), "bytes=%llu-%llu%c", &a, &b, &end_of_value), 2)
        << requests[k].Header("Range");
    EXPECT_LE(a, b);
    EXPECT_LT(b, kV1.size());
    EXPECT_EQ(requests[k].Header("If-Range"), c.by_date ? kDate : kEtag);
  }
  // Connections that fail are not opened again and again.
  EXPECT_LE(server.Connections(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Faults, RangeFaultTest, ::testing::ValuesIn(kRangeFaults),
                         [](const ::testing::TestParamInfo<RangeFault>& info) {
                           return std::string(info.param.name);
                         });

// A server that serves one connection and then stops listening, so that
// every extra connection is refused at its connect.
class OneConnectionServer {
 public:
  explicit OneConnectionServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = tarnel_test::ListenOnLoopback(1, &port_);
    if (listener_ < 0) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneConnectionServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/f.bin"; }

 private:
  void Serve() {
    pollfd ready{listener_, POLLIN, 0};
    while (!stop_ && poll(&ready, 1, 50) != 1) {
    }
    const int fd = stop_ ? -1 : accept(listener_, nullptr, nullptr);
    close(listener_);  // refused from now on
    listener_ = -1;
    if (fd < 0) return;
    std::string request;
    char byte;
    while (request.find("\r\n\r\n") == std::string::npos && recv(fd, &byte, 1, 0) == 1) {
      request.push_back(byte);
    }
    // Paced, so that the extra connections are tried meanwhile.
    for (size_t sent = 0; !stop_ && sent < answer_.size(); sent += 8192) {
      const size_t piece = std::min<size_t>(8192, answer_.size() - sent);
      if (send(fd, answer_.data() + sent, piece, MSG_NOSIGNAL) != static_cast<ssize_t>(piece)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    close(fd);
  }

  const std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Extra connections that die at their connect: the first answer carries
// the whole file.
TEST_F(SplitFaultHost, ExtraConnectionsRefusedAtTheirConnect) {
  OneConnectionServer server(
      "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 0-" +
      std::to_string(kV1.size() - 1) + "/" + std::to_string(kV1.size()) +
      "\r\nContent-Length: " + std::to_string(kV1.size()) + "\r\n\r\n" + kV1);
  const DownloadEnd end = Download(server.Url());
  EXPECT_TRUE(end.completed) << end.cause << " " << end.how.text;
  EXPECT_TRUE(ReadFile(SavePath("f.bin")) == kV1);
}

// A front for a server on backend: the first connection is carried to it
// byte for byte; every later one is answered with bytes that are not TLS
// and closed, so that a TLS client's handshake on it fails.
class FirstConnectionFront {
 public:
  explicit FirstConnectionFront(int backend) : backend_(backend) {
    listener_ = tarnel_test::ListenOnLoopback(16, &port_);
    if (listener_ < 0) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~FirstConnectionFront() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (carrier_.joinable()) carrier_.join();
    if (listener_ >= 0) close(listener_);
  }
  FirstConnectionFront(const FirstConnectionFront&) = delete;
  FirstConnectionFront& operator=(const FirstConnectionFront&) = delete;

  int port() const { return port_; }
  int refused() const { return refused_.load(); }

 private:
  void Serve() {
    bool first = true;
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 50) != 1) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      if (!first) {
        static const char kNotTls[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
        send(fd, kNotTls, sizeof kNotTls - 1, MSG_NOSIGNAL);
        close(fd);
        ++refused_;
        continue;
      }
      first = false;
      carrier_ = std::thread([this, fd] { Carry(fd); });
    }
  }
  void Carry(int client) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(backend_));
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    if (server >= 0 &&
        connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char bytes[16384];
      bool open = true;
      while (open && !stop_) {
        if (poll(ends, 2, 50) <= 0) continue;
        for (int k = 0; k < 2 && open; ++k) {
          if (ends[k].revents == 0) continue;
          const ssize_t n = recv(ends[k].fd, bytes, sizeof bytes, 0);
          open = n > 0 && send(ends[1 - k].fd, bytes, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
        }
      }
    }
    if (server >= 0) close(server);
    close(client);
  }

  const int backend_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::thread thread_;
  std::thread carrier_;
};

// Over HTTPS, extra connections whose TLS handshake fails: the download
// completes over the first connection.
TEST_F(SplitFaultHost, ExtraConnectionsFailTheirTlsHandshake) {
  TestServer server(TlsOptions{});
  server.Set("/f.bin", [](const Request& r) { return Good(r, false); });
  FirstConnectionFront front(server.port());
  const DownloadEnd end = Download("https://127.0.0.1:" + std::to_string(front.port()) + "/f.bin");
  EXPECT_TRUE(end.completed) << end.cause << " " << end.how.text;
  EXPECT_TRUE(ReadFile(SavePath("f.bin")) == kV1);
  EXPECT_GE(front.refused(), 1);
  EXPECT_EQ(server.Connections(), 1u);
}

// Many small paced ranges, the extra connections' answers a little late:
// ranges are cut for the connections that finish, and taken back by those
// that read on while their new connections still wait for their answers.
// However that falls out, every byte lands at its own place.
TEST_F(SplitFaultHost, RangesCutAndTakenBackLandAtTheirPlaces) {
  MultiTaskDown::SetConnections(4, 565);
  const std::string body = kV1.substr(0, 28272);
  TestServer server;
  server.Set("/f.bin", [&body](const Request& r) {
    Response answer = Response::Ranged(r, body, kEtag);
    answer.pieces = {std::max<size_t>(1, answer.body.size() / 3)};
    answer.piece_delay_ms = 2;
    if (!r.Header("If-Range").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return answer;
  });
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::string path = SavePath("cut" + std::to_string(round) + ".bin");
    ASSERT_EQ(Start(server.Url("/f.bin"), path), 0);
    ASSERT_TRUE(PumpUntil([&] { return !EndsOf(path).empty(); }, 10000));
    EXPECT_TRUE(EndsOf(path)[0].completed);
    EXPECT_TRUE(PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }));
    EXPECT_TRUE(ReadFile(path) == body);
  }
  Finish();
}

}  // namespace
}  // namespace tarnel_test
