#include "DbInterface.h"

#include <time.h>

#include <ctime>
#include <string>
#include <vector>

#include "UiInterface.h"
#include "VXDownDoneDb.h"
#include "history/list_rows.h"
#include "history/running_table.h"

namespace {

// Both tables show their first five columns.
constexpr int kShownColumns = 5;

// The rows that a refill of the downloading view reads, for the thread's
// refill under way.
thread_local std::vector<tarnel_reader::ListRow>* t_table_rows = nullptr;

int KeepTableRow(void* /*context*/, int count, char** values, char** /*names*/) {
  // A table with fewer columns than shown is not ours; skip its rows.
  if (values == nullptr || count < kShownColumns || t_table_rows == nullptr) return 0;
  tarnel_reader::ListRow row;
  for (int c = 0; c < kShownColumns; ++c) row[c] = values[c] != nullptr ? values[c] : "";
  t_table_rows->push_back(std::move(row));
  return 0;
}

}  // namespace

namespace tarnel_reader {

// Into a record of our own: localtime's one buffer is shared by the whole
// process, so the host's own calls to it (on any of its threads) would race
// with ours and find their result overwritten.
tm LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) return tm{};
  return local;
}

}  // namespace tarnel_reader

void DbInterface::DbInterfaceInit() { tarnel_reader::RunningTable().Create(); }

void DbInterface::WriteDownloadDb(char* filename, char* filesize, char* speed, char* progress,
                                  char* downurl, char* save_path) {
  tm now = tarnel_reader::LocalTimeNow();
  tarnel_reader::RunningTable().Insert(filename, filesize, speed, progress, downurl, save_path,
                                       &now);
}

void DbInterface::UpdateDownloadDb(char* filename, char* filesize, char* speed, char* progress,
                                   char* downurl, char* save_path) {
  tarnel_reader::RunningTable().Update(filename, filesize, speed, progress, downurl, save_path);
}

void DbInterface::RemoveDownloadDb(char* filename) {
  tarnel_reader::RunningTable().Remove(filename);
}

void DbInterface::QueueDownloadDb() {
  // The engine's turns call this; they must not overwrite the finished list.
  if (UiInterface::IsStopShowDone()) return;
  // Without a list every row message would go nowhere: only the view changes.
  if (!tarnel_reader::HasListWindow()) {
    UiInterface::StartShowDown();
    return;
  }
  std::vector<tarnel_reader::ListRow> rows;
  t_table_rows = &rows;
  tarnel_reader::RunningTable().Queue(KeepTableRow);
  t_table_rows = nullptr;
  // Each row goes in at the top, so the list shows the table from its end.
  // A list that shows that already is left alone: no message at all.
  std::vector<tarnel_reader::ListRow> shown(rows.rbegin(), rows.rend());
  if (UiInterface::IsStopShowDown() && tarnel_reader::ListShows(shown)) return;
  UiInterface::RemoveAllDownloadUi();
  UiInterface::StartShowDown();
  for (auto& row : rows) {
    UiInterface::InitDownloadUi(&row[0][0], &row[1][0], &row[2][0], &row[3][0], &row[4][0], 0);
  }
}

int DbInterface::SqlDownloadCallback(void* /*context*/, int count, char** values,
                                     char** /*names*/) {
  // A table with fewer columns than shown is not ours; skip its rows.
  if (values == nullptr || count < kShownColumns) return 0;
  UiInterface::InitDownloadUi(values[0], values[1], values[2], values[3], values[4], 0);
  return 0;
}

void DbInterface::WriteDoneDb(char* filename, char* filesize, char* file_ext, char* savepath) {
  tm now = tarnel_reader::LocalTimeNow();
  VXDownDoneDb& done = tarnel_reader::FinishedTable();
  done.Create();
  done.Insert(filename, filesize, file_ext, savepath, &now);
}

void DbInterface::QueueDoneDb() {
  UiInterface::RemoveAllDownloadUi();
  UiInterface::StartShowDone();
  UiInterface::RemoveAllDownDoneUi();
  // Not created first: before any download has finished the query fails and
  // the list stays empty.
  tarnel_reader::FinishedTable().Queue(SqlDoneCallback);
}

int DbInterface::SqlDoneCallback(void* /*context*/, int count, char** values, char** /*names*/) {
  if (values == nullptr || count < kShownColumns) return 0;
  UiInterface::InitDownDoneUi(values[0], values[1], values[2], values[3], values[4], 0);
  return 0;
}

void DbInterface::StopAllDbAndUi() {
  UiInterface::StartShowDown();
  UiInterface::RemoveAllDownloadUi();
  UiInterface::RemoveAllDownDoneUi();
  UiInterface::StartShowDone();
  UiInterface::RemoveAllDownDoneUi();
  UiInterface::StopShowDone();
  UiInterface::StopShowDown();
}

void DbInterface::StopDoneDbAndUi() {
  UiInterface::StartShowDone();
  UiInterface::RemoveAllDownDoneUi();
  UiInterface::StartShowDown();
}
