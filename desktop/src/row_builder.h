// RowBuilder: the rows of the window's list, made off the window's thread.
//
// The engine's snapshot of this process's downloads (each by its id), the
// start queue's jobs (read after it, so that a job whose download the
// snapshot shows is never shown twice) and the history's rows as the
// window last read them turn into the rows the window shows; the builder
// keeps the rows it last gave and hands on only what changed (RowChanges),
// so that the window's thread applies a small change for a small change,
// and 10 000 rows are made and compared here rather than there. Requests
// are coalesced: one made while another is being built replaces any that
// waits.
#ifndef TARNEL_DESKTOP_ROW_BUILDER_H
#define TARNEL_DESKTOP_ROW_BUILDER_H

#include <QHash>
#include <QSet>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "DownloadSnapshot.h"
#include "StartQueue.h"
#include "download_queue.h"
#include "downloads.h"
#include "task_model.h"

namespace tarnel_desktop {

// What the rows are made from, besides the engine's snapshot and the
// queue's jobs.
struct RowInputs {
  uint64_t generation = 0;  // the model's (TaskModel::generation)
  View view = View::kDownloading;
  std::vector<Job> jobs;            // the window's starts, as Downloads::jobs
  QSet<QString> dismissed;          // keys of rows the user took off the list
  SnapshotRows history;             // the history's rows as last read
  std::vector<QueuedStart> queued;  // the window's queue, in its order
  // Earlier runs' failures by save path: their rows show failed, with the
  // cause.
  QHash<QString, QString> failed;
};

// The rows of inputs.view: the engine's downloads (those still starting
// show as their jobs), the history's rows that no download of this process
// shows, then the jobs that have no download of the engine's to show.
// views are the queue's jobs, read after engine. Any thread.
std::vector<RowPtr> BuildRows(const RowInputs& inputs,
                              const std::vector<hostkit::DownloadRow>& engine,
                              const std::vector<hostkit::JobView>& views);

// Makes *base into rows (keeping the place of rows that stay) and records
// in changes how: removals, changes, additions, as TaskModel::Apply takes
// them.
void DiffRows(std::vector<RowPtr>* base, const std::vector<RowPtr>& rows, RowChanges* changes);

class RowBuilder {
 public:
  // views reads the start queue's jobs (any thread); ready is called on the
  // builder's thread when a result can be taken, and must only hand the
  // news on.
  RowBuilder(std::function<std::vector<hostkit::JobView>()> views, std::function<void()> ready);
  ~RowBuilder();
  RowBuilder(const RowBuilder&) = delete;
  RowBuilder& operator=(const RowBuilder&) = delete;

  void Request(RowInputs inputs);
  // The results made since the last call, oldest first: each applies to
  // the rows as the one before left them. Any thread.
  std::vector<std::shared_ptr<RowChanges>> TakeResults();

 private:
  void Run();
  std::shared_ptr<RowChanges> Build(const RowInputs& inputs);

  std::function<std::vector<hostkit::JobView>()> views_;
  std::function<void()> ready_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unique_ptr<RowInputs> pending_;                // guarded by mutex_
  std::vector<std::shared_ptr<RowChanges>> results_;  // guarded by mutex_
  bool stopping_ = false;                             // guarded by mutex_
  // The builder's thread alone: the rows last given, for their generation.
  uint64_t base_generation_ = 0;
  std::vector<RowPtr> base_;
  std::thread thread_;
};

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_ROW_BUILDER_H
