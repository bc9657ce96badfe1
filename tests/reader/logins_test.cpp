// Logins against real servers on loopback: Basic and Digest answered after
// the server's challenge, stale nonces, nonce counts, refusals with their
// cause, credentials that never leave their origin on a redirect, .netrc,
// and the store that lets later files of a run send an accepted login at
// once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "TarnelCookieJar.h"
#include "base64.h"
#include "end_recording_host.h"
#include "login_servers.h"
#include "ranged_answer.h"
#include "test_server.h"

namespace {

using tarnel_test::BasicGate;
using tarnel_test::Body;
using tarnel_test::DigestSpace;
using tarnel_test::ReadFile;
using tarnel_test::Request;
using tarnel_test::Response;
using tarnel_test::TestServer;

size_t Count401(const TestServer& server) {
  size_t count = 0;
  for (const Request& r : server.Requests()) count += r.Header("Authorization").empty() ? 1 : 0;
  return count;
}

class LoginsTest : public tarnel_test::EndRecordingHost {
 protected:
  void SetUp() override {
    MultiTaskDown::ForgetLogins();
    EndRecordingHost::SetUp();
  }

  // Starts url into save_path with a login (null user: none) and a .netrc.
  int StartAs(const std::string& url, const std::string& save_path, const char* user,
              const char* password, const char* netrc = nullptr) {
    std::vector<char> u(url.begin(), url.end()), p(save_path.begin(), save_path.end());
    u.push_back('\0');
    p.push_back('\0');
    TarnelRequestOptions options{};
    options.login_user = user;
    options.login_password = password;
    options.netrc_file = netrc;
    TarnelStartRequest start{TARNEL_START_FILE, u.data(), p.data(), 0, -1, nullptr, 0};
    return manager_.TarnelFileReaderWithOptions(&start, &options);
  }

  // Waits for save_path's download to end; true when it completed.
  bool Completed(const std::string& save_path) {
    WaitEnds(save_path, 1);
    std::vector<tarnel_test::DownloadEnd> ends = EndsOf(save_path);
    return !ends.empty() && ends[0].completed;
  }
};

TEST_F(LoginsTest, DigestIsAnsweredAfterTheChallenge) {
  for (const char* algorithm : {"MD5", "SHA-256", "MD5-sess", "SHA-256-sess"}) {
    SCOPED_TRACE(algorithm);
    MultiTaskDown::ForgetLogins();
    const std::string body = Body(100000, 3);
    DigestSpace space("mufasa", "Circle of Life", algorithm);
    TestServer server;
    server.Set("/dir/file.bin",
               [&](const Request& r) { return space.Answer(r, Response::Ok(body)); });
    const std::string path = SavePath(std::string("digest-") + algorithm);
    ASSERT_EQ(StartAs(server.Url("/dir/file.bin"), path, "mufasa", "Circle of Life"), 0)
        << MultiTaskDown::GetLastStartError().text;
    EXPECT_TRUE(Completed(path));
    EXPECT_TRUE(ReadFile(path) == body);
    EXPECT_EQ(space.Challenges(), 1);
    ASSERT_EQ(space.Asked().size(), 1u);
    EXPECT_EQ(space.Asked()[0].at("nc"), "00000001");
    // The first request carried nothing: the password is never sent unasked.
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(server.Requests()[0].Header("Authorization"), "");
  }
}

// Once a nonce was accepted, the next files of the run send their answer at
// once with the next nonce count; a nonce that went stale is answered once
// more with the new one, the login never asked again.
TEST_F(LoginsTest, AcceptedNonceCountsOnAndAStaleOneIsRenewed) {
  const std::string body = Body(5000, 4);
  DigestSpace space("u", "pw", "SHA-256");
  TestServer server;
  for (const char* target : {"/d/1", "/d/2", "/d/3"}) {
    server.Set(target, [&](const Request& r) { return space.Answer(r, Response::Ok(body)); });
  }
  const std::string one = SavePath("1"), two = SavePath("2"), three = SavePath("3");
  ASSERT_EQ(StartAs(server.Url("/d/1"), one, "u", "pw"), 0);
  ASSERT_EQ(StartAs(server.Url("/d/2"), two, "u", "pw"), 0);
  EXPECT_EQ(space.Challenges(), 1);
  space.ExpireNonce();
  ASSERT_EQ(StartAs(server.Url("/d/3"), three, "u", "pw"), 0)
      << MultiTaskDown::GetLastStartError().text;
  for (const std::string& path : {one, two, three}) {
    EXPECT_TRUE(Completed(path)) << path;
    EXPECT_TRUE(ReadFile(path) == body) << path;
  }
  std::vector<std::map<std::string, std::string>> asked = space.Asked();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].at("nc"), "00000001");
  // The second file: the same nonce and client nonce, the next count.
  EXPECT_EQ(asked[1].at("nc"), "00000002");
  EXPECT_EQ(asked[1].at("nonce"), asked[0].at("nonce"));
  EXPECT_EQ(asked[1].at("cnonce"), asked[0].at("cnonce"));
  // The third: the old nonce at once (stale), then the new one from 1.
  EXPECT_EQ(asked[2].at("nonce"), asked[0].at("nonce"));
  EXPECT_NE(asked[3].at("nonce"), asked[0].at("nonce"));
  EXPECT_EQ(asked[3].at("nc"), "00000001");
  EXPECT_EQ(space.Challenges(), 2);
}

// Refusals end with their own cause: a wrong password after one answer, no
// credentials at once, and a server that calls every nonce stale after one
// renewal, never in a loop.
TEST_F(LoginsTest, RefusedLoginsHaveTheirCause) {
  DigestSpace space("u", "right", "MD5");
  DigestSpace stale_space("u", "right", "MD5");
  stale_space.AlwaysStale();
  TestServer server;
  server.Set("/f", [&](const Request& r) { return space.Answer(r, Response::Ok("x")); });
  server.Set("/stale", [&](const Request& r) { return stale_space.Answer(r, Response::Ok("x")); });
  struct Case {
    const char* name;
    const char* target;
    const char* user;
    const char* password;
    size_t requests;
    const char* text;  // in the cause's text
  } const cases[] = {
      {"wrong password", "/f", "u", "wrong", 2, "refused the login for realm \"files@loopback\""},
      {"no credentials", "/f", nullptr, nullptr, 1, "no credentials"},
      {"stale forever", "/stale", "u", "right", 3, "refused the login"},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = SavePath(c.name);
    EXPECT_EQ(StartAs(server.Url(c.target), path, c.user, c.password), -1);
    const TarnelFailure why = MultiTaskDown::GetLastStartError();
    EXPECT_EQ(why.cause, TARNEL_CAUSE_LOGIN_REFUSED);
    EXPECT_EQ(why.detail, 401);
    EXPECT_NE(std::string(why.text).find(c.text), std::string::npos) << why.text;
    EXPECT_EQ(std::string(why.text).find("right"), std::string::npos) << why.text;
    EXPECT_EQ(server.Requests().size() - before, c.requests);
    before = server.Requests().size();
    EXPECT_FALSE(PathFileExistsA(path.c_str()));
  }
  // A host's own Authorization field is its answer: refused as it is, with
  // no login of the engine's tried after it.
  std::string url_f = server.Url("/f");
  std::string own_path = SavePath("own");
  const char* fields[] = {"Authorization: Bearer t0k"};
  TarnelRequestOptions options{};
  options.fields = fields;
  options.field_count = 1;
  options.login_user = "u";
  options.login_password = "right";
  TarnelStartRequest own{TARNEL_START_FILE, &url_f[0], &own_path[0], 0, -1, nullptr, 0};
  EXPECT_EQ(manager_.TarnelFileReaderWithOptions(&own, &options), -1);
  EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_LOGIN_REFUSED);
  EXPECT_NE(std::string(MultiTaskDown::GetLastStartError().text).find("Authorization field"),
            std::string::npos);
  ASSERT_EQ(server.Requests().size() - before, 1u);
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "Bearer t0k");
  // The probe tells the same cause.
  std::string url = server.Url("/f");
  ParseServerResp* resp = manager_.RespAutoAllocStructHTTP(&url[0]);
  ASSERT_NE(resp, nullptr);
  TarnelHttpParser::FreeParseServerResp(resp);
  EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_LOGIN_REFUSED);
}

// The host's credentials are for the link's origin: a redirect to another
// port is another origin, which never sees them, however it asks; the
// first origin's own redirects keep them.
TEST_F(LoginsTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
  TestServer first;
  TestServer other;
  first.Set("/here", Response::Redirect(302, "/there"));
  first.Set("/there", [](const Request& r) { return BasicGate(r, "u:pw", Response::Ok("ok")); });
  first.Set("/away", Response::Redirect(302, other.Url("/asks")));
  other.Set("/asks", [](const Request& r) { return BasicGate(r, "u:pw", Response::Ok("ok")); });

  const std::string here = SavePath("here");
  ASSERT_EQ(StartAs(first.Url("/here"), here, "u", "pw"), 0);
  EXPECT_TRUE(Completed(here));
  EXPECT_EQ(ReadFile(here), "ok");

  EXPECT_EQ(StartAs(first.Url("/away"), SavePath("away"), "u", "pw"), -1);
  EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_LOGIN_REFUSED);
  ASSERT_EQ(other.Requests().size(), 1u);
  for (const Request& r : other.Requests()) EXPECT_EQ(r.Header("Authorization"), "");
  // A link's own userinfo is as bound to its origin.
  EXPECT_EQ(Start(first.UrlWithHost("u:pw@127.0.0.1", "/away"), SavePath("away2")), -1);
  ASSERT_EQ(other.Requests().size(), 2u);
  for (const Request& r : other.Requests()) EXPECT_EQ(r.Header("Authorization"), "");
}

// Basic logins: an accepted one is sent at once by the later files of the
// run below the same folder (the server sees one 401), only by downloads
// that have those credentials, and never past the run.
TEST_F(LoginsTest, AcceptedBasicLoginIsSentAtOnceByLaterFilesWithIt) {
  const std::string body = Body(20000, 6);
  TestServer server;
  for (const char* target : {"/box/a", "/box/b", "/box/c", "/box/d"}) {
    server.Set(target, [&](const Request& r) { return BasicGate(r, "u:pw", Response::Ok(body)); });
  }
  const std::string a = SavePath("a"), b = SavePath("b");
  ASSERT_EQ(StartAs(server.Url("/box/a"), a, "u", "pw"), 0);
  EXPECT_EQ(Count401(server), 1u);
  ASSERT_EQ(StartAs(server.Url("/box/b"), b, "u", "pw"), 0);
  EXPECT_EQ(Count401(server), 1u);  // b's first request had the login
  EXPECT_EQ(server.Requests().size(), 3u);
  for (const std::string& path : {a, b}) {
    EXPECT_TRUE(Completed(path));
    EXPECT_TRUE(ReadFile(path) == body);
  }
  // No credentials: nothing from the store.
  EXPECT_EQ(StartAs(server.Url("/box/c"), SavePath("c"), nullptr, nullptr), -1);
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "");
  // Other credentials wait for the challenge, and are refused.
  EXPECT_EQ(StartAs(server.Url("/box/d"), SavePath("d"), "u", "other"), -1);
  const std::vector<Request> asked = server.Requests();
  ASSERT_EQ(asked.size(), 6u);
  EXPECT_EQ(asked[4].Header("Authorization"), "");
  EXPECT_EQ(asked[5].Header("Authorization"), "Basic " + tarnel_test::Base64("u:other"));
  // A new run starts without the store.
  Finish();
  manager_.MultiInitialize();
  running_ = true;
  const std::string again = SavePath("again");
  ASSERT_EQ(StartAs(server.Url("/box/a"), again, "u", "pw"), 0);
  EXPECT_EQ(server.Requests()[6].Header("Authorization"), "");
  EXPECT_TRUE(Completed(again));
}

// .netrc gives credentials for its machines when nothing else does: a
// link's userinfo and the host's login win over it, and each hop looks up
// its own host.
TEST_F(LoginsTest, NetrcServesHostsNothingElseGivesCredentialsFor) {
  TestServer server;
  server.Set("/n", [](const Request& r) { return BasicGate(r, "nu:np", Response::Ok("netrc")); });
  server.Set("/l", [](const Request& r) { return BasicGate(r, "lu:lp", Response::Ok("link")); });
  server.Set("/h", [](const Request& r) { return BasicGate(r, "hu:hp", Response::Ok("host")); });
  server.Set("/p", [](const Request& r) { return BasicGate(r, "nu:np", Response::Ok("pass")); });
  server.Set("/to-localhost", Response::Redirect(302, server.LocalhostUrl("/n")));
  const std::string netrc = SavePath("logins.netrc");
  std::ofstream(netrc) << "machine localhost login other password other\n"
                          "machine 127.0.0.1\n  login nu\n  password np\n";
  struct Case {
    const char* name;
    std::string url;
    const char* user;
    const char* password;
    bool completes;
    const char* body;
  } const cases[] = {
      {"netrc", server.Url("/n"), nullptr, nullptr, true, "netrc"},
      {"userinfo wins", server.UrlWithHost("lu:lp@127.0.0.1", "/l"), nullptr, nullptr, true,
       "link"},
      {"host's login wins", server.UrlWithHost("lu:lp@127.0.0.1", "/h"), "hu", "hp", true, "host"},
      // A user without a password takes netrc's for that login.
      {"password from netrc", server.Url("/p"), "nu", nullptr, true, "pass"},
      // localhost is another machine of the file, with its own login.
      {"each hop's host", server.Url("/to-localhost"), nullptr, nullptr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = SavePath(c.name);
    const int started = StartAs(c.url, path, c.user, c.password, netrc.c_str());
    EXPECT_EQ(started, c.completes ? 0 : -1) << MultiTaskDown::GetLastStartError().text;
    if (started == 0) {
      EXPECT_TRUE(Completed(path));
      EXPECT_EQ(ReadFile(path), c.body);
    }
  }
  EXPECT_EQ(server.Requests().back().Header("Authorization"),
            "Basic " + tarnel_test::Base64("other:other"));
}

// A server that hides what needs a login (a 404 without it) gets it with
// the first request when the host asks for that, and then with every
// further request of the download.
TEST_F(LoginsTest, LoginAtOnceReachesAServerThatNeverAsks) {
  const std::string body = Body(1 << 20, 12);
  TestServer server;
  server.Set("/hidden.bin", [&body](const Request& r) {
    if (r.Header("Authorization") == "Basic " + tarnel_test::Base64("u:pw")) {
      return tarnel_test::Ranges(r, body, "\"h\"", 16384, 2);
    }
    Response missing;
    missing.status = "404 Not Found";
    return missing;
  });
  EXPECT_EQ(StartAs(server.Url("/hidden.bin"), SavePath("asked"), "u", "pw"), -1);
  EXPECT_EQ(MultiTaskDown::GetLastStartError().cause, TARNEL_CAUSE_HTTP_STATUS);
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "");

  MultiTaskDown::SetConnections(4, 64 * 1024);
  const std::string path = SavePath("hidden.bin");
  std::vector<char> u, p;
  const std::string url = server.Url("/hidden.bin");
  u.assign(url.begin(), url.end());
  u.push_back('\0');
  p.assign(path.begin(), path.end());
  p.push_back('\0');
  TarnelRequestOptions options{};
  options.login_user = "u";
  options.login_password = "pw";
  options.login_at_once = 1;
  TarnelStartRequest start{TARNEL_START_FILE, u.data(), p.data(), 0, -1, nullptr, 0};
  ASSERT_EQ(manager_.TarnelFileReaderWithOptions(&start, &options), 0)
      << MultiTaskDown::GetLastStartError().text;
  EXPECT_TRUE(Completed(path));
  MultiTaskDown::SetConnections(1, 0);
  EXPECT_TRUE(ReadFile(path) == body);
  std::vector<Request> asked = server.Requests();
  ASSERT_GE(asked.size(), 3u);
  for (size_t i = 1; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].Header("Authorization"), "Basic " + tarnel_test::Base64("u:pw"));
  }
}

// A cookie the 401 sets goes with the request that answers its challenge,
// as a server that ties its nonce to a session expects.
TEST_F(LoginsTest, TheChallengesCookiesGoWithTheAnswer) {
  TestServer server;
  server.Set("/c", [](const Request& r) {
    if (r.Header("Cookie") == "session=s1") return BasicGate(r, "u:pw", Response::Ok("in"));
    Response challenge = BasicGate(r, "u:pw", Response::Ok("no session"));
    challenge.headers.push_back("Set-Cookie: session=s1; Path=/");
    return challenge;
  });
  TarnelCookieJar* jar = TarnelCookieJarCreate();
  ASSERT_NE(jar, nullptr);
  std::string url = server.Url("/c");
  std::string path = SavePath("c");
  TarnelRequestOptions options{};
  options.login_user = "u";
  options.login_password = "pw";
  options.cookie_jar = jar;
  TarnelStartRequest start{TARNEL_START_FILE, &url[0], &path[0], 0, -1, nullptr, 0};
  ASSERT_EQ(manager_.TarnelFileReaderWithOptions(&start, &options), 0)
      << MultiTaskDown::GetLastStartError().text;
  EXPECT_TRUE(Completed(path));
  EXPECT_EQ(ReadFile(path), "in");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[1].Header("Cookie"), "session=s1");
  EXPECT_EQ(server.Requests()[1].Header("Authorization"), "Basic " + tarnel_test::Base64("u:pw"));
  Finish();
  TarnelCookieJarFree(jar);
}

// Every connection of a split download sends the login, Digest ones each
// with a nonce count of their own.
TEST_F(LoginsTest, SplitConnectionsSendTheLogin) {
  MultiTaskDown::SetConnections(4, 64 * 1024);
  const std::string body = Body(1 << 20, 9);
  DigestSpace space("u", "pw", "SHA-256");
  TestServer server;
  // The nonce goes stale once two ranges were answered: the connections
  // after it renew it and go on.
  std::atomic<int> answered{0};
  server.Set("/split.bin", [&](const Request& r) {
    if (!r.Header("Authorization").empty() && ++answered == 3) space.ExpireNonce();
    return space.Answer(r, tarnel_test::Ranges(r, body, "\"s\"", 16384, 2));
  });
  const std::string path = SavePath("split.bin");
  ASSERT_EQ(StartAs(server.Url("/split.bin"), path, "u", "pw"), 0)
      << MultiTaskDown::GetLastStartError().text;
  EXPECT_TRUE(Completed(path));
  MultiTaskDown::SetConnections(1, 0);
  EXPECT_TRUE(ReadFile(path) == body);
  std::vector<std::map<std::string, std::string>> asked = space.Asked();
  // The first answer's challenge, then the stale ones of the connections
  // that met the old nonce, each answered by that connection alone.
  if (asked.size() >= 3) {
    EXPECT_GE(space.Challenges(), 2);
  } else {
    EXPECT_EQ(space.Challenges(), 1);  // two answers were enough
  }
  EXPECT_GE(asked.size(), 2u);
  std::vector<std::string> counts;
  for (const auto& p : asked) counts.push_back(p.at("nonce") + " " + p.at("nc"));
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(std::unique(counts.begin(), counts.end()), counts.end());
}

}  // namespace
