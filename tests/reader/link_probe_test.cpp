// The link probes, the request text and the engine's HTTP connections,
// against the loopback test server.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "NetSocketEx.h"
#include "TarnelHttpParser.h"
#include "parse_owners.h"
#include "test_server.h"

// Reaches the private members of MultiTaskDown.
struct MultiTaskDownTestAccess {
  // GetReqHeader hands back a heap block that the caller must release with free, so the text is
  // copied into a string first and the tests never hold the raw pointer.
  static std::string ReqHeader(MultiTaskDown& m, const char* host, int port, const char* path) {
    char* text = m.GetReqHeader("GET", host, port, path);
    std::string copy = text;
    free(text);
    return copy;
  }
  // ParseUrl works on writable character buffers, so the link is copied with its terminating zero
  // and the results are turned into strings afterwards.
  static bool ParseUrl(MultiTaskDown& m, const char* url, std::string* host, std::string* path,
                       int* port) {
    std::vector<char> link(url, url + strlen(url) + 1);
    // Both output buffers start zero-filled, so a parse that writes nothing reads back as two
    // empty strings, which is what the empty link's case expects. Each is sized from the link plus
    // four bytes.
    std::vector<char> h(link.size() + 4), p(link.size() + 4);
    bool ok = m.ParseUrl(url ? link.data() : nullptr, h.data(), p.data(), port);
    *host = h.data();
    *path = p.data();
    // The outputs are copied before this return whatever the result was, so a failed parse can be
    // checked for its host, path and port too.
    return ok;
  }
  // The header is taken by value because GetReceiveLength wants a writable pointer.
  static unsigned long ReceiveLength(MultiTaskDown& m, std::string header) {
    return m.GetReceiveLength(&header[0]);
  }
  // A socket that is not null belongs to the caller, who gives it back through Drop.
  static NetSocketEx* Open(MultiTaskDown& m, const char* host, int port) {
    std::string h = host;
    return m.NewNetSocketEx(&h[0], port);
  }
  static void Drop(MultiTaskDown& m, NetSocketEx* sock) { m.DeleteFailedNetSocketEx(sock); }
};

namespace {

using tarnel_test::RefusingPort;
using tarnel_test::Response;
using tarnel_test::ServerCert;
using tarnel_test::TestPki;
using tarnel_test::TestServer;
using tarnel_test::TlsOptions;

using Resp = tarnel_parser::RespPtr;

// Chooses both the entry point that Run calls and which of the two servers counts as the test's
// own.
enum class Probe { kHttp, kHttps };

// Each TEST_P below runs once for each Probe value. Both servers are up in either run, so a
// redirect can cross from one scheme to the other.
class LinkProbeTest : public ::testing::TestWithParam<Probe> {
 protected:
  // Runs once before the suite's tests, since the HTTPS probe gives null for a server whose
  // certificate it cannot verify.
  static void SetUpTestSuite() { TestPki::Get().TrustTestCa(); }
  // The time-out is in milliseconds and holds for the whole process, not for one manager, so
  // TearDown has to put it back with 0 or it would carry over into later tests.
  void SetUp() override { SetNetTimeoutForTesting(5000); }
  void TearDown() override { SetNetTimeoutForTesting(0); }

  // The server of the probe under test, and the one of the other scheme.
  TestServer& own() { return GetParam() == Probe::kHttp ? http_ : https_; }
  TestServer& other() { return GetParam() == Probe::kHttp ? https_ : http_; }

  // The probes take a writable link, hence the local copy. The returned Resp owns the record, and
  // it is empty when the probe gave null.
  Resp Run(const std::string& url) {
    std::string link = url;
    return Resp(GetParam() == Probe::kHttp ? manager_.RespAutoAllocStructHTTP(&link[0])
                                           : manager_.RespAutoAllocStructHTTPS(&link[0]));
  }

  MultiTaskDown manager_;
  TestServer http_;
  TestServer https_{TlsOptions{ServerCert::kLocalhost}};
};

TEST_P(LinkProbeTest, FinalAnswerWithLengthAndFileName) {
  own().Set("/get/file.bin",
            Response::Ok("hello", {"Content-Disposition: attachment; filename=\"report.pdf\""}));
  Resp resp = Run(own().Url("/get/file.bin"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->content_length, 5);
  EXPECT_STREQ(resp->file_name, "report.pdf");

  // One request shows that the probe got status, length and file name from a single GET.
  ASSERT_EQ(own().Requests().size(), 1u);
  const std::string expected =
      "GET /get/file.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(own().port()) + "\r\n";
  // Only the start of the head is compared here; the fixed lines after Host are pinned by the
  // RequestText tests. The Host line must carry the port.
  EXPECT_EQ(own().Requests()[0].head.substr(0, expected.size()), expected);
}

TEST_P(LinkProbeTest, InterimAnswersBeforeTheFinalOneAreSkipped) {
  // All three heads arrive as one answer, each closed by its blank line. Stopping at the first
  // would report status 100 with no length and no name, so the expected values can only come from
  // the third.
  own().Set("/get/file.bin",
            Response::Raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
                          "Link: </s.css>; rel=preload\r\n\r\nHTTP/1.1 200 OK\r\n"
                          "Content-Length: 5\r\nContent-Disposition: attachment; "
                          "filename=\"report.pdf\"\r\n\r\nhello"));
  Resp resp = Run(own().Url("/get/file.bin"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->content_length, 5);
  EXPECT_STREQ(resp->file_name, "report.pdf");
  // Skipping the interim answers must not leave a failure cause behind either.
  EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_NONE);
}

TEST_P(LinkProbeTest, FollowsARedirectChain) {
  own().Set("/a", Response::Redirect(301, own().Url("/b")));
  own().Set("/b", Response::Redirect(302, own().Url("/c")));
  own().Set("/c", Response::Redirect(307, own().Url("/final")));
  // This Content-Disposition has no "attachment" before the parameter, and the file name must
  // still be found.
  own().Set("/final", Response::Ok("0123456789", {"Content-Disposition: filename=\"f.zip\""}));
  Resp resp = Run(own().Url("/a"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->content_length, 10);
  EXPECT_STREQ(resp->file_name, "f.zip");
  for (const char* target : {"/a", "/b", "/c", "/final"})
    EXPECT_EQ(own().Hits(target), 1u) << target;
}

// The record a host reads and the walk agree on which answers are
// redirects: a redirect status whose head has no Location line (only a
// field that ends in "Location") is the final answer, and its record names
// no place to go; every status the walk follows leads to the final answer.
TEST_P(LinkProbeTest, TheRecordNamesAPlaceToGoOnlyWhereTheWalkWent) {
  struct Case {
    const char* name;
    const char* head;  // the first hop's status line and fields
    int status;        // the record's status
    size_t requests;   // the hops the walk made
  } const cases[] = {
      {"301 with Content-Location", "301 Moved\r\nContent-Location: /elsewhere", 301, 1},
      {"302 with X-Location", "302 Found\r\nX-Location: /elsewhere", 302, 1},
      {"307 with an empty Location", "307 Again\r\nLocation:", 307, 1},
      {"303 to the file", "303 See Other\r\nLocation: /elsewhere", 200, 2},
      {"308 to the file", "308 Permanent\r\nLocation: /elsewhere", 200, 2},
  };
  // The target exists, so a walk that wrongly took Content-Location or X-Location for Location
  // would show up as status 200 and two requests.
  own().Set("/elsewhere", Response::Ok("final"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c is a reference into the array, so the pointer difference is the case's index: the links
    // run from /from-0 to /from-4 and no case reuses another's answer.
    const std::string target = std::string("/from-") + std::to_string(&c - cases);
    own().Set(target,
              Response::Raw(std::string("HTTP/1.1 ") + c.head + "\r\nContent-Length: 0\r\n\r\n"));
    // The server's request list grows over the whole loop, so only the difference belongs to this
    // case. The fourth case, for example, starts at 3 and ends at 5.
    const size_t before = own().Requests().size();
    Resp resp = Run(own().Url(target));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(own().Requests().size() - before, c.requests);
    // A final answer's record names the link itself; after redirects, the
    // link the walk ended on.
    EXPECT_STREQ(resp->location, c.requests == 1 ? "" : own().Url("/elsewhere").c_str());
    // A record that both counts as moved and names a location would send its reader on once more
    // after the walk had already finished.
    EXPECT_FALSE(TarnelHttpParser::IsMovedOrginalUrl(resp.get()) && resp->location[0] != '\0');
  }
}

TEST_P(LinkProbeTest, RedirectToItselfInAnotherCaseIsFinal) {
  std::string upper = own().Url("/SELF");
  // The cast keeps toupper's argument in the range of unsigned char; a negative char would be
  // undefined behaviour.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  own().Set("/self", Response::Redirect(302, upper));
  Resp resp = Run(own().Url("/self"));
  ASSERT_TRUE(resp);
  // The server answered 302, yet the record says 200: a redirect that differs from the link only
  // in case is reported as the final answer, without a second request.
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(own().Requests().size(), 1u);
}

// Every case starts from /dir/start. A bare "x" stays in /dir, "../" climbs out of it while the
// query is kept, and a location that begins with "//" takes its scheme from the current hop.
TEST_P(LinkProbeTest, ResolvesRelativeLocations) {
  const std::string authority = "//127.0.0.1:" + std::to_string(own().port());
  struct Case {
    std::string location;
    std::string target;
  } const cases[] = {
      {"/x", "/x"},
      {"x", "/dir/x"},
      {"../up/x?q=1", "/up/x?q=1"},
      {authority + "/y", "/y"},
  };
  for (const Case& c : cases) {
    // The start link gets a new answer in every round, while the targets all differ, so a hit
    // count of 1 belongs to this case alone.
    own().Set("/dir/start", Response::Redirect(302, c.location));
    own().Set(c.target, Response::Ok("ok"));
    Resp resp = Run(own().Url("/dir/start"));
    ASSERT_TRUE(resp) << c.location;
    EXPECT_EQ(resp->status, 200) << c.location;
    EXPECT_EQ(own().Hits(c.target), 1u) << c.location;
  }
}

// The Http run goes from HTTP to HTTPS and back, and the Https run does the reverse, so the two
// together cover both changes of scheme on both probes.
TEST_P(LinkProbeTest, EachHopUsesItsOwnScheme) {
  own().Set("/start", Response::Redirect(302, other().Url("/middle")));
  other().Set("/middle", Response::Redirect(302, own().Url("/end")));
  own().Set("/end", Response::Ok("done"));
  Resp resp = Run(own().Url("/start"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->content_length, 4);
  EXPECT_EQ(other().Hits("/middle"), 1u);
  EXPECT_EQ(own().Hits("/end"), 1u);
}

TEST_P(LinkProbeTest, RedirectLoopStopsAfterTwentyRedirects) {
  own().Set("/ping", Response::Redirect(302, "/pong"));
  own().Set("/pong", Response::Redirect(302, "/ping"));
  Resp resp = Run(own().Url("/ping"));
  ASSERT_TRUE(resp);
  // When the limit is reached, the last answer itself is the record. Odd requests go to /ping, so
  // the 21st does as well, and its 302 is returned instead of null.
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(own().Requests().size(), 21u);  // the first request and 20 redirects
}

// A server that accepts and then closes still yields a record, with status 0. Null is kept for a
// hop that cannot be connected to, as NoServerGivesNull checks.
TEST_P(LinkProbeTest, ServerThatClosesWithoutAnsweringGivesStatusZero) {
  own().Set("/mute", Response::NoAnswer());
  Resp resp = Run(own().Url("/mute"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 0);
}

// The hop that did not answer has no status of its own: the record does not
// pass it off as the previous hop's redirect.
TEST_P(LinkProbeTest, KeptRecordOfARedirectThatEndsWithoutAnswer) {
  own().Set("/moved", Response::Redirect(302, "/mute"));
  own().Set("/mute", Response::NoAnswer());
  Resp resp = Run(own().Url("/moved"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 0);
}

TEST_P(LinkProbeTest, NoServerGivesNull) {
  std::string scheme = GetParam() == Probe::kHttp ? "http" : "https";
  RefusingPort refusing;
  std::string dead = refusing.Url("/x", scheme);
  EXPECT_FALSE(Run(dead));
  // The first hop answers here, but the failed connection at the second still makes the whole
  // result null; the redirect's record is not returned in its place.
  own().Set("/to-dead", Response::Redirect(302, dead));
  EXPECT_FALSE(Run(own().Url("/to-dead")));
}

TEST_P(LinkProbeTest, ShortAnswerOnAKeptConnectionReturnsAtOnce) {
  // The body trickles out for hours behind a complete header, and no
  // time-out ends a wait for it; the probe needs the header only and must
  // not wait for the body.
  Response slow = Response::Ok(std::string(100, 'b'));
  slow.pieces = {1};
  slow.piece_delay_ms = 60 * 60 * 1000;
  slow.keep_alive = true;
  own().Set("/slow", slow);
  // With the fixture's 5 seconds, a probe that wrongly waited for the body could be cut short and
  // still pass. TearDown resets this value too.
  SetNetTimeoutForTesting(10 * 60 * 1000);  // past ctest's bound for the test
  Resp resp = Run(own().Url("/slow"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  // The length comes from the header alone, as the 100 bytes have not arrived by then.
  EXPECT_EQ(resp->content_length, 100);
}

INSTANTIATE_TEST_SUITE_P(BothProbes, LinkProbeTest, ::testing::Values(Probe::kHttp, Probe::kHttps),
                         [](const ::testing::TestParamInfo<Probe>& info) {
                           // These become the suffixes of the test names in place of indexes.
                           // GoogleTest accepts only letters, digits and underscores here.
                           return info.param == Probe::kHttp ? "Http" : "Https";
                         });

TEST(HttpsProbe, CertificateThatDoesNotVerifyGivesNull) {
  // This is a plain TEST without the fixture, so it sets up the trust and the time-out itself and
  // resets the time-out at its end.
  TestPki::Get().TrustTestCa();
  SetNetTimeoutForTesting(5000);
  for (ServerCert cert : {ServerCert::kOtherHost, ServerCert::kUntrusted, ServerCert::kExpired}) {
    TestServer server(TlsOptions{cert});
    server.Set("/x", Response::Ok("x"));
    MultiTaskDown manager;
    std::string link = server.Url("/x");
    EXPECT_EQ(manager.RespAutoAllocStructHTTPS(&link[0]), nullptr) << static_cast<int>(cert);
    // No request may reach the server: the probe has to give up during the handshake, before the
    // link's path is sent.
    EXPECT_EQ(server.Hits("/x"), 0u);
  }
  SetNetTimeoutForTesting(0);
}

// The path is passed without its leading slash, which GetReqHeader adds, and the port is written
// even when it is 80. Comparing the whole text also fixes the order of the lines and the closing
// blank line.
TEST(RequestText, RequestLineHostLineAndFixedBlock) {
  MultiTaskDown m;
  EXPECT_EQ(MultiTaskDownTestAccess::ReqHeader(m, "example", 80, "a/b.zip"),
            "GET /a/b.zip HTTP/1.1\r\n"
            "Host: example:80\r\n"
            "User-Agent: Mozilla/5.0 (Windows NT 5.1; rv:26.0) Gecko/20100101 Firefox/26.0\r\n"
            "Cache-Control: max-age=0\r\n"
            "Accept: */*\r\n"
            "Accept-Charset: ISO-8859-1,UTF-8;q=0.7,*;q=0.7\r\n"
            "Accept-Language: de,en;q=0.7,en-us;q=0.3\r\n"
            "Referer: https://www.google.com/\r\n"
            "Connection: keep-alive\r\n"
            "\r\n");
}

TEST(RequestText, LongPathIsKeptWhole) {
  MultiTaskDown m;
  std::string path(20000, 'p');
  std::string text = MultiTaskDownTestAccess::ReqHeader(m, "h", 443, path.c_str());
  // Position 0 means the text begins with the complete request line, so none of the 20000
  // characters was dropped. The check after it shows that the end was not cut off either.
  EXPECT_EQ(text.find("GET /" + path + " HTTP/1.1\r\nHost: h:443\r\n"), 0u);
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
}

TEST(EngineParseUrl, SplitsHostPathAndPort) {
  struct Case {
    const char* url;
    bool ok;
    // The host keeps its port text as written, even when that port is rejected, and the path comes
    // without its leading slash, the form GetReqHeader takes.
    const char* host;
    const char* path;
    // Without a port in the link, the scheme decides: 443 for https, 80 for http and 0 when there
    // is no scheme. 73537 is 65536 + 8001, so a value cut to 16 bits would pass for port 8001; it
    // must give 0.
    int port;
  } const cases[] = {
      {"http://example.com:8080/dir/file.zip", true, "example.com:8080", "dir/file.zip", 8080},
      {"https://example.com/x", true, "example.com", "x", 443},
      {"http://example.com", true, "example.com", "", 80},
      {"example.com", true, "example.com", "", 0},
      // An IPv6 address's own ":"s are skipped: the port follows "]:".
      {"http://[::1]:8080/x", true, "[::1]:8080", "x", 8080},
      {"https://[2001:db8::1]/x", true, "[2001:db8::1]", "x", 443},
      {"http://[::1]", true, "[::1]", "", 80},
      {"http://[::1", true, "[::1", "", 80},
      // The port as the parser reads it: 1 to 65535 in digits, else 0.
      {"http://h:73537/x", true, "h:73537", "x", 0},
      {"http://h:8001abc/x", true, "h:8001abc", "x", 0},
      {"http://h:+8001/x", true, "h:+8001", "x", 0},
      {"http://[::1]:99999/x", true, "[::1]:99999", "x", 0},
      {"", false, "", "", 0},
  };
  MultiTaskDown m;
  for (const Case& c : cases) {
    std::string host, path;
    // No case expects -1, so a parse that left the port unset would fail, the empty link included,
    // where 0 must be written.
    int port = -1;
    EXPECT_EQ(MultiTaskDownTestAccess::ParseUrl(m, c.url, &host, &path, &port), c.ok) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
  }
}

TEST(EngineReceiveLength, ReadsTheCaseSensitiveHeader) {
  struct Case {
    const char* header;
    // 0 stands for a missing header, a name in other case and a value without digits alike, so a
    // caller cannot tell these apart. 5000000000 needs more than 32 bits, and a number too large
    // for the type gives ULONG_MAX instead of wrapping round.
    unsigned long length;
  } const cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 1234},
      {"HTTP/1.1 200 OK\r\ncontent-length: 1234\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\n\r\n", 0},
      {"Content-Length: 5000000000\n", 5000000000ul},
      {"Content-Length: abc\r\n", 0},
      {"Content-Length:", 0},
      {"Content-Length: 99999999999999999999999\r\n", ULONG_MAX},
  };
  MultiTaskDown m;
  for (const Case& c : cases) {
    EXPECT_EQ(MultiTaskDownTestAccess::ReceiveLength(m, c.header), c.length) << c.header;
  }
}

TEST(EngineConnection, OpensWithTheEngineTimeoutsAndDrops) {
  TestServer server;
  MultiTaskDown m;
  // The time-out has to be set before the socket is opened, because it is applied then. Resetting
  // it right after the opening does not change the socket, which is why the options read below
  // still show 2500 ms.
  SetNetTimeoutForTesting(2500);
  NetSocketEx* sock = MultiTaskDownTestAccess::Open(m, "localhost", server.port());
  SetNetTimeoutForTesting(0);
  ASSERT_NE(sock, nullptr);
  timeval tv{};
  int len = sizeof(tv);
  EXPECT_TRUE(sock->GetSockOpt(SO_RCVTIMEO, &tv, &len, SOL_SOCKET));
  EXPECT_EQ(tv.tv_sec, 2);
  // 2500 ms is split into 2 whole seconds and 500000 microseconds; dropping the remainder would
  // shorten the wait to 2 seconds.
  EXPECT_EQ(tv.tv_usec, 500000);
  EXPECT_TRUE(sock->GetSockOpt(SO_SNDTIMEO, &tv, &len, SOL_SOCKET));
  EXPECT_EQ(tv.tv_sec, 2);
  MultiTaskDownTestAccess::Drop(m, sock);
  // Dropping null must be harmless, so a caller may pass on the result of a failed open.
  MultiTaskDownTestAccess::Drop(m, nullptr);

  RefusingPort refusing;
  EXPECT_EQ(MultiTaskDownTestAccess::Open(m, "127.0.0.1", refusing.port()), nullptr);
  // The failed open cleans up after itself, and that must not overwrite the error code of the
  // connect. It is read at once, before another socket call can change it.
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

}  // namespace
