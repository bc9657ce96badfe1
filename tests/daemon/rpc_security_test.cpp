// The daemon's guards: the secret, the download folders a request may
// name, the size of a request, and the secret file made on first start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "rpc_peers.h"
#include "scratch_dir.h"
#include "socks5_server.h"
#include "test_server.h"

namespace tarnel_test {
namespace {

// Sends the daemon requests it must turn down, and checks the reply and that nothing came of them:
// no download added, nothing fetched from the test server. Calls that must succeed stand beside
// the refusals, so a daemon that refuses everything fails as well. The fixture starts a daemon
// with a known secret for each of its tests; the last test does without it and follows a secret
// the daemon makes itself through the file, a second process and a call.
const char kSecret[] = "security-secret";

// A reply without an error gives an empty object: code reads as 0 and message as "", which match
// nothing expected here.
QJsonObject ErrorOf(const HttpReply& reply) {
  return reply.Json().toObject().value("error").toObject();
}

class RpcSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Make("rpc-security"));
    ASSERT_TRUE(daemon_.Start(scratch_.path(), kSecret));
  }
  // An authorized call over a new connection; with the daemon gone the status stays 0.
  bool Answers() {
    HttpReply reply = Post(daemon_.port(), CallText("aria2.getVersion", kSecret));
    return reply.status == 200 && reply.Json().toObject().contains("result");
  }
  ScratchDir scratch_;
  DaemonPeer daemon_;
};

TEST_F(RpcSecurity, CallsWithoutTheSecretAreUnauthorized) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The near misses are ones a loose comparison would let through: a changed case, a prefix, one
  // character more. CallText adds no token for an empty secret, so "empty token" passes a bare
  // "token:" itself.
  const Case cases[] = {
      {"no token", CallText("aria2.getGlobalStat", "")},
      {"wrong token", CallText("aria2.getGlobalStat", "security-secreT")},
      {"a prefix of the secret", CallText("aria2.getGlobalStat", "security")},
      {"the secret and more", CallText("aria2.getGlobalStat", "security-secret!")},
      {"empty token", CallText("aria2.getGlobalStat", "", {"token:"})},
      {"addUri without token", CallText("aria2.addUri", "", {QJsonArray{"http://127.0.0.1:9/x"}})},
  };
  for (const Case& c : cases) {
    HttpReply reply = Post(daemon_.port(), c.text);
    EXPECT_EQ(reply.status, 400) << c.name;
    EXPECT_EQ(ErrorOf(reply).value("code").toInt(), 1) << c.name;
    EXPECT_EQ(ErrorOf(reply).value("message").toString(), "Unauthorized") << c.name;
  }
  // Nothing was added by the refused addUri.
  HttpReply stat = Post(daemon_.port(), CallText("aria2.getGlobalStat", kSecret));
  // Counts come as strings. A download added in spite of the refusal could be running or already
  // have failed, so both counts are read.
  EXPECT_EQ(stat.Json().toObject().value("result").toObject().value("numActive").toString(), "0");
  EXPECT_EQ(stat.Json().toObject().value("result").toObject().value("numStopped").toString(), "0");
}

TEST_F(RpcSecurity, FoldersOutsideTheDownloadFolderAreRefused) {
  // The HOME that DaemonPeer gives the daemon. The folders are made beforehand, so that a refusal
  // cannot come from a missing one.
  const std::string home = scratch_.path() + "/home";
  std::filesystem::create_directories(home + "/.config/autostart");
  std::filesystem::create_directories(daemon_.downloads());
  // A link's path lies inside the download folder as text; the daemon must follow it to see where
  // it leads. The climb below is alike: downloads/../home begins with the allowed folder but ends
  // in home.
  std::filesystem::create_symlink("/etc", daemon_.downloads() + "/to-etc");
  std::filesystem::create_symlink(home + "/.config/autostart", daemon_.downloads() + "/to-start");
  struct Case {
    const char* name;
    QJsonObject options;
  };
  const Case cases[] = {
      {"/etc", {{"dir", "/etc"}}},
      {"autostart", {{"dir", QString::fromStdString(home + "/.config/autostart")}}},
      {"the home folder", {{"dir", QString::fromStdString(home)}}},
      {"a climb out", {{"dir", QString::fromStdString(daemon_.downloads() + "/../home")}}},
      {"a link to /etc", {{"dir", QString::fromStdString(daemon_.downloads() + "/to-etc")}}},
      {"a link to autostart", {{"dir", QString::fromStdString(daemon_.downloads() + "/to-start")}}},
      {"out climbing out", {{"out", "../escape.desktop"}}},
      {"out absolute", {{"out", "/etc/cron.d/x"}}},
      {"out through a link", {{"out", "to-start/evil.desktop"}}},
  };
  TestServer server;
  server.Set("/x", Response::Ok("payload"));
  for (const Case& c : cases) {
    // Each set of options is tried for one download and as a global setting, since a folder taken
    // globally would serve later downloads.
    HttpReply reply =
        Post(daemon_.port(),
             CallText("aria2.addUri", kSecret,
                      {QJsonArray{QString::fromStdString(server.Url("/x"))}, c.options}));
    EXPECT_EQ(reply.status, 400) << c.name << ": " << reply.body;
    EXPECT_EQ(ErrorOf(reply).value("code").toInt(), 1) << c.name;
    HttpReply global =
        Post(daemon_.port(), CallText("aria2.changeGlobalOption", kSecret, {c.options}));
    if (c.options.contains("dir")) {
      EXPECT_EQ(global.status, 400) << c.name << ": " << global.body;
    }
  }
  // Read before the accepted download below, which fetches the same path.
  EXPECT_EQ(server.Hits("/x"), 0u);
  EXPECT_FALSE(std::filesystem::exists(home + "/escape.desktop"));
  // to-start leads to this folder, so to-start/evil.desktop would have been written here.
  EXPECT_FALSE(std::filesystem::exists(home + "/.config/autostart/evil.desktop"));
  // A folder inside is taken.
  HttpReply inside =
      Post(daemon_.port(),
           CallText("aria2.addUri", kSecret,
                    {QJsonArray{QString::fromStdString(server.Url("/x"))},
                     QJsonObject{{"dir", QString::fromStdString(daemon_.downloads() + "/sub")},
                                 {"out", "named.txt"}}}));
  EXPECT_EQ(inside.status, 200) << inside.body;
  // The reply can come before the file is there, so it is read again until it holds the whole
  // payload; a missing file reads as "".
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream in(daemon_.downloads() + "/sub/named.txt");
    std::string text;
    std::getline(in, text);
    return text == "payload";
  }));
}

TEST_F(RpcSecurity, ARequestPastTwoMebibytesIsRefusedAndTheDaemonAnswersOn) {
  // A call of 3 MiB: an addUri whose link list is long.
  std::string big = CallText("aria2.addUri", kSecret, {QJsonArray{"http://127.0.0.1:9/x"}});
  big.insert(big.find("\"http"), "\"" + std::string(3 * 1024 * 1024, 'a') + "\",");
  HttpReply reply = Post(daemon_.port(), big);
  EXPECT_NE(reply.status, 200);
  // The daemon may close while the client is still sending, and the answer can then be lost, which
  // HttpCall gives as 0.
  if (reply.status != 0) {
    EXPECT_EQ(reply.status, 413);
  }
  EXPECT_TRUE(Answers());
  // Up to the limit is read.
  std::string fits = CallText("aria2.getVersion", kSecret);
  // Placed before the closing brace, the filler is one more key and the call stays valid JSON.
  fits.insert(fits.size() - 1, ",\"pad\":\"" + std::string(1024 * 1024, 'b') + "\"");
  EXPECT_EQ(Post(daemon_.port(), fits).status, 200);
}

TEST_F(RpcSecurity, TheGetFormAndThePreflightAnswerAsAria2s) {
  // The GET form carries params as Base64 of their JSON. These 25 bytes make 36 characters ending
  // in "==", so the query value itself contains equals signs.
  const QByteArray params = QByteArray("[\"token:") + kSecret + "\"]";
  HttpReply get = HttpCall(daemon_.port(), "GET",
                           "/jsonrpc?method=aria2.getVersion&id=7&params=" +
                               params.toBase64(QByteArray::Base64UrlEncoding).toStdString());
  EXPECT_EQ(get.status, 200) << get.body;
  // An id in a query is text and comes back as a string; a number would read as "" here.
  EXPECT_EQ(get.Json().toObject().value("id").toString(), "7");
  EXPECT_NE(get.head.find("Access-Control-Allow-Origin: *"), std::string::npos);
  // Uses the standard Base64 alphabet, where the call above used the URL one. With jsoncallback
  // the reply is script, cb(...), so its text is checked instead of its JSON.
  HttpReply callback = HttpCall(daemon_.port(), "GET",
                                "/jsonrpc?method=aria2.getVersion&id=7&jsoncallback=cb&params=" +
                                    params.toBase64().toStdString());
  EXPECT_EQ(callback.body.compare(0, 3, "cb("), 0) << callback.body;
  // Browsers send a preflight without the secret, so it must be answered without one.
  HttpReply preflight =
      HttpCall(daemon_.port(), "OPTIONS", "/jsonrpc", "",
               {"Origin: http://front.example", "Access-Control-Request-Method: POST",
                "Access-Control-Request-Headers: content-type"});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_NE(preflight.head.find("Access-Control-Allow-Methods: POST, GET, OPTIONS"),
            std::string::npos);
  EXPECT_NE(preflight.head.find("Access-Control-Allow-Headers: content-type"), std::string::npos);
  EXPECT_EQ(HttpCall(daemon_.port(), "GET", "/other").status, 404);
}

TEST_F(RpcSecurity, AllProxyCarriesTheDownloadThroughTheProxy) {
  TestServer server;
  server.Set("/p.bin", Response::Ok("through the proxy"));
  Socks5Server socks;
  const std::string link = server.Url("/p.bin");
  HttpReply added = Post(
      daemon_.port(),
      CallText("aria2.addUri", kSecret,
               {QJsonArray{QString::fromStdString(link)},
                QJsonObject{{"all-proxy", QString::fromStdString("socks5://127.0.0.1:" +
                                                                 std::to_string(socks.port()))},
                            {"out", "p.bin"}}}));
  ASSERT_EQ(added.status, 200) << added.body;
  const QString gid = added.Json().toObject().value("result").toString();
  // Waiting for the end first means that the proxy's list is settled when it is read.
  ASSERT_TRUE(WaitFor([&] {
    return Post(daemon_.port(), CallText("aria2.tellStatus", kSecret, {gid, QJsonArray{"status"}}))
               .Json()
               .toObject()
               .value("result")
               .toObject()
               .value("status")
               .toString() == "complete";
  }));
  const std::vector<std::string> asked = socks.Asked();
  // The file alone cannot show which way it came: a direct download would leave this list empty.
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  std::ifstream in(daemon_.downloads() + "/p.bin");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "through the proxy");
}

// Stands outside the fixture, which passes a secret: the empty one here makes DaemonPeer leave
// --rpc-secret out.
TEST(RpcSecretFile, OneIsMadeOnFirstStartForTheUserAlone) {
  ScratchDir scratch;
  ASSERT_TRUE(scratch.Make("rpc-secret"));
  DaemonPeer daemon;
  ASSERT_TRUE(daemon.Start(scratch.path(), ""));
  const std::string file = scratch.path() + "/home/.config/tarnel/rpc-secret";
  struct stat st {};
  // Start returns once the daemon has said that it listens, so the file must exist by then. The
  // mask below drops the file type bits from st_mode.
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Child show;
  // Given the same HOME and XDG_CONFIG_HOME as the daemon, the second process finds the same file.
  ASSERT_TRUE(show.Start(
      {TARNEL_DAEMON_PATH, "--show-secret"},
      {"HOME=" + scratch.path() + "/home", "XDG_CONFIG_HOME=" + scratch.path() + "/home/.config"}));
  const std::string secret = show.ReadLine();
  EXPECT_EQ(show.Wait(), 0);
  EXPECT_EQ(secret.size(), 64u);
  // The printed secret must open the running daemon, and a call without it must still fail.
  HttpReply reply = Post(daemon.port(), CallText("aria2.getGlobalStat", secret));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Post(daemon.port(), CallText("aria2.getGlobalStat", "")).status, 400);
  // A file others can read is refused.
  chmod(file.c_str(), 0644);
  Child refused;
  ASSERT_TRUE(refused.Start(
      {TARNEL_DAEMON_PATH, "--show-secret"},
      {"HOME=" + scratch.path() + "/home", "XDG_CONFIG_HOME=" + scratch.path() + "/home/.config"}));
  // ReadLine gives "" at the end of the output, so this shows that no secret was printed.
  EXPECT_EQ(refused.ReadLine(), "");
  EXPECT_NE(refused.Wait(), 0);
}

}  // namespace
}  // namespace tarnel_test
