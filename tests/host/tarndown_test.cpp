// tarndown run as a user runs it: the built binary against the loopback test
// server, in a scratch home and working directory, every file compared byte
// for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "hold.h"
#include "list_table.h"
#include "login_servers.h"
#include "loopback_network.h"
#include "scratch_dir.h"
#include "test_pki.h"
#include "test_server.h"

namespace {

using tarnel_test::Base64;
using tarnel_test::Hold;
using tarnel_test::RefusingPort;
using tarnel_test::Response;
using tarnel_test::TestServer;

struct Result {
  int exit_code = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares a file with what was served, without printing binary data.
::testing::AssertionResult SameBytes(const std::string& path, const std::string& want) {
  std::string got = Slurp(path);
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << path << ": " << got.size() << " bytes, want "
                                       << want.size() << "; first difference at " << at;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Bytes in a file so far, -1 while it does not exist.
off_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string Pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return data;
}

// Above 0: the file-size limit of the next child tarndowns (SIGXFSZ
// ignored, so that writes past it fail with EFBIG), as a full disk stops
// writes.
long g_child_file_limit = 0;

// A child tarndown with its output collected; optionally interrupted. It
// runs in the locale lang (LC_ALL and LC_MESSAGES unset).
class Tarndown {
 public:
  // Runs in dir, with home as its home directory (dir when empty).
  // With loopback_only it runs in a network namespace with nothing but a
  // loopback, and exits with kNoIsolation when it cannot have one.
  Tarndown(const std::vector<std::string>& args, const std::string& dir,
           const char* lang = "en_US.UTF-8", const std::string& home = "",
           bool loopback_only = false) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {
      if (loopback_only) {
        std::string why = tarnel_test::EnterLoopbackOnlyNetwork();
        if (!why.empty()) {
          why += "\n";
          ssize_t written = write(err[1], why.data(), why.size());
          (void)written;
          _exit(kNoIsolation);
        }
      }
      if (chdir(dir.c_str()) != 0) _exit(127);
      setenv("HOME", (home.empty() ? dir : home).c_str(), 1);
      setenv("LANG", lang, 1);
      unsetenv("LC_ALL");
      unsetenv("LC_MESSAGES");
      unsetenv("DISPLAY");
      if (g_child_file_limit > 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{static_cast<rlim_t>(g_child_file_limit),
                     static_cast<rlim_t>(g_child_file_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      std::vector<char*> argv;
      std::string program = TARNDOWN_PATH;
      argv.push_back(&program[0]);
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    fds_[0].fd = out[0];
    fds_[1].fd = err[0];
  }

  static constexpr int kNoIsolation = 99;  // an exit code tarndown never has

  void Interrupt() { kill(pid_, SIGINT); }

  // Reads its output until its standard output holds text (true), it ends
  // or a minute passes; what was read stays for Wait.
  bool WaitForOut(const std::string& text) {
    Read([&] { return read_.out.find(text) != std::string::npos; });
    return read_.out.find(text) != std::string::npos;
  }

  Result Wait() {
    Read([] { return false; });
    const int open = (fds_[0].fd >= 0) + (fds_[1].fd >= 0);
    if (open > 0) kill(pid_, SIGKILL);
    for (auto& fd : fds_)
      if (fd.fd >= 0) close(fd.fd);
    Result result = read_;
    int status = 0;
    waitpid(pid_, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }

 private:
  // Collects standard output and error until done() holds, both are closed,
  // or a minute passes.
  template <typename Done>
  void Read(Done done) {
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && (fds_[0].fd >= 0 || fds_[1].fd >= 0) &&
           std::chrono::steady_clock::now() < deadline) {
      if (poll(fds_, 2, 1000) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds_[i].fd < 0 || !(fds_[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = read(fds_[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds_[i].fd);
          fds_[i].fd = -1;
        } else {
          (i == 0 ? read_.out : read_.err).append(buf, n);
        }
      }
    }
  }

  pid_t pid_ = -1;
  pollfd fds_[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
  Result read_;
};

class TarndownTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tarnel_test::TestPki::Get().TrustTestCa();
    // The history goes to the scratch home directory unless a test says so.
    unsetenv("XDG_DATA_HOME");
    unsetenv("TARNDOWN_DB_DIR");
  }

  void SetUp() override {
    ASSERT_TRUE(scratch_.Make("tarndown-e2e"));
    dir_ = scratch_.path();
  }

  Result Run(const std::vector<std::string>& args, const char* lang = "en_US.UTF-8") {
    return Tarndown(args, dir_, lang).Wait();
  }

  // The history folder of the scratch home directory.
  std::string History() const { return dir_ + "/.local/share/tarndown"; }

  // Rows of a table of a database file in the history folder.
  std::vector<std::vector<std::string>> Rows(const char* file, const char* table) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((History() + "/" + file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(db);
      return rows;
    }
    std::string sql = std::string("SELECT * FROM ") + table;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
          const unsigned char* text = sqlite3_column_text(stmt, c);
          row.push_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(row);
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  tarnel_test::ScratchDir scratch_;
  std::string dir_;
};

TEST_F(TarndownTest, DownloadsAPlainFileIntoTheDefaultFolder) {
  TestServer server;
  std::string body = Pattern(300000, 1);
  server.Set("/files/data.bin", Response::Ok(body));
  Result r = Run({"get", server.Url("/files/data.bin")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string saved = dir_ + "/Tarndown/data.bin";
  EXPECT_NE(r.out.find("saved " + saved), std::string::npos) << r.out;
  EXPECT_TRUE(SameBytes(saved, body));
  EXPECT_TRUE(Rows("VXDownload.db", "VXDownloadDb").empty());
}

// Each file is said saved as it completes, while the others still download.
TEST_F(TarndownTest, SaysEachFileSavedAsItCompletes) {
  TestServer server;
  const std::string slow_body = Pattern(20000, 7);
  Response slow = Response::Ok(slow_body);
  slow.pieces = {1000};
  slow.gated = true;
  server.Set("/slow.bin", slow);
  server.Set("/quick.bin", Response::Ok("quick"));
  server.CloseGate();
  Tarndown run({"get", server.Url("/slow.bin"), server.Url("/quick.bin"), "-d", dir_}, dir_);
  const bool said = run.WaitForOut("saved " + dir_ + "/quick.bin\n");
  server.OpenGate();
  EXPECT_TRUE(said) << "the quick file was not said saved while the slow one was held";
  Result r = run.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "saved " + dir_ + "/quick.bin\nsaved " + dir_ + "/slow.bin\n");
  EXPECT_TRUE(SameBytes(dir_ + "/slow.bin", slow_body));
}

TEST_F(TarndownTest, FollowsRedirectsAndHonoursDispositionNames) {
  TestServer server;
  std::string a = Pattern(5000, 2), b = Pattern(70000, 3), c = Pattern(4095, 4);
  server.Set("/r1", Response::Redirect(302, "/r2"));
  server.Set("/r2", Response::Redirect(301, server.Url("/r3")));
  server.Set("/r3", Response::Redirect(307, "final.iso"));
  server.Set("/final.iso", Response::Ok(a));
  server.Set("/cd",
             Response::Ok(b, {"Content-Disposition: attachment; filename=\"my report 2024.pdf\""}));
  server.Set("/evil",
             Response::Ok(c, {"Content-Disposition: attachment; filename=\"../../escape.sh\""}));
  std::string out = dir_ + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  Result r = Run({"get", server.Url("/r1"), server.Url("/cd"), server.Url("/evil"), "-d", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(SameBytes(out + "/final.iso", a));
  EXPECT_TRUE(SameBytes(out + "/my report 2024.pdf", b));
  EXPECT_TRUE(SameBytes(out + "/escape.sh", c));  // the name only, inside the folder
  EXPECT_FALSE(Exists(dir_ + "/escape.sh"));
  EXPECT_EQ(Rows("VXDownDone.db", "VXDownDoneDb").size(), 3u);
}

TEST_F(TarndownTest, UnwrapsThunderLinksAndDownloadsOverHttps) {
  TestServer tls(tarnel_test::TlsOptions{});
  std::string body = Pattern(100000, 5);
  tls.Set("/secure/file.tar", Response::Ok(body));
  std::string thunder = "thunder://" + Base64("AA" + tls.Url("/secure/file.tar") + "ZZ");
  std::string target = dir_ + "/named.tar";
  Result r = Run({"get", thunder, "-o", target});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(SameBytes(target, body));
}

TEST_F(TarndownTest, DoesNotOverwriteUnlessAsked) {
  TestServer server;
  server.Set("/f.zip", Response::Ok("new"));
  std::string out = dir_ + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  std::ofstream(out + "/f.zip") << "old";
  ASSERT_EQ(Run({"get", server.Url("/f.zip"), "-d", out}).exit_code, 0);
  EXPECT_EQ(Slurp(out + "/f.zip"), "old");
  EXPECT_EQ(Slurp(out + "/f (1).zip"), "new");
  // Two links of one name in one run get a file each, --overwrite or not,
  // even when neither file is on disk yet as the other's name is chosen.
  server.Set("/f.zip", Response::Ok("newer"));
  server.Set("/b/f.zip", Response::Ok("other"));
  Result both =
      Run({"get", server.Url("/f.zip"), server.Url("/b/f.zip"), "-d", out, "--overwrite"});
  ASSERT_EQ(both.exit_code, 0) << both.err;
  std::multiset<std::string> saved = {Slurp(out + "/f.zip"), Slurp(out + "/f (1).zip")};
  EXPECT_EQ(saved, (std::multiset<std::string>{"newer", "other"}));
}

// -x fetches one file over several connections, each later request a
// range with If-Range and the fields the first one sent; the options' bad
// values are usage errors.
TEST_F(TarndownTest, SplitsAFileOverConnectionsWithX) {
  const std::string body = Pattern(600 * 1024, 21);
  TestServer server;  // after body: its handler reads body until the server ends
  server.Set("/x.bin", [&body](const tarnel_test::Request& r) {
    Response answer = Response::Ok(body, {"ETag: \"x1\""});
    answer.pieces = {8192};
    answer.piece_delay_ms = 2;
    unsigned long long first = 0, last = 0;
    const std::string range = r.Header("Range");
    int got = sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last);
    if (got < 1) return answer;
    if (got == 1) last = body.size() - 1;
    answer.status = "206 Partial Content";
    answer.body = body.substr(first, last - first + 1);
    answer.headers.push_back("Content-Range: bytes " + std::to_string(first) + "-" +
                             std::to_string(last) + "/" + std::to_string(body.size()));
    return answer;
  });
  Result r = Run({"get", "-x", "4", "--min-split-size", "64K", "--limit-rate", "100M",
                  "--max-download-limit", "50M", "-H", "X-Run: 7", "-A", "agent/2",
                  server.Url("/x.bin"), "-o", dir_ + "/x.bin"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Slurp(dir_ + "/x.bin") == body);
  size_t ranged = 0;
  for (const auto& request : server.Requests()) {
    ranged += !request.Header("If-Range").empty();
    EXPECT_EQ(request.Header("X-Run"), "7");
    EXPECT_EQ(request.Header("User-Agent"), "agent/2");
  }
  EXPECT_GE(ranged, 1u);
  EXPECT_EQ(Run({"get", "--max-download-limit", "1Q", "http://a/x"}).exit_code, 2);
  for (const char* bad : {"0", "17", "x"})
    EXPECT_EQ(Run({"get", "-x", bad, "http://a/x"}).exit_code, 2);
  EXPECT_EQ(Run({"get", "--min-split-size", "5", "http://a/x"}).exit_code, 2);
  EXPECT_EQ(Run({"get", "--limit-rate", "10", "http://a/x"}).exit_code, 2);
  EXPECT_EQ(Run({"get", "--limit-rate", "1Q", "http://a/x"}).exit_code, 2);
}

// Rates are plain bytes per second as curl and aria2c take them, or with a
// unit; a refused one says what is wrong with it.
TEST_F(TarndownTest, RatesAsBytesOrWithAUnit) {
  TestServer server;
  server.Set("/r.bin", Response::Ok(Pattern(3000, 5)));
  int n = 0;
  for (const char* option : {"--limit-rate", "--max-download-limit"}) {
    for (const char* good : {"1024", "100000", "500K", "2m", "1G"}) {
      const std::string name = "r" + std::to_string(n++) + ".bin";
      Result r = Run({"get", option, good, server.Url("/r.bin"), "-o", name});
      EXPECT_EQ(r.exit_code, 0) << option << " " << good << ": " << r.err;
      EXPECT_TRUE(SameBytes(dir_ + "/" + name, Pattern(3000, 5)));
    }
    struct Bad {
      const char* value;
      const char* says;
    } bad[] = {{"10", "too small"},       {"1023", "too small"},
               {"0", "too small"},        {"1Q", "badly formed"},
               {"12.5K", "badly formed"}, {"K", "badly formed"},
               {"-1", "badly formed"},    {"", "badly formed"},
               {"1025G", "too large"},    {"99999999999999999999999", "too large"}};
    for (const Bad& b : bad) {
      Result r = Run({"get", option, b.value, server.Url("/r.bin"), "-o", "no.bin"});
      EXPECT_EQ(r.exit_code, 2) << option << " " << b.value;
      EXPECT_NE(r.err.find(b.says), std::string::npos) << option << " " << b.value << ": " << r.err;
    }
  }
  EXPECT_FALSE(Exists(dir_ + "/no.bin"));
}

// -x on an empty file: the server refuses the first range with 416 and
// "bytes */0", and the empty file is saved as without -x.
TEST_F(TarndownTest, SplitsAnEmptyFileIntoAnEmptyFile) {
  TestServer server;
  server.Set("/empty.bin",
             [](const tarnel_test::Request& r) { return Response::Ranged(r, "", "\"e0\""); });
  Result r = Run({"get", "-x", "4", server.Url("/empty.bin"), "-o", dir_ + "/empty.bin"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("saved " + dir_ + "/empty.bin"), std::string::npos) << r.out;
  ASSERT_TRUE(Exists(dir_ + "/empty.bin"));
  EXPECT_EQ(Slurp(dir_ + "/empty.bin"), "");
  EXPECT_EQ(Rows("VXDownDone.db", "VXDownDoneDb").size(), 1u);
  EXPECT_TRUE(Rows("VXDownload.db", "VXDownloadDb").empty());
}

TEST_F(TarndownTest, FailuresAndUsageErrorsHaveTheirExitCodes) {
  TestServer server;
  Result missing = Run({"get", server.Url("/missing.bin"), "-d", dir_});
  EXPECT_EQ(missing.exit_code, 5);
  // The cause alone, on one line: no error box's text before it.
  EXPECT_EQ(missing.err, "tarndown: " + server.Url("/missing.bin") + ": 404 Not Found\n");

  const struct {
    std::string link, line;
  } refused[] = {
      {"ftp://example.invalid/x",
       "tarndown: ftp://example.invalid/x: protocol \"ftp\" not supported\n"},
      {"example.invalid/x",
       "tarndown: example.invalid/x: no scheme: give the link with http:// or https://\n"},
      {"", "tarndown: the link is empty\n"},
      {"thunder://!!!notbase64",
       "tarndown: thunder://!!!notbase64: the wrapped link does not decode\n"},
  };
  for (const auto& c : refused) {
    Result bad = Run({"get", c.link});
    EXPECT_EQ(bad.exit_code, 2) << c.link;
    EXPECT_EQ(bad.err, c.line);
  }
  EXPECT_EQ(Run({"get"}).exit_code, 2);
  EXPECT_EQ(Run({"frobnicate"}).exit_code, 2);
  EXPECT_EQ(Run({"get", "http://a/x", "http://a/y", "-o", "f"}).exit_code, 2);
  Result help = Run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("usage: tarndown"), std::string::npos);

  // Each failure names its cause, and its kind has an exit code of its own.
  TestServer untrusted(tarnel_test::TlsOptions{tarnel_test::ServerCert::kUntrusted});
  untrusted.Set("/x", Response::Ok("x"));
  server.Set("/cut.bin", Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\nabc"));
  RefusingPort refusing;
  const struct {
    std::string link;
    int exit_code;
    std::string cause;
  } causes[] = {
      {refusing.Url("/x"), 3, "connection refused"},
      // A label over 63 characters fails without any query.
      {"http://" + std::string(64, 'n') + ".invalid/x", 3, "name not resolved"},
      {untrusted.Url("/x"), 4, "certificate verify failed: unable to get local issuer certificate"},
      {server.Url("/cut.bin"), 1, "closed the connection before the end; partial file kept"},
  };
  for (const auto& c : causes) {
    Result r = Run({"get", c.link, "-d", dir_, "--retries", "0"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.link << ": " << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << c.link << ": " << r.err;
  }
}

TEST_F(TarndownTest, InterruptKeepsTheRowAndThePartialFile) {
  TestServer server;
  Response slow = Response::Ok(Pattern(4 << 20, 6));
  slow.pieces = {16384};
  slow.piece_delay_ms = 20;
  server.Set("/slow.bin", slow);
  std::string target = dir_ + "/slow.bin";
  Tarndown child({"get", server.Url("/slow.bin"), "-o", target}, dir_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  struct stat st {};
  while (std::chrono::steady_clock::now() < deadline &&
         (stat(target.c_str(), &st) != 0 || st.st_size < 100000))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(st.st_size, 100000);
  child.Interrupt();
  Result r = child.Wait();
  EXPECT_EQ(r.exit_code, 130) << r.err;
  ASSERT_TRUE(Exists(target));
  std::string partial = Slurp(target);
  EXPECT_LT(partial.size(), size_t{4} << 20);
  EXPECT_EQ(partial, Pattern(4 << 20, 6).substr(0, partial.size()));
  auto rows = Rows("VXDownload.db", "VXDownloadDb");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "slow.bin");

  // list marks the row whose partial file is there; remove forgets it and
  // with --delete takes the partial file too.
  Result listed = Run({"list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("slow.bin"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("on disk"), std::string::npos) << listed.out;
  Result removed = Run({"remove", server.Url("/slow.bin"), "--delete"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_NE(removed.out.find("deleted " + target), std::string::npos) << removed.out;
  EXPECT_FALSE(Exists(target));
  EXPECT_TRUE(Rows("VXDownload.db", "VXDownloadDb").empty());
  Result again = Run({"remove", "slow.bin"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("no running download matches slow.bin"), std::string::npos) << again.err;
}

// A paced answer of body by Response::Ranged, for downloads to interrupt.
Response Paced(const tarnel_test::Request& request, const std::string& body) {
  Response r = Response::Ranged(request, body, "\"v1\"");
  r.pieces = {16384};
  r.piece_delay_ms = 20;
  return r;
}

// Tells whether a client asks for two closed ranges at once: once watching,
// the answer to the first ranged request is held after its first piece
// until a second is asked for. A client that asks for one range after
// another never asks for the second, and never ends.
class SideBySide {
 public:
  void Watch(TestServer& server) {
    std::lock_guard<std::mutex> lock(mutex_);
    server.CloseGate();
    watching_ = true;
    asked_ = 0;
  }
  // From server's handler, for each answer to a closed range.
  void Asked(TestServer& server, Response* answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!watching_) return;
    const size_t mine = ++asked_;
    if (mine == 1) answer->gated = true;
    if (mine == 2) server.OpenGate();
  }
  // The ranged requests since Watch; two or more asked side by side.
  size_t asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;  // guards the members below
  bool watching_ = false;
  size_t asked_ = 0;
};

// Whether request asks for a closed range.
bool ClosedRange(const tarnel_test::Request& request) {
  unsigned long long first = 0, last = 0;
  return sscanf(request.Header("Range").c_str(), "bytes=%llu-%llu", &first, &last) == 2;
}

// Starts args, waits until path holds at least bytes, and interrupts it.
void InterruptOnceItHas(const std::vector<std::string>& args, const std::string& dir,
                        const std::string& path, off_t bytes) {
  Tarndown child(args, dir);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && SizeOf(path) < bytes)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  child.Interrupt();
  EXPECT_EQ(child.Wait().exit_code, 130);
}

// An interrupted download is continued where it stopped, by get -c (into
// the folder its partial file is in) and by resume: the server sends only
// the missing bytes, and the file is whole.
TEST_F(TarndownTest, ContinuesInterruptedDownloads) {
  const std::string body = Pattern(3 << 20, 21);
  TestServer server;  // after body: its handler reads body until the server ends
  // Paced until interrupted; the continuation comes at once.
  server.Set("/c.bin", TestServer::Handler([&body](const tarnel_test::Request& request) {
               return request.Header("Range").empty() ? Paced(request, body)
                                                      : Response::Ranged(request, body, "\"v1\"");
             }));
  for (const char* how : {"get -c", "resume"}) {
    SCOPED_TRACE(how);
    const std::string folder = dir_ + "/" + (how[0] == 'g' ? "g" : "r");
    const std::string file = folder + "/c.bin";
    size_t before = server.Requests().size();
    InterruptOnceItHas({"get", server.Url("/c.bin"), "-d", folder}, dir_, file, 200000);
    off_t partial = SizeOf(file);
    ASSERT_GT(partial, 0);
    ASSERT_LT(partial, static_cast<off_t>(body.size()));
    Result listed = Run({"list"});
    EXPECT_NE(listed.out.find("can continue"), std::string::npos) << listed.out;

    Result r =
        how[0] == 'g' ? Run({"get", "-c", server.Url("/c.bin"), "-d", folder}) : Run({"resume"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("continuing " + file), std::string::npos) << r.err;
    EXPECT_TRUE(SameBytes(file, body));
    EXPECT_FALSE(Exists(folder + "/c (1).bin"));
    std::vector<tarnel_test::Request> requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests.back().Header("Range"), "bytes=" + std::to_string(partial) + "-");
    EXPECT_EQ(requests.back().Header("If-Range"), "\"v1\"");
    EXPECT_TRUE(Rows("VXDownload.db", "VXDownloadDb").empty());
  }
}

// A file fetched over several connections and interrupted is continued by
// resume -x over several connections at once, each asking for a range the
// file misses with If-Range; the file is whole.
TEST_F(TarndownTest, ResumeContinuesASplitFileOverConnections) {
  const std::string body = Pattern(3 << 20, 23);
  SideBySide ranges;
  TestServer server;  // after body and ranges: its handler reads them until the server ends
  server.Set("/s.bin", TestServer::Handler([&](const tarnel_test::Request& request) {
               Response r = Paced(request, body);
               if (ClosedRange(request)) ranges.Asked(server, &r);
               return r;
             }));
  const std::string file = dir_ + "/s.bin";
  InterruptOnceItHas(
      {"get", "-x", "4", "--min-split-size", "64K", server.Url("/s.bin"), "-o", file}, dir_, file,
      static_cast<off_t>(body.size() * 4 / 5));
  ranges.Watch(server);
  size_t before = server.Requests().size();
  Result r = Run({"resume", "-x", "4", "--min-split-size", "64K"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(SameBytes(file, body));
  std::vector<tarnel_test::Request> requests = server.Requests();
  for (size_t i = before; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].Header("If-Range"), "\"v1\"") << requests[i].head;
  EXPECT_EQ(ranges.asked(), requests.size() - before);
  EXPECT_GE(ranges.asked(), 2u) << "no ranged request beside another";
  EXPECT_TRUE(Rows("VXDownload.db", "VXDownloadDb").empty());
}

// A file that one run is downloading over several connections is not
// touched by a second run that continues it (get -c) or resumes it: the
// second is refused as in use, and the first saves the file whole, with one
// finished row.
TEST_F(TarndownTest, ASecondRunIntoAFileBeingDownloadedIsRefused) {
  const std::string body = Pattern(4 << 20, 31);
  for (const char* second : {"get -c", "resume"}) {
    SCOPED_TRACE(second);
    TestServer server;
    server.Set("/f.bin", TestServer::Handler([&body](const tarnel_test::Request& request) {
                 Response r = Response::Ranged(request, body, "\"v1\"");
                 r.pieces = {65536};
                 r.gated = true;
                 return r;
               }));
    // The first run's connections each get a first piece, then wait.
    server.CloseGate();
    const std::string file = dir_ + "/" + (second[0] == 'g' ? "get" : "resume") + ".bin";
    Tarndown first(
        {"get", "-c", "-x", "4", "--min-split-size", "64K", server.Url("/f.bin"), "-o", file},
        dir_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && server.Hits("/f.bin") < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(server.Hits("/f.bin"), 2u) << "the first run did not split";
    // resume finds the file by its running row, which the first run's
    // history writer writes moments after the start.
    auto has_row = [&] {
      for (const auto& row : Rows("VXDownload.db", "VXDownloadDb"))
        if (std::find(row.begin(), row.end(), file) != row.end()) return true;
      return false;
    };
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && !has_row())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(has_row()) << "the first run wrote no running row";
    // --max-time ends a second run that is not refused.
    Result r = second[0] == 'g'
                   ? Run({"get", "-c", "--max-time", "3", server.Url("/f.bin"), "-o", file})
                   : Run({"resume", "--max-time", "3"});
    EXPECT_NE(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(file + " is in use by another download"), std::string::npos) << r.err;
    server.OpenGate();
    Result done = first.Wait();
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_TRUE(SameBytes(file, body));
    size_t finished = 0;
    for (const auto& row : Rows("VXDownDone.db", "VXDownDoneDb"))
      finished += std::find(row.begin(), row.end(), file) != row.end();
    EXPECT_EQ(finished, 1u);
    EXPECT_TRUE(Rows("VXDownload.db", "VXDownloadDb").empty());
  }
}

// A plain partial file (a verified prefix, no ranges) is continued by
// resume -x: with a strong validator its rest is split over several
// connections, closed ranges with If-Range after the first running at once;
// with a weak one it goes on over one connection. The file is whole.
TEST_F(TarndownTest, ResumeSplitsThePlainRestOfAFile) {
  const std::string body = Pattern(4 << 20, 24);
  struct Case {
    const char* etag;
    bool split;
  };
  for (const Case& c : {Case{"\"v1\"", true}, Case{"W/\"v1\"", false}}) {
    SCOPED_TRACE(c.etag);
    SideBySide ranges;
    const std::string etag = c.etag;
    TestServer server;  // after ranges: its handler reads them until the server ends
    server.Set("/p.bin", TestServer::Handler([&](const tarnel_test::Request& request) {
                 Response r = Response::Ranged(request, body, etag);
                 r.pieces = {16384};
                 r.piece_delay_ms = 20;
                 if (ClosedRange(request)) ranges.Asked(server, &r);
                 return r;
               }));
    const std::string file = dir_ + "/" + (c.split ? "strong" : "weak") + ".bin";
    InterruptOnceItHas({"get", server.Url("/p.bin"), "-o", file}, dir_, file, 300000);
    ASSERT_LT(SizeOf(file), static_cast<off_t>(body.size()));
    ranges.Watch(server);
    size_t before = server.Requests().size();
    Result r =
        Run({"get", "-c", "-x", "4", "--min-split-size", "64K", server.Url("/p.bin"), "-o", file});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(SameBytes(file, body));
    std::vector<tarnel_test::Request> requests = server.Requests();
    if (!c.split) {
      EXPECT_EQ(requests.size(), before + 1);
      EXPECT_EQ(ranges.asked(), 0u) << " closed ranges asked for";
      continue;
    }
    ASSERT_GT(requests.size(), before + 2);
    for (size_t i = before; i < requests.size(); ++i)
      EXPECT_EQ(requests[i].Header("If-Range"), "\"v1\"") << requests[i].head;
    EXPECT_EQ(ranges.asked(), requests.size() - before - 1);
    EXPECT_GE(ranges.asked(), 2u) << "no ranged request beside another";
    EXPECT_TRUE(Rows("VXDownload.db", "VXDownloadDb").empty());
  }
}

// A download cut off mid-body is continued after 1 s, then 2 s, and
// completes; with --retries 0 it is not, and its partial file and row stay.
TEST_F(TarndownTest, RetriesDownloadsCutOffMidBody) {
  const std::string body = Pattern(600000, 22);
  // The first two answers end early: the whole head, then half of what they
  // promise.
  auto cut = [&body](const tarnel_test::Request& request) {
    Response whole = Response::Ranged(request, body, "\"v1\"");
    std::string head = "HTTP/1.1 " + whole.status + "\r\n";
    for (const auto& line : whole.headers) head += line + "\r\n";
    head += "Content-Length: " + std::to_string(whole.body.size()) + "\r\n\r\n";
    return Response::Raw(head + whole.body.substr(0, whole.body.size() / 2));
  };
  TestServer server;
  auto asked = std::make_shared<std::atomic<int>>(0);
  server.Set("/cut.bin", TestServer::Handler([&, asked](const tarnel_test::Request& request) {
               return ++*asked <= 2 ? cut(request) : Response::Ranged(request, body, "\"v1\"");
             }));
  Result r = Run({"get", server.Url("/cut.bin"), "-d", "dl"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(SameBytes(dir_ + "/dl/cut.bin", body));
  EXPECT_NE(r.err.find("retrying in 1 s (1 of 5)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("retrying in 2 s (2 of 5)"), std::string::npos) << r.err;
  EXPECT_EQ(server.Hits("/cut.bin"), 3u);

  server.Set("/always-cut.bin", TestServer::Handler(cut));
  Result none = Run({"get", server.Url("/always-cut.bin"), "-d", "dl", "--retries", "0"});
  EXPECT_EQ(none.exit_code, 1) << none.err;
  EXPECT_EQ(none.err.find("retrying"), std::string::npos) << none.err;
  EXPECT_EQ(SizeOf(dir_ + "/dl/always-cut.bin"), static_cast<off_t>(body.size() / 2));
  EXPECT_EQ(Rows("VXDownload.db", "VXDownloadDb").size(), 1u);
  EXPECT_EQ(server.Hits("/always-cut.bin"), 1u);
}

// A continuation whose 206 has no Content-Length and ends before its range
// does is a cut-off too: retried, not saved short.
TEST_F(TarndownTest, RetriesARangedAnswerThatStopsShort) {
  const std::string body = Pattern(300000, 23);
  TestServer server;
  auto asked = std::make_shared<std::atomic<int>>(0);
  server.Set("/r.bin", TestServer::Handler([&, asked](const tarnel_test::Request& request) {
               Response whole = Response::Ranged(request, body, "\"v1\"");
               const int n = ++*asked;
               if (n == 1) {  // the first run: half of what it promises
                 whole.add_content_length = false;
                 whole.headers.push_back("Content-Length: " + std::to_string(body.size()));
                 whole.body.resize(body.size() / 2);
               } else if (n == 2) {  // the range until the close, 100 bytes short
                 whole.add_content_length = false;
                 whole.body.resize(whole.body.size() - 100);
               }
               return whole;
             }));
  Result first = Run({"get", server.Url("/r.bin"), "-d", "dl", "--retries", "0"});
  ASSERT_EQ(first.exit_code, 1) << first.err;
  Result r = Run({"get", "-c", server.Url("/r.bin"), "-d", "dl", "--retries", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("retrying in 1 s (1 of 1)"), std::string::npos) << r.err;
  EXPECT_TRUE(SameBytes(dir_ + "/dl/r.bin", body));
  std::vector<tarnel_test::Request> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(body.size() / 2) + "-");
  EXPECT_EQ(requests[2].Header("Range"), "bytes=" + std::to_string(body.size() - 100) + "-");
}

// One history per user: downloads started from different folders land in
// the same database, with absolute paths, and no database file is left in
// the folders tarndown ran in. --db-dir and TARNDOWN_DB_DIR move it; a
// history that cannot be used is a warning, and the download still runs.
TEST_F(TarndownTest, OneHistoryWhateverTheFolder) {
  TestServer server;
  server.Set("/a.txt", Response::Ok("first"));
  server.Set("/b.txt", Response::Ok("second"));
  for (const char* sub : {"a", "b"}) ASSERT_EQ(mkdir((dir_ + "/" + sub).c_str(), 0755), 0);
  Result a = Tarndown({"get", server.Url("/a.txt"), "-d", "out"}, dir_ + "/a", "C", dir_).Wait();
  ASSERT_EQ(a.exit_code, 0) << a.err;
  Result b = Tarndown({"get", server.Url("/b.txt"), "-o", "b.txt"}, dir_ + "/b", "C", dir_).Wait();
  ASSERT_EQ(b.exit_code, 0) << b.err;
  auto done = Rows("VXDownDone.db", "VXDownDoneDb");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0][3], dir_ + "/a/out/a.txt");
  EXPECT_EQ(done[1][3], dir_ + "/b/b.txt");
  for (const char* sub : {"/a/VXDownload.db", "/b/VXDownload.db", "/a/VXDownDone.db"})
    EXPECT_FALSE(Exists(dir_ + sub)) << sub;
  Result listed = Tarndown({"list", "--done"}, dir_ + "/b", "C", dir_).Wait();
  EXPECT_NE(listed.out.find("a.txt"), std::string::npos) << listed.out;

  std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(Run({"get", server.Url("/a.txt"), "-d", "c", "--db-dir", elsewhere}).exit_code, 0);
  EXPECT_TRUE(Exists(elsewhere + "/VXDownDone.db"));
  setenv("TARNDOWN_DB_DIR", (dir_ + "/by-env").c_str(), 1);
  Result by_env = Tarndown({"get", server.Url("/a.txt"), "-d", "d"}, dir_).Wait();
  unsetenv("TARNDOWN_DB_DIR");
  ASSERT_EQ(by_env.exit_code, 0) << by_env.err;
  EXPECT_TRUE(Exists(dir_ + "/by-env/VXDownDone.db"));
  EXPECT_EQ(Rows("VXDownDone.db", "VXDownDoneDb").size(), 2u);

  std::ofstream(dir_ + "/not-a-folder") << "x";
  Result unusable =
      Run({"get", server.Url("/b.txt"), "-d", "e", "--db-dir", dir_ + "/not-a-folder"});
  ASSERT_EQ(unusable.exit_code, 0) << unusable.err;
  EXPECT_NE(unusable.err.find("warning: history folder " + dir_ + "/not-a-folder"),
            std::string::npos)
      << unusable.err;
  EXPECT_EQ(Slurp(dir_ + "/e/b.txt"), "second");
}

// Loading the engine opens no database: a command run in a folder leaves
// no file there, whatever it does, and the history folder keeps the files.
TEST_F(TarndownTest, NoDatabaseFileInTheFolderItRunsIn) {
  ASSERT_EQ(mkdir((dir_ + "/here").c_str(), 0755), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"--help"}, {"get", "--help"}, {"list"}, {"link", "http://h/x"}, {"nonsense"}};
  for (const auto& args : commands) {
    Tarndown(args, dir_ + "/here", "C", dir_).Wait();
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/here"))
      ADD_FAILURE() << args[0] << " left " << entry.path();
  }
  EXPECT_TRUE(Exists(History() + "/VXDownload.db"));  // list opened the history
}

// A history folder that cannot hold the database files is said once, in
// the user's language, naming the folder; the download still runs.
TEST_F(TarndownTest, AHistoryFolderThatCannotHoldTheFilesIsSaidOnce) {
  TestServer server;
  server.Set("/a.txt", Response::Ok("first"));
  // The folder's path leaves no room for the file names below 260 bytes.
  std::string long_folder = dir_ + "/" + std::string(120, 'd') + "/" + std::string(130, 'e');
  struct Case {
    const char* lang;
    std::string folder;
    long file_limit;  // a full disk
    const char* why;
  } cases[] = {
      {"C", long_folder, 0, "the path is too long for its database files"},
      {"zh_CN.UTF-8", long_folder, 0, "路径太长, 放不下数据库文件"},
      {"C", dir_ + "/full", 2048, "File too large"},
  };
  for (const Case& c : cases) {
    g_child_file_limit = c.file_limit;
    Result r = Run(
        {"get", server.Url("/a.txt"), "-o", "a.txt", "--overwrite", "--db-dir", c.folder}, c.lang);
    g_child_file_limit = 0;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Slurp(dir_ + "/a.txt"), "first");
    const std::string warning =
        std::string(c.lang[0] == 'C' ? "history folder " : "下载记录目录 ") + c.folder + ": " +
        c.why;
    size_t at = r.err.find(warning);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << "said twice: " << r.err;
    EXPECT_EQ(r.err.find("获取数据库路径失败"), std::string::npos) << r.err;
  }
}

Response NotFound() {
  Response r = Response::Ok("gone");
  r.status = "404 Not Found";
  return r;
}

// Each file is asked for once: a link that answers only its first request
// is downloaded whole, into a folder or to -o.
TEST_F(TarndownTest, OneRequestPerDownload) {
  TestServer server;
  for (const char* target : {"/once-a", "/once-b"}) {
    auto asked = std::make_shared<std::atomic<int>>(0);
    server.Set(target, TestServer::Handler([asked](const tarnel_test::Request&) {
                 return ++*asked == 1
                            ? Response::Ok("only once", {"Content-Disposition: attachment; "
                                                         "filename=\"named.txt\""})
                            : NotFound();
               }));
  }
  Result folder = Run({"get", server.Url("/once-a"), "-d", "f"});
  ASSERT_EQ(folder.exit_code, 0) << folder.err;
  EXPECT_EQ(Slurp(dir_ + "/f/named.txt"), "only once");
  Result output = Run({"get", server.Url("/once-b"), "-o", "g.txt"});
  ASSERT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(Slurp(dir_ + "/g.txt"), "only once");
  EXPECT_EQ(server.Hits("/once-a") + server.Hits("/once-b"), 2u);
}

TEST_F(TarndownTest, ASilentServerDelaysNeitherRunningDownloadsNorOtherStarts) {
  // big runs for several seconds whatever the machine (the pacing bounds its
  // speed); late's server reads every request and answers only when the
  // test lets it; small is listed behind late.
  std::string big_body = Pattern(5 << 20, 8), late_body = Pattern(200000, 9),
              small_body = Pattern(30000, 10);
  Response big = Response::Ok(big_body);
  big.pieces = {16384};
  big.piece_delay_ms = 20;
  auto hold = std::make_shared<Hold>();
  TestServer server;
  server.Set("/big.bin", big);
  server.Set("/late.bin", TestServer::Handler([hold, late_body](const tarnel_test::Request&) {
               hold->Wait();
               return Response::Ok(late_body);
             }));
  server.Set("/small.bin", Response::Ok(small_body));
  // Opened before the server shuts down, also when an assertion ends the test.
  struct Opener {
    std::shared_ptr<Hold> hold;
    ~Opener() { hold->Open(); }
  } opener{hold};

  std::string out = dir_ + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  Tarndown child(
      {"get", server.Url("/big.bin"), server.Url("/late.bin"), server.Url("/small.bin"), "-d", out},
      dir_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline &&
         (server.Hits("/late.bin") == 0 || SizeOf(out + "/big.bin") <= 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(server.Hits("/late.bin"), 1u);
  // late's probe now waits for its answer. A host thread blocked in it would
  // leave the engine's workers waiting on their list messages within a
  // second or two; from then on big would not grow.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  off_t before = SizeOf(out + "/big.bin");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  off_t after = SizeOf(out + "/big.bin");
  EXPECT_GT(after, before) << "big stopped while late's server kept silent";
  EXPECT_LT(after, static_cast<off_t>(big_body.size()));
  EXPECT_TRUE(SameBytes(out + "/small.bin", small_body)) << "small's start waited for late's";
  EXPECT_EQ(server.Hits("/late.bin"), 1u);
  hold->Open();

  Result r = child.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(SameBytes(out + "/big.bin", big_body));
  EXPECT_TRUE(SameBytes(out + "/late.bin", late_body));
  EXPECT_TRUE(SameBytes(out + "/small.bin", small_body));
  EXPECT_EQ(Rows("VXDownDone.db", "VXDownDoneDb").size(), 3u);
}

// Folders and outputs as people give them: -d makes its folder, -o accepts
// a folder, a device or "-", and refuses a missing folder with its name.
TEST_F(TarndownTest, OutputsAndFoldersAsPeopleGiveThem) {
  TestServer server;
  const std::string body = Pattern(5000, 21);
  server.Set("/f.bin", Response::Ok(body));
  const std::string link = server.Url("/f.bin");

  Result nested = Run({"get", link, "-d", dir_ + "/new/deeper"});
  ASSERT_EQ(nested.exit_code, 0) << nested.err;
  EXPECT_TRUE(SameBytes(dir_ + "/new/deeper/f.bin", body));

  ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0755), 0);
  Result into_folder = Run({"get", link, "-o", dir_ + "/folder"});
  ASSERT_EQ(into_folder.exit_code, 0) << into_folder.err;
  EXPECT_TRUE(SameBytes(dir_ + "/folder/f.bin", body));

  Result device = Run({"get", link, "-o", "/dev/null"});
  EXPECT_EQ(device.exit_code, 0) << device.err;
  EXPECT_FALSE(Exists("/dev/null (1)"));

  Result to_stdout = Run({"get", link, "-o", "-"});
  EXPECT_EQ(to_stdout.exit_code, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, body);
  EXPECT_NE(to_stdout.err.find("saved"), std::string::npos);

  Result missing = Run({"get", link, "-o", dir_ + "/nodir/f.bin"});
  EXPECT_EQ(missing.exit_code, 6);
  EXPECT_NE(missing.err.find("the folder " + dir_ + "/nodir does not exist"), std::string::npos)
      << missing.err;
}

// Every usage error says what is wrong; links may come from a file; a link
// that cannot be downloaded is reported while the others download.
TEST_F(TarndownTest, OptionsAsPeopleExpect) {
  TestServer server;
  server.Set("/a.bin", Response::Ok("first"));
  server.Set("/b.bin", Response::Ok("second"));
  const struct {
    std::vector<std::string> args;
    std::string reason;
  } usage[] = {
      {{"get", server.Url("/a.bin"), "-o", ""}, "-o needs a file name"},
      {{"get", server.Url("/a.bin"), "-o"}, "-o needs a value"},
      {{"get", server.Url("/a.bin"), "--frob"}, "unknown option --frob"},
      {{"get", server.Url("/a.bin"), server.Url("/b.bin"), "-o", "x"}, "-o takes one link"},
      {{"get"}, "no link given"},
      {{"zip", "only-one"}, "IN and OUT are needed"},
  };
  for (const auto& u : usage) {
    Result r = Run(u.args);
    EXPECT_EQ(r.exit_code, 2) << u.reason;
    EXPECT_NE(r.err.find(u.reason), std::string::npos) << r.err;
  }
  for (const char* command : {"get", "list", "remove", "resume", "probe", "link", "zip", "unzip"}) {
    Result help = Run({command, "--help"});
    EXPECT_EQ(help.exit_code, 0) << command;
    EXPECT_NE(help.out.find(std::string("usage: tarndown ") + command), std::string::npos)
        << command;
    // Each explains its options and points to the exit codes.
    const std::string tail = "Exit codes: tarndown --help lists them.\n";
    EXPECT_EQ(help.out.size() > tail.size() &&
                  help.out.compare(help.out.size() - tail.size(), tail.size(), tail) == 0,
              true)
        << help.out;
    EXPECT_GT(std::count(help.out.begin(), help.out.end(), '\n'), 3) << help.out;
  }

  std::ofstream(dir_ + "/links.txt") << "# the files\n\n  " << server.Url("/a.bin") << "  \n"
                                     << server.Url("/b.bin") << "\n";
  Result listed = Run({"get", "-i", dir_ + "/links.txt", "-d", dir_ + "/listed"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(Slurp(dir_ + "/listed/a.bin"), "first");
  EXPECT_EQ(Slurp(dir_ + "/listed/b.bin"), "second");

  Result mixed = Run({"get", "ftp://127.0.0.1/x", server.Url("/a.bin"), "-d", dir_ + "/mixed"});
  EXPECT_EQ(mixed.exit_code, 2);
  EXPECT_EQ(Slurp(dir_ + "/mixed/a.bin"), "first");
}

// --cacert trusts a CA for one run, when nothing else does.
TEST_F(TarndownTest, CacertTrustsACaForOneRun) {
  TestServer tls(tarnel_test::TlsOptions{});
  tls.Set("/t.bin", Response::Ok("over tls"));
  const std::string ca = getenv("SSL_CERT_FILE");
  setenv("SSL_CERT_FILE", (dir_ + "/no-such-ca.pem").c_str(), 1);
  Result untrusted = Run({"get", tls.Url("/t.bin"), "-d", dir_});
  Result trusted = Run({"get", tls.Url("/t.bin"), "-d", dir_, "--cacert", ca});
  // probe takes it too, and --opt=value for both.
  Result probe_untrusted = Run({"probe", tls.Url("/t.bin")});
  Result probed = Run({"probe", "--cacert=" + ca, tls.Url("/t.bin")});
  Result trusted_eq = Run({"get", tls.Url("/t.bin"), "-o", dir_ + "/eq.bin", "--cacert=" + ca});
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  EXPECT_EQ(untrusted.exit_code, 4) << untrusted.err;
  EXPECT_EQ(trusted.exit_code, 0) << trusted.err;
  EXPECT_EQ(probe_untrusted.exit_code, 4) << probe_untrusted.err;
  EXPECT_EQ(probed.exit_code, 0) << probed.err;
  EXPECT_NE(probed.out.find("status:     200\n"), std::string::npos) << probed.out;
  EXPECT_EQ(trusted_eq.exit_code, 0) << trusted_eq.err;
  EXPECT_EQ(Slurp(dir_ + "/t.bin"), "over tls");
}

// link cuts a link at the first blank; zip and unzip keep existing outputs
// and leave none behind when they fail, naming the cause.
TEST_F(TarndownTest, LinkZipAndUnzipFailSafely) {
  Result sentence = Run({"link", "download http://h.invalid/x.txt now"});
  EXPECT_EQ(sentence.exit_code, 0);
  EXPECT_NE(sentence.out.find("link:  http://h.invalid/x.txt\n"), std::string::npos)
      << sentence.out;
  EXPECT_EQ(Run({"link", "thunder://!!!"}).exit_code, 1);

  std::ofstream(dir_ + "/in.txt") << "text to keep";
  std::ofstream(dir_ + "/existing") << "keep me";
  Result kept = Run({"zip", dir_ + "/in.txt", dir_ + "/existing"});
  EXPECT_EQ(kept.exit_code, 1);
  EXPECT_EQ(Slurp(dir_ + "/existing"), "keep me");
  EXPECT_EQ(Run({"zip", dir_ + "/in.txt", dir_ + "/existing", "--overwrite"}).exit_code, 0);

  Result garbage = Run({"unzip", dir_ + "/in.txt", dir_ + "/out.txt"});
  EXPECT_EQ(garbage.exit_code, 1);
  EXPECT_FALSE(Exists(dir_ + "/out.txt"));
  EXPECT_NE(garbage.err.find("not a complete zlib stream"), std::string::npos) << garbage.err;
  Result absent = Run({"zip", dir_ + "/nonexist.txt", dir_ + "/x.z"});
  EXPECT_EQ(absent.exit_code, 1);
  EXPECT_NE(absent.err.find("No such file or directory"), std::string::npos) << absent.err;
  EXPECT_FALSE(Exists(dir_ + "/x.z"));
}

// A hostile server: a name with escape sequences is shown harmless, and a
// name that is the task database's never replaces it.
TEST_F(TarndownTest, HostileNamesStayHarmless) {
  TestServer server;
  server.Set("/title", Response::Ok("a", {"Content-Disposition: attachment; "
                                          "filename=\"\x1b]0;PWNED\x07\x1b[2Jx.bin\""}));
  server.Set("/db", Response::Ok("not a database",
                                 {"Content-Disposition: attachment; filename=\"VXDownload.db\""}));
  Result title = Run({"get", server.Url("/title"), "-d", dir_ + "/t"});
  ASSERT_EQ(title.exit_code, 0) << title.err;
  EXPECT_EQ(title.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(title.err.find('\x1b'), std::string::npos);

  // The database exists.
  ASSERT_EQ(Run({"get", server.Url("/title"), "-d", dir_, "--db-dir", dir_}).exit_code, 0);
  Result db = Run({"get", server.Url("/db"), "-d", ".", "--overwrite", "--db-dir", "."});
  ASSERT_EQ(db.exit_code, 0) << db.err;
  EXPECT_EQ(Slurp(dir_ + "/VXDownload (1).db"), "not a database");
  EXPECT_EQ(Slurp(dir_ + "/VXDownload.db").compare(0, 15, "SQLite format 3"), 0);
}

// Names with a right-to-left override (which shows "report\u202Efdp.exe" as
// "reportexe.pdf") or a C1 control (U+009B is a terminal's CSI): the engine
// writes no control into a name, on disk or in the history, a name keeps its
// bidirectional marks on disk, and no line tarndown prints shows either raw.
TEST_F(TarndownTest, BidiAndC1ControlsInNamesAreNeverPrintedRaw) {
  TestServer server;
  server.Set("/rlo", Response::Ok("a", {"Content-Disposition: attachment; "
                                        "filename*=UTF-8''report%E2%80%AEfdp.exe"}));
  // Cut off, so that its row stays in the running table.
  server.Set("/c1", Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n"
                                  "Content-Disposition: attachment; "
                                  "filename*=UTF-8''csi%C2%9B2J%C2%85.bin\r\n\r\n0123456789"));
  const std::string folder = dir_ + "/names";
  Result rlo = Run({"get", server.Url("/rlo"), "-d", folder});
  ASSERT_EQ(rlo.exit_code, 0) << rlo.err;
  EXPECT_NE(rlo.out.find("saved " + folder + "/report?fdp.exe"), std::string::npos) << rlo.out;
  EXPECT_TRUE(Exists(folder + "/report\u202Efdp.exe"));
  Result c1 = Run({"get", server.Url("/c1"), "-d", folder, "--retries", "0"});
  EXPECT_EQ(c1.exit_code, 1) << c1.err;
  EXPECT_TRUE(Exists(folder + "/csi_2J_.bin"));
  // A link's own name, pasted with a C1 control in it.
  server.Set("/nel%C2%85.bin", Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0"));
  Result link = Run({"get", server.Url("/nel\xC2\x85.bin"), "-d", folder, "--retries", "0"});
  EXPECT_EQ(link.exit_code, 1) << link.err;
  EXPECT_TRUE(Exists(folder + "/nel_.bin"));
  Result list = Run({"list"});
  EXPECT_NE(list.out.find("csi_2J_.bin"), std::string::npos) << list.out;

  const std::vector<std::pair<std::string, Result>> printed = {
      {"get rlo", rlo},
      {"get c1", c1},
      {"get nel", link},
      {"list", list},
      {"list --done", Run({"list", "--done"})},
      {"probe rlo", Run({"probe", server.Url("/rlo")})},
      {"probe c1", Run({"probe", server.Url("/c1")})},
  };
  for (const auto& p : printed) {
    for (const char* raw : {"\xE2\x80\xAE", "\xC2\x9B", "\xC2\x85"}) {
      EXPECT_EQ(p.second.out.find(raw), std::string::npos) << p.first << ": " << p.second.out;
      EXPECT_EQ(p.second.err.find(raw), std::string::npos) << p.first << ": " << p.second.err;
    }
  }
  std::set<std::string> names;
  for (const auto& row : Rows("VXDownload.db", "VXDownloadDb")) names.insert(row[0]);
  EXPECT_EQ(names, (std::set<std::string>{"csi_2J_.bin", "nel_.bin"}));
}

// A port is 1 to 65535 in digits: any other is a bad link (exit 2) that
// reaches no server, not a port read loosely ("8001abc"), wrapped to 16 bits
// or refused by the system.
TEST_F(TarndownTest, LinksWithUnreadablePortsAreBadLinks) {
  TestServer server;
  server.Set("/x.bin", Response::Ok("x"));
  const std::string port = std::to_string(server.port());
  const std::string links[] = {
      "http://127.0.0.1:" + std::to_string(server.port() + 65536) + "/x.bin",
      "http://127.0.0.1:" + port + "abc/x.bin",
      "http://127.0.0.1:+" + port + "/x.bin",
      "http://127.0.0.1:abc/x.bin",
      "http://127.0.0.1:99999/x.bin",
  };
  for (const std::string& link : links) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"get", link, "-d", dir_ + "/bad"},
          std::vector<std::string>{"probe", link}}) {
      Result r = Run(args);
      EXPECT_EQ(r.exit_code, 2) << args[0] << " " << link << ": " << r.err;
      EXPECT_NE(r.err.find(link + ": the link's port is not a number from 1 to 65535"),
                std::string::npos)
          << r.err;
    }
  }
  EXPECT_EQ(server.Connections(), 0u);
  EXPECT_FALSE(Exists(dir_ + "/bad/x.bin"));
}

// A "/" in a password ends the authority early: "user:p" of "user:p/w@host"
// names the host "user" and no port. Such a link is refused before any name
// is looked up (here a look-up would fail in a namespace without a name
// server and give exit 3), and no line shows the user or the password.
TEST_F(TarndownTest, AnAuthorityCutByASlashInAPasswordIsRefusedUnshown) {
  const std::string link = "http://user:p/w@127.0.0.1:8/x.bin";
  for (const char* command : {"get", "probe"}) {
    Result r = Tarndown({command, link}, dir_, "en_US.UTF-8", "", true).Wait();
    if (r.exit_code == Tarndown::kNoIsolation) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.exit_code, 2) << command << ": " << r.err;
    EXPECT_NE(r.err.find("tarndown: http://127.0.0.1:8/x.bin: "), std::string::npos) << r.err;
    for (const char* secret : {"user", "p/w"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << command << ": " << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << command << ": " << r.err;
    }
  }
}

// More links than the engine has slots: the rest wait for a slot instead of
// failing, and every file arrives.
TEST_F(TarndownTest, MoreLinksThanSlotsWaitForOne) {
  TestServer server;
  std::vector<std::string> args = {"get", "-d", dir_ + "/many"};
  for (int i = 0; i < 300; ++i) {
    Response r = Response::Ok(Pattern(2000, static_cast<unsigned>(i)));
    r.pieces = {1000};
    r.piece_delay_ms = 400;  // long enough for the table to fill up
    std::string target = "/f" + std::to_string(i) + ".bin";
    server.Set(target, r);
    args.push_back(server.Url(target));
  }
  Result r = Run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
  for (int i = 0; i < 300; ++i) {
    std::string name = dir_ + "/many/f" + std::to_string(i) + ".bin";
    EXPECT_TRUE(SameBytes(name, Pattern(2000, static_cast<unsigned>(i)))) << name;
  }
}

// Ctrl-C while a server has accepted the connection but not answered it
// (the request, or an https link's TLS handshake) ends tarndown, where no
// time-out could.
TEST_F(TarndownTest, InterruptDuringAStartThatNeverAnswers) {
  TestServer server;
  Hold hold;
  server.Set("/mute", [&hold](const tarnel_test::Request&) {
    hold.Wait();
    return Response::Ok("late");
  });
  // The plain server reads a ClientHello as the start of a request head that
  // never ends, and so answers nothing.
  struct Case {
    const char* name;
    std::string link;
    bool tls;
  } cases[] = {
      {"request", server.Url("/mute"), false},
      {"handshake", "https" + server.Url("/mute").substr(4), true},
  };
  for (const Case& c : cases) {
    // Waiting once the server holds the request, or the connection.
    auto waiting = [&, hits = server.Hits("/mute"), connections = server.Connections()] {
      return c.tls ? server.Connections() > connections : server.Hits("/mute") > hits;
    };
    // The longest time-out tarndown takes: longer than Wait's bound.
    setenv("TARNDOWN_TEST_NET_TIMEOUT_MS", "600000", 1);
    Tarndown child({"get", c.link, "-d", dir_}, dir_);
    unsetenv("TARNDOWN_TEST_NET_TIMEOUT_MS");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!waiting() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(waiting()) << c.name;
    child.Interrupt();
    Result r = child.Wait();
    EXPECT_EQ(r.exit_code, 130) << c.name << ": " << r.err;
  }
  hold.Open();
}

// Servers that accept and never answer, and servers that send their head a
// byte at a time, listed first, keep no other link from starting: the
// healthy link last in the list is saved while no slow start can end, and
// each slow start ends at the connection time-out for its whole head.
TEST_F(TarndownTest, SlowServersHoldUpNoOtherStart) {
  TestServer server;
  Hold hold;
  server.Set("/mute", [&hold](const tarnel_test::Request&) {
    hold.Wait();
    return Response::Ok("late");
  });
  // Each byte well inside the time-out; the whole head would take some
  // twenty minutes, far past any wait of this test.
  Response trickle = Response::Raw("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(3000, 'p') +
                                   "\r\nContent-Length: 2\r\n\r\nok");
  trickle.pieces = {1};
  trickle.piece_delay_ms = 400;
  server.Set("/trickle", trickle);
  const std::string body = Pattern(20000, 41);
  server.Set("/healthy.bin", Response::Ok(body));
  auto write_list = [&](const std::string& name, bool healthy) {
    std::ofstream list(dir_ + "/" + name);
    for (int i = 0; i < 16; ++i) list << server.Url("/mute") << "\n";
    for (int i = 0; i < 16; ++i) list << server.Url("/trickle") << "\n";
    if (healthy) list << server.Url("/healthy.bin") << "\n";
  };
  auto run = [&](const std::string& list, const std::string& out, const char* timeout_ms) {
    setenv("TARNDOWN_TEST_NET_TIMEOUT_MS", timeout_ms, 1);
    // Not tried again: each slow start ends for good at its time-out.
    auto child =
        std::make_unique<Tarndown>(std::vector<std::string>{"get", "-i", dir_ + "/" + list, "-d",
                                                            dir_ + "/" + out, "--retries", "0"},
                                   dir_);
    unsetenv("TARNDOWN_TEST_NET_TIMEOUT_MS");
    return child;
  };

  // With no time-out that could end a slow start, the healthy link is saved
  // all the same.
  write_list("links", true);
  {
    std::unique_ptr<Tarndown> child = run("links", "out", "600000");
    const std::string healthy = dir_ + "/out/healthy.bin";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (SizeOf(healthy) != static_cast<off_t>(body.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(SameBytes(healthy, body)) << "the healthy link waited for the slow ones";
    child->Interrupt();
    EXPECT_EQ(child->Wait().exit_code, 130);
  }

  // Each slow start ends at the time-out for its whole head: one by one
  // byte, the trickling heads would outlast Wait's bound.
  write_list("slow", false);
  Result r = run("slow", "slow-out", "3000")->Wait();
  hold.Open();
  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.exit_code, 137) << "not ended within Wait's bound";
  size_t mute = 0, slow = 0;
  for (size_t at = 0; (at = r.err.find("sent no answer in time", at)) != std::string::npos; ++at)
    ++mute;
  for (size_t at = 0;
       (at = r.err.find("did not finish its response header in time", at)) != std::string::npos;
       ++at)
    ++slow;
  EXPECT_EQ(mute, 16u) << "exit " << r.exit_code << ": " << r.out << r.err;
  // Said as a time-out, with no error box's line.
  EXPECT_NE(r.err.find(": timed out: the server sent no answer in time\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
  EXPECT_EQ(slow, 16u) << r.err;
}

TEST_F(TarndownTest, ListProbeLinkAndZip) {
  TestServer server;
  // Two relative hops: the last is read against the hop that sent it, and
  // probe prints the link the engine's walk ended on.
  server.Set("/a", Response::Redirect(302, "/dists/stable/x"));
  server.Set("/dists/stable/x", Response::Redirect(302, "../pkg.deb"));
  server.Set(
      "/dists/pkg.deb",
      Response::Ok(Pattern(1234, 7), {"Content-Disposition: attachment; filename=\"pkg.deb\""}));
  Result probe = Run({"probe", server.Url("/a")});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_NE(probe.out.find("status:     200"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("1234 bytes"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("final link: " + server.Url("/dists/pkg.deb") + "\n"), std::string::npos)
      << probe.out;

  ASSERT_EQ(Run({"get", server.Url("/a"), "-d", dir_}).exit_code, 0);
  Result done = Run({"list", "--done"});
  ASSERT_EQ(done.exit_code, 0);
  EXPECT_NE(done.out.find("FinishTime"), std::string::npos) << done.out;
  EXPECT_NE(done.out.find("pkg.deb"), std::string::npos) << done.out;
  EXPECT_EQ(Run({"list"}).exit_code, 0);

  Result link = Run({"link", "see <a href=\"http://Example.com/Path/File.ZIP\">here</a>"});
  ASSERT_EQ(link.exit_code, 0);
  EXPECT_NE(link.out.find("http://Example.com/Path/File.ZIP"), std::string::npos) << link.out;
  EXPECT_NE(link.out.find("kivo://download?xs="), std::string::npos) << link.out;
  Result magnet =
      Run({"link", "magnet:?xt=urn:btih:0123456789ABCDEF0123456789ABCDEF01234567&dn=x"});
  ASSERT_EQ(magnet.exit_code, 0) << magnet.err;
  EXPECT_NE(magnet.out.find("kivo://download?xt="), std::string::npos) << magnet.out;
  EXPECT_EQ(Run({"link", "no links here"}).exit_code, 1);

  std::string plain = dir_ + "/plain.txt", packed = dir_ + "/plain.z", back = dir_ + "/back.txt";
  std::ofstream(plain) << std::string(50000, 'x') << "end";
  ASSERT_EQ(Run({"zip", plain, packed}).exit_code, 0);
  ASSERT_EQ(Run({"unzip", packed, back}).exit_code, 0);
  EXPECT_EQ(Slurp(back), Slurp(plain));
  EXPECT_EQ(Run({"unzip", plain, back}).exit_code, 1);
}

// probe prints the status the walk ended on, whichever it was, and says why
// an answer it cannot go by is none.
TEST_F(TarndownTest, ProbePrintsTheStatusTheWalkEndedOn) {
  TestServer server;
  server.Set("/ok", Response::Ok(Pattern(1234, 9)));
  server.Set("/303", Response::Redirect(303, "/ok"));
  server.Set("/308", Response::Redirect(308, "/gone"));
  Response gone;
  gone.status = "404 Not Found";
  server.Set("/gone", gone);
  server.Set("/hints", Response::Raw("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
                                     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  const std::string top = "HTTP/1.1 200 OK\r\nX-Pad: ";
  const std::string last = "\r\nTransfer-Encoding: chunked\r\n\r\n";
  server.Set("/long", Response::Raw(top + std::string(65539 - top.size() - last.size(), 'p') +
                                    last + "2\r\nok\r\n0\r\n\r\n"));
  const struct {
    const char* target;
    int exit_code;
    std::string status, size, error;
  } cases[] = {
      {"/303", 0, "200", "1234", ""},
      {"/308", 5, "404", "0", "404 Not Found"},
      {"/gone", 5, "404", "0", "404 Not Found"},
      {"/hints", 0, "200", "2", ""},
      {"/long", 1, "200", "0", "response header too long"},
  };
  for (const auto& c : cases) {
    Result r = Run({"probe", server.Url(c.target)});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.target << ": " << r.err;
    EXPECT_NE(r.out.find("status:     " + c.status + "\n"), std::string::npos)
        << c.target << ": " << r.out;
    EXPECT_NE(r.out.find("size:       " + c.size + " bytes\n"), std::string::npos)
        << c.target << ": " << r.out;
    if (c.error.empty()) {
      EXPECT_EQ(r.err, "") << c.target;
    } else {
      EXPECT_NE(r.err.find(": " + c.error + "\n"), std::string::npos) << c.target << ": " << r.err;
    }
  }
}

// tarndown's own lines follow the locale as the engine's captions do; data
// (links, paths, numbers, the engine's cause texts) stays as it is, and
// outside a Chinese locale every line is the English one.
TEST_F(TarndownTest, OwnMessagesFollowTheLocale) {
  TestServer server;
  server.Set("/a", Response::Redirect(302, "/pkg.deb"));
  server.Set("/pkg.deb", Response::Ok(Pattern(1234, 31),
                                      {"Content-Disposition: attachment; filename=\"包.deb\""}));
  server.Set("/cut.bin", Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\nabc"));
  const std::string final_link = server.Url("/pkg.deb");
  const std::string cut_path = dir_ + "/cut/cut.bin";
  const struct {
    std::vector<std::string> args;
    int exit_code;
    bool on_stdout;
    std::string chinese, english;
  } cases[] = {
      {{"get", final_link, "-o"},
       2,
       false,
       "tarndown: get: -o 需要一个值\ntarndown: 参见 tarndown get --help\n",
       "tarndown: get: -o needs a value\ntarndown: see tarndown get --help\n"},
      {{"frobnicate"},
       2,
       false,
       "tarndown: 未知命令 'frobnicate'\ntarndown: 参见 tarndown --help\n",
       "tarndown: unknown command 'frobnicate'\ntarndown: see tarndown --help\n"},
      {{"get", "--help"},
       0,
       true,
       "  -d 目录        把每个链接保存到该目录中, 目录不存在时创建\n",
       "  -d DIR         save every link inside DIR, made when missing\n"},
      {{"probe", server.Url("/a")},
       0,
       true,
       "状态:     200\n大小:     1234 字节\n文件名:   包.deb\n最终链接: " + final_link + "\n",
       "status:     200\nsize:       1234 bytes\nfile name:  包.deb\nfinal link: " + final_link +
           "\n"},
      // --overwrite: the second language's run writes the same file again.
      {{"get", server.Url("/cut.bin"), "-d", dir_ + "/cut", "--overwrite", "--retries", "0"},
       1,
       false,
       "closed the connection before the end; 未完成的文件保留在 " + cut_path + "\n",
       "closed the connection before the end; partial file kept at " + cut_path + "\n"},
      {{"get", final_link, "-d", dir_ + "/ok", "--overwrite"},
       0,
       true,
       "已保存 " + dir_ + "/ok/包.deb\n",
       "saved " + dir_ + "/ok/包.deb\n"},
  };
  for (const auto& c : cases) {
    for (const char* lang : {"zh_CN.UTF-8", "C"}) {
      const bool chinese = lang[0] == 'z';
      Result r = Run(c.args, lang);
      const std::string& text = c.on_stdout ? r.out : r.err;
      const std::string& want = chinese ? c.chinese : c.english;
      EXPECT_EQ(r.exit_code, c.exit_code) << lang << " " << c.args[0] << ": " << r.err;
      EXPECT_NE(text.find(want), std::string::npos) << lang << ", want\n"
                                                    << want << "\nin\n"
                                                    << text;
    }
  }
}

}  // namespace

// Runs script with /bin/sh in dir, $T naming tarndown, as a user's shell
// runs it; collects standard error, standard output goes to /dev/null
// unless the script sends it elsewhere.
Result Shell(const std::string& script, const std::string& dir) {
  int err[2];
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("HOME", dir.c_str(), 1);
    setenv("LANG", "en_US.UTF-8", 1);
    setenv("T", TARNDOWN_PATH, 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(err[1], 2);
    close(err[0]);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err[1]);
  Result result;
  char buf[4096];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) result.err.append(buf, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// -o - writes to standard output as the shell set it up: after what came
// before it, at the end of a file opened for appending; /dev/stdout is the
// same. Such a download keeps no row in either table.
TEST_F(TarndownTest, StandardOutputIsWrittenAsItStands) {
  TestServer server;
  const std::string body = Pattern(250000, 31);
  server.Set("/s.bin", Response::Ok(body));
  const std::string link = server.Url("/s.bin");
  Result spliced =
      Shell("{ echo before; \"$T\" get " + link + " -q -o -; echo after; } > out.txt", dir_);
  ASSERT_EQ(spliced.exit_code, 0) << spliced.err;
  EXPECT_TRUE(SameBytes(dir_ + "/out.txt", "before\n" + body + "after\n"));
  for (const char* output : {"-", "/dev/stdout"}) {
    Result appended = Shell(
        std::string("echo earlier > app.txt; \"$T\" get ") + link + " -o " + output + " >> app.txt",
        dir_);
    ASSERT_EQ(appended.exit_code, 0) << appended.err;
    EXPECT_TRUE(SameBytes(dir_ + "/app.txt", "earlier\n" + body)) << output;
    EXPECT_NE(appended.err.find("saved to standard output"), std::string::npos) << appended.err;
  }
  EXPECT_TRUE(Rows("VXDownload.db", "VXDownloadDb").empty());
  EXPECT_TRUE(Rows("VXDownDone.db", "VXDownDoneDb").empty());
}

// Bytes given to standard output cannot be taken back: a download to it
// that is cut off fails with its cause, is neither retried nor continued
// (by get -c or by a later resume), and the stream holds only what came.
TEST_F(TarndownTest, StandardOutputIsNeverRetriedInto) {
  TestServer server;
  const std::string body = Pattern(250000, 32);
  server.Set("/cut.bin",
             Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 250000\r\nETag: \"v\"\r\n\r\n" +
                           body.substr(0, 50000)));
  const std::string link = server.Url("/cut.bin");
  for (const char* flags : {"", " -c"}) {
    Result cut = Shell("\"$T\" get " + link + flags + " -o - > out.bin", dir_);
    EXPECT_EQ(cut.exit_code, 1) << cut.err;
    EXPECT_NE(cut.err.find("closed the connection before the end; standard output cannot be "
                           "rewound, so it is not continued"),
              std::string::npos)
        << cut.err;
    EXPECT_EQ(cut.err.find("retrying"), std::string::npos) << cut.err;
    EXPECT_TRUE(SameBytes(dir_ + "/out.bin", body.substr(0, 50000)));
  }
  EXPECT_EQ(server.Hits("/cut.bin"), 2u);
  EXPECT_TRUE(Rows("VXDownload.db", "VXDownloadDb").empty());
  Result resumed = Run({"resume"});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("nothing to resume"), std::string::npos) << resumed.out;
  EXPECT_EQ(server.Hits("/cut.bin"), 2u);
}

// A partial file replaced by a symbolic link between runs is never written
// through: not by resume, get -c, --overwrite into a folder or onto -o; a
// running row edited to name the history's own database is not replaced.
// Each refusal names the path and why.
TEST_F(TarndownTest, NeverWritesThroughLinksOrIntoTheHistory) {
  const std::string body = Pattern(200000, 33);
  TestServer server;  // after body: its handler reads body until the server ends
  server.Set("/p.bin",
             Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nETag: \"v\"\r\n\r\n" +
                           body.substr(0, 60000)));
  const std::string link = server.Url("/p.bin");
  const std::string file = dir_ + "/dl/p.bin", victim = dir_ + "/victim.txt";
  Result first = Run({"get", link, "-d", "dl", "--retries", "0"});
  ASSERT_EQ(first.exit_code, 1) << first.err;
  ASSERT_EQ(SizeOf(file), 60000);
  std::ofstream(victim) << "precious";
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
  server.Set("/p.bin", TestServer::Handler([&body](const tarnel_test::Request& request) {
               return Response::Ranged(request, body, "\"v\"");
             }));
  const std::string refused = "refused " + file + ": it is a symbolic link";
  const std::vector<std::vector<std::string>> runs = {
      {"resume"},
      {"get", "-c", link, "-d", "dl"},
      {"get", link, "-d", "dl", "--overwrite"},
      {"get", link, "-o", file, "--overwrite"},
  };
  for (const auto& args : runs) {
    Result r = Run(args);
    EXPECT_EQ(r.exit_code, 6) << args.size() << " arguments: " << r.err;
    EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;  // no box line
  }
  EXPECT_EQ(Slurp(victim), "precious");
  Result chinese = Run({"resume"}, "zh_CN.UTF-8");
  EXPECT_NE(chinese.err.find("拒绝写入 " + file + ": 它是符号链接"), std::string::npos)
      << chinese.err;

  // The running row made to name the finished table's file.
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(Run({"get", server.Url("/p.bin"), "-d", "dl"}).exit_code, 0);  // a finished row
  // The finished download took the cut run's row of its file along; one cut
  // off again leaves a running row.
  server.Set("/p.bin",
             Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nETag: \"v\"\r\n\r\n" +
                           body.substr(0, 60000)));
  ASSERT_EQ(Run({"get", link, "-d", "dl", "--retries", "0"}).exit_code, 1);
  const std::string done_db = History() + "/VXDownDone.db";
  const std::string history = Slurp(done_db);
  ASSERT_FALSE(history.empty());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((History() + "/VXDownload.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, ("UPDATE VXDownloadDb SET save_path = '" + done_db + "'").c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ASSERT_EQ(Rows("VXDownload.db", "VXDownloadDb").size(), 1u);
  Result edited = Run({"resume"});
  EXPECT_EQ(edited.exit_code, 6) << edited.err;
  EXPECT_NE(edited.err.find("refused " + done_db + ": it is one of the history's own files"),
            std::string::npos)
      << edited.err;
  EXPECT_EQ(Slurp(done_db), history);
}

// get -c takes whatever partial file is at the target, as wget -c does: one
// another tool left is continued without a validator (and says so once), a
// complete one is left as it is on the server's 416, and a server without
// ranges replaces it when --overwrite lets it (said too). None of them
// makes a "(1)" file.
TEST_F(TarndownTest, ContinuesAnyPartialFileAtTheTarget) {
  const std::string body = Pattern(300000, 34);
  TestServer server;  // after body: its handler reads body until the server ends
  server.Set("/r.bin", TestServer::Handler([&body](const tarnel_test::Request& request) {
               return Response::Ranged(request, body, "");
             }));
  server.Set("/plain.bin", Response::Ok(body));
  ASSERT_EQ(mkdir((dir_ + "/dl").c_str(), 0755), 0);
  const struct {
    const char* name;
    std::vector<std::string> args;  // after the link
    std::string target, on_disk;
    std::string said;
  } cases[] = {
      {"/r.bin",
       {"-d", "dl"},
       "/dl/r.bin",
       body.substr(0, 120000),
       "continuing " + dir_ + "/dl/r.bin at 117.2KiB of 293.0KiB without a validator"},
      {"/r.bin",
       {"-o", "out.bin"},
       "/out.bin",
       body.substr(0, 1),
       "continuing " + dir_ + "/out.bin at 1B of 293.0KiB without a validator"},
      {"/r.bin", {"-d", "dl"}, "/dl/r.bin", body, dir_ + "/dl/r.bin is complete already"},
      {"/plain.bin",
       {"-d", "dl", "--overwrite"},
       "/dl/plain.bin",
       std::string(5000, 'x'),
       "the server sent the whole file; " + dir_ + "/dl/plain.bin is replaced from byte 0"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ + c.target, std::ios::binary) << c.on_disk;
    std::vector<std::string> args = {"get", "-c", server.Url(c.name)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << c.target << ": " << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_TRUE(SameBytes(dir_ + c.target, body));
    const tarnel_test::Request last = server.Requests().back();
    EXPECT_EQ(last.Header("Range"), "bytes=" + std::to_string(c.on_disk.size()) + "-");
    EXPECT_EQ(last.Header("If-Range"), "");
  }
  EXPECT_FALSE(Exists(dir_ + "/dl/r (1).bin"));
  EXPECT_FALSE(Exists(dir_ + "/out (1).bin"));
  EXPECT_FALSE(Exists(dir_ + "/dl/plain (1).bin"));
  EXPECT_TRUE(Rows("VXDownload.db", "VXDownloadDb").empty());
}

// get -c never destroys a file it cannot vouch for: one longer than the
// server's is left as it is (exit 0), and one no record of tarndown's
// vouches for is not emptied for a whole file the server sends instead,
// unless --overwrite. A partial file tarndown's own record vouches for is
// replaced by the whole file as before.
TEST_F(TarndownTest, ContinueNeverDestroysAFile) {
  const std::string body = Pattern(100000, 35);
  const std::string longer = body + "and more of the user's own";
  TestServer server;  // after body: its handler reads body until the server ends
  server.Set("/r.bin", TestServer::Handler([&body](const tarnel_test::Request& request) {
               return Response::Ranged(request, body, "");
             }));
  server.Set("/plain.bin", Response::Ok(body));
  struct Case {
    const char* link;
    std::string on_disk;
    std::vector<std::string> more;  // after -o
    int exit_code;
    std::string after;  // the file afterwards
    std::string said;
  } cases[] = {
      {"/r.bin", longer, {}, 0, longer, "is longer than the server's file"},
      {"/r.bin", longer, {"--overwrite"}, 0, longer, "is longer than the server's file"},
      {"/plain.bin", body.substr(0, 5000), {}, 6, body.substr(0, 5000), "--overwrite replaces it"},
      {"/plain.bin", body.substr(0, 5000), {"--overwrite"}, 0, body, "replaced from byte 0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = dir_ + "/f" + std::to_string(n++) + ".bin";
    SCOPED_TRACE(std::string(c.link) + " " + (c.more.empty() ? "" : c.more[0]));
    std::ofstream(file, std::ios::binary) << c.on_disk;
    std::vector<std::string> args = {"get", "-c", server.Url(c.link), "-o", file};
    args.insert(args.end(), c.more.begin(), c.more.end());
    Result r = Run(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_TRUE(SameBytes(file, c.after));
    EXPECT_EQ(r.out.find("saved"), c.after == body ? 0u : std::string::npos) << r.out;
  }

  // Cut off with a validator: tarndown's own record vouches for the part,
  // and the server that now ignores ranges replaces it.
  const std::string file = dir_ + "/own.bin";
  server.Set("/own.bin",
             Response::Raw("HTTP/1.1 200 OK\r\nETag: \"o1\"\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 30000)));
  ASSERT_EQ(Run({"get", server.Url("/own.bin"), "-o", file, "--retries", "0"}).exit_code, 1);
  ASSERT_EQ(SizeOf(file), 30000);
  server.Set("/own.bin", Response::Ok(body, {"ETag: \"o2\""}));
  Result own = Run({"get", "-c", server.Url("/own.bin"), "-o", file});
  ASSERT_EQ(own.exit_code, 0) << own.err;
  EXPECT_TRUE(SameBytes(file, body));
}

// Options as other downloaders spell them, and --opt=value for each long
// one; a bare "tarndown LINK" is get.
TEST_F(TarndownTest, OptionsByHabit) {
  const std::string body = Pattern(20000, 31);
  TestServer server;  // after body: its handler reads body until the server ends
  server.Set("/h/a.bin", Response::Ok(body));
  server.Set("/h/c.bin", TestServer::Handler([&body](const tarnel_test::Request& request) {
               return Response::Ranged(request, body, "");
             }));
  const std::string link = server.Url("/h/a.bin");

  Result bare = Run({link, "-O", "-L", "-s"});
  ASSERT_EQ(bare.exit_code, 0) << bare.err;
  EXPECT_TRUE(SameBytes(dir_ + "/a.bin", body));
  EXPECT_EQ(bare.err, "");

  Result prefix = Run({"get", link, "-P", "p", "--tries=1", "--retries=2", "--max-time=60"});
  ASSERT_EQ(prefix.exit_code, 0) << prefix.err;
  EXPECT_TRUE(SameBytes(dir_ + "/p/a.bin", body));
  ASSERT_EQ(Run({"get", link, "--directory-prefix=p"}).exit_code, 0);
  EXPECT_TRUE(SameBytes(dir_ + "/p/a (1).bin", body));  // -d and -P still pick a free name

  // -C - continues another tool's partial file as -c does.
  std::ofstream(dir_ + "/c.bin", std::ios::binary) << body.substr(0, 7000);
  Result continued = Run({"get", server.Url("/h/c.bin"), "-C", "-", "--output=c.bin"});
  ASSERT_EQ(continued.exit_code, 0) << continued.err;
  EXPECT_TRUE(SameBytes(dir_ + "/c.bin", body));
  EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=7000-");

  // -o replaces an existing file; a refused start leaves it as it was, and
  // -nc keeps it without a request.
  std::ofstream(dir_ + "/o.bin") << "old";
  Result replaced = Run({"get", link, "--output", "o.bin"});
  ASSERT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_TRUE(SameBytes(dir_ + "/o.bin", body));
  EXPECT_FALSE(Exists(dir_ + "/o (1).bin"));
  std::ofstream(dir_ + "/o.bin") << "old";
  Result refused = Run({"get", server.Url("/h/missing"), "-o", "o.bin"});
  EXPECT_EQ(refused.exit_code, 5) << refused.err;
  EXPECT_EQ(Slurp(dir_ + "/o.bin"), "old");
  size_t hits = server.Hits("/h/a.bin");
  Result kept = Run({"get", link, "-nc", "-o", "o.bin"});
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_NE(kept.err.find("o.bin exists; not downloaded"), std::string::npos) << kept.err;
  Result kept_in_folder = Run({"get", link, "--no-clobber", "-d", "p"});
  EXPECT_EQ(kept_in_folder.exit_code, 0) << kept_in_folder.err;
  EXPECT_EQ(Slurp(dir_ + "/o.bin"), "old");
  EXPECT_FALSE(Exists(dir_ + "/p/a (2).bin"));
  EXPECT_EQ(server.Hits("/h/a.bin"), hits);

  // The request's options take "=" too.
  Result agent = Run({"get", link, "-o", "ua.bin", "--user-agent=habit/1", "--timeout=30"});
  ASSERT_EQ(agent.exit_code, 0) << agent.err;
  EXPECT_EQ(server.Requests().back().Header("User-Agent"), "habit/1");
  EXPECT_EQ(Run({"get", link, "--insecure=yes"}).exit_code, 2);

  // A usage error is one line and where to look, never the whole usage.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } usage[] = {
      {{"get", link, "-C", "100"}, "tarndown: get: -C takes only - (continue where the file ends)"},
      {{link, "--tries=x"}, "tarndown: get: --tries takes a count of tries from 1"},
      {{link, "-j", "0"}, "tarndown: get: -j takes a count of links from 1 to 256, not 0"},
      {{link, "--max-time", "-1"}, "tarndown: get: --max-time takes seconds from 1"},
      {{link, "--quiet=yes"}, "tarndown: get: --quiet takes no value"},
      {{link, "-O", "-d", "x"}, "tarndown: get: -O does not go with -o or -d"},
      {{"resume", "-O"}, "tarndown: resume: unknown option -O"},
      {{"frobnicate"}, "tarndown: unknown command 'frobnicate'\ntarndown: see tarndown --help\n"},
  };
  for (const auto& u : usage) {
    Result r = Run(u.args);
    EXPECT_EQ(r.exit_code, 2) << u.line;
    EXPECT_EQ(r.err.rfind(u.line, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
  }
}

// -j N downloads N links at once and queues the rest, continuations of
// cut-off downloads included; --max-time ends the run, a server that never
// answers included.
TEST_F(TarndownTest, ParallelLimitAndMaxTime) {
  const std::string body = Pattern(40000, 31);  // before the server: a handler reads it
  TestServer server;
  Hold hold;
  server.Set("/j/first.bin", [&hold](const tarnel_test::Request&) {
    hold.Wait();
    return Response::Ok("first");
  });
  server.Set("/j/second.bin", Response::Ok("second"));
  Tarndown child(
      {"get", "-j", "1", server.Url("/j/first.bin"), server.Url("/j/second.bin"), "-d", "j"}, dir_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.Hits("/j/first.bin") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.Hits("/j/second.bin"), 0u);
  hold.Open();
  Result r = child.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Slurp(dir_ + "/j/second.bin"), "second");

  // The continuation of a download cut off mid-body is a start like any
  // other: with -j 1 it waits while the next link holds the one slot, then
  // completes (before, it went past -j, and found a full table fatal).
  auto cuts = std::make_shared<std::atomic<int>>(0);
  server.Set("/j/cut.bin", TestServer::Handler([&body, cuts](const tarnel_test::Request& request) {
               Response whole = Response::Ranged(request, body, "\"v1\"");
               if (++*cuts > 1) return whole;
               std::string head = "HTTP/1.1 " + whole.status + "\r\n";
               for (const auto& line : whole.headers) head += line + "\r\n";
               head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
               return Response::Raw(head + body.substr(0, body.size() / 2));
             }));
  Hold held;
  server.Set("/j/held.bin", [&held](const tarnel_test::Request&) {
    held.Wait();
    return Response::Ok("held");
  });
  Tarndown cut_child(
      {"get", "-j", "1", server.Url("/j/cut.bin"), server.Url("/j/held.bin"), "-d", "j"}, dir_);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.Hits("/j/held.bin") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Past the first retry's pause of 1 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(server.Hits("/j/cut.bin"), 1u);
  held.Open();
  Result cut = cut_child.Wait();
  ASSERT_EQ(cut.exit_code, 0) << cut.err;
  EXPECT_TRUE(SameBytes(dir_ + "/j/cut.bin", body));
  EXPECT_EQ(Slurp(dir_ + "/j/held.bin"), "held");
  EXPECT_EQ(server.Hits("/j/cut.bin"), 2u);

  Hold mute;
  server.Set("/j/mute", [&mute](const tarnel_test::Request&) {
    mute.Wait();
    return Response::Ok("late");
  });
  Result timed = Run({"get", server.Url("/j/mute"), "--max-time", "1", "-d", "j"});
  mute.Open();
  EXPECT_EQ(timed.exit_code, 1) << timed.err;
  EXPECT_NE(timed.err.find("timed out: --max-time ran out"), std::string::npos) << timed.err;
}

namespace {

// Answers with each status of statuses in turn (with extra header lines),
// then with body as a ranged server; records when each request came.
struct Flaky {
  std::vector<std::pair<std::string, std::vector<std::string>>> refusals;
  std::string body;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> times;

  Response Answer(const tarnel_test::Request& request) {
    size_t n;
    {
      std::lock_guard<std::mutex> lock(mutex);
      n = times.size();
      times.push_back(std::chrono::steady_clock::now());
    }
    if (n < refusals.size()) {
      Response r = Response::Ok("busy", refusals[n].second);
      r.status = refusals[n].first;
      return r;
    }
    return Response::Ranged(request, body, "\"f1\"");
  }
  // When each request came, read under the lock the server's threads take.
  std::vector<std::chrono::steady_clock::time_point> Times() {
    std::lock_guard<std::mutex> lock(mutex);
    return times;
  }
};

}  // namespace

// 408, 429 and 5xx statuses that mean "not now" are retried under --retries,
// after Retry-After's seconds when the server gives them; other statuses
// are final. All tries spent, a gateway's time-out exits as a failure on the
// wire, another status as an HTTP status.
TEST_F(TarndownTest, RetriesTransientStatuses) {
  TestServer server;
  auto flaky = std::make_shared<Flaky>();
  flaky->refusals = {{"503 Service Unavailable", {"Retry-After: 1"}}};
  flaky->body = Pattern(30000, 41);
  server.Set("/t/busy.bin", TestServer::Handler([flaky](const tarnel_test::Request& r) {
               return flaky->Answer(r);
             }));
  Result r = Run({"get", server.Url("/t/busy.bin"), "-d", "t"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(SameBytes(dir_ + "/t/busy.bin", flaky->body));
  const auto times = flaky->Times();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], std::chrono::seconds(1));
  EXPECT_NE(r.err.find("503 Service Unavailable; retrying in 1 s (1 of 5)"), std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(dir_ + "/t/busy (1).bin"));

  // Always 504: tried as often as -t says, then the failure on the wire.
  Response gateway = Response::Ok("gateway", {"Retry-After: 0"});
  gateway.status = "504 Gateway Timeout";
  server.Set("/t/504", gateway);
  Result timed_out = Run({"get", server.Url("/t/504"), "-d", "t", "--tries", "3"});
  EXPECT_EQ(timed_out.exit_code, 1) << timed_out.err;
  EXPECT_EQ(server.Hits("/t/504"), 3u);
  EXPECT_NE(timed_out.err.find("(2 of 2)"), std::string::npos) << timed_out.err;

  Response unavailable = Response::Ok("no", {"Retry-After: 0"});
  unavailable.status = "503 Service Unavailable";
  server.Set("/t/503", unavailable);
  Result spent = Run({"get", server.Url("/t/503"), "-d", "t", "--retries=1"});
  EXPECT_EQ(spent.exit_code, 5) << spent.err;
  EXPECT_EQ(server.Hits("/t/503"), 2u);

  // Final statuses are asked once.
  for (const char* status : {"404 Not Found", "403 Forbidden", "501 Not Implemented"}) {
    Response final_status = Response::Ok("no");
    final_status.status = status;
    const std::string target = std::string("/t/") + status[0] + status[1] + status[2];
    server.Set(target, final_status);
    Result once = Run({"get", server.Url(target), "-d", "t"});
    EXPECT_EQ(once.exit_code, 5) << status;
    EXPECT_EQ(server.Hits(target), 1u) << status;
    EXPECT_EQ(once.err.find("retrying"), std::string::npos) << once.err;
  }

  // resume: a continuation refused with 429 and 502 is tried again, and
  // appends the rest.
  const std::string body = Pattern(50000, 42);
  server.Set("/t/part.bin",
             Response::Raw("HTTP/1.1 200 OK\r\nETag: \"f1\"\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 20000)));
  ASSERT_EQ(Run({"get", server.Url("/t/part.bin"), "-d", "t", "--retries", "0"}).exit_code, 1);
  ASSERT_EQ(SizeOf(dir_ + "/t/part.bin"), 20000);
  auto later = std::make_shared<Flaky>();
  later->refusals = {{"429 Too Many Requests", {"Retry-After: 0"}},
                     {"502 Bad Gateway", {"Retry-After: 0"}}};
  later->body = body;
  server.Set("/t/part.bin", TestServer::Handler([later](const tarnel_test::Request& r) {
               return later->Answer(r);
             }));
  Result resumed = Run({"resume"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_TRUE(SameBytes(dir_ + "/t/part.bin", body));
  EXPECT_EQ(later->Times().size(), 3u);
  EXPECT_EQ(server.Requests().back().Header("Range"), "bytes=20000-");
}

// After Ctrl-C the summary counts the partial file with its bytes, names
// the links that waited for their turn, and says how to go on.
TEST_F(TarndownTest, InterruptSummaryCountsWhatIsOnDisk) {
  TestServer server;
  Response slow = Response::Ok(Pattern(4 << 20, 43));
  slow.pieces = {16384};
  slow.piece_delay_ms = 20;
  server.Set("/s/slow.bin", slow);
  server.Set("/s/second.bin", Response::Ok("second"));
  server.Set("/s/third.bin", Response::Ok("third"));
  const std::string file = dir_ + "/s/slow.bin";
  Tarndown child({"get", "-j", "1", server.Url("/s/slow.bin"), server.Url("/s/second.bin"),
                  server.Url("/s/third.bin"), "-d", "s"},
                 dir_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && SizeOf(file) < 100000)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  child.Interrupt();
  Result r = child.Wait();
  EXPECT_EQ(r.exit_code, 130) << r.err;
  off_t kept = SizeOf(file);
  ASSERT_GT(kept, 0);
  // Waiting for a slot, or not yet taken up: each named once.
  for (const char* link : {"/s/second.bin", "/s/third.bin"}) {
    const std::string head = server.Url(link) + ": ";
    EXPECT_TRUE(r.err.find(head + "not started\n") != std::string::npos ||
                r.err.find(head + "interrupted before it started\n") != std::string::npos)
        << r.err;
  }
  EXPECT_NE(r.err.find("tarndown: interrupted: 0 of 3 files saved, 1 partial ("), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" on disk), 2 not started\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tarndown resume continues the partial files"), std::string::npos) << r.err;
  EXPECT_EQ(server.Hits("/s/second.bin"), 0u);
}

// A download over several connections counts the bytes its ranges wrote:
// list mid-way (from another process) and the summary after Ctrl-C show
// those, never the size of the file, which already reaches past its holes
// to the last range's first bytes.
TEST_F(TarndownTest, SplitProgressIsTheBytesItsRangesWrote) {
  const std::string body = Pattern(4 << 20, 46);
  const size_t piece = 32768;
  TestServer server;  // after body: its handler reads body until the server ends
  // Each range's answer stops after its first piece until the gate opens.
  server.Set("/x/split.bin", [&body, piece](const tarnel_test::Request& request) {
    Response answer = Response::Ranged(request, body, "\"x1\"");
    answer.pieces = {piece};
    answer.gated = true;
    return answer;
  });
  server.CloseGate();
  const std::string file = dir_ + "/split.bin";
  Tarndown child({"get", server.Url("/x/split.bin"), "-x", "4", "-o", file}, dir_);
  // Each of the four ranges (a MiB each) has written its first piece: the
  // server has sent it, and the file holds it. The running row is written by
  // the history's writer, which may come later still: it is waited for too.
  auto pieces_written = [&] {
    std::ifstream in(file, std::ios::binary);
    std::string got(piece, '\0');
    for (size_t k = 0; k < 4; ++k) {
      in.seekg(static_cast<std::streamoff>(k << 20));
      if (!in.read(&got[0], static_cast<std::streamsize>(piece)) ||
          got.compare(0, piece, body, k << 20, piece) != 0) {
        return false;
      }
    }
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline &&
         (server.Hits("/x/split.bin") < 4 || !pieces_written() ||
          Rows("VXDownload.db", "VXDownloadDb").empty()))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(pieces_written());
  ASSERT_GT(SizeOf(file), static_cast<off_t>(3u << 20));
  ASSERT_EQ(Rows("VXDownload.db", "VXDownloadDb").size(), 1u);

  // The ranges recorded so far: at most the four pieces, of 4 MiB.
  Result listed = Run({"list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const size_t of = listed.out.find("/4.0MiB");
  ASSERT_NE(of, std::string::npos) << listed.out;
  const size_t begin = listed.out.rfind(' ', of) + 1;
  const std::string bytes = listed.out.substr(begin, of - begin);
  double value = atof(bytes.c_str());
  const bool kib = bytes.size() > 3 && bytes.compare(bytes.size() - 3, 3, "KiB") == 0;
  EXPECT_TRUE(kib || (bytes.back() == 'B' && bytes.find("iB") == std::string::npos)) << bytes;
  EXPECT_LE(kib ? value * 1024 : value, 4.0 * piece) << listed.out;
  const size_t percent = listed.out.find('%', of);
  ASSERT_NE(percent, std::string::npos) << listed.out;
  EXPECT_LE(atoi(listed.out.substr(listed.out.rfind(' ', percent) + 1).c_str()), 3) << listed.out;

  child.Interrupt();
  Result r = child.Wait();
  server.OpenGate();
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_NE(r.err.find("0 of 1 files saved, 1 partial (128.0KiB on disk)"), std::string::npos)
      << r.err;
}

// remove from another terminal leaves a download that runs alone: its row,
// its record and its file stay, list says it is being downloaded, and the
// download goes on to save its file.
TEST_F(TarndownTest, RemoveLeavesADownloadThatRunsAlone) {
  const std::string body = Pattern(300000, 47);
  TestServer server;  // after body: its handler reads body until the server ends
  server.Set("/r/held.bin", [&body](const tarnel_test::Request& request) {
    Response answer = Response::Ranged(request, body, "\"r1\"");
    answer.pieces = {20000};
    answer.gated = true;
    return answer;
  });
  server.CloseGate();
  const std::string file = dir_ + "/held.bin";
  Tarndown child({"get", server.Url("/r/held.bin"), "-o", file}, dir_);
  // The running row and the resume record are written by the history's
  // writer, after the first bytes may have reached the file: all three are
  // waited for.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline &&
         (SizeOf(file) < 20000 || Rows("VXDownload.db", "VXDownloadDb").empty() ||
          Rows("VXDownload.db", "VXResumeDb").empty()))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(SizeOf(file), 20000);
  ASSERT_EQ(Rows("VXDownload.db", "VXDownloadDb").size(), 1u);
  ASSERT_EQ(Rows("VXDownload.db", "VXResumeDb").size(), 1u);

  Result listed = Run({"list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("being downloaded"), std::string::npos) << listed.out;
  for (const std::string& what : {server.Url("/r/held.bin"), file}) {
    Result removed = Run({"remove", what, "--delete"});
    EXPECT_EQ(removed.exit_code, 1) << removed.out;
    EXPECT_NE(removed.err.find(file + ": a download is writing it; stop it first"),
              std::string::npos)
        << removed.err;
    EXPECT_EQ(removed.out, "");
  }
  EXPECT_TRUE(Exists(file));
  EXPECT_EQ(Rows("VXDownload.db", "VXDownloadDb").size(), 1u);
  EXPECT_EQ(Rows("VXDownload.db", "VXResumeDb").size(), 1u);

  server.OpenGate();
  Result r = child.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "saved " + file + "\n");
  EXPECT_TRUE(SameBytes(file, body));
}

// Standard output carries one "saved PATH" line per file, -q or not;
// progress and notices go to standard error, and -q silences them.
TEST_F(TarndownTest, SavedLinesAloneOnStandardOutput) {
  TestServer server;
  Response slow = Response::Ok(Pattern(200000, 44));
  slow.pieces = {20000};
  slow.piece_delay_ms = 100;
  server.Set("/o/slow.bin", slow);
  server.Set("/o/quick.bin", Response::Ok("quick"));
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    const std::string folder = dir_ + (quiet ? "/q" : "/n");
    std::vector<std::string> args = {"get", server.Url("/o/slow.bin"), server.Url("/o/quick.bin"),
                                     "-d", folder};
    if (quiet) args.push_back("-q");
    Result r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // One line per file, in the order they completed (see
    // SaysEachFileSavedAsItCompletes).
    std::multiset<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) lines.insert(line);
    EXPECT_EQ(lines, (std::multiset<std::string>{"saved " + folder + "/quick.bin",
                                                 "saved " + folder + "/slow.bin"}))
        << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    if (quiet) {
      EXPECT_EQ(r.err, "");
    }
    // A second's download prints no progress line: at most one per 10 s.
    EXPECT_EQ(r.err.find("slow.bin"), std::string::npos) << r.err;
  }
}

// remove NAME takes a saved file's whole name, never the end of a link; a
// name two files have removes neither and lists both, unless --all.
TEST_F(TarndownTest, RemoveByNameIsExactAndNeverGuesses) {
  TestServer server;
  const std::string body = Pattern(40000, 46);
  const Response cut = Response::Raw(
      "HTTP/1.1 200 OK\r\nETag: \"p2\"\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body.substr(0, 10000));
  server.Set("/x/report.bin", cut);
  server.Set("/y/report.bin", cut);
  server.Set("/dl/old-report.bin", cut);
  server.Set("/get/link-end.bin",
             Response::Raw("HTTP/1.1 200 OK\r\nETag: \"p3\"\r\nContent-Disposition: attachment; "
                           "filename=\"named.bin\"\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10000)));
  ASSERT_EQ(Run({"get", server.Url("/get/link-end.bin"), "-d", "d", "--retries", "0"}).exit_code,
            1);
  ASSERT_TRUE(Exists(dir_ + "/d/named.bin"));
  Result by_link_end = Run({"remove", "link-end.bin"});
  EXPECT_EQ(by_link_end.exit_code, 1) << by_link_end.out;
  ASSERT_EQ(Rows("VXDownload.db", "VXDownloadDb").size(), 1u);
  ASSERT_EQ(Run({"remove", "named.bin"}).exit_code, 0);
  for (const std::pair<const char*, const char*>& get :
       {std::make_pair("/x/report.bin", "a"), std::make_pair("/y/report.bin", "b"),
        std::make_pair("/dl/old-report.bin", "c")})
    ASSERT_EQ(Run({"get", server.Url(get.first), "-d", get.second, "--retries", "0"}).exit_code, 1);
  ASSERT_EQ(Rows("VXDownload.db", "VXDownloadDb").size(), 3u);

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    size_t rows_left;
  } cases[] = {
      {{"remove", "port.bin"}, 1, 3},        // the end of a name
      {{"remove", "report"}, 1, 3},          // a name without its extension
      {{"remove", "report.bin"}, 1, 3},      // two files of that name: neither
      {{"remove", "old-report.bin"}, 0, 2},  // one file: that one
      {{"remove", "report.bin", "--all", "--delete"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    Result r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(Rows("VXDownload.db", "VXDownloadDb").size(), c.rows_left);
  }
  // The refusal lists the files it could mean (repeated before --all).
  for (const char* folder : {"a", "b"})
    ASSERT_EQ(Run({"get", server.Url(std::string("/x/report.bin")), "-d", folder, "--retries", "0"})
                  .exit_code,
              1);
  Result refused = Run({"remove", "report.bin"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("matches 2 downloads; none removed"), std::string::npos)
      << refused.err;
  for (const char* folder : {"/a/report.bin", "/b/report.bin"})
    EXPECT_NE(refused.err.find(dir_ + folder), std::string::npos) << refused.err;
  EXPECT_TRUE(Exists(dir_ + "/a/report.bin"));
}

// One link cut off in two folders: list tells the two rows apart and fits
// the width; remove takes exactly the row its path (or name and folder)
// names.
TEST_F(TarndownTest, RowsOfOneLinkInTwoFolders) {
  TestServer server;
  const std::string body = Pattern(40000, 45);
  server.Set("/two/part.bin",
             Response::Raw("HTTP/1.1 200 OK\r\nETag: \"p1\"\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10000)));
  const std::string link = server.Url("/two/part.bin");
  for (const char* folder : {"a", "b"})
    ASSERT_EQ(Run({"get", link, "-d", folder, "--retries", "0"}).exit_code, 1);
  ASSERT_EQ(Rows("VXDownload.db", "VXDownloadDb").size(), 2u);

  setenv("COLUMNS", "80", 1);
  Result listed = Run({"list"});
  unsetenv("COLUMNS");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::istringstream lines(listed.out);
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_LE(tarndown::DisplayWidth(line), 80u) << line;
  EXPECT_EQ(count, 3u) << listed.out;
  // Narrow: the link left out, the folders' ends kept.
  for (const char* folder : {"/a  ", "/b  "})
    EXPECT_NE(listed.out.find(folder), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("9.8KiB/39.1KiB  25%"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find(link), std::string::npos) << listed.out;
  setenv("COLUMNS", "250", 1);
  Result wide = Run({"list"});
  unsetenv("COLUMNS");
  for (const char* folder : {"/a  ", "/b  "})
    EXPECT_NE(wide.out.find("part.bin  " + dir_ + folder), std::string::npos) << wide.out;
  EXPECT_NE(wide.out.find(link), std::string::npos) << wide.out;

  Result by_path = Run({"remove", "a/part.bin"});
  ASSERT_EQ(by_path.exit_code, 0) << by_path.err;
  EXPECT_EQ(by_path.out, "removed " + dir_ + "/a/part.bin (" + link + ")\n");
  auto rows = Rows("VXDownload.db", "VXDownloadDb");
  ASSERT_EQ(rows.size(), 1u);
  Result by_name = Run({"remove", "part.bin", "-d", "b", "--delete"});
  ASSERT_EQ(by_name.exit_code, 0) << by_name.err;
  EXPECT_EQ(by_name.out,
            "removed " + dir_ + "/b/part.bin (" + link + ")\ndeleted " + dir_ + "/b/part.bin\n");
  EXPECT_TRUE(Rows("VXDownload.db", "VXDownloadDb").empty());
  EXPECT_TRUE(Exists(dir_ + "/a/part.bin"));
  EXPECT_FALSE(Exists(dir_ + "/b/part.bin"));
}

// The names of a request's fields, in order, after its request line.
std::vector<std::string> FieldNames(const tarnel_test::Request& request) {
  std::vector<std::string> names;
  std::istringstream lines(request.head);
  std::string line;
  std::getline(lines, line);  // the request line
  while (std::getline(lines, line) && line != "\r") names.push_back(line.substr(0, line.find(':')));
  return names;
}

// By default tarndown names itself and sends nothing a browser would: no
// Referer, no Accept-Language; -A, --referer and -H still set them.
TEST_F(TarndownTest, NamesItselfAndNoBrowser) {
  TestServer server;
  server.Set("/f.bin", Response::Ok("x"));
  Result plain = Run({"get", server.Url("/f.bin"), "-o", "a.bin"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  const tarnel_test::Request asked = server.Requests().back();
  EXPECT_EQ(FieldNames(asked),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "Connection"}));
  EXPECT_EQ(asked.Header("User-Agent"), "tarndown/" TARNEL_VERSION);
  EXPECT_EQ(asked.Header("Accept"), "*/*");

  // A probe names tarndown as well.
  Result probed = Run({"probe", server.Url("/f.bin")});
  ASSERT_EQ(probed.exit_code, 0) << probed.err;
  EXPECT_EQ(FieldNames(server.Requests().back()), FieldNames(asked));
  EXPECT_EQ(server.Requests().back().Header("User-Agent"), "tarndown/" TARNEL_VERSION);

  Result given = Run({"get", server.Url("/f.bin"), "-o", "b.bin", "-A", "a/1", "--referer",
                      "http://r.example/", "-H", "Accept-Language: fr"});
  ASSERT_EQ(given.exit_code, 0) << given.err;
  const tarnel_test::Request told = server.Requests().back();
  EXPECT_EQ(told.Header("User-Agent"), "a/1");
  EXPECT_EQ(told.Header("Referer"), "http://r.example/");
  EXPECT_EQ(told.Header("Accept-Language"), "fr");

  // So does every connection of a split download.
  const std::string body = Pattern(300000, 9);
  server.Set("/x.bin", TestServer::Handler([&body](const tarnel_test::Request& request) {
               Response answer = Response::Ranged(request, body, "\"x1\"");
               answer.pieces = {8192};
               answer.piece_delay_ms = 2;
               return answer;
             }));
  const size_t before = server.Requests().size();
  Result split =
      Run({"get", server.Url("/x.bin"), "-o", "x.bin", "-x", "3", "--min-split-size", "64K"});
  ASSERT_EQ(split.exit_code, 0) << split.err;
  EXPECT_TRUE(SameBytes(dir_ + "/x.bin", body));
  const std::vector<tarnel_test::Request> requests = server.Requests();
  ASSERT_GT(requests.size(), before);
  for (size_t i = before; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].Header("User-Agent"), "tarndown/" TARNEL_VERSION);
    EXPECT_EQ(requests[i].Header("Referer"), "");
    EXPECT_EQ(requests[i].Header("Accept-Language"), "");
    EXPECT_EQ(requests[i].Header("Accept-Charset"), "");
  }
}

// -A, -H, --referer and --no-referer reach the server on every hop, a Cookie
// only on the link's own origin; fields the engine sets itself, and values
// that are not seconds, are usage errors of one line.
TEST_F(TarndownTest, RequestFieldsAsPeopleGiveThem) {
  TestServer first, other;
  const std::string body = Pattern(20000, 41);
  first.Set("/r.bin", Response::Redirect(302, other.Url("/f.bin")));
  other.Set("/f.bin", Response::Ok(body));
  first.Set("/plain.bin", Response::Ok(body));
  Result r = Run({"get", first.Url("/r.bin"), "-d", dir_, "-A", "agent/1", "-H", "X-Token: abc",
                  "--header", "Accept-Language: fr", "--referer", "http://r.example/", "-H",
                  "Cookie: s=1", "-T", "20", "--connect-timeout", "5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(SameBytes(dir_ + "/f.bin", body));
  ASSERT_EQ(first.Requests().size(), 1u);
  ASSERT_EQ(other.Requests().size(), 1u);
  const tarnel_test::Request asked = first.Requests()[0], moved = other.Requests()[0];
  for (const tarnel_test::Request& hop : {asked, moved}) {
    EXPECT_EQ(hop.Header("User-Agent"), "agent/1");
    EXPECT_EQ(hop.Header("X-Token"), "abc");
    EXPECT_EQ(hop.Header("Accept-Language"), "fr");
    EXPECT_EQ(hop.Header("Referer"), "http://r.example/");
  }
  EXPECT_EQ(asked.Header("Cookie"), "s=1");
  EXPECT_EQ(moved.Header("Cookie"), "");

  Result bare = Run({"get", first.Url("/plain.bin"), "-o", "p.bin", "--no-referer", "-U", "u/2"});
  ASSERT_EQ(bare.exit_code, 0) << bare.err;
  EXPECT_EQ(first.Requests().back().Header("Referer"), "");
  EXPECT_EQ(first.Requests().back().Header("User-Agent"), "u/2");

  const size_t before = first.Connections();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-H", "Host: evil"},
                                             {"-H", "range: bytes=0-"},
                                             {"--header", "Content-Length: 1"},
                                             {"-H", "Transfer-Encoding: chunked"},
                                             {"-H", "Connection: close"},
                                             {"-H", "no colon"},
                                             {"-H", "X-A: b\r\nX-B: c"},
                                             {"-H", "Bad Name: x"},
                                             {"-H", "X\x01: x"},
                                             {"-H", "X-A: b\x7f"},
                                             {"-H", "X-A: \x01c"},
                                             {"-H", "X-A: \x1b[31m"},
                                             {"-A", "a\r\nX-B: c"},
                                             {"-A", "a\nb"},
                                             {"--referer", "http://r/\r\nX-B: c"},
                                             {"--referer", "http://r/\x7f"},
                                             {"-T", "soon"},
                                             {"--connect-timeout", "0"},
                                             {"-A"}}) {
    std::vector<std::string> all = {"get", first.Url("/plain.bin"), "-o", "u.bin"};
    all.insert(all.end(), args.begin(), args.end());
    Result refused = Run(all);
    EXPECT_EQ(refused.exit_code, 2) << args[0] << ": " << refused.err;
    EXPECT_NE(refused.err.find("tarndown: get: " + args[0]), std::string::npos) << refused.err;
  }
  EXPECT_EQ(first.Connections(), before);
  EXPECT_FALSE(Exists(dir_ + "/u.bin"));
}

// -k takes a certificate no one vouches for, with a warning; without it the
// run fails as a TLS failure. -T bounds a server that never finishes its
// answer.
TEST_F(TarndownTest, InsecureAndTimeOut) {
  TestServer tls(tarnel_test::TlsOptions{tarnel_test::ServerCert::kUntrusted});
  tls.Set("/t.bin", Response::Ok("self-signed"));
  Result checked = Run({"get", tls.Url("/t.bin"), "-o", "c.bin"});
  EXPECT_EQ(checked.exit_code, 4) << checked.err;
  EXPECT_FALSE(Exists(dir_ + "/c.bin"));
  // The failure ends with the ways on.
  EXPECT_NE(checked.err.find("--cacert FILE"), std::string::npos) << checked.err;
  EXPECT_NE(checked.err.find("-k skips"), std::string::npos) << checked.err;
  for (const char* option : {"-k", "--insecure", "--no-check-certificate"}) {
    Result r = Run({"get", tls.Url("/t.bin"), "-o", "k.bin", "--overwrite", option});
    ASSERT_EQ(r.exit_code, 0) << option << ": " << r.err;
    EXPECT_NE(r.err.find("warning: TLS certificates are not checked"), std::string::npos);
    EXPECT_EQ(Slurp(dir_ + "/k.bin"), "self-signed");
  }

  TestServer silent;
  Response head = Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n");
  head.pieces = {10};
  head.gated = true;
  silent.Set("/s.bin", head);
  silent.CloseGate();
  // Only -T can end it: the engine's own time-out outlasts Wait's bound.
  setenv("TARNDOWN_TEST_NET_TIMEOUT_MS", "600000", 1);
  Result r = Run({"get", silent.Url("/s.bin"), "-o", "s.bin", "-T", "0.5", "--retries", "0"});
  unsetenv("TARNDOWN_TEST_NET_TIMEOUT_MS");
  silent.OpenGate();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("in time"), std::string::npos) << r.err;
}

// A download started with -k over two connections, a field of its own and
// a Cookie, against a server no CA vouches for, is cut off; resume, given
// none of the options, continues it as it was started: the same bytes, the
// field sent and the certificate taken, with the warning. The Cookie is
// never kept in the history, so it is not sent again.
TEST_F(TarndownTest, ResumeStartsADownloadAgainAsItWasStarted) {
  const std::string body = Pattern(2 << 20, 61);
  // After body: its handler reads body until the server ends.
  TestServer tls(tarnel_test::TlsOptions{tarnel_test::ServerCert::kUntrusted});
  auto cutting = std::make_shared<std::atomic<bool>>(true);
  tls.Set("/k.bin", TestServer::Handler([&body, cutting](const tarnel_test::Request& request) {
            Response whole = Response::Ranged(request, body, "\"k1\"");
            if (!*cutting) return whole;
            // Each answer promises its range and ends at a third of it.
            std::string head = "HTTP/1.1 " + whole.status + "\r\n";
            for (const auto& line : whole.headers) head += line + "\r\n";
            head += "Content-Length: " + std::to_string(whole.body.size()) + "\r\n\r\n";
            Response cut = Response::Raw(head + whole.body.substr(0, whole.body.size() / 3));
            cut.skip_close_notify = true;
            return cut;
          }));
  const std::string file = dir_ + "/k.bin";
  Result first = Run({"get", tls.Url("/k.bin"), "-o", file, "-k", "-x", "2", "--min-split-size",
                      "64K", "--retries", "0", "-H", "X-Trace: 7", "-H", "Cookie: session=secret"});
  ASSERT_EQ(first.exit_code, 1) << first.err;
  ASSERT_LT(SizeOf(file), static_cast<off_t>(body.size()));
  std::vector<std::vector<std::string>> kept = Rows("VXDownload.db", "DownloadOptions");
  ASSERT_EQ(kept.size(), 1u);
  std::string record;
  for (const std::string& value : kept[0]) record += value + "|";
  EXPECT_NE(record.find("X-Trace: 7"), std::string::npos) << record;
  EXPECT_EQ(record.find("secret"), std::string::npos) << record;
  EXPECT_EQ(record.find("Cookie"), std::string::npos) << record;

  *cutting = false;
  const size_t before = tls.Requests().size();
  Result resumed = Run({"resume"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_TRUE(SameBytes(file, body));
  EXPECT_NE(resumed.err.find("warning: TLS certificates are not checked"), std::string::npos)
      << resumed.err;
  std::vector<tarnel_test::Request> requests = tls.Requests();
  ASSERT_GT(requests.size(), before);
  for (size_t i = before; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].Header("X-Trace"), "7") << requests[i].head;
    EXPECT_EQ(requests[i].Header("Cookie"), "") << requests[i].head;
    EXPECT_EQ(requests[i].Header("If-Range"), "\"k1\"") << requests[i].head;
  }
  // Once whole, the download's options go with its row.
  EXPECT_TRUE(Rows("VXDownload.db", "VXDownloadDb").empty());
  EXPECT_TRUE(Rows("VXDownload.db", "DownloadOptions").empty());
}

// resume takes the time-outs and the request's options over those the
// download was started with, and the next continuation keeps them.
TEST_F(TarndownTest, ResumeTakesTimeOutsAndFieldsAndKeepsThem) {
  const std::string body = Pattern(300000, 62);
  TestServer server;
  auto cutting = std::make_shared<std::atomic<bool>>(true);
  server.Set("/t.bin", TestServer::Handler([&body, cutting](const tarnel_test::Request& request) {
               Response whole = Response::Ranged(request, body, "\"t1\"");
               if (!*cutting) return whole;
               std::string head = "HTTP/1.1 " + whole.status + "\r\n";
               for (const auto& line : whole.headers) head += line + "\r\n";
               head += "Content-Length: " + std::to_string(whole.body.size()) + "\r\n\r\n";
               return Response::Raw(head + whole.body.substr(0, whole.body.size() / 3));
             }));
  const std::string file = dir_ + "/t.bin";
  // The options record's time-outs: connect, receive.
  auto timeouts = [this] {
    std::vector<std::vector<std::string>> kept = Rows("VXDownload.db", "DownloadOptions");
    return kept.size() == 1 ? kept[0][6] + " " + kept[0][7] : std::string("none");
  };
  Result first = Run({"get", server.Url("/t.bin"), "-o", file, "--retries", "0", "-T", "30",
                      "--connect-timeout", "4", "-H", "X-G: 1"});
  ASSERT_EQ(first.exit_code, 1) << first.err;
  EXPECT_EQ(timeouts(), "4000 30000");

  size_t before = server.Requests().size();
  Result second = Run({"resume", "--retries", "0", "-T", "20", "-H", "X-G: 2", "--header", "X-R: 3",
                       "-A", "again/1"});
  ASSERT_EQ(second.exit_code, 1) << second.err;
  ASSERT_GT(server.Requests().size(), before);
  for (size_t i = before; i < server.Requests().size(); ++i) {
    const tarnel_test::Request asked = server.Requests()[i];
    EXPECT_EQ(asked.Header("X-G"), "2");
    EXPECT_EQ(asked.Header("X-R"), "3");
    EXPECT_EQ(asked.Header("User-Agent"), "again/1");
  }
  // -T alone leaves the connect time-out given on its own.
  EXPECT_EQ(timeouts(), "4000 20000");

  *cutting = false;
  before = server.Requests().size();
  Result last = Run({"resume", "--connect-timeout", "6"});
  ASSERT_EQ(last.exit_code, 0) << last.err;
  EXPECT_TRUE(SameBytes(file, body));
  ASSERT_GT(server.Requests().size(), before);
  const tarnel_test::Request asked = server.Requests().back();
  EXPECT_EQ(asked.Header("X-G"), "2");
  EXPECT_EQ(asked.Header("X-R"), "3");
  EXPECT_EQ(asked.Header("User-Agent"), "again/1");
  EXPECT_EQ(Run({"resume", "--bogus"}).exit_code, 2);
  EXPECT_EQ(Run({"resume", "-H", "Bad Name: x"}).exit_code, 2);
}

// Starts that a server drops (closed before a byte of an answer, or left
// without one past -T) are tried again under --retries, as a download cut
// off is, and every link is saved.
TEST_F(TarndownTest, RetriesStartsTheServerDrops) {
  // What the answers count outlives the server; the held answers end before it.
  std::mutex mutex;
  std::map<std::string, int> asked;
  TestServer server;
  Hold hold;
  std::ofstream list(dir_ + "/links");
  constexpr int kLinks = 24;
  for (int i = 0; i < kLinks; ++i) {
    const std::string target = "/d/" + std::to_string(i) + ".bin";
    const bool silent = i % 2 == 1;
    server.Set(target, TestServer::Handler([&, target, silent, i](const tarnel_test::Request&) {
                 int n;
                 {
                   std::lock_guard<std::mutex> lock(mutex);
                   n = ++asked[target];
                 }
                 if (n > 1) return Response::Ok(Pattern(5000, static_cast<unsigned>(i)));
                 if (silent) hold.Wait();
                 return Response::NoAnswer();
               }));
    list << server.Url(target) << "\n";
  }
  list.close();
  Result r = Run({"get", "-i", dir_ + "/links", "-d", "d", "--retries", "3", "-T", "0.5"});
  hold.Open();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (int i = 0; i < kLinks; ++i)
    EXPECT_TRUE(SameBytes(dir_ + "/d/" + std::to_string(i) + ".bin",
                          Pattern(5000, static_cast<unsigned>(i))));
  EXPECT_NE(r.err.find(": the server sent no answer; retrying in 1 s (1 of 3)"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(": timed out: the server sent no answer in time; retrying in 1 s (1 of 3)"),
            std::string::npos)
      << r.err;
}

// -k holds for every connection of -x: against a certificate no one vouches
// for, all four connections are made, each fetching its range (none fails
// its handshake), and the file is whole.
TEST_F(TarndownTest, InsecureHoldsForEveryConnectionOfX) {
  const std::string body = Pattern(2 << 20, 24);
  // After body: its handler reads body until the server ends.
  TestServer tls(tarnel_test::TlsOptions{tarnel_test::ServerCert::kUntrusted});
  tls.Set("/kx.bin", [&body](const tarnel_test::Request& r) {
    Response answer = Response::Ranged(r, body, "\"kx\"");
    answer.pieces = {16 * 1024};
    answer.gated = true;
    return answer;
  });
  // Each answer stops after its first bytes until all four have begun.
  tls.CloseGate();
  Tarndown child({"get", "-k", "-x", "4", "--min-split-size", "64K", tls.Url("/kx.bin"), "-o",
                  dir_ + "/kx.bin"},
                 dir_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tls.Requests().size() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const size_t open = tls.OpenConnections();
  tls.OpenGate();
  Result r = child.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(SameBytes(dir_ + "/kx.bin", body));
  EXPECT_EQ(open, 4u);
  std::vector<tarnel_test::Request> asked = tls.Requests();
  ASSERT_GE(asked.size(), 4u);
  EXPECT_EQ(asked[0].Header("Range"), "bytes=0-");
  for (size_t k = 1; k < asked.size(); ++k) EXPECT_EQ(asked[k].Header("If-Range"), "\"kx\"");
}

// -v shows every hop's request and answer heads on standard error, interim
// answers too, with credentials masked; standard output keeps the saved line
// alone.
TEST_F(TarndownTest, VerboseShowsEveryHopsHeadsMasked) {
  TestServer server;
  const std::string body = Pattern(3000, 51);
  server.Set("/r.bin", Response::Redirect(302, "http://user:secret@127.0.0.1:" +
                                                   std::to_string(server.port()) + "/hinted.bin"));
  server.Set("/hinted.bin", Response::Raw("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
                                          "HTTP/1.1 200 OK\r\nContent-Length: " +
                                          std::to_string(body.size()) +
                                          "\r\nSet-Cookie: id=hidden\r\n\r\n" + body));
  for (const char* option : {"-v", "--verbose"}) {
    SCOPED_TRACE(option);
    const std::string saved = dir_ + "/v.bin";
    Result r = Run({"get", server.Url("/r.bin"), "-o", saved, "--overwrite", option, "-H",
                    "Cookie: session=topsecret", "-H", "Authorization: Bearer tok3n"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(SameBytes(saved, body));
    EXPECT_EQ(r.out, "saved " + saved + "\n");
    for (const char* shown :
         {"> GET /r.bin HTTP/1.1", "< HTTP/1.1 302", "> GET /hinted.bin HTTP/1.1",
          "< HTTP/1.1 103 Early Hints", "< HTTP/1.1 200 OK", "> Cookie: ***",
          "> Authorization: ***", "< Set-Cookie: ***", "< Location: http://***@127.0.0.1:"}) {
      EXPECT_NE(r.err.find(shown), std::string::npos) << shown << "\n" << r.err;
    }
    for (const char* hidden : {"topsecret", "tok3n", "secret@", "hidden", "dXNlcjpzZWNyZXQ"})
      EXPECT_EQ(r.err.find(hidden), std::string::npos) << hidden << "\n" << r.err;
  }
  Result quiet = Run({"get", server.Url("/r.bin"), "-o", "q.bin"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("> GET"), std::string::npos) << quiet.err;
}

// Logins as curl and wget take them, against a Digest server: the right one
// saves the file, a wrong one and none exit 9 with the reason, ~/.netrc
// serves when nothing else does (--no-netrc turns it off), and a password
// without a user is a usage error.
TEST_F(TarndownTest, LoginsByHabitAndTheirExitCode) {
  const std::string body = Pattern(40000, 23);
  tarnel_test::DigestSpace space("alice", "s3cret", "SHA-256");
  TestServer server;
  server.Set("/d/f.bin",
             [&](const tarnel_test::Request& r) { return space.Answer(r, Response::Ok(body)); });
  const std::string url = server.Url("/d/f.bin");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool netrc;
    int exit_code;
    const char* said;  // in standard error
  } const cases[] = {
      {"user", {"--user", "alice:s3cret"}, false, 0, ""},
      {"wget", {"--http-user", "alice", "--http-password", "s3cret"}, false, 0, ""},
      {"wrong", {"-u", "alice:wrong"}, false, 9, "refused the login for realm"},
      {"none", {}, false, 9, "no credentials were given"},
      {"netrc", {}, true, 0, ""},
      {"no-netrc", {"--no-netrc"}, true, 9, "no credentials"},
      {"password alone", {"--http-password", "s3cret"}, false, 2, "--http-user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string netrc = dir_ + "/.netrc";
    remove(netrc.c_str());
    if (c.netrc) {
      std::ofstream(netrc) << "machine 127.0.0.1 login alice password s3cret\n";
      chmod(netrc.c_str(), 0600);
    }
    const std::string saved = dir_ + "/" + c.name + ".bin";
    std::vector<std::string> args = {"get", url, "-o", saved};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = Run(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    if (c.exit_code == 0) {
      EXPECT_TRUE(SameBytes(saved, body));
    } else {
      EXPECT_FALSE(std::filesystem::exists(saved));
    }
  }
}

// The default folder a run found empty is gone after a run that saved
// nothing into it, and kept with the file of one that did.
TEST_F(TarndownTest, NoDefaultFolderLeftByARunThatSavedNothing) {
  TestServer server;
  Response gone;
  gone.status = "404 Not Found";
  server.Set("/gone.bin", gone);
  server.Set("/ok.bin", Response::Ok("kept"));
  Result failed = Run({"get", server.Url("/gone.bin")});
  EXPECT_EQ(failed.exit_code, 5) << failed.err;
  EXPECT_FALSE(Exists(dir_ + "/Tarndown")) << failed.err;
  Result saved = Run({"get", server.Url("/ok.bin")});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(Slurp(dir_ + "/Tarndown/ok.bin"), "kept");
  // A later failure leaves the folder that holds a file as it is.
  failed = Run({"get", server.Url("/gone.bin")});
  EXPECT_EQ(failed.exit_code, 5) << failed.err;
  EXPECT_EQ(Slurp(dir_ + "/Tarndown/ok.bin"), "kept");
}
