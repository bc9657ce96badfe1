// A run's cookies (TarnelCookieJar) against loopback servers: cookies set
// by a first file, a redirect hop or a 401 answer go with the later
// requests they match, on every connection of a split download, and with
// no request they do not match (another host, another path, plain http for
// a secure one). A Domain that is a public suffix is refused, on a walk
// whose hops name hosts under "co.uk" while connecting to 127.0.0.1.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "TarnelCookieJar.h"
#include "download/redirect_walk.h"
#include "end_recording_host.h"
#include "engine_host.h"
#include "test_pki.h"
#include "test_server.h"

namespace {

using tarnel_test::Body;
using tarnel_test::EndRecordingHost;
using tarnel_test::ReadFile;
using tarnel_test::Request;
using tarnel_test::Response;
using tarnel_test::TestServer;
using tarnel_test::TlsOptions;

struct JarFree {
  void operator()(TarnelCookieJar* jar) const { TarnelCookieJarFree(jar); }
};
using Jar = std::unique_ptr<TarnelCookieJar, JarFree>;

// An answer of status with body and headers.
Response Answer(const char* status, std::vector<std::string> headers = {}, std::string body = "") {
  Response answer = Response::Ok(std::move(body), std::move(headers));
  answer.status = status;
  return answer;
}

// body, to a request that carries every cookie of needed in its Cookie
// field; 403 otherwise.
TestServer::Handler Needing(std::vector<std::string> needed, std::string body) {
  return [needed, body](const Request& request) {
    const std::string cookie = "; " + request.Header("Cookie") + ";";
    for (const std::string& c : needed)
      if (cookie.find("; " + c + ";") == std::string::npos) return Answer("403 Forbidden");
    return Response::Ok(body);
  };
}

class CookieDownloadTest : public EndRecordingHost {
 protected:
  DWORD NetTimeoutMs() const override { return 5000; }
  void TearDown() override {
    EndRecordingHost::TearDown();
    MultiTaskDown::SetConnections(1, 0);
  }

  // Starts url into name with jar; 0 when placed.
  int StartWith(const std::string& url, const std::string& name, TarnelCookieJar* jar,
                const char* cookie = nullptr) {
    std::vector<char> u(url.begin(), url.end());
    const std::string path = SavePath(name);
    std::vector<char> p(path.begin(), path.end());
    u.push_back('\0');
    p.push_back('\0');
    TarnelStartRequest start{TARNEL_START_FILE, u.data(), p.data(), 0, -1, nullptr, 0};
    TarnelRequestOptions options{};
    options.cookie = cookie;
    options.cookie_jar = jar;
    return manager_.TarnelFileReaderWithOptions(&start, &options);
  }
};

// Set by a first file's answer, a redirect hop and a 401: each later
// request of the run that matches carries them.
TEST_F(CookieDownloadTest, SetByAnyAnswerSentOnLaterRequests) {
  const std::string body = Body(20000, 3);
  TestServer server;
  server.Set("/first", Response::Ok("first", {"Set-Cookie: sid=abc; Path=/"}));
  server.Set("/login", Answer("401 Unauthorized", {"Set-Cookie: seen=1; Path=/"}, "no"));
  Response hop = Response::Redirect(302, "/file");
  hop.headers.push_back("Set-Cookie: hop=2");
  server.Set("/go", hop);
  server.Set("/file", Needing({"sid=abc", "seen=1", "hop=2"}, body));
  Jar jar(TarnelCookieJarCreate());
  ASSERT_EQ(StartWith(server.Url("/first"), "first", jar.get()), 0);
  ASSERT_EQ(StartWith(server.Url("/login"), "login", jar.get()), -1);
  EXPECT_EQ(MultiTaskDown::GetLastStartError().detail, 401);
  ASSERT_EQ(StartWith(server.Url("/go"), "file", jar.get()), 0);
  // The host's own Cookie comes first, the jar's behind it.
  ASSERT_EQ(StartWith(server.Url("/file"), "again", jar.get(), "mine=0"), 0);
  Finish();
  EXPECT_TRUE(ReadFile(SavePath("file")) == body);
  EXPECT_TRUE(ReadFile(SavePath("again")) == body);
  std::vector<Request> asked = server.Requests();
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0].Header("Cookie"), "");
  EXPECT_EQ(asked[1].Header("Cookie"), "sid=abc");
  EXPECT_EQ(asked[2].Header("Cookie"), "sid=abc; seen=1");
  EXPECT_EQ(asked[3].Header("Cookie"), "sid=abc; seen=1; hop=2");
  EXPECT_EQ(asked[4].Header("Cookie"), "mine=0; sid=abc; seen=1; hop=2");
  EXPECT_EQ(TarnelCookieJarCount(jar.get()), 3);
}

// Without a jar nothing is kept, as before.
TEST_F(CookieDownloadTest, NoJarKeepsNothing) {
  TestServer server;
  server.Set("/first", Response::Ok("first", {"Set-Cookie: sid=abc; Path=/"}));
  server.Set("/second", Response::Ok("second"));
  ASSERT_EQ(StartWith(server.Url("/first"), "first", nullptr), 0);
  ASSERT_EQ(StartWith(server.Url("/second"), "second", nullptr), 0);
  Finish();
  std::vector<Request> asked = server.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].Header("Cookie"), "");
}

// A host-only cookie of 127.0.0.1 for /docs goes to neither "localhost"
// (the same server, another host name) nor another path; a secure one set
// over https goes to no plain http request of that host.
TEST_F(CookieDownloadTest, NotSentWhereTheyDoNotMatch) {
  tarnel_test::TestPki::Get().TrustTestCa();
  TestServer plain;
  TestServer tls(TlsOptions{});
  plain.Set("/docs/set", Response::Ok("x", {"Set-Cookie: doc=1"}));
  for (const char* target : {"/docs/read", "/other/read", "/read"})
    plain.Set(target, Response::Ok("y"));
  tls.Set("/set",
          Response::Ok("s", {"Set-Cookie: safe=1; Secure; Path=/", "Set-Cookie: open=1; Path=/"}));
  tls.Set("/read", Response::Ok("t"));
  Jar jar(TarnelCookieJarCreate());
  ASSERT_EQ(StartWith(plain.Url("/docs/set"), "a", jar.get()), 0);
  ASSERT_EQ(StartWith(tls.LocalhostUrl("/set"), "b", jar.get()), 0);
  struct Case {
    std::string url;
    std::string cookie;
  } const cases[] = {
      {plain.Url("/docs/read"), "doc=1"},
      {plain.Url("/other/read"), ""},
      {plain.LocalhostUrl("/docs/read"), "open=1"},
      {plain.LocalhostUrl("/read"), "open=1"},
      {tls.LocalhostUrl("/read"), "safe=1; open=1"},
  };
  int n = 0;
  for (const Case& c : cases) ASSERT_EQ(StartWith(c.url, "r" + std::to_string(n++), jar.get()), 0);
  Finish();
  std::vector<Request> asked = plain.Requests();
  std::vector<Request> secure = tls.Requests();
  asked.insert(asked.end(), secure.begin() + 1, secure.end());
  ASSERT_EQ(asked.size(), 6u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].url);
    EXPECT_EQ(asked[i + 1].Header("Cookie"), cases[i].cookie);
  }
}

// Every connection of a split download carries the run's cookies; the file
// is the source's.
TEST_F(CookieDownloadTest, EverySplitConnectionCarriesThem) {
  MultiTaskDown::SetConnections(4, 64 * 1024);
  const std::string body = Body(1024 * 1024, 7);
  TestServer server;
  server.Set("/login", Response::Ok("ok", {"Set-Cookie: sid=split; Path=/"}));
  // The first answer's body waits until a range of another connection is
  // asked for, so that the split cannot end over one connection.
  TestServer* served = &server;
  server.Set("/big", [&body, served](const Request& request) {
    if (request.Header("Cookie") != "sid=split") return Answer("403 Forbidden");
    Response answer = Response::Ranged(request, body, "\"v1\"");
    answer.pieces = {64 * 1024};
    if (request.Header("If-Range").empty()) {
      answer.gated = true;
    } else {
      served->OpenGate();
    }
    return answer;
  });
  server.CloseGate();
  Jar jar(TarnelCookieJarCreate());
  ASSERT_EQ(StartWith(server.Url("/login"), "login", jar.get()), 0);
  ASSERT_EQ(StartWith(server.Url("/big"), "big.bin", jar.get()), 0);
  Finish();
  EXPECT_TRUE(ReadFile(SavePath("big.bin")) == body);
  std::vector<Request> asked = server.Requests();
  size_t ranges = 0;
  for (const Request& r : asked) {
    if (r.target != "/big") continue;
    ++ranges;
    EXPECT_EQ(r.Header("Cookie"), "sid=split");
  }
  EXPECT_GE(ranges, 2u);
}

// Hops that name hosts under co.uk, each connected to the loopback server:
// a cookie for the suffix itself is refused, one for the registered name
// under it reaches its other host, and a host-only one stays on its host.
TEST_F(CookieDownloadTest, PublicSuffixDomainRefused) {
  TestServer server;
  server.Set("/set", [](const Request&) {
    Response answer = Response::Redirect(302, "http://www.example.co.uk/read");
    answer.headers.push_back("Set-Cookie: everyone=1; Domain=co.uk; Path=/");
    answer.headers.push_back("Set-Cookie: site=1; Domain=example.co.uk; Path=/");
    answer.headers.push_back("Set-Cookie: shop=1; Path=/");
    return answer;
  });
  server.Set("/read", Response::Redirect(302, "http://other.co.uk/read2"));
  server.Set("/read2", Response::Ok("done"));
  std::unique_ptr<ParseUrlObj, void (*)(ParseUrlObj*)> link(TarnelHttpParser::AllocParseUrlObj(),
                                                            TarnelHttpParser::FreeParseUrlObj);
  std::unique_ptr<ParseServerResp, void (*)(ParseServerResp*)> resp(
      TarnelHttpParser::AllocParseServerResp(), TarnelHttpParser::FreeParseServerResp);
  Jar jar(TarnelCookieJarCreate());
  tarnel_reader::WalkOptions options;
  options.download.cookies = jar->jar;
  const int port = server.port();
  options.connect = [port](const tarnel_reader::Transport& transport, const ParseUrlObj&) {
    return transport.Connect("127.0.0.1", port, tarnel_reader::ConnectOptions{}, nullptr);
  };
  tarnel_reader::WalkResult walk = tarnel_reader::WalkRedirects("http://shop.example.co.uk/set",
                                                                link.get(), resp.get(), options);
  ASSERT_EQ(walk.end, tarnel_reader::WalkEnd::kFinal);
  EXPECT_EQ(walk.facts.status, 200);
  std::vector<Request> asked = server.Requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].Header("Host"), "shop.example.co.uk:80");
  EXPECT_EQ(asked[0].Header("Cookie"), "");
  EXPECT_EQ(asked[1].Header("Host"), "www.example.co.uk:80");
  EXPECT_EQ(asked[1].Header("Cookie"), "site=1");
  EXPECT_EQ(asked[2].Header("Host"), "other.co.uk:80");
  EXPECT_EQ(asked[2].Header("Cookie"), "");
  EXPECT_EQ(TarnelCookieJarCount(jar.get()), 2);
}

}  // namespace
