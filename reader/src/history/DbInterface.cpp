#include "DbInterface.h"

#include <time.h>

#include <ctime>
#include <string>
#include <vector>

#include "UiInterface.h"
#include "VXDownDoneDb.h"
#include "history/history_jobs.h"
#include "history/history_writer.h"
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

// The host's writes go through the engine's one writer, after what the
// turns posted before them, and wait for it as long as a write of their own
// would have waited for a locked file; one not written by then is still
// written later, in its place.
namespace {

void WriteAndWait(uint64_t seq) {
  tarnel_reader::History().WaitFor(seq, tarnel_reader::HistoryWriter::kCallerWaitMs);
}

}  // namespace

void DbInterface::DbInterfaceInit() {
  tarnel_reader::HistoryJob job;
  job.file = tarnel_reader::HistoryFile::kRunning;
  job.run = [] {
    tarnel_reader::RunningTable().Create();
    return tarnel_reader::Written::kDone;
  };
  WriteAndWait(tarnel_reader::History().Post(std::move(job)));
}

void DbInterface::WriteDownloadDb(char* filename, char* filesize, char* speed, char* progress,
                                  char* downurl, char* save_path) {
  WriteAndWait(
      tarnel_reader::PostRowInsert(filename, filesize, speed, progress, downurl, save_path));
}

void DbInterface::UpdateDownloadDb(char* filename, char* filesize, char* speed, char* progress,
                                   char* downurl, char* save_path) {
  std::vector<std::string> texts;
  std::vector<bool> nulls;
  for (const char* text : {filename, filesize, speed, progress, downurl, save_path}) {
    texts.push_back(text != nullptr ? text : "");
    nulls.push_back(text == nullptr);
  }
  tarnel_reader::HistoryJob job;
  job.file = tarnel_reader::HistoryFile::kRunning;
  job.run = [texts, nulls]() mutable {
    char* v[6];
    for (int i = 0; i < 6; ++i) v[i] = nulls[i] ? nullptr : &texts[i][0];
    return tarnel_reader::WrittenOf(
        tarnel_reader::RunningTable().Update(v[0], v[1], v[2], v[3], v[4], v[5]));
  };
  WriteAndWait(tarnel_reader::History().Post(std::move(job)));
}

void DbInterface::RemoveDownloadDb(char* filename) {
  tarnel_reader::HistoryJob job;
  job.file = tarnel_reader::HistoryFile::kRunning;
  const bool null = filename == nullptr;
  job.run = [name = std::string(null ? "" : filename), null]() mutable {
    return tarnel_reader::WrittenOf(
        tarnel_reader::RunningTable().Remove(null ? nullptr : &name[0]));
  };
  WriteAndWait(tarnel_reader::History().Post(std::move(job)));
}

void DbInterface::QueueDownloadDb() {
  // The rows written before this call are shown.
  tarnel_reader::History().Flush(tarnel_reader::HistoryWriter::kCallerWaitMs);
  tarnel_reader::RefillDownloadList();
}

namespace tarnel_reader {

void RefillDownloadList() {
  // The engine's turns refill too; they must not overwrite the finished list.
  if (UiInterface::IsStopShowDone()) return;
  // Without a list every row message would go nowhere: only the view changes.
  if (!HasListWindow()) {
    UiInterface::StartShowDown();
    return;
  }
  std::vector<ListRow> rows;
  t_table_rows = &rows;
  RunningTable().Queue(KeepTableRow);
  t_table_rows = nullptr;
  // Each row goes in at the top, so the list shows the table from its end.
  // A list that shows that already is left alone: no message at all.
  std::vector<ListRow> shown(rows.rbegin(), rows.rend());
  if (UiInterface::IsStopShowDown() && ListShows(shown)) return;
  UiInterface::RemoveAllDownloadUi();
  UiInterface::StartShowDown();
  for (auto& row : rows) {
    UiInterface::InitDownloadUi(&row[0][0], &row[1][0], &row[2][0], &row[3][0], &row[4][0], 0);
  }
}

}  // namespace tarnel_reader

int DbInterface::SqlDownloadCallback(void* /*context*/, int count, char** values,
                                     char** /*names*/) {
  // A table with fewer columns than shown is not ours; skip its rows.
  if (values == nullptr || count < kShownColumns) return 0;
  UiInterface::InitDownloadUi(values[0], values[1], values[2], values[3], values[4], 0);
  return 0;
}

void DbInterface::WriteDoneDb(char* filename, char* filesize, char* file_ext, char* savepath) {
  WriteAndWait(tarnel_reader::PostFinishedRow(filename, filesize, file_ext, savepath));
}

void DbInterface::QueueDoneDb() {
  tarnel_reader::History().Flush(tarnel_reader::HistoryWriter::kCallerWaitMs);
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
