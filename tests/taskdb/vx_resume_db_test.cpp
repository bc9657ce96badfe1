#include <string>
#include <vector>

#include "VXDownloadDb.h"
#include "VXResumeDb.h"
#include "table_test_fixture.h"

namespace {

const char kFile[] = "VXDownload.db";

tm SomeTime() {
  tm time{};
  time.tm_year = 2014 - 1900;
  time.tm_mon = 0;
  time.tm_mday = 9;
  time.tm_hour = 6;
  time.tm_min = 39;
  return time;
}

VXResumeRecord RecordOf(const std::string& save_path, const std::string& etag, uint64_t total) {
  VXResumeRecord record;
  record.save_path = save_path;
  record.start_url = "http://h/start?x='1'";
  record.final_url = "http://h/final";
  record.etag = etag;
  record.last_modified = "Wed, 21 Oct 2015 07:28:00 GMT";
  record.total_len = total;
  return record;
}

class VXResumeDbTest : public TableTest {};

// The running table's file as an earlier version left it: the running table
// only. It keeps working beside the new table, which does not change it.
TEST_F(VXResumeDbTest, LivesBesideTheRunningTableWithoutChangingIt) {
  VXDownloadDb running;
  running.Create();
  std::string name = "a.zip", url = "http://h/a.zip", path = "/d/a.zip", size = "1.0MB\n";
  tm time = SomeTime();
  ASSERT_TRUE(running.Insert(&name[0], &size[0], &size[0], &size[0], &url[0], &path[0], &time));

  VXResumeDb records;
  VXResumeRecord found;
  EXPECT_FALSE(records.Find("/d/a.zip", &found));  // no table yet: no record
  EXPECT_FALSE(records.Queue(nullptr));
  ASSERT_TRUE(records.Record(RecordOf("/d/a.zip", "\"e\"", 5), &time));
  ASSERT_TRUE(records.Find("/d/a.zip", &found));

  EXPECT_EQ(ReadRows(kFile, "select sql from sqlite_master where name = 'VXDownloadDb';"),
            (Rows{{"CREATE TABLE VXDownloadDb(filename text, filesize text, speed text, "
                   "progress text, downurl text,save_path text,doneday datetime)"}}));
  EXPECT_EQ(ReadRows(kFile, "select filename, downurl from VXDownloadDb;"),
            (Rows{{"a.zip", "http://h/a.zip"}}));
  EXPECT_TRUE(running.Update(&name[0], &size[0], &size[0], &size[0], &url[0], &path[0]));
}

// One record per save path: a new start of that path replaces it, texts
// stored as given (bound, never pasted into the statement).
TEST_F(VXResumeDbTest, RecordReplacesTheRowOfItsSavePath) {
  VXResumeDb records;
  tm time = SomeTime();
  const std::string odd = "/d/it's \"odd\"'); DROP TABLE VXResumeDb;--";
  ASSERT_TRUE(records.Record(RecordOf(odd, "\"v1\"", 100), &time));
  ASSERT_TRUE(records.Record(RecordOf("/d/other", "", 7), &time));
  ASSERT_TRUE(records.Record(RecordOf(odd, "", 18446744073709551615ull), &time));

  VXResumeRecord found;
  ASSERT_TRUE(records.Find(odd.c_str(), &found));
  EXPECT_EQ(found.save_path, odd);
  EXPECT_EQ(found.start_url, "http://h/start?x='1'");
  EXPECT_EQ(found.final_url, "http://h/final");
  EXPECT_EQ(found.etag, "");
  EXPECT_EQ(found.last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(found.total_len, 18446744073709551615ull);
  EXPECT_EQ(ReadRows(kFile, "select count(*) from VXResumeDb;"), (Rows{{"2"}}));
  EXPECT_EQ(ReadRows(kFile, "select doneday from VXResumeDb where save_path = '/d/other';"),
            (Rows{{"2014-01-09-06-39"}}));

  EXPECT_TRUE(records.Remove(odd.c_str()));
  EXPECT_FALSE(records.Find(odd.c_str(), &found));
  EXPECT_TRUE(records.Find("/d/other", &found));
  EXPECT_FALSE(records.Record(RecordOf("/d/x", "", 1), nullptr));  // no time, no row
}

// The ranges of a file written at offsets live in a table of their own
// beside the records, one row per save path, gone with the record.
TEST_F(VXResumeDbTest, RangesRowsBesideTheRecords) {
  VXResumeDb records;
  tm time = SomeTime();
  VXResumeRanges found;
  EXPECT_FALSE(records.FindRanges("/d/s.bin", &found));
  EXPECT_TRUE(records.RemoveRanges("/d/s.bin"));  // no table: nothing to remove
  VXResumeRanges ranges{"\"e\"", "", "0-10,20-30"};
  ASSERT_TRUE(records.RecordRanges("/d/s.bin", ranges));
  ranges.done = "0-30";
  ASSERT_TRUE(records.RecordRanges("/d/s.bin", ranges));
  ASSERT_TRUE(records.RecordRanges("/d/t.bin", VXResumeRanges{"", "date", "5-6"}));
  ASSERT_TRUE(records.FindRanges("/d/s.bin", &found));
  EXPECT_EQ(found.etag, "\"e\"");
  EXPECT_EQ(found.last_modified, "");
  EXPECT_EQ(found.done, "0-30");
  EXPECT_EQ(ReadRows(kFile, "select count(*) from VXResumeRanges;"), (Rows{{"2"}}));
  ASSERT_TRUE(records.Record(RecordOf("/d/s.bin", "split-ranges", 30), &time));
  // The records' own columns stay as they were.
  EXPECT_EQ(ReadRows(kFile, "select count(*) from pragma_table_info('VXResumeDb');"),
            (Rows{{"7"}}));
  EXPECT_TRUE(records.Remove("/d/s.bin"));
  EXPECT_FALSE(records.FindRanges("/d/s.bin", &found));
  EXPECT_TRUE(records.RemoveRanges("/d/t.bin"));
  EXPECT_FALSE(records.FindRanges("/d/t.bin", &found));
}

}  // namespace
