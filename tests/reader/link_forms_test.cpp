// Links as people paste them: the forms read from a link, Locations
// resolved against it, and downloads and probes of such links against the
// loopback test server.
//
// The whole binary runs in a network namespace of its own with nothing but
// a loopback: a link the engine misreads (the host "HTTP" of a
// case-sensitive reading of "HTTP://127.0.0.1/x", the "user" of
// "user:pw@127.0.0.1") reaches no name server. Without the rights to make
// one the tests that connect are skipped.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "NetSocketEx.h"
#include "engine_host.h"
#include "http/link_form.h"
#include "http/request_text.h"
#include "list_window.h"
#include "loopback_network.h"
#include "net/url_resolve.h"
#include "test_server.h"

namespace {

using tarnel_test::Body;
using tarnel_test::DoneRows;
using tarnel_test::EngineHost;
using tarnel_test::PumpUntil;
using tarnel_test::ReadFile;
using tarnel_test::Request;
using tarnel_test::Response;
using tarnel_test::Rows;
using tarnel_test::RunningRows;
using tarnel_test::TestServer;
using tarnel_test::TlsOptions;

// Before main, so before any thread of the test or of gtest.
const std::string g_no_isolation = tarnel_test::EnterLoopbackOnlyNetwork();

#define SKIP_WITHOUT_ISOLATION() \
  if (!g_no_isolation.empty()) GTEST_SKIP() << g_no_isolation

std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// --- The forms of a link ---------------------------------------------------

TEST(ReadLink, FormsOfPastedLinks) {
  struct Case {
    std::string link;
    std::string shown;
    std::string request;
    std::string origin;
    std::string credentials;  // empty: none
  } const cases[] = {
      // The scheme in any case; the host keeps its own.
      {"HTTP://127.0.0.1:8080/x", "HTTP://127.0.0.1:8080/x", "http://127.0.0.1:8080/x",
       "http://127.0.0.1:8080", ""},
      {"Https://Example.COM/a", "Https://Example.COM/a", "https://Example.COM/a",
       "https://example.com:443", ""},
      // No fragment is requested; a second "#" belongs to the first one's.
      {"http://h/x#frag", "http://h/x#frag", "http://h/x", "http://h:80", ""},
      // An empty port is the scheme's (RFC 3986 section 3.2.3).
      {"http://127.0.0.1:/x", "http://127.0.0.1:/x", "http://127.0.0.1/x", "http://127.0.0.1:80",
       ""},
      {"http://h/x?q=1#a#b", "http://h/x?q=1#a#b", "http://h/x?q=1", "http://h:80", ""},
      // Blanks, controls and bytes above 0x7F are encoded in the request
      // only; escapes stay, a "%" that starts none is escaped itself.
      {"http://h/a b.bin", "http://h/a b.bin", "http://h/a%20b.bin", "http://h:80", ""},
      {"http://h/a%20b.bin", "http://h/a%20b.bin", "http://h/a%20b.bin", "http://h:80", ""},
      {"http://h/%e9t%C3%A9", "http://h/%e9t%C3%A9", "http://h/%e9t%C3%A9", "http://h:80", ""},
      {"http://h/\xC3\xA9t\xC3\xA9?q=\t1 2", "http://h/\xC3\xA9t\xC3\xA9?q=\t1 2",
       "http://h/%C3%A9t%C3%A9?q=%091%202", "http://h:80", ""},
      {"http://h/100%.bin?p=%zz&r=%4", "http://h/100%.bin?p=%zz&r=%4",
       "http://h/100%25.bin?p=%25zz&r=%254", "http://h:80", ""},
      {"http://h/file[1].txt", "http://h/file[1].txt", "http://h/file[1].txt", "http://h:80", ""},
      // The request always has a path (RFC 9112 section 3.2.1).
      {"http://h", "http://h", "http://h/", "http://h:80", ""},
      {"http://h?a b", "http://h?a b", "http://h/?a%20b", "http://h:80", ""},
      // The userinfo is neither shown nor requested; user and password are decoded.
      {"http://user:p%40ss@127.0.0.1:8080/secret", "http://127.0.0.1:8080/secret",
       "http://127.0.0.1:8080/secret", "http://127.0.0.1:8080", "user:p@ss"},
      {"http://user:p@ss@h/x", "http://h/x", "http://h/x", "http://h:80", "user:p@ss"},
      {"https://us%20er:%E2%82%AC%3A@h:443/", "https://h:443/", "https://h:443/", "https://h:443",
       "us er:\xE2\x82\xAC:"},
      {"http://user@h/x", "http://h/x", "http://h/x", "http://h:80", "user:"},
      {"http://@h/x", "http://h/x", "http://h/x", "http://h:80", ""},
      {"http://:@h/x", "http://h/x", "http://h/x", "http://h:80", ""},
      // IPv6 addresses keep their brackets and their own spelling.
      {"http://[::1]:8080/x", "http://[::1]:8080/x", "http://[::1]:8080/x", "http://[::1]:8080",
       ""},
      {"HTTP://u:pw@[2001:DB8::1]/x y", "HTTP://[2001:DB8::1]/x y", "http://[2001:DB8::1]/x%20y",
       "http://[2001:db8::1]:80", "u:pw"},
      // An empty port is the scheme's own (RFC 3986 section 3.2.3).
      {"http://h:/x", "http://h:/x", "http://h/x", "http://h:80", ""},
      // Links uriparser cannot read keep their text, less fragment and
      // userinfo, and carry no credentials.
      {"http://[fe80::1%lo]:8080/x y#f", "http://[fe80::1%lo]:8080/x y#f",
       "http://[fe80::1%lo]:8080/x%20y", "", ""},
      {"HTTP://u:pw@[fe80::1%25lo]/x", "HTTP://[fe80::1%25lo]/x", "http://[fe80::1%25lo]/x", "",
       ""},
      {"example.com/a b#f", "example.com/a b#f", "example.com/a%20b", "", ""},
  };
  for (const Case& c : cases) {
    tarnel_reader::LinkForm form = tarnel_reader::ReadLink(c.link);
    SCOPED_TRACE(Printable(c.link));
    EXPECT_EQ(Printable(form.shown), Printable(c.shown));
    EXPECT_EQ(Printable(form.request), Printable(c.request));
    EXPECT_EQ(form.origin, c.origin);
    EXPECT_EQ(form.has_credentials, !c.credentials.empty());
    if (!c.credentials.empty()) {
      EXPECT_EQ(Printable(form.credentials), Printable(c.credentials));
    }
  }
}

// The file name is read from the link as given, not from the request.
TEST(ReadLink, NamedFormKeepsTheTextAsGiven) {
  struct Case {
    std::string link;
    std::string named;
  } const cases[] = {
      {"HTTP://u:p@h/a b.bin#x", "http://h/a b.bin"},
      {"http://h/a%20b.bin", "http://h/a%20b.bin"},
      {"http://h", "http://h"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarnel_reader::ReadLink(c.link).named, c.named) << c.link;
  }
}

TEST(BasicAuthorizationLine, EncodesUserAndPassword) {
  struct Case {
    std::string credentials;
    std::string line;
  } const cases[] = {
      {"user:p@ss", "Authorization: Basic dXNlcjpwQHNz\r\n"},
      {"Aladdin:open sesame", "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},  // RFC 7617
      {"a:", "Authorization: Basic YTo=\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarnel_reader::BasicAuthorizationLine(c.credentials), c.line) << c.credentials;
  }
}

TEST(RequestText, ExtraLinesFollowTheHostLine) {
  std::string text =
      tarnel_reader::RequestText("GET", "h", 80, "x", "Authorization: Basic YTo=\r\n");
  EXPECT_EQ(text.find("GET /x HTTP/1.1\r\nHost: h:80\r\nAuthorization: Basic YTo=\r\nUser-Agent: "),
            0u);
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
  EXPECT_EQ(tarnel_reader::RequestText("GET", "h", 80, "x").find("Authorization"),
            std::string::npos);
}

// --- Locations resolved against the link they answered ----------------------

TEST(ResolveLocation, ReferencesAgainstTheirBase) {
  struct Case {
    std::string base;
    std::string location;
    std::string resolved;
  } const cases[] = {
      {"http://h/dir/start", "/x", "http://h/x"},
      {"http://h/dir/start", "x", "http://h/dir/x"},
      {"http://h/dir/start", "../up/x?q=1", "http://h/up/x?q=1"},
      {"http://h/dir/start?a", "?q", "http://h/dir/start?q"},
      {"http://h:81/dir/start", "//g:82/y", "http://g:82/y"},
      {"http://h/a/b", "/./x/../y", "http://h/y"},
      {"http://h/a", "http://g/a/../b", "http://g/b"},
      {"http://h/x", "", "http://h/x"},
      // The scheme in any case, as written.
      {"http://h/x", "HTTP://127.0.0.1:1/y", "HTTP://127.0.0.1:1/y"},
      {"HTTPS://h/dir/x", "y", "HTTPS://h/dir/y"},
      // "http:x" against an http base is relative (RFC 3986 section 5.2.2).
      {"http://h/a/b", "http:c", "http://h/a/c"},
      // The base's fragment goes on unless the Location has its own (RFC
      // 9110 section 10.2.2).
      {"http://h/x#frag", "/y", "http://h/y#frag"},
      {"http://h/x#frag", "/y#own", "http://h/y#own"},
      // The texts as given: blanks, bytes above 0x7F, escapes, brackets.
      {"http://h/a b/c", "d e", "http://h/a b/d e"},
      {"http://h/a%20b/c", "\xC3\xA9", "http://h/a%20b/\xC3\xA9"},
      {"http://[::1]:8080/a", "b", "http://[::1]:8080/b"},
      // An authority uriparser cannot read is carried over as a whole.
      {"http://[fe80::1%lo]:8080/a/b", "c", "http://[fe80::1%lo]:8080/a/c"},
      // A bare "host/path" reads as http and stays bare.
      {"example.com/dir/x", "y", "example.com/dir/y"},
      {"127.0.0.1:8080/dir/x", "/y", "127.0.0.1:8080/y"},
      {"example.com/dir/x", "https://g/y", "https://g/y"},
      // A Location that cannot be read stands as it is.
      {"http://h/a", "http://[bad", "http://[bad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Printable(tarnel_reader::ResolveLocation(c.base, c.location)), Printable(c.resolved))
        << Printable(c.base) << " + " << Printable(c.location);
  }
}

// --- Downloads and probes of such links -----------------------------------

// Every row text the engine keeps or shows.
std::vector<std::string> AllRowTexts(const Rows& running, const Rows& done, const Rows& list) {
  std::vector<std::string> texts;
  for (const Rows* rows : {&running, &done, &list}) {
    for (const auto& row : *rows) texts.insert(texts.end(), row.begin(), row.end());
  }
  return texts;
}

class LinkFormsDownload : public EngineHost {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_ISOLATION();
    EngineHost::SetUp();
  }
  void TearDown() override {
    if (g_no_isolation.empty()) EngineHost::TearDown();
  }
  DWORD NetTimeoutMs() const override { return 5000; }
  Rows ListRows() { return tarnel_test::ReadListRows(hwnd_); }
};

// Each link is downloaded while its body is held back, so its running row
// and its list row can be read; the server sees the request form.
TEST_F(LinkFormsDownload, PastedLinksAreRequestedNormalisedAndShownAsGiven) {
  TestServer http;
  TestServer https(TlsOptions{});
  TestServer other;  // another port: another origin
  const std::string body = Body(5000, 4);
  Response held = Response::Ok(body);
  held.pieces = {1};
  held.gated = true;
  auto at = [](const TestServer& s) { return "127.0.0.1:" + std::to_string(s.port()); };
  struct Case {
    std::string name;
    std::string link;
    const TestServer* final_server;
    std::string final_target;  // as the server sees it
    std::string row_link;
    std::string row_name;
  } const cases[] = {
      {"upper", "HTTP://" + at(http) + "/upper.bin", &http, "/upper.bin",
       "HTTP://" + at(http) + "/upper.bin", "upper.bin"},
      {"upper-tls", "HTTPS://" + at(https) + "/upper.bin", &https, "/upper.bin",
       "HTTPS://" + at(https) + "/upper.bin", "upper.bin"},
      {"location", http.Url("/to-upper"), &http, "/y.bin", "HTTP://" + at(http) + "/y.bin",
       "y.bin"},
      {"blank", http.Url("/a b.bin"), &http, "/a%20b.bin", http.Url("/a b.bin"), "a b.bin"},
      {"fragment", http.Url("/frag.bin#page-2"), &http, "/frag.bin", http.Url("/frag.bin#page-2"),
       "frag.bin"},
      {"userinfo", "http://user:p%40ss@" + at(http) + "/secret", &http, "/secret",
       http.Url("/secret"), "secret"},
      {"userinfo-redirect", "http://user:p%40ss@" + at(http) + "/moved", &other, "/elsewhere.bin",
       other.Url("/elsewhere.bin"), "elsewhere.bin"},
  };
  http.Set("/to-upper", Response::Redirect(302, "HTTP://" + at(http) + "/y.bin"));
  http.Set("/moved", Response::Redirect(302, "/still"));  // the same origin
  http.Set("/still", Response::Redirect(302, other.Url("/elsewhere.bin")));
  for (TestServer* server : {&http, &https, &other}) {
    for (const Case& c : cases) server->Set(c.final_target, held);
    server->CloseGate();
  }
  // The credentials go once the server asks for them; from then on the
  // origin's later requests send them at once.
  http.Set("/secret", [&held](const Request& r) {
    if (r.Header("Authorization") == "Basic dXNlcjpwQHNz") return held;
    Response challenge;
    challenge.status = "401 Unauthorized";
    challenge.headers = {"WWW-Authenticate: Basic realm=\"r\""};
    return challenge;
  });

  size_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int slot = Start(c.link, SavePath(c.name));
    EXPECT_EQ(slot, 0);
    started += slot == 0;
    EXPECT_EQ(c.final_server->Hits(c.final_target), c.name == "userinfo" ? 2u : 1u);
  }
  Rows running, list;
  EXPECT_TRUE(PumpUntil([&] {
    running = RunningRows();
    list = ListRows();
    if (running.size() != started || list.size() != started) return false;
    for (const auto& row : list) {
      if (row.size() < 5 || row[4].empty()) return false;
    }
    return true;
  }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> row = tarnel_test::RunningRowOf(c.row_link);
    EXPECT_FALSE(row.empty()) << c.row_link;
    if (!row.empty()) {
      EXPECT_EQ(row[0], c.row_name);
    }
    int in_list = 0;
    for (const auto& shown : list) in_list += shown[4] == c.row_link && shown[0] == c.row_name;
    EXPECT_EQ(in_list, 1);
  }
  for (TestServer* server : {&http, &https, &other}) server->OpenGate();
  Finish();
  for (const Case& c : cases) EXPECT_EQ(ReadFile(SavePath(c.name)), body) << c.name;

  // Credentials went to their own origin, once asked, on every hop there,
  // and to no other request; the link never shows or stores them.
  bool first_ask = true;
  for (const TestServer* server : {&http, &https, &other}) {
    for (const Request& r : server->Requests()) {
      bool own = server == &http &&
                 (r.target == "/secret" || r.target == "/moved" || r.target == "/still");
      if (own && r.target == "/secret" && first_ask) {
        first_ask = false;
        EXPECT_EQ(r.Header("Authorization"), "");
        continue;
      }
      EXPECT_EQ(r.Header("Authorization"), own ? "Basic dXNlcjpwQHNz" : "") << r.target;
    }
  }
  EXPECT_FALSE(first_ask);
  Rows done = DoneRows();
  EXPECT_EQ(done.size(), started);
  for (const std::string& text : AllRowTexts(running, done, list)) {
    EXPECT_EQ(text.find("p%40ss"), std::string::npos) << text;
    EXPECT_EQ(text.find("p@ss"), std::string::npos) << text;
  }
}

// A port that is not a number from 1 to 65535, and an authority cut short
// by a "/" in a password, are bad links: refused before any look-up or
// connect (a look-up of the host "user" would fail in here and name another
// cause), by starts and probes alike, with a cause that names nothing of
// the link.
TEST_F(LinkFormsDownload, UnreadablePortsAreRefusedBeforeAnyConnect) {
  TestServer server;
  server.Set("/x", Response::Ok("x"));
  const std::string port = std::to_string(server.port());
  const std::string links[] = {
      // Read loosely, each of these reached the server.
      "http://127.0.0.1:" + std::to_string(server.port() + 65536) + "/x",
      "http://127.0.0.1:" + port + "abc/x",
      "http://127.0.0.1:+" + port + "/x",
      "http://127.0.0.1: " + port + "/x",
      "https://127.0.0.1:" + std::to_string(server.port() + 131072) + "/x",
      // Ports no server listens at.
      "http://127.0.0.1:abc/x",
      "http://127.0.0.1:0/x",
      "http://127.0.0.1:99999/x",
      "http://[::1]:99999/x",
      // The host would be "user", its port "p".
      "http://user:p/w@127.0.0.1:" + port + "/x",
      "http://user:p?w@127.0.0.1:" + port + "/x",
  };
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    EXPECT_EQ(Start(link, SavePath("bad")), -1);
    TarnelFailure why = MultiTaskDown::GetLastStartError();
    EXPECT_EQ(why.cause, TARNEL_CAUSE_BAD_LINK) << why.text;
    EXPECT_EQ(std::string(why.text).find("user"), std::string::npos) << why.text;
    EXPECT_EQ(std::string(why.text).find("p/w"), std::string::npos) << why.text;

    std::vector<char> text(link.begin(), link.end());
    text.push_back('\0');
    MultiTaskDown manager;
    ParseServerResp* resp = manager.RespAutoAllocStructHTTP(text.data());
    EXPECT_EQ(resp, nullptr);
    if (resp != nullptr) TarnelHttpParser::FreeParseServerResp(resp);
    EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_BAD_LINK);
  }
  EXPECT_EQ(server.Connections(), 0u);
  EXPECT_FALSE(PathFileExistsA(SavePath("bad").c_str()));

  // A redirect to such a link ends there too.
  server.Set("/away", Response::Redirect(
                          302, "http://127.0.0.1:" + std::to_string(server.port() + 65536) + "/x"));
  EXPECT_EQ(Start(server.Url("/away"), SavePath("away")), -1);
  EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_BAD_LINK);
  EXPECT_EQ(server.Hits("/x"), 0u);
  EXPECT_EQ(server.Connections(), 1u);
}

// The probes take the same forms; the final link they report has no
// userinfo, even without a redirect.
TEST(LinkFormsProbe, ProbesRequestTheNormalisedLinkAndReportItAsGiven) {
  SKIP_WITHOUT_ISOLATION();
  SetNetTimeoutForTesting(5000);
  TestServer http;
  TestServer other;
  const std::string at = "127.0.0.1:" + std::to_string(http.port());
  http.Set("/x", Response::Ok("x"));
  http.Set("/a%20b", Response::Ok("ab"));
  http.Set("/to-upper", Response::Redirect(301, "HTTP://" + at + "/x"));
  http.Set("/moved", Response::Redirect(302, "/locked"));
  http.Set("/away", Response::Redirect(302, other.Url("/there")));
  // Credentials go once the server asks for them.
  http.Set("/locked", [](const Request& r) {
    if (r.Header("Authorization") == "Basic dXNlcjpwQHNz") return Response::Ok("x");
    Response challenge;
    challenge.status = "401 Unauthorized";
    challenge.headers = {"WWW-Authenticate: Basic realm=\"r\""};
    return challenge;
  });
  other.Set("/there", Response::Ok("there"));
  struct Case {
    std::string link;
    int length;
    std::string location;  // the final link reported, empty for the link as given
    std::string authorization;
  } const cases[] = {
      {"HTTP://" + at + "/x", 1, "", ""},
      {"http://user:p%40ss@" + at + "/locked", 1, "http://" + at + "/locked", "Basic dXNlcjpwQHNz"},
      {"http://" + at + "/a b#c", 2, "", ""},
      {"http://" + at + "/to-upper", 1, "HTTP://" + at + "/x", ""},
      {"http://user:p%40ss@" + at + "/moved#f", 1, "http://" + at + "/locked#f",
       "Basic dXNlcjpwQHNz"},
      {"http://user:p%40ss@" + at + "/away", 5, other.Url("/there"), ""},
  };
  MultiTaskDown manager;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    std::vector<char> text(c.link.begin(), c.link.end());
    text.push_back('\0');
    ParseServerResp* resp = manager.RespAutoAllocStructHTTP(text.data());
    EXPECT_NE(resp, nullptr);
    if (resp == nullptr) continue;
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->content_length, c.length);
    EXPECT_EQ(std::string(resp->location), c.location);
    TarnelHttpParser::FreeParseServerResp(resp);
    TestServer& last = c.link.find("/away") != std::string::npos ? other : http;
    ASSERT_FALSE(last.Requests().empty());
    EXPECT_EQ(last.Requests().back().Header("Authorization"), c.authorization);
  }
  SetNetTimeoutForTesting(0);
}

}  // namespace
