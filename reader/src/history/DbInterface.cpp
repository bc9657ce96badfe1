#include "DbInterface.h"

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

}  // namespace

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
