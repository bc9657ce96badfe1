// tarndown resume --link: a partial file whose link expired, continued from
// a fresh link of the same file, against the loopback signed-link server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "signed_link_server.h"

namespace {

using tarnel_test::SignedLinkServer;

struct Result {
  int exit_code = -1;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  unsigned x = 7;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return data;
}

class TarndownRefresh : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Make("refresh")); }

  // The built tarndown in the scratch folder, which is its home too (its
  // history with it); standard error collected.
  Result Run(std::vector<std::string> args) {
    const std::string err_path = dir_.path() + "/err.txt";
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.path().c_str()) != 0) _exit(127);
      setenv("HOME", dir_.path().c_str(), 1);
      setenv("LANG", "en_US.UTF-8", 1);
      unsetenv("LC_ALL");
      unsetenv("LC_MESSAGES");
      unsetenv("DISPLAY");
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err, 2);
      std::string program = TARNDOWN_PATH;
      std::vector<char*> argv{&program[0]};
      for (auto& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.err = Slurp(err_path);
    return result;
  }

  std::string File() const { return dir_.path() + "/file.bin"; }

  tarnel_test::ScratchDir dir_;
};

TEST_F(TarndownRefresh, AFreshLinkOfTheSameFileFetchesOnlyTheMissingBytes) {
  const std::string data = Pattern(300 * 1024);
  const size_t cut = 100 * 1024;
  SignedLinkServer links(data, cut);
  Result got = Run({"get", "-q", links.Expiring(), "-o", File()});
  ASSERT_NE(got.exit_code, 0) << got.err;
  ASSERT_EQ(Slurp(File()), data.substr(0, cut));

  // The new link needs this run's own field: the request options of the
  // command line go with the continuation.
  Result resumed = Run({"resume", "-q", "-H", "X-Session: fresh", "--link", links.Fresh(), File()});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_TRUE(Slurp(File()) == data) << "the continued file differs";
  const std::vector<std::string> ranges = links.FreshRanges();
  ASSERT_FALSE(ranges.empty());
  for (const std::string& range : ranges) EXPECT_EQ(range, "bytes=" + std::to_string(cut) + "-");

  // The record now names the fresh link: a plain resume finds nothing left.
  Result again = Run({"resume", "-q"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
}

TEST_F(TarndownRefresh, ALinkToAnotherVersionIsRefusedAndThePartialFileKept) {
  const std::string data = Pattern(200 * 1024);
  const size_t cut = 50 * 1024;
  const struct {
    const char* what;
    bool with_etag;
    bool other_size;  // else another ETag
    const char* reason;
  } cases[] = {
      {"another size", true, true, "another size"},
      {"another ETag", true, false, "its ETag differs"},
      {"another size, no validators", false, true, "another size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(File().c_str());
    SignedLinkServer links(data, cut, c.with_etag);
    Result got = Run({"get", "-q", links.Expiring(), "-o", File()});
    ASSERT_NE(got.exit_code, 0) << got.err;
    ASSERT_EQ(Slurp(File()), data.substr(0, cut));

    if (c.other_size)
      links.ServeOtherSize();
    else
      links.ServeOtherEtag();
    Result refused = Run({"resume", "-H", "X-Session: fresh", "--link", links.Fresh(), File()});
    EXPECT_EQ(refused.exit_code, 6) << refused.err;
    EXPECT_NE(refused.err.find(c.reason), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("to start over"), std::string::npos) << refused.err;
    EXPECT_TRUE(Slurp(File()) == data.substr(0, cut)) << "the partial file was touched";

    // Refused, the partial file stays the expiring link's: a later fresh
    // link of the same file still continues it.
    SignedLinkServer same(data, cut, c.with_etag);
    Result resumed =
        Run({"resume", "-q", "-H", "X-Session: fresh", "--link", same.Fresh(), File()});
    EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_TRUE(Slurp(File()) == data) << "the continued file differs";
    for (const std::string& range : same.FreshRanges())
      EXPECT_EQ(range, "bytes=" + std::to_string(cut) + "-");
  }
}

TEST_F(TarndownRefresh, AFileWithoutARecordIsNotContinued) {
  SignedLinkServer links(Pattern(1000), 100);
  { std::ofstream(File(), std::ios::binary) << "some bytes"; }
  Result refused = Run({"resume", "--link", links.Fresh(), File()});
  EXPECT_EQ(refused.exit_code, 6) << refused.err;
  EXPECT_NE(refused.err.find("no partial download"), std::string::npos) << refused.err;
  EXPECT_EQ(Slurp(File()), "some bytes");
  EXPECT_TRUE(links.FreshRanges().empty());
}

TEST_F(TarndownRefresh, LinkNeedsThePathLast) {
  EXPECT_EQ(Run({"resume", "--link", "http://127.0.0.1:1/x"}).exit_code, 2);
  EXPECT_EQ(Run({"resume", "--link"}).exit_code, 2);
}

}  // namespace
