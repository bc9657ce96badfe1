// Each download's options kept beside its row: kept as given but for the
// secrets, every value bound as it is, and written by the store's own
// thread, so that a history another process holds locked delays no caller.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "DownloadOptionsStore.h"
#include "scratch_dir.h"

namespace {

using hostkit::DownloadOptions;
using hostkit::DownloadOptionsStore;

// The framework builds a new fixture for each test, so each starts with an empty scratch folder.
// Folder() is what a store is opened on; File() is the database inside it, which some tests open
// through sqlite directly to read or lock it behind the store's back.
class DownloadOptionsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.Make("options")); }
  std::string Folder() const { return scratch_.path(); }
  std::string File() const { return scratch_.path() + "/VXDownload.db"; }

  tarnel_test::ScratchDir scratch_;
};

// One value for nearly every option, picked to break careless storage: both kinds of quotes, a
// referer that would end an SQL string and drop a table if pasted into a statement, and secrets
// spread over headers, cookie and login.
DownloadOptions Full() {
  DownloadOptions o;
  o.user_agent = "Agent/1.0 'quoted' \"twice\"";
  o.headers = {"X-Trace: 1", "Cookie: session=secret", "Authorization: Bearer tok3n",
               "proxy-authorization: Basic c2VjcmV0", "Accept: */*"};
  o.referer = "http://127.0.0.1/'); DROP TABLE VXDownloadDb; --";
  o.referer_given = true;
  o.cookie = "jar=secret";
  o.connect_timeout_ms = 1500;
  o.connect_timeout_given = true;
  o.receive_timeout_ms = 2500;
  o.insecure = true;
  // 3 << 30 is 3221225472, past a signed 32-bit integer, so a column or bind that narrows the
  // value would show. The uint64_t keeps the shift itself from overflowing int.
  o.rate_limit = uint64_t{3} << 30;
  o.connections = 4;
  o.min_split = 64 << 10;
  o.ca_file = "/etc/ssl/my ca.pem";
  o.login_given = true;
  o.login_user = "loginuser";
  o.login_password = "pa55secret";
  o.login_password_given = true;
  o.on_head = [](bool, const std::string&) {};
  return o;
}

// The first store is destroyed before the second opens, so what is found has come from the file
// and not from memory. No Flush is called: the destructor has to write what is still queued.
TEST_F(DownloadOptionsStoreTest, KeepsEveryOptionButTheSecrets) {
  {
    DownloadOptionsStore store(Folder());
    store.Remember("/d/a.bin", Full());
  }
  DownloadOptionsStore store(Folder());
  DownloadOptions found;
  ASSERT_TRUE(store.Find("/d/a.bin", &found));
  const DownloadOptions want = Full();
  EXPECT_EQ(found.user_agent, want.user_agent);
  // Three of the five headers go, the lower-case proxy-authorization among them, and the other two
  // keep their order.
  EXPECT_EQ(found.headers, (std::vector<std::string>{"X-Trace: 1", "Accept: */*"}));
  EXPECT_EQ(found.referer, want.referer);
  EXPECT_TRUE(found.referer_given);
  EXPECT_FALSE(found.no_referer);
  EXPECT_EQ(found.cookie, "");
  EXPECT_EQ(found.connect_timeout_ms, 1500);
  EXPECT_EQ(found.receive_timeout_ms, 2500);
  EXPECT_TRUE(found.insecure);
  EXPECT_EQ(found.rate_limit, want.rate_limit);
  EXPECT_EQ(found.connections, 4);
  EXPECT_EQ(found.min_split, want.min_split);
  EXPECT_EQ(found.ca_file, want.ca_file);
  EXPECT_FALSE(found.on_head);
  // The wanted options still carry their cookie, login and callback while the found ones do not,
  // so SameStored has to compare only what is kept.
  EXPECT_TRUE(found.SameStored(want));
  EXPECT_FALSE(store.Find("/d/other.bin", &found));
}

// No secret reaches the file, in any column.
TEST_F(DownloadOptionsStoreTest, NoSecretIsWrittenToTheFile) {
  {
    DownloadOptionsStore store(Folder());
    store.Remember("/d/a.bin", Full());
  }
  // Read through sqlite itself, since Find could drop a secret that the file still holds.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM DownloadOptions;", -1, &statement, nullptr),
            SQLITE_OK);
  std::string all;
  int rows = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    ++rows;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const unsigned char* text = sqlite3_column_text(statement, i);
      // NULL columns are skipped, and the bar keeps neighbouring values from running together.
      if (text != nullptr) all += reinterpret_cast<const char*>(text) + std::string("|");
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  EXPECT_EQ(rows, 1);
  // The header names are searched for too, so a line kept with only its value blanked would fail,
  // and the login's user name counts as a secret.
  for (const char* secret :
       {"secret", "tok3n", "c2VjcmV0", "Cookie", "Authorization", "loginuser", "pa55"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  // Guards against passing on an empty dump: the harmless header must be there.
  EXPECT_NE(all.find("X-Trace: 1"), std::string::npos) << all;
}

// The second record leaves insecure at its default, so finding it false shows that a record is
// replaced whole and not merged.
TEST_F(DownloadOptionsStoreTest, ARecordIsReplacedAndForgotten) {
  DownloadOptionsStore store(Folder());
  DownloadOptions first;
  first.insecure = true;
  DownloadOptions second;
  second.connections = 2;
  store.Remember("/d/a.bin", first);
  store.Remember("/d/a.bin", second);
  store.Remember("/d/b.bin", first);
  store.Flush();
  DownloadOptions found;
  ASSERT_TRUE(store.Find("/d/a.bin", &found));
  EXPECT_FALSE(found.insecure);
  EXPECT_EQ(found.connections, 2);
  store.Forget("/d/a.bin");
  // Asked before any Flush: a forgotten record must be missed at once, even if its row is still in
  // the file.
  EXPECT_FALSE(store.Find("/d/a.bin", &found));
  store.Flush();
  DownloadOptionsStore again(Folder());
  EXPECT_FALSE(again.Find("/d/a.bin", &found));
  EXPECT_TRUE(again.Find("/d/b.bin", &found));
}

// Another process holds the file's write lock (as another host writing its
// history would): the call returns, the record is found meanwhile, and it is
// written once the lock is let go.
TEST_F(DownloadOptionsStoreTest, ALockedHistoryIsWrittenOnceTheLockIsFree) {
  {
    DownloadOptionsStore store(Folder());  // makes the file and its table
    store.Remember("/d/seed.bin", DownloadOptions());
  }
  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(File().c_str(), &locker), SQLITE_OK);
  // EXCLUSIVE takes the lock at once rather than at the first write, so the store below is opened,
  // written to and asked while the file is shut to it.
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  DownloadOptionsStore store(Folder());
  DownloadOptions options;
  options.insecure = true;
  store.Remember("/d/a.bin", options);
  DownloadOptions found;
  ASSERT_TRUE(store.Find("/d/a.bin", &found));
  EXPECT_TRUE(found.insecure);
  ASSERT_EQ(sqlite3_exec(locker, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(locker);
  // Must follow the COMMIT, as the write cannot get through while this same thread holds the lock.
  store.Flush();
  DownloadOptionsStore reader(Folder());
  ASSERT_TRUE(reader.Find("/d/a.bin", &found));
  EXPECT_TRUE(found.insecure);
}

// Unlike with a locked file, the record is not even found in the store that was told of it.
TEST_F(DownloadOptionsStoreTest, WithoutAFolderNothingIsKept) {
  DownloadOptionsStore store("");
  store.Remember("/d/a.bin", Full());
  store.Flush();
  DownloadOptions found;
  EXPECT_FALSE(store.Find("/d/a.bin", &found));
}

}  // namespace
