// A download's status reads back its names and links exactly as they are,
// whatever characters they hold, and holds the keys asked for, no others.
#include <gtest/gtest.h>

#include <set>

#include "rpc_peers.h"
#include "scratch_dir.h"
#include "test_server.h"

namespace tarnel_test {
namespace {

// Adds one link several times under awkward output names to a real daemon, waits for each download
// to complete and compares the status fields with the strings that went in. The stopped list is
// then asked for with chosen keys, which relies on all downloads having completed before.
const char kSecret[] = "status-secret";

// An error reply has no "result", so it comes back as an undefined value, which fails the caller's
// isString() or turns into an empty object or array.
QJsonValue Result(int port, const std::string& method, QJsonArray params) {
  return Post(port, CallText(method, kSecret, std::move(params))).Json().toObject().value("result");
}

std::set<QString> KeysOf(const QJsonObject& object) {
  const QStringList keys = object.keys();
  return std::set<QString>(keys.begin(), keys.end());
}

TEST(RpcStatus, NamesWithQuotesBackslashesTabsAndNonAsciiReadBackAsGiven) {
  ScratchDir scratch;
  ASSERT_TRUE(scratch.Make("rpc-status"));
  TestServer server;
  server.Set("/f.bin", Response::Ok("contents"));
  DaemonPeer daemon;
  ASSERT_TRUE(daemon.Start(scratch.path(), kSecret));
  // The last name needs a surrogate pair in UTF-16 and also holds a slash, so its path runs
  // through one more folder.
  const QString names[] = {
      "plain.bin",
      "say \"hi\".bin",
      "back\\slash.bin",
      "tab\there.bin",
      QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac.bin"),
      QString::fromUtf8("\xf0\x9f\x98\x80 </script>.bin"),
  };
  // All downloads share this link; what keeps them apart is the "out" option.
  const QString link = QString::fromStdString(server.Url("/f.bin"));
  std::vector<QString> gids;
  for (const QString& name : names) {
    const QJsonValue gid =
        Result(daemon.port(), "aria2.addUri", {QJsonArray{link}, QJsonObject{{"out", name}}});
    ASSERT_TRUE(gid.isString()) << name.toStdString();
    gids.push_back(gid.toString());
  }
  for (size_t i = 0; i < gids.size(); ++i) {
    SCOPED_TRACE(names[i].toStdString());
    // The "done:" row checked below belongs to a finished download, so its status is not read
    // earlier.
    ASSERT_TRUE(WaitFor([&] {
      return Result(daemon.port(), "aria2.tellStatus", {gids[i], QJsonArray{"status"}})
                 .toObject()
                 .value("status") == "complete";
    }));
    const QJsonObject status = Result(daemon.port(), "aria2.tellStatus", {gids[i]}).toObject();
    const QJsonObject file = status.value("files").toArray().first().toObject();
    EXPECT_EQ(file.value("path").toString(),
              QString::fromStdString(daemon.downloads()) + "/" + names[i]);
    EXPECT_EQ(file.value("uris").toArray().first().toObject().value("uri").toString(), link);
    EXPECT_EQ(status.value("historyRow").toString(),
              "done:" + QString::fromStdString(daemon.downloads()) + "/" + names[i]);
  }
  // The lists of statuses: only the keys named that a status has, each once.
  const QJsonArray stopped = Result(daemon.port(), "aria2.tellStopped",
                                    {0, 1000, QJsonArray{"files", "gid", "gid", "nope", 3}})
                                 .toArray();
  // The limit of 1000 is far above the six downloads, so the list is not cut short.
  ASSERT_EQ(stopped.size(), static_cast<qsizetype>(gids.size()));
  for (const QJsonValue& entry : stopped)
    EXPECT_EQ(KeysOf(entry.toObject()), (std::set<QString>{"files", "gid"}));
  // An entry without a matching key stays in the list as an empty object, so the count is still
  // six.
  const QJsonArray none =
      Result(daemon.port(), "aria2.tellStopped", {0, 1000, QJsonArray{"nope"}}).toArray();
  // Has to stop the test on a mismatch, because first() on an empty array is not allowed.
  ASSERT_EQ(none.size(), static_cast<qsizetype>(gids.size()));
  EXPECT_TRUE(none.first().toObject().isEmpty());
}

}  // namespace
}  // namespace tarnel_test
