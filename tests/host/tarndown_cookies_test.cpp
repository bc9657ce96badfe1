// tarndown's cookies, the built program against the loopback test server:
// a run's cookies reach its later links, -b and --load-cookies fill the jar
// from cookies.txt files and --cookie-jar writes it back (the user's alone),
// every connection of a split download carries them, and a cookie for a
// public suffix is refused.
//
// The whole binary runs in a network namespace of its own with nothing but
// a loopback, where a few names under co.uk stand for 127.0.0.1 (a hosts
// file of its own mount namespace): no look-up leaves the machine. Without
// the rights to make them the test of those names is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_network.h"
#include "scratch_dir.h"
#include "test_server.h"

namespace {

// Before main, so before any thread of the test or of gtest.
const std::string g_no_names = tarnel_test::EnterLoopbackOnlyNetworkNaming(
    "127.0.0.1 shop.example.co.uk www.example.co.uk other.co.uk");

using tarnel_test::Request;
using tarnel_test::Response;
using tarnel_test::TestServer;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Bytes that differ from position to position.
std::string Pattern(size_t size, unsigned seed) {
  std::string body(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    body[i] = static_cast<char>(x >> 24);
  }
  return body;
}

// An answer of status with headers and body.
Response Answer(const char* status, std::vector<std::string> headers = {}, std::string body = "") {
  Response answer = Response::Ok(std::move(body), std::move(headers));
  answer.status = status;
  return answer;
}

// The cookies of a request's Cookie field, each "name=value", in order.
std::vector<std::string> CookiesOf(const Request& request) {
  std::vector<std::string> cookies;
  std::string field = request.Header("Cookie");
  size_t start = 0;
  while (start < field.size()) {
    size_t end = field.find("; ", start);
    if (end == std::string::npos) end = field.size();
    cookies.push_back(field.substr(start, end - start));
    start = end + 2;
  }
  return cookies;
}

class TarndownCookiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Make("tarndown-cookies"));
    dir_ = scratch_.path();
  }

  // Runs tarndown with args in the scratch folder, which is its home too;
  // its exit code, with its standard error in *err.
  int Run(const std::vector<std::string>& args, std::string* err = nullptr) {
    const std::string err_path = dir_ + "/stderr.txt";
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      setenv("HOME", dir_.c_str(), 1);
      setenv("LANG", "en_US.UTF-8", 1);
      unsetenv("LC_ALL");
      unsetenv("XDG_DATA_HOME");
      unsetenv("TARNDOWN_DB_DIR");
      int out = open("/dev/null", O_WRONLY);
      int error = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(error, 2);
      std::vector<std::string> copy = args;
      std::string program = TARNDOWN_PATH;
      std::vector<char*> argv{&program[0]};
      for (std::string& a : copy) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (err != nullptr) *err = Slurp(err_path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  tarnel_test::ScratchDir scratch_;
  std::string dir_;
};

// A cookie that the first link's answer sets goes with the second link's
// request; -H's Cookie stays with its own link's origin, the jar's beside it.
TEST_F(TarndownCookiesTest, ARunsCookiesReachItsLaterLinks) {
  const std::string body = Pattern(50000, 1);
  TestServer server;  // after body: its handler reads it
  server.Set("/login", Response::Ok("in", {"Set-Cookie: sid=run1; Path=/; HttpOnly"}));
  server.Set("/file.bin", [&body](const Request& request) {
    for (const std::string& c : CookiesOf(request))
      if (c == "sid=run1") return Response::Ok(body);
    return Answer("403 Forbidden");
  });
  std::string err;
  ASSERT_EQ(Run({"get", "-j", "1", "-q", server.Url("/login"), server.Url("/file.bin"), "-d",
                 dir_ + "/out"},
                &err),
            0)
      << err;
  EXPECT_TRUE(Slurp(dir_ + "/out/file.bin") == body);
  // The next run starts with none.
  EXPECT_EQ(Run({"get", "-q", server.Url("/file.bin"), "-o", dir_ + "/again.bin"}), 5);
}

// -b FILE and --load-cookies read cookies.txt (its #HttpOnly_ lines too),
// -b "n=v" adds its own, and --cookie-jar writes what the run ends with,
// mode 0600, for a later run's --load-cookies. Expired and secure cookies
// do not go over plain http.
TEST_F(TarndownCookiesTest, CookiesFilesReadAndWritten) {
  TestServer server;
  server.Set("/set", Response::Ok("ok", {"Set-Cookie: fresh=2; Max-Age=3600; Path=/",
                                         "Set-Cookie: plain=3; Path=/"}));
  server.Set("/get", Response::Ok("ok"));
  const std::string in = dir_ + "/in.txt";
  Write(in,
        "# Netscape HTTP Cookie File\n"
        "127.0.0.1\tFALSE\t/\tFALSE\t0\tloaded\t1\n"
        "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t4102444800\thidden\tyes\n"
        "127.0.0.1\tFALSE\t/\tTRUE\t4102444800\tsecure\tno\n"
        "127.0.0.1\tFALSE\t/\tFALSE\t1000\told\tno\n"
        "127.0.0.1\tFALSE\t/other\tFALSE\t0\telsewhere\tno\n");
  const std::string extra = dir_ + "/extra.txt";
  Write(extra, "127.0.0.1\tFALSE\t/\tFALSE\t0\tmore\t4\n");
  const std::string jar = dir_ + "/jar.txt";
  std::string err;
  ASSERT_EQ(Run({"get", "-q", "-b", in, "--load-cookies", extra, "-b", "given=0; also=9",
                 "--cookie-jar", jar, server.Url("/set"), "-o", dir_ + "/a"},
                &err),
            0)
      << err;
  std::vector<Request> asked = server.Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Header("Cookie"), "given=0; also=9; loaded=1; hidden=yes; more=4");

  struct stat st {};
  ASSERT_EQ(stat(jar.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string saved = Slurp(jar);
  EXPECT_EQ(saved.rfind("# Netscape HTTP Cookie File\n", 0), 0u) << saved;
  for (const char* line : {"\n127.0.0.1\tFALSE\t/\tFALSE\t0\tloaded\t1\n",
                           "\n#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t4102444800\thidden\tyes\n",
                           "\n127.0.0.1\tFALSE\t/\tTRUE\t4102444800\tsecure\tno\n",
                           "\n127.0.0.1\tFALSE\t/\tFALSE\t0\tplain\t3\n"}) {
    EXPECT_NE(saved.find(line), std::string::npos) << line << saved;
  }
  EXPECT_NE(saved.find("\tfresh\t2\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("\told\t"), std::string::npos) << saved;
  // -b's own cookies are no cookies of the jar.
  EXPECT_EQ(saved.find("given"), std::string::npos) << saved;

  ASSERT_EQ(Run({"get", "-q", "--load-cookies", jar, server.Url("/get"), "-o", dir_ + "/b"}), 0);
  asked = server.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].Header("Cookie"), "loaded=1; hidden=yes; more=4; fresh=2; plain=3");
}

// Every connection of a download split with -x 4 carries the cookie, and
// the file is the server's.
TEST_F(TarndownCookiesTest, EverySplitConnectionCarriesTheCookies) {
  const std::string body = Pattern(2 * 1024 * 1024, 5);
  TestServer server;  // after body: its handler reads it
  // The first answer's body waits until a range of another connection is
  // asked for, so that the split cannot end over one connection.
  TestServer* served = &server;
  server.Set("/big.bin", [&body, served](const Request& request) {
    if (request.Header("Cookie") != "sid=split") return Answer("403 Forbidden");
    Response answer = Response::Ranged(request, body, "\"s1\"");
    answer.pieces = {64 * 1024};
    if (request.Header("If-Range").empty()) {
      answer.gated = true;
    } else {
      served->OpenGate();
    }
    return answer;
  });
  server.CloseGate();
  const std::string in = dir_ + "/in.txt";
  Write(in, "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tsplit\n");
  std::string err;
  ASSERT_EQ(Run({"get", "-q", "-x", "4", "--min-split-size", "64K", "-b", in,
                 server.Url("/big.bin"), "-o", dir_ + "/big.bin"},
                &err),
            0)
      << err;
  EXPECT_TRUE(Slurp(dir_ + "/big.bin") == body);
  size_t ranges = 0;
  for (const Request& request : server.Requests()) {
    ranges += !request.Header("If-Range").empty();
    EXPECT_EQ(request.Header("Cookie"), "sid=split");
  }
  EXPECT_GE(ranges, 1u);
}

// A cookies file that cannot be read, or a -b value over two lines, is a
// usage error before any connection; a jar that cannot be written fails
// the run once its downloads are done.
TEST_F(TarndownCookiesTest, UnreadableFilesAndBadValuesAreUsageErrors) {
  TestServer server;
  server.Set("/x", Response::Ok("x"));
  std::string err;
  EXPECT_EQ(Run({"get", "-b", dir_ + "/missing.txt", server.Url("/x")}, &err), 2);
  EXPECT_NE(err.find("cannot read cookies from"), std::string::npos) << err;
  EXPECT_EQ(Run({"get", "--load-cookies", dir_, server.Url("/x")}), 2);
  EXPECT_EQ(Run({"get", "-b", "a=1\r\nX-Evil: 1", server.Url("/x")}), 2);
  EXPECT_EQ(Run({"get", "--cookie-jar", "", server.Url("/x")}), 2);
  EXPECT_EQ(server.Requests().size(), 0u);
  // A jar that cannot be written is said, and is the run's failure.
  EXPECT_EQ(Run({"get", "-q", "--cookie-jar", dir_ + "/no/such/jar.txt", server.Url("/x"), "-o",
                 dir_ + "/x"},
                &err),
            6);
  EXPECT_NE(err.find("cannot write cookies to"), std::string::npos) << err;
  EXPECT_EQ(Slurp(dir_ + "/x"), "x");
}

// Hosts under co.uk, which libpsl knows as a public suffix: a cookie for
// co.uk itself is refused, one for example.co.uk reaches its other host and
// no host beside it, a host-only one stays on its host; the jar file holds
// only those kept.
TEST_F(TarndownCookiesTest, APublicSuffixDomainIsRefused) {
  if (!g_no_names.empty()) GTEST_SKIP() << g_no_names;
  TestServer server;
  server.Set("/set", Response::Ok("set", {"Set-Cookie: everyone=1; Domain=co.uk; Path=/",
                                          "Set-Cookie: site=2; Domain=.example.co.uk; Path=/",
                                          "Set-Cookie: shop=3; Path=/"}));
  server.Set("/read", Response::Ok("read"));
  server.Set("/read2", Response::Ok("read2"));
  const std::string port = std::to_string(server.port());
  const std::string jar = dir_ + "/jar.txt";
  std::string err;
  ASSERT_EQ(Run({"get", "-q", "-j", "1", "--cookie-jar", jar,
                 "http://shop.example.co.uk:" + port + "/set",
                 "http://www.example.co.uk:" + port + "/read",
                 "http://other.co.uk:" + port + "/read2", "-d", dir_ + "/out"},
                &err),
            0)
      << err;
  std::vector<Request> asked = server.Requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1].Header("Host"), "www.example.co.uk:" + port);
  EXPECT_EQ(asked[1].Header("Cookie"), "site=2");
  EXPECT_EQ(asked[2].Header("Host"), "other.co.uk:" + port);
  EXPECT_EQ(asked[2].Header("Cookie"), "");
  const std::string saved = Slurp(jar);
  EXPECT_NE(saved.find("\n.example.co.uk\tTRUE\t/\tFALSE\t0\tsite\t2\n"), std::string::npos)
      << saved;
  EXPECT_NE(saved.find("\nshop.example.co.uk\tFALSE\t/\tFALSE\t0\tshop\t3\n"), std::string::npos)
      << saved;
  EXPECT_EQ(saved.find("everyone"), std::string::npos) << saved;
  EXPECT_EQ(Slurp(dir_ + "/out/read2"), "read2");
}

}  // namespace
