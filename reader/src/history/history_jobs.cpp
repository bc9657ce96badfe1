#include "history/history_jobs.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "UiInterface.h"
#include "history/history_writer.h"
#include "history/list_rows.h"
#include "history/running_table.h"

namespace tarnel_reader {
namespace {

// Both tables show their first five columns.
constexpr int kShownColumns = 5;

// The rows that a refill of the downloading view reads, for the thread's
// refill under way.
thread_local std::vector<ListRow>* t_table_rows = nullptr;

int KeepTableRow(void* /*context*/, int count, char** values, char** /*names*/) {
  // A table with fewer columns than shown is not ours; skip its rows.
  if (values == nullptr || count < kShownColumns || t_table_rows == nullptr) return 0;
  ListRow row;
  for (int c = 0; c < kShownColumns; ++c) row[c] = values[c] != nullptr ? values[c] : "";
  t_table_rows->push_back(std::move(row));
  return 0;
}

// A lent text kept for a job: null stays null.
class KeptText {
 public:
  explicit KeptText(const char* text) : null_(text == nullptr), text_(text ? text : "") {}
  char* get() { return null_ ? nullptr : &text_[0]; }

 private:
  bool null_;
  std::string text_;
};

// The row whose date-time a removal looks for, for the thread's read under
// way.
struct TimeLookup {
  const char* save_path = nullptr;
  std::optional<tm> found;
};
thread_local TimeLookup* t_time_lookup = nullptr;

// The table's date-time text, "20YY-MM-DD-hh-mm", as the broken-down time it
// was made from; nothing for a text of another form.
std::optional<tm> DoneDayTime(const char* text) {
  if (text == nullptr) return std::nullopt;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  char rest = 0;
  if (std::sscanf(text, "%4d-%2d-%2d-%2d-%2d%c", &year, &month, &day, &hour, &minute, &rest) != 5) {
    return std::nullopt;
  }
  if (year < 2000 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      hour < 0 || minute < 0) {
    return std::nullopt;
  }
  tm time{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_isdst = -1;
  return time;
}

int FindRowTime(void* /*context*/, int count, char** values, char** names) {
  TimeLookup* lookup = t_time_lookup;
  if (lookup == nullptr || values == nullptr || names == nullptr || lookup->found) return 0;
  const char* path = nullptr;
  const char* doneday = nullptr;
  for (int c = 0; c < count; ++c) {
    if (names[c] == nullptr) continue;
    if (std::strcmp(names[c], "save_path") == 0) path = values[c];
    if (std::strcmp(names[c], "doneday") == 0) doneday = values[c];
  }
  if (path != nullptr && std::strcmp(path, lookup->save_path) == 0)
    lookup->found = DoneDayTime(doneday);
  return 0;
}

// The date-time of the first row of save_path in the running table.
std::optional<tm> RowTimeOf(const char* save_path) {
  if (save_path == nullptr) return std::nullopt;
  TimeLookup lookup;
  lookup.save_path = save_path;
  t_time_lookup = &lookup;
  RunningTable().Queue(FindRowTime);
  t_time_lookup = nullptr;
  return lookup.found;
}

}  // namespace

uint64_t PostRowInsert(const char* name, const char* size, const char* speed, const char* progress,
                       const char* url, const char* save_path, std::shared_ptr<RowTime> kept) {
  HistoryJob job;
  job.file = HistoryFile::kRunning;
  job.path = save_path != nullptr ? save_path : "";
  job.run = [name = KeptText(name), size = KeptText(size), speed = KeptText(speed),
             progress = KeptText(progress), url = KeptText(url), path = KeptText(save_path),
             now = LocalTimeNow(), kept = std::move(kept)]() mutable {
    tm made = kept != nullptr && kept->first ? *kept->first : now;
    return WrittenOf(RunningTable().Insert(name.get(), size.get(), speed.get(), progress.get(),
                                           url.get(), path.get(), &made));
  };
  return History().Post(std::move(job));
}

uint64_t PostRowFigures(const char* name, const char* size, const char* speed, const char* progress,
                        const char* url, const char* save_path) {
  HistoryJob job;
  job.file = HistoryFile::kRunning;
  job.path = save_path != nullptr ? save_path : "";
  job.merge = HistoryMerge::kRowFigures;
  job.run = [name = KeptText(name), size = KeptText(size), speed = KeptText(speed),
             progress = KeptText(progress), url = KeptText(url),
             path = KeptText(save_path)]() mutable {
    return WrittenOf(RunningTable().UpdateSavePathRow(name.get(), size.get(), speed.get(),
                                                      progress.get(), url.get(), path.get()));
  };
  return History().Post(std::move(job));
}

uint64_t PostRowRemoval(const char* save_path, std::shared_ptr<RowTime> kept) {
  HistoryJob job;
  job.file = HistoryFile::kRunning;
  job.path = save_path != nullptr ? save_path : "";
  job.run = [path = KeptText(save_path), kept = std::move(kept)]() mutable {
    // A removal tried again after its batch met a locked file reads the
    // same row once more: the first time found stays.
    if (kept != nullptr && !kept->first) kept->first = RowTimeOf(path.get());
    return WrittenOf(RunningTable().RemoveSavePath(path.get()));
  };
  return History().Post(std::move(job));
}

uint64_t PostFinishedRow(const char* name, const char* size, const char* ext,
                         const char* save_path) {
  HistoryJob job;
  job.file = HistoryFile::kFinished;
  job.path = save_path != nullptr ? save_path : "";
  job.run = [name = KeptText(name), size = KeptText(size), ext = KeptText(ext),
             path = KeptText(save_path), now = LocalTimeNow()]() mutable {
    VXDownDoneDb& done = FinishedTable();
    done.Create();
    return WrittenOf(done.Insert(name.get(), size.get(), ext.get(), path.get(), &now));
  };
  return History().Post(std::move(job));
}

uint64_t PostListRefill() {
  HistoryJob job;
  job.merge = HistoryMerge::kListRefill;
  job.run = [] {
    RefillDownloadList();
    return Written::kDone;
  };
  return History().Post(std::move(job));
}

uint64_t PostListRowRemoval(const char* name, const char* url, int index, const char* save_path) {
  HistoryJob job;
  job.path = save_path != nullptr ? save_path : "";
  job.run = [name = KeptText(name), url = KeptText(url), index]() mutable {
    // The list row that shows this download; when the list cannot tell
    // which (two downloads of one link under one name), the refill that the
    // end asks for shows the table soon.
    const int row = ListRowOf(name.get(), url.get(), index);
    if (row >= 0) UiInterface::RemoveDownloadUi(row);
    return Written::kDone;
  };
  return History().Post(std::move(job));
}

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
