// The daemon answers as aria2c answers: both are sent the same requests,
// and their replies are compared by shape (the keys, each value's JSON
// type, error codes) and HTTP status. Values that depend on the run (GIDs,
// speeds, paths) are not compared; the files both saved are.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "rpc_peers.h"
#include "scratch_dir.h"
#include "test_server.h"

namespace tarnel_test {
namespace {

// Sends the same JSON-RPC requests to a freshly started daemon and to aria2c, then walks each pair
// of replies together and lists where their shapes differ. The fixture gives both peers one secret
// and one scratch folder, and keeps the GID each gave to the download under test. Both() puts each
// peer's own GID into the request, so a test sets that pair first, through AddBoth or by hand.
// Replies depend on a download's state, so the tests wait until both peers have reached a state
// before they compare it.
const char kSecret[] = "conformance-secret";
// Fields of the daemon's own, beside aria2's.
const std::set<QString> kOwnKeys = {"verifiedResume", "causeText", "historyRow", "resumeText"};

// Names types for the difference messages. The default covers Undefined, which value() gives for
// an absent key.
std::string TypeName(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::Null:
      return "null";
    case QJsonValue::Bool:
      return "bool";
    case QJsonValue::Double:
      return "number";
    case QJsonValue::String:
      return "string";
    case QJsonValue::Array:
      return "array";
    case QJsonValue::Object:
      return "object";
    default:
      return "undefined";
  }
}

// Where ours differs from aria2's in shape. Arrays: their first elements
// are compared; error codes by value.
void CompareShape(const QJsonValue& aria2, const QJsonValue& ours, const std::string& where,
                  std::vector<std::string>* differences) {
  // After this return both values have one type, so ours can be converted by aria2's type below. A
  // "0" from aria2 against a plain 0 is listed as "aria2 string, ours number".
  if (aria2.type() != ours.type()) {
    differences->push_back(where + ": aria2 " + TypeName(aria2) + ", ours " + TypeName(ours));
    return;
  }
  if (aria2.isObject()) {
    const QJsonObject a = aria2.toObject(), o = ours.toObject();
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!o.contains(it.key()))
        differences->push_back(where + "." + it.key().toStdString() + ": missing");
      else
        CompareShape(it.value(), o.value(it.key()), where + "." + it.key().toStdString(),
                     differences);
    }
    // The reverse pass finds keys that ours adds. kOwnKeys is consulted at each depth reached, not
    // just at the top.
    for (auto it = o.begin(); it != o.end(); ++it)
      if (!a.contains(it.key()) && kOwnKeys.count(it.key()) == 0)
        differences->push_back(where + "." + it.key().toStdString() + ": not aria2's");
    // Two numbers pass the type check, so 1 against 2 has to be caught here. A code that ours
    // lacks is listed twice: as missing above, and here as 0, toInt's default.
    if (a.contains("code") && a.value("code") != o.value("code"))
      differences->push_back(where + ".code: aria2 " + std::to_string(a.value("code").toInt()) +
                             ", ours " + std::to_string(o.value("code").toInt()));
  } else if (aria2.isArray()) {
    const QJsonArray a = aria2.toArray(), o = ours.toArray();
    // An empty array offers no element to compare with a filled one's. Lengths 3 and 1 pass; a
    // caller that needs equal counts asks Both for same_length.
    if (a.isEmpty() != o.isEmpty()) {
      differences->push_back(where + ": aria2 " + std::to_string(a.size()) + " elements, ours " +
                             std::to_string(o.size()));
    } else if (!a.isEmpty()) {
      CompareShape(a.first(), o.first(), where + "[0]", differences);
    }
  }
}

// gtest builds a new fixture for each test, so downloads and options do not carry over. The fields
// are destroyed in reverse order, which stops both children before scratch_, holding their
// folders, goes.
class RpcConformance : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT here keeps the test body from running, so tests can count on both
    // peers being up. The scratch folder comes first because both put their downloads under it, in
    // subfolders of different names.
    if (!ProgramFound("aria2c")) GTEST_SKIP() << "aria2c not found: install Debian's aria2";
    ASSERT_TRUE(scratch_.Make("rpc-conformance"));
    ASSERT_TRUE(daemon_.Start(scratch_.path(), kSecret));
    ASSERT_TRUE(aria2_.Start(scratch_.path(), kSecret));
  }

  // Sends text to both (made for each by make, given its GID) and compares
  // the replies; the replies, aria2's first.
  std::pair<HttpReply, HttpReply> Both(const std::string& name,
                                       const std::function<std::string(const std::string&)>& make,
                                       bool same_length = false) {
    // make runs once for each peer because their GIDs differ. Each peer gets the request just
    // once, which matters for calls that change state, such as pause.
    HttpReply a = Post(aria2_.port(), make(aria2_gid_));
    HttpReply o = Post(daemon_.port(), make(daemon_gid_));
    EXPECT_EQ(o.status, a.status) << name << "\naria2: " << a.body << "\nours: " << o.body;
    std::vector<std::string> differences;
    // A body that is not JSON reads as an empty object, so the keys aria2 sent are then listed as
    // missing.
    CompareShape(a.Json(), o.Json(), name, &differences);
    if (same_length) {
      const QJsonValue ar = a.Json().toObject().value("result"),
                       orr = o.Json().toObject().value("result");
      EXPECT_EQ(orr.toArray().size(), ar.toArray().size()) << name;
    }
    EXPECT_TRUE(differences.empty()) << name << ":\n  " << ::testing::PrintToString(differences)
                                     << "\naria2: " << a.body << "\nours:  " << o.body;
    return {a, o};
  }
  std::pair<HttpReply, HttpReply> Both(const std::string& name, const std::string& text) {
    return Both(name, [text](const std::string&) { return text; });
  }

  // An error reply, or none, gives "". That equals none of the states waited for, so polling goes
  // on.
  static QString Status(int port, const std::string& gid) {
    HttpReply reply = Post(
        port, CallText("aria2.tellStatus", kSecret,
                       {QString::fromStdString(gid), QJsonArray{"status", "completedLength"}}));
    return reply.Json().toObject().value("result").toObject().value("status").toString();
  }
  // aria2's RPC sends byte counts as strings, hence the parse. An error reply gives 0, which
  // BothRunning takes as not started yet.
  static qint64 Completed(int port, const std::string& gid) {
    HttpReply reply =
        Post(port, CallText("aria2.tellStatus", kSecret, {QString::fromStdString(gid)}));
    return reply.Json()
        .toObject()
        .value("result")
        .toObject()
        .value("completedLength")
        .toString()
        .toLongLong();
  }
  ::testing::AssertionResult BothStatus(const QString& status) {
    // Both must be in the state within one poll, and a state that passes between two polls can be
    // missed. This suits states that last: final ones, paused, or active while the server's gate
    // is closed.
    if (WaitFor([&] {
          return Status(aria2_.port(), aria2_gid_) == status &&
                 Status(daemon_.port(), daemon_gid_) == status;
        }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "aria2: " << Post(aria2_.port(), OnGid("aria2.tellStatus")(aria2_gid_)).body
           << "\nours: " << Post(daemon_.port(), OnGid("aria2.tellStatus")(daemon_gid_)).body;
  }
  // Both have the first bytes of their download in.
  bool BothRunning() {
    return WaitFor([&] {
      return Completed(aria2_.port(), aria2_gid_) > 0 && Completed(daemon_.port(), daemon_gid_) > 0;
    });
  }
  // Adds link to both; their GIDs become the ones requests name.
  void AddBoth(const std::string& link) {
    // ASSERT_* needs a function that returns void, so the GIDs go out through the fields. A GID is
    // 16 hex digits; an error reply leaves "" and fails the size checks.
    auto [a, o] = Both(
        "addUri", CallText("aria2.addUri", kSecret, {QJsonArray{QString::fromStdString(link)}}));
    aria2_gid_ = a.Json().toObject().value("result").toString().toStdString();
    daemon_gid_ = o.Json().toObject().value("result").toString().toStdString();
    ASSERT_EQ(aria2_gid_.size(), 16u);
    ASSERT_EQ(daemon_gid_.size(), 16u);
  }
  // The GID goes before rest, and CallText puts the token before both:
  // OnGid("aria2.changePosition", {0, "POS_SET"}) gives ["token:...", GID, 0, "POS_SET"].
  std::function<std::string(const std::string&)> OnGid(const std::string& method,
                                                       QJsonArray rest = {}) {
    return [method, rest](const std::string& gid) {
      // rest is copied on each call, since the function runs once per peer and must not keep the
      // first one's GID.
      QJsonArray params = rest;
      params.prepend(QString::fromStdString(gid));
      return CallText(method, kSecret, params);
    };
  }

  ScratchDir scratch_;
  DaemonPeer daemon_;
  Aria2cPeer aria2_;
  std::string aria2_gid_, daemon_gid_;
};

TEST_F(RpcConformance, RepliesWithoutDownloadsHaveAria2sShape) {
  struct Case {
    const char* name;
    std::string text;
  };
  // An empty secret makes CallText leave the token out. The malformed case lacks its closing
  // brace. The multicall has no token of its own: each inner call brings one, so a good call
  // stands beside a refused one.
  const Case cases[] = {
      {"getGlobalStat", CallText("aria2.getGlobalStat", kSecret)},
      {"getVersion", CallText("aria2.getVersion", kSecret)},
      {"getSessionInfo", CallText("aria2.getSessionInfo", kSecret)},
      {"tellActive", CallText("aria2.tellActive", kSecret)},
      {"tellStopped(0, 1000)", CallText("aria2.tellStopped", kSecret, {0, 1000})},
      {"tellWaiting(0, 10)", CallText("aria2.tellWaiting", kSecret, {0, 10})},
      {"unknown GID", CallText("aria2.tellStatus", kSecret, {"0000000000000001"})},
      {"GID that is not hex", CallText("aria2.tellStatus", kSecret, {"zz"})},
      {"wrong token", CallText("aria2.getGlobalStat", "wrong")},
      {"no token", CallText("aria2.getGlobalStat", "")},
      {"unknown method", CallText("aria2.noSuchMethod", kSecret)},
      {"malformed JSON", "{\"jsonrpc\":\"2.0\",\"id\":\"t\",\"method\":\"aria2.getVersion\""},
      {"batch", "[" + CallText("aria2.getVersion", kSecret) + "," +
                    CallText("aria2.tellStatus", kSecret, {"0000000000000001"}) + "," +
                    CallText("aria2.getGlobalStat", "wrong") + "]"},
      {"multicall with a bad token inside",
       Compact(QJsonObject{
           {"jsonrpc", "2.0"},
           {"id", "t"},
           {"method", "system.multicall"},
           {"params",
            QJsonArray{QJsonArray{QJsonObject{{"methodName", "aria2.getGlobalStat"},
                                              {"params", QJsonArray{QString("token:") + kSecret}}},
                                  QJsonObject{{"methodName", "aria2.getGlobalStat"},
                                              {"params", QJsonArray{"token:wrong"}}}}}}})},
      {"listNotifications", CallText("system.listNotifications", "")},
      {"addUri without links", CallText("aria2.addUri", kSecret, {"not a list"})},
  };
  for (const Case& c : cases) Both(c.name, c.text);
}

// Follows one download through running, paused, running again and complete, comparing replies in
// each state.
TEST_F(RpcConformance, ADownloadsCourseHasAria2sShape) {
  TestServer server;
  const std::string body = Body(2 * 1024 * 1024, 7);
  // A server that honours ranges, so that both continue the paused one.
  server.Set("/held.bin", [&body](const Request& request) {
    Response held = Response::Ranged(request, body, "\"v1\"");
    held.pieces = {16384};
    held.gated = true;
    return held;
  });
  // Closed before the download is added, or a peer could finish before its running state is
  // compared. Some bytes must still come through, as BothRunning waits for them.
  server.CloseGate();
  AddBoth(server.Url("/held.bin"));
  ASSERT_TRUE(BothRunning());
  Both("tellStatus while running", OnGid("aria2.tellStatus"));
  Both("tellStatus with keys", OnGid("aria2.tellStatus", {QJsonArray{"gid", "status", "files"}}));
  Both(
      "tellActive with keys",
      [](const std::string&) {
        return CallText("aria2.tellActive", kSecret,
                        {QJsonArray{"gid", "status", "totalLength", "completedLength"}});
      },
      true);
  Both("getUris", OnGid("aria2.getUris"));
  Both("getFiles", OnGid("aria2.getFiles"));
  Both("getServers", OnGid("aria2.getServers"));
  Both("getGlobalStat while running", CallText("aria2.getGlobalStat", kSecret));

  Both("pause", OnGid("aria2.pause"));
  // The reply to pause need not mean that the transfer has stopped, so the state is polled before
  // it is compared.
  ASSERT_TRUE(BothStatus("paused"));
  Both("tellStatus paused", OnGid("aria2.tellStatus"));
  Both(
      "tellWaiting with the paused one",
      [](const std::string&) {
        return CallText("aria2.tellWaiting", kSecret, {0, 10});
      },
      true);
  Both("unpause", OnGid("aria2.unpause"));
  // With the gate still closed the download cannot complete, so active cannot be missed between
  // polls.
  ASSERT_TRUE(BothStatus("active"));

  server.OpenGate();
  ASSERT_TRUE(BothStatus("complete"));
  Both("tellStatus after completion", OnGid("aria2.tellStatus"));
  Both(
      "tellStopped(0, 1000)",
      [](const std::string&) {
        return CallText("aria2.tellStopped", kSecret, {0, 1000});
      },
      true);
  Both("pause of a complete download", OnGid("aria2.pause"));

  // Pausing and continuing must neither lose nor repeat bytes. A file that cannot be opened reads
  // as empty and fails too. EXPECT_TRUE on == keeps a mismatch from printing 2 MiB of binary.
  std::ifstream ours(daemon_.downloads() + "/held.bin", std::ios::binary),
      theirs(aria2_.downloads() + "/held.bin", std::ios::binary);
  std::stringstream ours_text, theirs_text;
  ours_text << ours.rdbuf();
  theirs_text << theirs.rdbuf();
  EXPECT_TRUE(ours_text.str() == body) << "the daemon's file differs";
  EXPECT_TRUE(theirs_text.str() == body) << "aria2c's file differs";
}

TEST_F(RpcConformance, RemovedAndFailedDownloadsHaveAria2sShape) {
  TestServer server;
  Response held = Response::Ok(Body(1024 * 1024, 3));
  held.pieces = {16384};
  held.gated = true;
  server.Set("/held.bin", held);
  server.CloseGate();
  AddBoth(server.Url("/held.bin"));
  ASSERT_TRUE(BothRunning());
  Both("remove", OnGid("aria2.remove"));
  // The gate stays closed until both report removed, so the download cannot complete first.
  ASSERT_TRUE(BothStatus("removed"));
  Both("tellStatus removed", OnGid("aria2.tellStatus"));
  Both("remove of a removed download", OnGid("aria2.remove"));
  server.OpenGate();

  RefusingPort refusing;
  // Replaces the GID pair: OnGid now names the failed download, while the removed one is still in
  // the stopped list.
  AddBoth(refusing.Url("/gone.bin"));
  ASSERT_TRUE(BothStatus("error"));
  Both("tellStatus failed", OnGid("aria2.tellStatus"));
  Both(
      "tellStopped of both",
      [](const std::string&) {
        return CallText("aria2.tellStopped", kSecret, {0, 1000});
      },
      true);
  // Takes away the failed download's entry; the removed one's is left for the purge that follows.
  Both("removeDownloadResult", OnGid("aria2.removeDownloadResult"));
  Both("purgeDownloadResult", CallText("aria2.purgeDownloadResult", kSecret));
  Both(
      "tellStopped once purged",
      [](const std::string&) {
        return CallText("aria2.tellStopped", kSecret, {0, 1000});
      },
      true);
}

// The downloads are added paused and so stay in the waiting list until unpauseAll, which keeps
// positions and order free of timing.
TEST_F(RpcConformance, TheWaitingQueueAndOptionsAnswerAsAria2s) {
  TestServer server;
  server.Set("/q.bin", Response::Ok("queued"));
  std::vector<std::string> aria2_gids, daemon_gids;
  for (int i = 0; i < 3; ++i) {
    auto [a, o] =
        Both("addUri paused", CallText("aria2.addUri", kSecret,
                                       {QJsonArray{QString::fromStdString(server.Url("/q.bin"))},
                                        QJsonObject{{"pause", "true"}}}));
    aria2_gids.push_back(a.Json().toObject().value("result").toString().toStdString());
    daemon_gids.push_back(o.Json().toObject().value("result").toString().toStdString());
  }
  // The download added last, so that a move to the front changes the order: [0, 1, 2] becomes [2,
  // 0, 1].
  aria2_gid_ = aria2_gids[2];
  daemon_gid_ = daemon_gids[2];
  auto [a, o] = Both("changePosition to the front", OnGid("aria2.changePosition", {0, "POS_SET"}));
  // CompareShape looks at a result's type alone, so the positions are checked by value here and
  // below.
  EXPECT_EQ(o.Json().toObject().value("result"), QJsonValue(0)) << o.body;
  auto [ea, eo] =
      Both("changePosition from the end", OnGid("aria2.changePosition", {-1, "POS_END"}));
  EXPECT_EQ(eo.Json().toObject().value("result"), ea.Json().toObject().value("result")) << eo.body;
  Both("changePosition, a bad how", OnGid("aria2.changePosition", {0, "POS_NOWHERE"}));
  // A negative offset counts from the end: -1 starts at the last download and walks backwards,
  // here for at most two entries.
  auto [wa, wo] = Both(
      "tellWaiting from the back",
      [](const std::string&) {
        return CallText("aria2.tellWaiting", kSecret, {-1, 2, QJsonArray{"gid", "status"}});
      },
      true);
  // The same downloads, in the same order.
  auto order = [](const HttpReply& reply, const std::vector<std::string>& gids) {
    std::vector<long> indexes;
    for (const QJsonValue& entry : reply.Json().toObject().value("result").toArray()) {
      const std::string gid = entry.toObject().value("gid").toString().toStdString();
      indexes.push_back(std::find(gids.begin(), gids.end(), gid) - gids.begin());
    }
    return indexes;
  };
  EXPECT_EQ(order(wo, daemon_gids), order(wa, aria2_gids));
  Both("tellWaiting's offset past the end", [](const std::string&) {
    return CallText("aria2.tellWaiting", kSecret, {10, 2});
  });
  Both("changeOption", OnGid("aria2.changeOption", {QJsonObject{{"max-download-limit", "10K"}}}));
  Both("changeGlobalOption",
       CallText("aria2.changeGlobalOption", kSecret,
                {QJsonObject{{"max-overall-download-limit", "1M"}, {"split", "4"}}}));
  Both("getOption of an unknown GID", [](const std::string&) {
    return CallText("aria2.getOption", kSecret, {"0000000000000001"});
  });
  Both("forcePauseAll", CallText("aria2.forcePauseAll", kSecret));
  Both("unpauseAll", CallText("aria2.unpauseAll", kSecret));
  // All three must be complete on both sides before the stopped lists are counted. The loop leaves
  // the third pair set, which the prefix call at the end uses.
  for (size_t i = 0; i < 3; ++i) {
    aria2_gid_ = aria2_gids[i];
    daemon_gid_ = daemon_gids[i];
    ASSERT_TRUE(BothStatus("complete"));
  }
  Both(
      "tellStopped of the three",
      [](const std::string&) {
        return CallText("aria2.tellStopped", kSecret, {-1, 3});
      },
      true);
  // aria2 takes the start of a GID as long as it fits one download; 6 of the 16 digits are sent.
  Both("a GID's prefix", [](const std::string& gid) {
    return CallText("aria2.tellStatus", kSecret,
                    {QString::fromStdString(gid.substr(0, 6)), QJsonArray{"gid"}});
  });
}

}  // namespace
}  // namespace tarnel_test
