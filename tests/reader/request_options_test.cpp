// A host's request options for one download (TarnelFileReaderWithOptions):
// the fields every hop gets, the credentials that stay on the link's
// origin, the fields refused, the time-outs and unverified TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "engine_host.h"
#include "full_listener.h"
#include "test_server.h"

namespace {

using tarnel_test::Body;
using tarnel_test::EngineHost;
using tarnel_test::FullListener;
using tarnel_test::ReadFile;
using tarnel_test::Request;
using tarnel_test::Response;
using tarnel_test::ServerCert;
using tarnel_test::TestServer;
using tarnel_test::TlsOptions;

class RequestOptionsTest : public EngineHost {
 protected:
  DWORD NetTimeoutMs() const override { return 5000; }
};

// Count of the header lines of a request named name.
int CountFields(const Request& request, const std::string& name) {
  int count = 0;
  size_t at = 0;
  for (size_t end; (end = request.head.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = request.head.substr(at, end - at);
    count += line.size() > name.size() && line[name.size()] == ':' &&
                     _strnicmp(line.c_str(), name.c_str(), name.size()) == 0
                 ? 1
                 : 0;
  }
  return count;
}

// Every hop on the link's origin gets every field; the first hop on another
// origin keeps the User-Agent, Referer and plain fields but loses the Cookie,
// the Authorization and a Proxy-Authorization, for the rest of the chain,
// even when it leads back.
TEST_F(RequestOptionsTest, FieldsReachEveryHopCredentialsOnlyTheOrigin) {
  TestServer first, other;
  const std::string body = Body(5000, 1);
  first.Set("/start", Response::Redirect(302, "/same"));
  first.Set("/same", Response::Redirect(302, other.Url("/away")));
  other.Set("/away", Response::Redirect(302, first.Url("/back")));
  first.Set("/back", Response::Ok(body));
  const char* fields[] = {"X-Token: abc",
                          "Accept-Language:  fr ",
                          "Authorization: Bearer t0k",
                          "X-Twice: 1",
                          "X-Twice: 2",
                          "Proxy-Authorization: Basic cHU6cHc="};
  TarnelRequestOptions options{};
  options.user_agent = "tarnel-test/1";
  options.referer = "http://referrer.example/page";
  options.cookie = "session=s3cret";
  options.fields = fields;
  options.field_count = 6;
  ASSERT_EQ(StartWith(first.Url("/start"), SavePath("f.bin"), options), 0);
  Finish();
  EXPECT_TRUE(ReadFile(SavePath("f.bin")) == body);

  std::vector<Request> hops = first.Requests();
  std::vector<Request> away = other.Requests();
  ASSERT_EQ(hops.size(), 3u);
  ASSERT_EQ(away.size(), 1u);
  hops.insert(hops.begin() + 2, away[0]);
  for (size_t i = 0; i < hops.size(); ++i) {
    const Request& r = hops[i];
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.Header("User-Agent"), "tarnel-test/1");
    EXPECT_EQ(r.Header("Referer"), "http://referrer.example/page");
    EXPECT_EQ(r.Header("X-Token"), "abc");
    EXPECT_EQ(r.Header("Accept-Language"), "fr");
    EXPECT_EQ(CountFields(r, "Accept-Language"), 1);
    EXPECT_EQ(CountFields(r, "User-Agent"), 1);
    EXPECT_EQ(CountFields(r, "X-Twice"), 2);
    // The block's other fields stay.
    EXPECT_EQ(r.Header("Accept"), "*/*");
    const bool on_origin = i < 2;
    EXPECT_EQ(r.Header("Cookie"), on_origin ? "session=s3cret" : "");
    EXPECT_EQ(r.Header("Authorization"), on_origin ? "Bearer t0k" : "");
    EXPECT_EQ(r.Header("Proxy-Authorization"), on_origin ? "Basic cHU6cHc=" : "");
  }
}

// An empty referer sends none; the plain start keeps the engine's block.
TEST_F(RequestOptionsTest, NoRefererAndTheSpecifiedBlock) {
  TestServer server;
  server.Set("/f", Response::Ok("x"));
  TarnelRequestOptions options{};
  options.referer = "";
  ASSERT_EQ(StartWith(server.Url("/f"), SavePath("a"), options), 0);
  ASSERT_EQ(Start(server.Url("/f"), SavePath("b")), 0);
  Finish();
  std::vector<Request> asked = server.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(CountFields(asked[0], "Referer"), 0);
  EXPECT_EQ(asked[1].Header("Referer"), "https://www.google.com/");
  EXPECT_EQ(asked[0].Header("User-Agent"), asked[1].Header("User-Agent"));
}

// The names of a request's fields, in order, after its request line.
std::vector<std::string> FieldNames(const Request& request) {
  std::vector<std::string> names;
  size_t at = request.head.find("\r\n");
  for (size_t end; at != std::string::npos &&
                   (end = request.head.find("\r\n", at + 2)) != std::string::npos && end > at + 2;
       at = end) {
    const std::string line = request.head.substr(at + 2, end - at - 2);
    names.push_back(line.substr(0, line.find(':')));
  }
  return names;
}

// A download with its own identity names the host and nothing of a
// browser; what the host gives still goes.
TEST_F(RequestOptionsTest, OwnIdentitySendsOnlyWhatTheHostGives) {
  TestServer server;
  for (int i = 0; i < 4; ++i) server.Set("/f" + std::to_string(i), Response::Ok("x"));
  const char* language[] = {"Accept-Language: fr"};
  struct Case {
    const char* user_agent;
    const char* referer;
    const char* const* fields;
    std::vector<std::string> names;
    const char* agent_seen;
    const char* referer_seen;
  } cases[] = {
      {"host/1.0",
       nullptr,
       nullptr,
       {"Host", "User-Agent", "Accept", "Connection"},
       "host/1.0",
       ""},
      {nullptr, nullptr, nullptr, {"Host", "Accept", "Connection"}, "", ""},
      {"host/1.0", "", nullptr, {"Host", "User-Agent", "Accept", "Connection"}, "host/1.0", ""},
      {"a/2",
       "http://r.example/",
       language,
       {"Host", "User-Agent", "Accept", "Accept-Language", "Referer", "Connection"},
       "a/2",
       "http://r.example/"},
  };
  int n = 0;
  for (const Case& c : cases) {
    TarnelRequestOptions options{};
    options.own_identity = 1;
    options.user_agent = c.user_agent;
    options.referer = c.referer;
    options.fields = c.fields;
    options.field_count = c.fields != nullptr ? 1 : 0;
    const std::string name = "f" + std::to_string(n++);
    ASSERT_EQ(StartWith(server.Url("/" + name), SavePath(name), options), 0) << name;
  }
  Finish();
  const std::vector<Request> requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const Request& asked : requests) {
    SCOPED_TRACE(asked.target);
    const Case& c = cases[asked.target[2] - '0'];
    EXPECT_EQ(FieldNames(asked), c.names);
    EXPECT_EQ(asked.Header("User-Agent"), c.agent_seen);
    EXPECT_EQ(asked.Header("Referer"), c.referer_seen);
    EXPECT_EQ(asked.Header("Accept"), "*/*");
  }
}

// Fields that would frame the message, or start another field, refuse the
// start before anything is sent.
TEST_F(RequestOptionsTest, RefusesFieldsThatReframeOrInject) {
  TestServer server;
  server.Set("/f", Response::Ok("x"));
  struct Case {
    const char* field;
    const char* user_agent;
    const char* cookie;
  } cases[] = {
      {"Host: evil", nullptr, nullptr},
      {"range: bytes=0-", nullptr, nullptr},
      {"Content-Length: 1", nullptr, nullptr},
      {"TRANSFER-ENCODING: chunked", nullptr, nullptr},
      {"Connection: close", nullptr, nullptr},
      {"X-A: b\r\nX-B: c", nullptr, nullptr},
      {"X-A: b\nHost: c", nullptr, nullptr},
      {"X-A: b\rc", nullptr, nullptr},
      {"X-A: b\x7f", nullptr, nullptr},
      {"X-A: b\x01c", nullptr, nullptr},
      {"X-A: \x1b[31m", nullptr, nullptr},
      {nullptr, "agent\x7f", nullptr},
      {"NoColon", nullptr, nullptr},
      {"Bad Name: x", nullptr, nullptr},
      {": empty name", nullptr, nullptr},
      {nullptr, "agent\r\nX-Injected: 1", nullptr},
      {nullptr, nullptr, "a=b\nX-Injected: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field != nullptr ? c.field : c.user_agent != nullptr ? c.user_agent : c.cookie);
    TarnelRequestOptions options{};
    const char* fields[] = {c.field};
    options.fields = c.field != nullptr ? fields : nullptr;
    options.field_count = c.field != nullptr ? 1 : 0;
    options.user_agent = c.user_agent;
    options.cookie = c.cookie;
    EXPECT_EQ(StartWith(server.Url("/f"), SavePath("f"), options), -1);
    EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_BAD_OPTION);
  }
  EXPECT_EQ(server.Connections(), 0u);
  EXPECT_FALSE(std::filesystem::exists(SavePath("f")));
}

// insecure takes a certificate no one vouches for; without it the start is
// refused as before.
TEST_F(RequestOptionsTest, InsecureTakesAnUntrustedCertificate) {
  TestServer server(TlsOptions{ServerCert::kUntrusted});
  const std::string body = Body(100000, 2);
  server.Set("/f", Response::Ok(body));
  TarnelRequestOptions options{};
  EXPECT_EQ(StartWith(server.Url("/f"), SavePath("checked"), options), -1);
  EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_TLS_CERTIFICATE);
  options.insecure = 1;
  ASSERT_EQ(StartWith(server.Url("/f"), SavePath("unchecked"), options), 0);
  Finish();
  EXPECT_TRUE(ReadFile(SavePath("unchecked")) == body);
  // The thread's next start verifies again.
  EXPECT_EQ(server.Hits("/f"), 1u);
}

// The receive time-out is the download's own: a head that never ends, and a
// body that stalls, fail after it, where the engine's never would.
TEST_F(RequestOptionsTest, ReceiveTimeOutIsTheDownloadsOwn) {
  SetNetTimeoutForTesting(tarnel_test::kNoNetTimeOutMs);
  TestServer server;
  Response head = Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n");
  head.pieces = {10};
  head.gated = true;
  server.Set("/head", head);
  Response body = Response::Ok(Body(100000, 3));
  body.pieces = {1000};
  body.gated = true;
  server.Set("/body", body);
  server.CloseGate();
  TarnelRequestOptions options{};
  // Short beside the engine's, which never ends, and long beside a loaded
  // server's first bytes.
  options.receive_timeout_ms = 2000;
  EXPECT_EQ(StartWith(server.Url("/head"), SavePath("h"), options), -1);
  EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_TIMED_OUT);
  ASSERT_EQ(StartWith(server.Url("/body"), SavePath("b"), options), 0);
  EXPECT_TRUE(tarnel_test::PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }, 120000));
  server.OpenGate();
  Finish();
  EXPECT_EQ(std::filesystem::file_size(SavePath("b")), 1000u);
}

// The connect time-out is the download's own, for plain and TLS links: the
// engine's would never end the connect, nor would the system's give up its
// SYNs before the bound against a hang.
TEST_F(RequestOptionsTest, ConnectTimeOutIsTheDownloadsOwn) {
  SetNetTimeoutForTesting(tarnel_test::kNoNetTimeOutMs);
  FullListener silent;
  if (!silent.full()) GTEST_SKIP() << "no listener could be made to stay silent";
  TarnelRequestOptions options{};
  options.connect_timeout_ms = 200;
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    const std::string url =
        std::string(scheme) + "://127.0.0.1:" + std::to_string(silent.port()) + "/f";
    int result = 0;
    TarnelFailure why{};
    ASSERT_TRUE(tarnel_test::ReturnsWithin(60000, [&] {
      result = StartWith(url, SavePath("f"), options);
      why = MultiTaskDown::GetLastStartError();
    }));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(why.cause, TARNEL_CAUSE_CONNECT_TIMED_OUT);
  }
}

}  // namespace
