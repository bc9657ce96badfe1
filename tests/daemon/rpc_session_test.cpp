// saveSession keeps the unfinished downloads; the next start continues
// them under their GIDs from their partial files, checked against the
// server's version.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rpc_peers.h"
#include "scratch_dir.h"
#include "test_server.h"

namespace tarnel_test {
namespace {

// Runs one download through two daemon processes in turn that share a scratch folder and a secret.
// The gated server keeps the first daemon from finishing, so saveSession and the stop both meet a
// download that is part done. The gate then opens, and the second daemon is polled under the GID
// the first one gave. The scratch folder carries the state across, so it has to outlive both.
const char kSecret[] = "session-secret";

QJsonObject StatusOf(int port, const QString& gid) {
  return Post(port, CallText("aria2.tellStatus", kSecret, {gid}))
      .Json()
      .toObject()
      .value("result")
      .toObject();
}

TEST(RpcSession, ASavedSessionsDownloadsContinueAtTheNextStart) {
  ScratchDir scratch;
  ASSERT_TRUE(scratch.Make("rpc-session"));
  TestServer server;
  const std::string body = Body(1024 * 1024, 11);
  // Built anew for each request, because the answer depends on what that request asks for.
  server.Set("/held.bin", [&body](const Request& request) {
    Response held = Response::Ranged(request, body, "\"v7\"");
    held.pieces = {16384};
    held.gated = true;
    return held;
  });
  server.CloseGate();
  QString gid;
  {
    DaemonPeer daemon;
    ASSERT_TRUE(daemon.Start(scratch.path(), kSecret));
    HttpReply added = Post(daemon.port(),
                           CallText("aria2.addUri", kSecret,
                                    {QJsonArray{QString::fromStdString(server.Url("/held.bin"))}}));
    gid = added.Json().toObject().value("result").toString();
    ASSERT_EQ(gid.size(), 16);
    // Stopping before a byte has arrived would leave nothing to continue from. The length comes as
    // a string, and a missing one reads as 0, so the wait goes on.
    ASSERT_TRUE(WaitFor([&] {
      return StatusOf(daemon.port(), gid).value("completedLength").toString().toLongLong() > 0;
    }));
    HttpReply saved = Post(daemon.port(), CallText("aria2.saveSession", kSecret));
    EXPECT_EQ(saved.Json().toObject().value("result").toString(), "OK") << saved.body;
    daemon.child().Stop();  // SIGTERM: the partial file and its row stay
  }
  server.OpenGate();
  DaemonPeer again;
  ASSERT_TRUE(again.Start(scratch.path(), kSecret));
  ASSERT_TRUE(WaitFor([&] { return StatusOf(again.port(), gid).value("status") == "complete"; }))
      << Compact(StatusOf(again.port(), gid));
  const QJsonObject status = StatusOf(again.port(), gid);
  EXPECT_EQ(status.value("verifiedResume").toString(), "true") << Compact(status);
  std::ifstream in(again.downloads() + "/held.bin", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(text.str() == body) << "the continued file differs";
  // An equal body would also result from fetching everything again, so the request headers are
  // looked at too.
  bool ranged = false;
  for (const Request& request : server.Requests())
    ranged = ranged || !request.Header("Range").empty();
  EXPECT_TRUE(ranged) << "the continuation asked for the whole file again";
}

}  // namespace
}  // namespace tarnel_test
