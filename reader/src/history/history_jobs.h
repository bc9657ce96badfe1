// Internal: the engine's writes to the history and its updates of the host's
// list, as jobs of the history writer (history_writer.h). The turns post
// them under ccs and the starts on the host's thread; none waits, and the
// writer performs them in the order posted. Texts are copied; null texts
// stay SQL NULL. Each returns the job's place in the order (for WaitFor).
#ifndef TARNEL_READER_HISTORY_JOBS_H
#define TARNEL_READER_HISTORY_JOBS_H

#include <stdint.h>
#include <time.h>

#include <memory>
#include <optional>

namespace tarnel_reader {

// The date-time of a download's row, read by the removal of its rows and
// given to the row that replaces them: a continued download keeps the time
// its row was first made. Only the writer's thread touches it, in the jobs'
// order.
struct RowTime {
  std::optional<tm> first;
};

// The running table: the row of the download into save_path (its date-time
// column the local time of the post, or kept's time when an earlier removal
// found one), its figures (a later post of the figures replaces one that
// still waits), and the removal of every row of save_path (which, given
// kept, first reads the date-time of the path's row into it).
uint64_t PostRowInsert(const char* name, const char* size, const char* speed, const char* progress,
                       const char* url, const char* save_path,
                       std::shared_ptr<RowTime> kept = nullptr);
uint64_t PostRowFigures(const char* name, const char* size, const char* speed, const char* progress,
                        const char* url, const char* save_path);
uint64_t PostRowRemoval(const char* save_path, std::shared_ptr<RowTime> kept = nullptr);
// A row of the finished table, the table made first when missing.
uint64_t PostFinishedRow(const char* name, const char* size, const char* ext,
                         const char* save_path);

// The list's refill from the running table (as DbInterface::QueueDownloadDb
// does it), after the rows posted before it; an earlier refill that still
// waits is dropped for it.
uint64_t PostListRefill();
// Deletes the downloading view's row that shows the download of name from
// url (index: the row when the list cannot tell, see ListRowOf).
uint64_t PostListRowRemoval(const char* name, const char* url, int index, const char* save_path);

// The refill itself, on the calling thread: reads the running table and
// rewrites the list unless it shows those rows already; leaves the finished
// view alone.
void RefillDownloadList();

}  // namespace tarnel_reader

#endif  // TARNEL_READER_HISTORY_JOBS_H
