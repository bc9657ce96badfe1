// A real front end's client library (npm's aria2, over WebSocket) drives the
// daemon: twenty downloads, their notifications, a pause, a limit, the
// shut-down; and a flood of calls on one connection leaves it answering.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rpc_peers.h"
#include "scratch_dir.h"
#include "test_server.h"

namespace tarnel_test {
namespace {

const char kSecret[] = "client-secret";
const std::string kClient = std::string(TARNEL_CLIENT_DIR) + "/aria2_client.js";

// Node or the npm package may be absent on a machine. The tests then skip with the text in why,
// and do not fail.
bool ClientUsable(std::string* why) {
  if (!ProgramFound("node")) {
    *why = "node not found: install Debian's nodejs";
    return false;
  }
  if (!std::filesystem::exists(std::string(TARNEL_CLIENT_DIR) + "/node_modules/aria2")) {
    *why = "npm's aria2 is not installed: run npm ci in tests/daemon";
    return false;
  }
  return true;
}

// A file that cannot be opened gives an empty string, which then differs from the body the caller
// expects.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A line such as "VmRSS:   5120 kB" gives 5120: stol skips the blanks after the name and stops
// before the unit. Without such a line the result is -1.
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(RpcClient, AFrontEndsLibraryDrivesTwentyDownloadsToTheirEnd) {
  std::string why;
  if (!ClientUsable(&why)) GTEST_SKIP() << why;
  ScratchDir scratch;
  ASSERT_TRUE(scratch.Make("rpc-client"));
  TestServer server;
  const int count = 20;
  std::vector<std::string> bodies;
  for (int i = 0; i < count; ++i) {
    // Sizes run from 20000 to 170461 bytes (20000 + 19 * 7919), and the index is passed to Body
    // too, so a mixed-up file does not go unnoticed.
    bodies.push_back(Body(20000 + 7919 * static_cast<size_t>(i), static_cast<unsigned>(i)));
    Response answer = Response::Ok(bodies.back());
    // The last download is held at the gate in pieces of 4096 bytes, so it cannot end before the
    // client has printed "open-gate".
    if (i == count - 1) {
      answer.pieces = {4096};
      answer.gated = true;
    }
    server.Set("/f" + std::to_string(i), answer);
  }
  server.CloseGate();
  DaemonPeer daemon;
  ASSERT_TRUE(daemon.Start(scratch.path(), kSecret));
  Child client;
  ASSERT_TRUE(
      client.Start({"node", kClient, "run", std::to_string(daemon.port()), kSecret,
                    "http://127.0.0.1:" + std::to_string(server.port()), std::to_string(count)}));
  // An EXPECT and not an ASSERT: after a wrong line the gate still opens and the client can run to
  // its end.
  EXPECT_EQ(client.ReadLine(), "open-gate");
  server.OpenGate();
  std::vector<std::string> paths(count);
  // The client reports lines like "file 3 /path", and an empty line ends the loop. Other words are
  // passed over, and the index is checked before it is used on paths.
  for (std::string line = client.ReadLine(); !line.empty(); line = client.ReadLine()) {
    std::istringstream words(line);
    std::string word, path;
    int index = -1;
    words >> word >> index >> path;
    if (word == "file" && index >= 0 && index < count) paths[static_cast<size_t>(index)] = path;
  }
  EXPECT_EQ(client.Wait(), 0) << "the client failed (its message is on standard error)";
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(paths[static_cast<size_t>(i)], daemon.downloads() + "/f" + std::to_string(i));
    // Comparing inside EXPECT_TRUE keeps whole file bodies out of the failure message.
    EXPECT_TRUE(ReadAll(paths[static_cast<size_t>(i)]) == bodies[static_cast<size_t>(i)])
        << "file " << i << " differs";
  }
  // shutdown ended the daemon.
  EXPECT_EQ(daemon.child().Wait(), 0);
}

TEST(RpcClient, AFloodOfCallsLeavesTheDaemonAnswering) {
  std::string why;
  if (!ClientUsable(&why)) GTEST_SKIP() << why;
  ScratchDir scratch;
  ASSERT_TRUE(scratch.Make("rpc-flood"));
  DaemonPeer daemon;
  ASSERT_TRUE(daemon.Start(scratch.path(), kSecret));
  // Measured once the daemon is up and before the first call, so the difference below is what the
  // flood left behind.
  const long before = ResidentKiB(daemon.child().pid());
  Child flood;
  ASSERT_TRUE(
      flood.Start({"node", kClient, "flood", std::to_string(daemon.port()), kSecret, "10000"}));
  const std::string answered = flood.ReadLine();
  EXPECT_EQ(flood.Wait(), 0);
  EXPECT_EQ(answered, "answered 10000");
  // A fresh request over plain HTTP shows that the daemon still serves others after the flooded
  // WebSocket.
  HttpReply reply = Post(daemon.port(), CallText("aria2.getVersion", kSecret));
  EXPECT_EQ(reply.status, 200);
  // What the flood brought is not kept. (A sanitizer's allocator keeps
  // freed memory in quarantine, so its figure says nothing of the daemon.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const long after = ResidentKiB(daemon.child().pid());
  // The figures are in KiB, so the growth allowed is 64 MiB for 10000 calls.
  EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";
#else
  (void)before;
#endif
}

}  // namespace
}  // namespace tarnel_test
