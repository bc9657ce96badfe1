// RowBuilder: the rows of the window's list, made off the window's thread.
//
// What the engine wrote into its list (the newest snapshot of EngineList),
// with what the window knows of its downloads and the tables it read, turns
// into the rows the window shows; the builder keeps the rows it last gave
// and hands on only what changed (RowChanges), so that the window's thread
// applies a small change for a small change, and 10 000 rows are converted
// and compared here rather than there. Requests are coalesced: one made
// while another is being built replaces any that waits.
#ifndef TARNEL_DESKTOP_ROW_BUILDER_H
#define TARNEL_DESKTOP_ROW_BUILDER_H

#include <QSet>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "downloads.h"
#include "engine_list.h"
#include "task_model.h"

namespace tarnel_desktop {

// What the rows are made from, besides the engine's list.
struct RowInputs {
  uint64_t generation = 0;  // the model's (TaskModel::generation)
  View view = View::kDownloading;
  std::vector<Job> jobs;
  QSet<int> dismissed;  // jobs whose failed start the user removed
  TableRows finished_table, running_table;
};

// The rows for inputs and the list's rows, in the list's order, then the
// rows of this run's downloads that have no row of the engine's, then (all
// tasks) the finished table's. Any thread.
std::vector<RowPtr> BuildRows(const RowInputs& inputs, const std::vector<ListRow>& list,
                              bool* unknown_link);

// Makes *base into rows (keeping the place of rows that stay) and records
// in changes how: removals, changes, additions, as TaskModel::Apply takes
// them.
void DiffRows(std::vector<RowPtr>* base, const std::vector<RowPtr>& rows, RowChanges* changes);

class RowBuilder {
 public:
  // ready is called on the builder's thread when a result can be taken; it
  // must only hand the news on.
  RowBuilder(const EngineList* list, std::function<void()> ready);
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

  const EngineList* list_;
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
