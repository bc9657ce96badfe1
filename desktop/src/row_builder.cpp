/*
 * Turns the engine's downloads, the history, the window's jobs and its waiting queue into one list
 * of rows, and reduces each new list to the changes since the last. Request leaves inputs for a
 * worker thread, where Run calls Build; Build takes snapshots, has BuildRows make the rows and
 * DiffRows compare them with base_. The changes wait in results_ until TakeResults fetches them,
 * after ready_ has signalled. The mutex guards the pending inputs, the results and the stop flag,
 * while base_ is used by the worker without it.
 */
#include "row_builder.h"

#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <map>

#include "HostTexts.h"
#include "file_types.h"
#include "link_check.h"
#include "units.h"

namespace tarnel_desktop {
namespace {

QString Text(const std::string& text) { return QString::fromUtf8(text.c_str()); }

RowState StateOf(hostkit::RowState state) {
  switch (state) {
    case hostkit::RowState::kStarting:
      return RowState::kStarting;
    case hostkit::RowState::kDownloading:
      return RowState::kDownloading;
    case hostkit::RowState::kElsewhere:
      return RowState::kElsewhere;
    case hostkit::RowState::kFailed:
      return RowState::kFailed;
    case hostkit::RowState::kFinished:
      return RowState::kFinished;
    case hostkit::RowState::kStopped:
      break;
  }
  return RowState::kStopped;
}

// Outside the full view a row shows when "is finished" and "finished view" agree: a failed row
// gives false == false in the unfinished view and is shown there.
bool Shown(View view, RowState state) {
  if (view == View::kAll) return true;
  return (state == RowState::kFinished) == (view == View::kFinished);
}

// A start of the window's that the engine has no download of to show:
// queued, starting, or ended before the engine's table (stopped or refused).
TaskRow RowOfJob(int index, const Job& job, const hostkit::JobView* view) {
  TaskRow row;
  // The key is the job's index, so a row keeps its identity between builds only while jobs keep
  // their places.
  row.key = "job:" + QString::number(index);
  row.job = index;
  row.restart = true;
  row.link = job.link;
  // A path that is empty or an existing folder holds no file name yet, so one is proposed from the
  // link.
  row.name = QFileInfo(job.save_path).isDir() || job.save_path.isEmpty()
                 ? ProposedName(job.link)
                 : QFileInfo(job.save_path).fileName();
  row.path = job.save_path;
  // The queue's own view, when there is one, outranks the state noted in the job.
  bool starting = view != nullptr ? !view->Final() : job.state == JobState::kStarting;
  // The order decides: a wanted stop wins even over a job still starting, and whatever fits none
  // of the first three cases shows as failed.
  row.state = job.stop_wanted || job.state == JobState::kStopped ? RowState::kStopped
              : starting                                         ? RowState::kStarting
              : job.state == JobState::kDone                     ? RowState::kFinished
                                                                 : RowState::kFailed;
  row.cause = job.cause;
  return row;
}

}  // namespace

// Rows come in three passes: merged downloads and history, then jobs that no download row stands
// for, then queued starts. A later pass relies on what the earlier ones recorded.
std::vector<RowPtr> BuildRows(const RowInputs& inputs,
                              const std::vector<hostkit::DownloadRow>& engine,
                              const std::vector<hostkit::JobView>& views) {
  const View view = inputs.view;
  // Static, so the reference below has something lasting to bind to when there is no history.
  static const std::vector<hostkit::DownloadRow> kNone;
  const std::vector<hostkit::DownloadRow>& history = inputs.history ? *inputs.history : kNone;
  const std::vector<hostkit::DownloadRow> merged = hostkit::MergeSnapshot(engine, history);
  // The window's start of each queued job, and of each download the
  // queue's jobs began.
  QHash<uint64_t, int> job_of_queued;
  for (int i = 0; i < static_cast<int>(inputs.jobs.size()); ++i)
    if (inputs.jobs[i].id != 0) job_of_queued.insert(inputs.jobs[i].id, i);
  std::map<uint64_t, const hostkit::JobView*> view_of_queued;
  std::map<uint64_t, int> job_of_download;
  for (const hostkit::JobView& v : views) {
    // Points into views, which must stay unchanged until the rows are built.
    view_of_queued[v.id] = &v;
    auto job = job_of_queued.constFind(v.id);
    if (v.download_id != 0 && job != job_of_queued.constEnd())
      job_of_download[v.download_id] = job.value();
  }
  std::vector<RowPtr> rows;
  rows.reserve(merged.size() + inputs.jobs.size());
  // The engine's downloads that its rows show: any but one still starting,
  // which its job shows.
  QSet<uint64_t> shown_downloads;
  for (const hostkit::DownloadRow& d : merged) {
    if (d.source == hostkit::RowSource::kEngine && d.state == hostkit::RowState::kStarting)
      continue;
    auto row = std::make_shared<TaskRow>();
    row->key = Text(d.key);
    row->id = d.id;
    row->name = Text(d.name);
    row->link = Text(d.link);
    row->path = Text(d.save_path);
    row->time = Text(d.time);
    row->made = RowDateTime(row->time);
    row->ext = Text(d.ext);
    row->recorded_size = Text(d.recorded_size);
    row->state = StateOf(d.state);
    row->received = d.received;
    row->total = d.total;
    if (d.state == hostkit::RowState::kDownloading)
      row->bytes_per_second = static_cast<double>(d.bytes_per_second);
    row->connections = d.connections;
    row->connections_asked = d.connections_asked;
    row->insecure = d.insecure;
    row->rate_limit = d.rate_limit;
    // Such a row says only that it stopped; the window's record of failures, looked up by path,
    // turns it into a failed one with its cause.
    if (d.source == hostkit::RowSource::kRunning && d.state == hostkit::RowState::kStopped) {
      auto failed = inputs.failed.constFind(row->path);
      if (failed != inputs.failed.constEnd()) {
        row->state = RowState::kFailed;
        row->cause = failed.value();
      }
    }
    if (d.source == hostkit::RowSource::kEngine) {
      shown_downloads.insert(d.id);
      auto job = job_of_download.find(d.id);
      if (job != job_of_download.end()) {
        const Job& started = inputs.jobs[static_cast<size_t>(job->second)];
        row->job = job->second;
        auto queued = view_of_queued.find(started.id);
        // Refused before its table: started again as it was asked.
        row->restart = queued != view_of_queued.end() && !queued->second->started;
        if (row->restart) row->path = started.save_path;
        // A stop asked for shows at once; the download ends within moments.
        if (started.stop_wanted && row->state == RowState::kDownloading)
          row->state = RowState::kStopped;
      }
      if (row->name.isEmpty()) row->name = ProposedName(row->link);
      if (row->state == RowState::kFailed)
        row->cause = QString::fromStdString(hostkit::HostTexts::Failure(d.how));
    }
    // Filtered only now, because the steps above may have changed the state: a download with a
    // stop asked for must be judged as stopped.
    if (!Shown(view, row->state) || inputs.dismissed.contains(row->key)) continue;
    row->type = static_cast<int>(TypeOfName(row->name));
    rows.push_back(std::move(row));
  }
  if (view == View::kFinished) return rows;
  for (int i = 0; i < static_cast<int>(inputs.jobs.size()); ++i) {
    const Job& job = inputs.jobs[i];
    auto queued = view_of_queued.find(job.id);
    const hostkit::JobView* v = queued != view_of_queued.end() ? queued->second : nullptr;
    // Shown by its download, or placed once and in the history since.
    if (v != nullptr && v->download_id != 0 && shown_downloads.contains(v->download_id)) continue;
    // Both state tests belong to the case without a view, as || binds tighter than ?:. With a
    // view, started alone decides.
    if (v != nullptr ? v->started : job.state == JobState::kRunning || job.state == JobState::kDone)
      continue;
    auto row = std::make_shared<TaskRow>(RowOfJob(i, job, v));
    if (inputs.dismissed.contains(row->key)) continue;
    row->type = static_cast<int>(TypeOfName(row->name));
    rows.push_back(std::move(row));
  }
  int place = 0;
  for (const QueuedStart& start : inputs.queued) {
    auto row = std::make_shared<TaskRow>();
    // The prefix keeps ticket 3 ("queue:3") apart from job 3 ("job:3").
    row->key = "queue:" + QString::number(start.ticket);
    row->ticket = start.ticket;
    row->place = ++place;
    row->link = start.link;
    row->path = start.save_path.isEmpty() ? start.folder : start.save_path;
    row->name = start.save_path.isEmpty() ? ProposedName(start.link)
                                          : QFileInfo(start.save_path).fileName();
    row->state = RowState::kQueued;
    row->type = static_cast<int>(TypeOfName(row->name));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Brings base up to rows and records how. Removed indexes refer to the old list, changed ones to
// the list after the removals, so removals must be applied first. From A B C to C' D A: removed is
// {1}, changed is {1, C'}, added is {D}, and base ends as A C' D.
void DiffRows(std::vector<RowPtr>* base, const std::vector<RowPtr>& rows, RowChanges* changes) {
  std::vector<RowPtr>& old_rows = *base;
  QHash<QString, int> wanted;
  wanted.reserve(static_cast<int>(rows.size()));
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) wanted.insert(rows[i]->key, i);
  std::vector<RowPtr> kept;
  kept.reserve(old_rows.size());
  // Runs from the end, so removing rows one by one in this order leaves the remaining indexes
  // valid.
  for (int i = static_cast<int>(old_rows.size()) - 1; i >= 0; --i)
    if (!wanted.contains(old_rows[i]->key)) changes->removed.push_back(i);
  for (const RowPtr& row : old_rows)
    if (wanted.contains(row->key)) kept.push_back(row);
  old_rows.swap(kept);
  QHash<QString, int> index_of;
  index_of.reserve(static_cast<int>(old_rows.size()));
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
    // An equal row keeps its old object and is not reported.
    if (!old->SameAs(*row)) {
      changes->changed.push_back({found.value(), row});
      old = row;
    }
  }
  // They were found in the order of the new rows, which need not be that of base.
  std::sort(changes->changed.begin(), changes->changed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  old_rows.insert(old_rows.end(), changes->added.begin(), changes->added.end());
}

RowBuilder::RowBuilder(std::function<std::vector<hostkit::JobView>()> views,
                       std::function<void()> ready)
    : views_(std::move(views)), ready_(std::move(ready)) {
  // Started in the body, once the callbacks are in place. Both are called on this thread.
  thread_ = std::thread([this] { Run(); });
}

RowBuilder::~RowBuilder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so the worker cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  wake_.notify_one();
  // Waits for a build under way, which may still call ready_, so that callback must not wait for
  // the destroying thread.
  thread_.join();
}

void RowBuilder::Request(RowInputs inputs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces a request not yet taken; only the newest inputs are built.
    pending_ = std::make_unique<RowInputs>(std::move(inputs));
  }
  wake_.notify_one();
}

std::vector<std::shared_ptr<RowChanges>> RowBuilder::TakeResults() {
  std::vector<std::shared_ptr<RowChanges>> results;
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes all results at once, oldest first. Each is a difference from the one before, so they
  // must be applied in order with none left out.
  results.swap(results_);
  return results;
}

void RowBuilder::Run() {
  for (;;) {
    std::unique_ptr<RowInputs> inputs;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || pending_ != nullptr; });
      // Stopping comes before a pending request, which is then dropped.
      if (stopping_) return;
      inputs.swap(pending_);
    }
    // Built without the lock, so Request and TakeResults need not wait for it.
    std::shared_ptr<RowChanges> changes = Build(*inputs);
    {
      // Handed over under the lock, which orders the rows' making before
      // their use on the window's thread.
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(std::move(changes));
    }
    // Called after the lock is released, so the callback can call TakeResults without deadlock.
    ready_();
  }
}

std::shared_ptr<RowChanges> RowBuilder::Build(const RowInputs& inputs) {
  // The engine first, then the queue: a job that began the engine's
  // download the snapshot shows has told the queue its id by then.
  const std::vector<hostkit::DownloadRow> engine = hostkit::EngineDownloads();
  const std::vector<hostkit::JobView> views = views_();
  auto changes = std::make_shared<RowChanges>();
  changes->generation = inputs.generation;
  // The totals count the engine's downloads before view and dismissals are applied, so they can
  // include rows not shown.
  for (const hostkit::DownloadRow& d : engine) {
    if (d.state != hostkit::RowState::kDownloading) continue;
    ++changes->downloading;
    changes->bytes_per_second += static_cast<double>(d.bytes_per_second);
  }
  std::vector<RowPtr> rows = BuildRows(inputs, engine, views);
  // A new generation starts from an empty list.
  if (inputs.generation != base_generation_) {
    // With an empty base every row is reported as added and none as removed, so the receiver must
    // also start from an empty list.
    base_.clear();
    base_generation_ = inputs.generation;
  }
  DiffRows(&base_, rows, changes.get());
  return changes;
}

}  // namespace tarnel_desktop
