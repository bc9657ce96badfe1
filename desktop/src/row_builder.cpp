/*
 * Makes the window's rows on a thread of its own and reports them as differences. Request leaves a
 * snapshot of the inputs, Run wakes and has Build read the engine's list, BuildRows merges list,
 * jobs and tables into keyed rows, and DiffRows compares them with the rows of the build before.
 * TakeResults hands the differences over. Each one builds on the one before it, so within a
 * generation all of them must be applied, in order. The mutex guards the request, the results and
 * the stop flag; the base rows are touched by the worker alone.
 */
#include "row_builder.h"

#include <QFileInfo>
#include <QHash>
#include <algorithm>

#include "link_check.h"

namespace tarnel_desktop {
namespace {

QString Clean(const std::string& text) { return QString::fromUtf8(text.c_str()).trimmed(); }

RowState RowStateOf(JobState state) {
  switch (state) {
    case JobState::kRunning:
      return RowState::kDownloading;
    case JobState::kStopped:
      return RowState::kStopped;
    case JobState::kFailed:
      return RowState::kFailed;
    case JobState::kStarting:
      return RowState::kStarting;
    case JobState::kDone:
      return RowState::kFinished;
  }
  return RowState::kStopped;
}

// A download of this run that has no row of the engine's: starting, or
// refused.
TaskRow RowOfJob(int index, const Job& job) {
  TaskRow row;
  row.key = "job:" + QString::number(index);
  row.link = job.link;
  row.name = QFileInfo(job.save_path).isDir() || job.save_path.isEmpty()
                 ? ProposedName(job.link)
                 : QFileInfo(job.save_path).fileName();
  row.path = job.save_path;
  // A wanted stop wins even while the job is still starting. BuildRows passes only starting,
  // failed and stopped jobs, so what is left over here has failed.
  row.state = job.stop_wanted || job.state == JobState::kStopped ? RowState::kStopped
              : job.state == JobState::kStarting                 ? RowState::kStarting
                                                                 : RowState::kFailed;
  row.cause = job.cause;
  return row;
}

}  // namespace

std::vector<RowPtr> BuildRows(const RowInputs& inputs, const std::vector<ListRow>& list,
                              bool* unknown_link) {
  View view = inputs.view;
  std::vector<RowPtr> rows;
  rows.reserve(list.size() +
               (view == View::kAll && inputs.finished_table ? inputs.finished_table->size() : 0));
  QHash<QString, int> seen;
  auto key_of = [&seen](const QString& base) {
    // Keys must be unique because DiffRows finds rows by them. Three finished rows for /d/a get
    // done:/d/a, done:/d/a#1 and done:/d/a#2, in the order they are met.
    int n = seen[base]++;
    return n == 0 ? base : base + "#" + QString::number(n);
  };
  // The latest job of a link or path is the one that counts.
  QHash<QString, const Job*> job_of_shown, job_of_path;
  // Inserting replaces an earlier entry, which lets the later job win. The maps point into inputs,
  // so the jobs must not change during the call.
  for (const Job& job : inputs.jobs) {
    if (!job.shown.isEmpty()) job_of_shown.insert(job.shown, &job);
    job_of_path.insert(job.save_path, &job);
  }
  QHash<QString, const TableRow*> running_by_link;
  if (inputs.running_table)
    for (const TableRow& row : *inputs.running_table) running_by_link.insert(row.link, &row);
  *unknown_link = false;
  QSet<QString> shown_paths;
  for (const ListRow& engine_row : list) {
    // Cells 0 to 4 are read below.
    if (engine_row.size() < 5) continue;
    // The fourth cell tells the two layouts apart: it holds progress in a running row and the path
    // in a finished one. The finished view keeps only finished rows, the others only running ones;
    // the full view takes its finished rows from the table further down.
    bool running_row = PercentOfProgressText(Clean(engine_row[3])) >= 0;
    // A view switch may meet a refill of the other view: such rows wait for
    // the next change.
    if (running_row == (view == View::kFinished)) continue;
    auto row = std::make_shared<TaskRow>();
    row->name = Clean(engine_row[0]);
    row->size = Clean(engine_row[1]);
    if (running_row) {
      row->speed = Clean(engine_row[2]);
      row->progress = Clean(engine_row[3]);
      row->link = Clean(engine_row[4]);
      row->key = key_of("run:" + row->link);
      auto table_row = running_by_link.constFind(row->link);
      if (table_row != running_by_link.constEnd()) {
        row->path = table_row.value()->path;
        // The row is still listed, with a path only if a job supplies one; the flag tells the
        // caller that the running table lacks this link.
        row->time = table_row.value()->time;
      } else {
        *unknown_link = true;
      }
      auto job = job_of_shown.constFind(row->link);
      if (job != job_of_shown.constEnd()) {
        row->path = job.value()->save_path;
        // A download stopped while it connected ends within moments.
        row->state = job.value()->stop_wanted && job.value()->state == JobState::kRunning
                         ? RowState::kStopped
                         : RowStateOf(job.value()->state);
        row->cause = job.value()->cause;
      }
      shown_paths.insert(row->path);
    } else {
      row->ext = Clean(engine_row[2]);
      row->path = Clean(engine_row[3]);
      row->time = Clean(engine_row[4]);
      row->key = key_of("done:" + row->path);
      row->state = RowState::kFinished;
      auto job = job_of_path.constFind(row->path);
      if (job != job_of_path.constEnd()) row->link = job.value()->link;
    }
    SetSortKeys(row.get());
    rows.push_back(std::move(row));
  }
  if (view != View::kFinished) {
    for (int i = 0; i < static_cast<int>(inputs.jobs.size()); ++i) {
      const Job& job = inputs.jobs[i];
      // Running and done jobs are left to the engine's rows. A failed or stopped one is added only
      // if it has no shown link by which an engine row could be matched to it.
      bool host_row = job.state == JobState::kStarting ||
                      ((job.state == JobState::kFailed || job.state == JobState::kStopped) &&
                       job.shown.isEmpty());
      if (!host_row || inputs.dismissed.contains(i) || shown_paths.contains(job.save_path))
        continue;
      auto row = std::make_shared<TaskRow>(RowOfJob(i, job));
      SetSortKeys(row.get());
      rows.push_back(std::move(row));
    }
  }
  if (view == View::kAll && inputs.finished_table) {
    for (const TableRow& done : *inputs.finished_table) {
      auto row = std::make_shared<TaskRow>();
      row->name = done.name.trimmed();
      row->size = done.size.trimmed();
      row->ext = done.third;
      row->path = done.path;
      row->time = done.time;
      row->progress = "100/100";
      row->state = RowState::kFinished;
      row->key = key_of("done:" + row->path);
      auto job = job_of_path.constFind(row->path);
      if (job != job_of_path.constEnd()) row->link = job.value()->link;
      SetSortKeys(row.get());
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Changes are meant to be applied as removals, then changed rows, then additions at the end. With
// base A, B, C, D and new rows B (altered), D, E, removed is 2, 0, the base shrinks to B, D,
// changed is index 0 and added is E.
void DiffRows(std::vector<RowPtr>* base, const std::vector<RowPtr>& rows, RowChanges* changes) {
  std::vector<RowPtr>& old_rows = *base;
  QHash<QString, int> wanted;
  wanted.reserve(static_cast<int>(rows.size()));
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) wanted.insert(rows[i]->key, i);
  std::vector<RowPtr> kept;
  kept.reserve(old_rows.size());
  // Counted downwards, so that taking out one row does not shift the indexes still to come.
  for (int i = static_cast<int>(old_rows.size()) - 1; i >= 0; --i)
    if (!wanted.contains(old_rows[i]->key)) changes->removed.push_back(i);
  for (const RowPtr& row : old_rows)
    if (wanted.contains(row->key)) kept.push_back(row);
  old_rows.swap(kept);
  QHash<QString, int> index_of;
  index_of.reserve(static_cast<int>(old_rows.size()));
  // Indexed after the removals, so the positions in changed refer to the shortened list.
  for (int i = 0; i < static_cast<int>(old_rows.size()); ++i) index_of.insert(old_rows[i]->key, i);
  // Rows that stay take their new texts; new rows go to the end (the view
  // sorts them).
  for (const RowPtr& row : rows) {
    auto found = index_of.constFind(row->key);
    if (found == index_of.constEnd()) {
      changes->added.push_back(row);
      continue;
    }
    RowPtr& old = old_rows[found.value()];
    if (!old->SameAs(*row)) {
      changes->changed.push_back({found.value(), row});
      // The pointer is replaced and the old row left untouched, since changes handed out earlier
      // may still share it.
      old = row;
    }
  }
  std::sort(changes->changed.begin(), changes->changed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  old_rows.insert(old_rows.end(), changes->added.begin(), changes->added.end());
}

RowBuilder::RowBuilder(const EngineList* list, std::function<void()> ready)
    : list_(list), ready_(std::move(ready)) {
  // Started last, when list_ and ready_ are set. The list must outlive this object; MainWindow
  // declares it before the builder, so it is destroyed after it.
  thread_ = std::thread([this] { Run(); });
}

RowBuilder::~RowBuilder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // A build under way is finished first and still calls ready_, which therefore must not wait for
  // the destroying thread. A request not yet begun is dropped.
  thread_.join();
}

void RowBuilder::Request(RowInputs inputs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces a request not yet taken: three requests during one build lead to a single further
    // build, with the last inputs.
    pending_ = std::make_unique<RowInputs>(std::move(inputs));
  }
  wake_.notify_one();
}

std::vector<std::shared_ptr<RowChanges>> RowBuilder::TakeResults() {
  std::vector<std::shared_ptr<RowChanges>> results;
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes everything at once, so a later ready_ call may find nothing left.
  results.swap(results_);
  return results;
}

void RowBuilder::Run() {
  for (;;) {
    std::unique_ptr<RowInputs> inputs;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || pending_ != nullptr; });
      if (stopping_) return;
      inputs.swap(pending_);
    }
    std::shared_ptr<RowChanges> changes = Build(*inputs);
    {
      // Handed over under the lock, which orders the rows' making before
      // their use on the window's thread.
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(std::move(changes));
    }
    // Called on the worker thread with the lock released, so the callback may itself call
    // TakeResults or Request.
    ready_();
  }
}

std::shared_ptr<RowChanges> RowBuilder::Build(const RowInputs& inputs) {
  std::vector<ListRow> list;
  // Read now and not at the request, so the list can be newer than the inputs.
  list_->Read(&list);
  auto changes = std::make_shared<RowChanges>();
  changes->generation = inputs.generation;
  std::vector<RowPtr> rows = BuildRows(inputs, list, &changes->unknown_link);
  // A new generation starts from an empty list.
  if (inputs.generation != base_generation_) {
    // With an empty base every row comes out as added, so the receiver must also start this
    // generation with no rows.
    base_.clear();
    base_generation_ = inputs.generation;
  }
  DiffRows(&base_, rows, changes.get());
  return changes;
}

}  // namespace tarnel_desktop
