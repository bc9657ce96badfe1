/*
 * Runs VXDownDoneDb against a real SQLite file in the fixture's temporary directory. Rows go in
 * through InsertRow and come back by two routes: ReadRows, which opens a read-only connection of
 * its own, and the table's Queue, which hands each row to Collect. Comparing both with the same
 * expected rows shows that the data reached the file and that the callback sees it unchanged.
 */
#include <string>
#include <vector>

#include "VXDownDoneDb.h"
#include "table_test_fixture.h"

namespace {

const char kFile[] = "VXDownDone.db";
const char kSelectAll[] = "select * from VXDownDoneDb;";

// The strings are taken by value because Insert wants mutable char pointers. tm counts years from
// 1900 and months from 0, so 105, 0, 2, 7, 5 is stored as "2005-01-02-07-05".
bool InsertRow(VXDownDoneDb& table, std::string name, std::string ext, std::string path) {
  tm time{};
  time.tm_year = 105;  // 2005
  time.tm_mon = 0;
  time.tm_mday = 2;
  time.tm_hour = 7;
  time.tm_min = 5;
  std::string size = "3.5MB\n";
  return table.Insert(name.data(), size.data(), ext.data(), path.data(), &time);
}

// Global because Collect ignores its context. It outlives a test, so tests that count rows clear
// it first.
Rows g_seen;
int Collect(void* /*context*/, int count, char** values, char** /*names*/) {
  std::vector<std::string> row;
  for (int i = 0; i < count; ++i) row.push_back(values[i] != nullptr ? values[i] : kNull);
  g_seen.push_back(row);
  return 0;
}

class VXDownDoneDbTest : public TableTest {};

TEST_F(VXDownDoneDbTest, StoresFiveColumnsAsGivenAndQueuesThemInOrder) {
  g_seen.clear();
  VXDownDoneDb table;
  EXPECT_TRUE(table.Create());
  EXPECT_TRUE(table.Create());
  ASSERT_TRUE(InsertRow(table, "it's.zip", "zip", "/home/u/it's.zip"));
  ASSERT_TRUE(InsertRow(table, "x'); DELETE FROM VXDownDoneDb;--", "", "/a b/c"));

  const Rows expected = {
      {"it's.zip", "3.5MB\n", "zip", "/home/u/it's.zip", "2005-01-02-07-05"},
      {"x'); DELETE FROM VXDownDoneDb;--", "3.5MB\n", "", "/a b/c", "2005-01-02-07-05"}};
  EXPECT_EQ(ReadRows(kFile, kSelectAll), expected);
  // sqlite_master keeps the statement's text, so a changed column name, order or space fails here.
  EXPECT_EQ(ReadRows(kFile, "select sql from sqlite_master where name = 'VXDownDoneDb';"),
            (Rows{{"CREATE TABLE VXDownDoneDb(filename text, filesize text, file_ext text, "
                   "savepath text,doneday datetime)"}}));
  EXPECT_TRUE(table.Queue(Collect));
  EXPECT_EQ(g_seen, expected);
}

TEST_F(VXDownDoneDbTest, WithoutTheTableWritesAndQueriesFailButTheConnectionStays) {
  g_seen.clear();
  VXDownDoneDb table;
  EXPECT_FALSE(table.Queue(Collect));  // nothing has finished yet: there is no table
  EXPECT_FALSE(InsertRow(table, "a.zip", "zip", "/a.zip"));
  table.Create();
  EXPECT_TRUE(InsertRow(table, "a.zip", "zip", "/a.zip"));
  EXPECT_TRUE(table.Queue(Collect));
  EXPECT_EQ(g_seen.size(), 1u);
}

TEST_F(VXDownDoneDbTest, RemoveSavePathDeletesOnlyThatPathsRows) {
  VXDownDoneDb table;
  table.Create();
  ASSERT_TRUE(InsertRow(table, "a.zip", "zip", "/d/a.zip"));
  ASSERT_TRUE(InsertRow(table, "b.zip", "zip", "/d/b.zip"));
  ASSERT_TRUE(InsertRow(table, "a.zip", "zip", "/d/a.zip"));
  std::string path = "/d/a.zip";
  // One call must delete both rows stored under this path, the first and the third.
  EXPECT_TRUE(table.RemoveSavePath(path.data()));
  EXPECT_EQ(ReadRows(kFile, "select savepath from VXDownDoneDb;"), (Rows{{"/d/b.zip"}}));
  std::string none = "/d/none";
  EXPECT_TRUE(table.RemoveSavePath(none.data()));  // no row matched: still ran
  EXPECT_EQ(ReadRows(kFile, "select savepath from VXDownDoneDb;").size(), 1u);
}

TEST_F(VXDownDoneDbTest, CopiesShareOneConnection) {
  auto table = std::make_unique<VXDownDoneDb>();
  table->Create();
  VXDownDoneDb copy(*table);
  EXPECT_EQ(OpenDescriptors(kFile), 1);
  // A second connection, which the assignment drops. SQLite keeps its
  // descriptor until the file's last connection closes: closing it would
  // release the locks of the others in this process.
  VXDownDoneDb assigned;
  assigned = *table;
  EXPECT_LE(OpenDescriptors(kFile), 2);
  table.reset();
  // The original object is gone by now, so both inserts show that the shared connection outlives
  // it.
  EXPECT_TRUE(InsertRow(copy, "a.zip", "zip", "/a.zip"));
  EXPECT_TRUE(InsertRow(assigned, "b.zip", "zip", "/b.zip"));
  EXPECT_EQ(ReadRows(kFile, kSelectAll).size(), 2u);
}

TEST_F(VXDownDoneDbTest, PathTooLongShowsTheMessageAndStoresNothing) {
  // 250 characters plus a separator and the 13 of "VXDownDone.db" make 264, too long for the path.
  EnterDirectoryOfLength(250);
  {
    VXDownDoneDb table;
    table.Create();
    EXPECT_FALSE(InsertRow(table, "a.zip", "zip", "/a.zip"));
  }
  EXPECT_FALSE(std::filesystem::exists(kFile));
  // Create and the failed insert together show one box, not one each.
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0], L"获取数据库路径失败,软件可能出现错误.");
}

}  // namespace
