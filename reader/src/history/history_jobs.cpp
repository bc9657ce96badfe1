#include "history/history_jobs.h"

#include <time.h>

#include <string>
#include <utility>

#include "UiInterface.h"
#include "history/history_writer.h"
#include "history/list_rows.h"
#include "history/running_table.h"

namespace tarnel_reader {
namespace {

// A lent text kept for a job: null stays null.
class KeptText {
 public:
  explicit KeptText(const char* text) : null_(text == nullptr), text_(text ? text : "") {}
  char* get() { return null_ ? nullptr : &text_[0]; }
  const std::string& str() const { return text_; }

 private:
  bool null_;
  std::string text_;
};

}  // namespace

uint64_t PostRowInsert(const char* name, const char* size, const char* speed, const char* progress,
                       const char* url, const char* save_path) {
  HistoryJob job;
  job.file = HistoryFile::kRunning;
  job.path = save_path != nullptr ? save_path : "";
  job.run = [name = KeptText(name), size = KeptText(size), speed = KeptText(speed),
             progress = KeptText(progress), url = KeptText(url), path = KeptText(save_path),
             now = LocalTimeNow()]() mutable {
    return WrittenOf(RunningTable().Insert(name.get(), size.get(), speed.get(), progress.get(),
                                           url.get(), path.get(), &now));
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

uint64_t PostRowRemoval(const char* save_path) {
  HistoryJob job;
  job.file = HistoryFile::kRunning;
  job.path = save_path != nullptr ? save_path : "";
  job.run = [path = KeptText(save_path)]() mutable {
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

}  // namespace tarnel_reader
