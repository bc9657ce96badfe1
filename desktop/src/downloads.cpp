#include "downloads.h"

#include <stdlib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <algorithm>
#include <mutex>

#include "DbInterface.h"
#include "DownloadRemoval.h"
#include "HistoryFolder.h"
#include "HostTexts.h"
#include "TarnelHttpParser.h"
#include "TarnelSaveName.h"
#include "desktop_text.h"
#include "winport.h"

namespace tarnel_desktop {
namespace {

std::vector<char> Writable(const QString& text) {
  QByteArray bytes = text.toUtf8();
  std::vector<char> out(bytes.begin(), bytes.end());
  out.push_back('\0');
  return out;
}

// The engine shows every completed file in its folder through the shell. A
// window of its own for each file that ends would bury the desktop under
// file managers; the window offers "show in folder" per row instead.
HINSTANCE IgnoreShell(HWND, LPCSTR, LPCSTR, LPCSTR, LPCSTR, int) { return WpShellExecuteDone(); }

}  // namespace

// What the start queue tells of the window's jobs, handed to the window's
// thread: a start placed, or refused (a download that ran ends through the
// engine's end callback instead).
class Downloads::QueueListener : public hostkit::StartQueue::Listener {
 public:
  explicit QueueListener(Downloads* downloads) : downloads_(downloads) {}

  void Placed(const hostkit::JobView& view) override {
    Foreign([&view](Listener* l) { l->Placed(view); });
    Downloads* d = downloads_;
    const hostkit::JobId id = view.id;
    const QString shown = QString::fromStdString(view.shown_link);
    const QString path = QString::fromStdString(view.save_path);
    d->Post(
        [d, id, shown, path] { d->OnStarted(d->job_of_id_.value(id, -1), true, shown, path, {}); });
  }
  void Continued(const hostkit::JobView& view, const TarnelContinueInfo& how) override {
    Foreign([&view, &how](Listener* l) { l->Continued(view, how); });
  }
  void Ended(const hostkit::JobView& view) override {
    Foreign([&view](Listener* l) { l->Ended(view); });
    if (view.started) return;
    Downloads* d = downloads_;
    const hostkit::JobId id = view.id;
    const QString cause = view.state == hostkit::JobState::kFailed
                              ? QString::fromStdString(hostkit::HostTexts::Failure(view.failure))
                              : QString();
    const int32_t code = view.state == hostkit::JobState::kFailed ? view.failure.cause : 0;
    d->Post([d, id, cause, code] {
      const int index = d->job_of_id_.value(id, -1);
      d->OnStarted(index, false, {}, {}, cause);
      if (index >= 0 && (code == TARNEL_CAUSE_PROXY_AUTH || code == TARNEL_CAUSE_LOGIN_REFUSED))
        emit d->loginAsked(index, code == TARNEL_CAUSE_PROXY_AUTH);
    });
  }

 private:
  // The foreign listener only hands the news to its own thread.
  template <typename Call>
  void Foreign(const Call& call) {
    std::lock_guard<std::mutex> lock(downloads_->foreign_mutex_);
    if (downloads_->foreign_ != nullptr) call(downloads_->foreign_);
  }

  Downloads* const downloads_;
};

Downloads::Downloads(QObject* parent) : QObject(parent) {
  qRegisterMetaType<SnapshotRows>();
  qRegisterMetaType<FileFacts>();
  WSADATA wsa;
  WSAStartup(0x0202, &wsa);
  WpSetShellExecuteHandler(IgnoreShell);
  // Even when the folder is unusable the engine is pointed at it, so that it
  // records nothing rather than a second history elsewhere.
  const hostkit::HistoryFolder::Opened history = hostkit::HistoryFolder::Open(std::string());
  history_ = QFile::decodeName(QByteArray::fromStdString(history.folder));
  history_ok_ = history.usable;
  store_ = std::make_unique<hostkit::DownloadOptionsStore>(history.usable ? history.folder
                                                                          : std::string());
  MultiTaskDown::SetEndCallback(EndCallback, this);
  manager_.MultiInitialize();
  DbInterface::DbInterfaceInit();
  // The window retries nothing by itself: Continue does it when asked.
  hostkit::StartQueue::Settings settings;
  settings.retries = 0;
  // The window names itself to the servers, and nothing of a browser.
  settings.user_agent = "Tarnel/" TARNEL_VERSION;
  settings.cookie_jar = cookies_.get();
  listener_ = std::make_unique<QueueListener>(this);
  queue_ = std::make_unique<hostkit::StartQueue>(manager_, settings, listener_.get(), store_.get());
  starts_.setMaxThreadCount(32);
  serial_.setMaxThreadCount(1);
  // The engine's figures change many times a second; the window hears of
  // them at most ten times.
  watcher_ = std::make_unique<hostkit::StateWatcher>(
      [this] { Post([this] { emit statesChanged(); }); }, std::chrono::milliseconds(100));
}

Downloads::~Downloads() {
  watcher_.reset();
  MultiTaskDown::InterruptStarts();
  std::unique_ptr<hostkit::StartQueue> queue;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue.swap(queue_);
  }
  queue.reset();  // the jobs still queued are called off; its threads joined
  starts_.waitForDone();
  serial_.waitForDone();
  {
    // What the pools' last jobs posted is dropped under the lock they took:
    // the pools' own join is not one ThreadSanitizer sees.
    std::lock_guard<std::mutex> lock(posted_mutex_);
    posted_.clear();
  }
  manager_.MultiUnInitialize();
  MultiTaskDown::SetEndCallback(nullptr, nullptr);
  store_.reset();  // what is queued for the history is written
  WpSetShellExecuteHandler(nullptr);
  WSACleanup();
}

void Downloads::Post(std::function<void()> call) {
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    posted_.push_back(std::move(call));
  }
  QMetaObject::invokeMethod(this, &Downloads::RunPosted, Qt::QueuedConnection);
}

void Downloads::RunOn(QThreadPool& pool, std::function<void()> call) {
  {
    std::lock_guard<std::mutex> lock(pooled_mutex_);
    pooled_[&pool].push_back(std::move(call));
  }
  // Each task runs the oldest call of its pool: a pool of one thread runs
  // them in the order given.
  QThreadPool* const from = &pool;
  pool.start([this, from] {
    std::function<void()> next;
    {
      std::lock_guard<std::mutex> lock(pooled_mutex_);
      std::deque<std::function<void()>>& calls = pooled_[from];
      if (calls.empty()) return;
      next = std::move(calls.front());
      calls.pop_front();
    }
    next();
  });
}

void Downloads::RunPosted() {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    calls.swap(posted_);
  }
  for (std::function<void()>& call : calls) call();
}

void Downloads::Start(const QString& link, const QString& save_path, const QString& folder,
                      bool overwrite) {
  StartWith(link, save_path, folder, hostkit::DownloadOptions(), overwrite);
}

void Downloads::StartWith(const QString& link, const QString& save_path, const QString& folder,
                          hostkit::DownloadOptions options, bool overwrite) {
  hostkit::StartRequest request;
  request.options = std::move(options);
  request.overwrite = overwrite && save_path.isEmpty();
  request.link = link.toStdString();
  request.kind = save_path.isEmpty() ? TARNEL_START_FOLDER : TARNEL_START_FILE;
  request.path = (save_path.isEmpty() ? folder : save_path).toStdString();
  request.options.connections = connections_;
  request.options.min_split = min_split_;
  Job job;
  job.link = link;
  job.save_path = save_path.isEmpty() ? folder : save_path;
  job.into_folder = save_path.isEmpty();
  jobs_.push_back(job);
  Queue(std::move(request));
}

void Downloads::Continue(const QString& link, const QString& save_path) {
  // The newest job of a file is the one its row shows.
  hostkit::StartRequest request;
  request.link = link.toStdString();
  request.kind = TARNEL_START_CONTINUE;
  request.path = save_path.toStdString();
  request.stored_options = true;
  Job job;
  job.link = link;
  job.save_path = save_path;
  jobs_.push_back(job);
  Queue(std::move(request));
}

hostkit::JobId Downloads::QueueForeign(hostkit::StartRequest request) {
  Job job;
  job.link = QString::fromStdString(request.link);
  job.save_path = QString::fromStdString(request.path);
  job.into_folder = request.kind == TARNEL_START_FOLDER;
  jobs_.push_back(job);
  Queue(std::move(request));
  return jobs_.back().id;
}

void Downloads::StopQueued(hostkit::JobId id) {
  const int index = job_of_id_.value(id, -1);
  if (index >= 0) StopJob(index);
}

void Downloads::SetForeignListener(hostkit::StartQueue::Listener* listener) {
  std::lock_guard<std::mutex> lock(foreign_mutex_);
  foreign_ = listener;
}

void Downloads::SetProxy(ProxyOptions proxy) { proxy_ = std::move(proxy); }

void Downloads::Retry(int index) {
  if (index < 0 || static_cast<size_t>(index) >= jobs_.size()) return;
  const Job job = jobs_[index];
  if (job.into_folder)
    Start(job.link, QString(), job.save_path);
  else
    Start(job.link, job.save_path, QString());
}

void Downloads::Queue(hostkit::StartRequest request) {
  const int index = static_cast<int>(jobs_.size()) - 1;
  if (!proxy_.problem.isEmpty()) {
    // Settings that name a proxy the window cannot use start nothing: a
    // direct connection would go around the proxy.
    Job& job = jobs_[index];
    job.state = JobState::kFailed;
    job.cause = Tr("the proxy settings cannot be used: %1").arg(proxy_.problem);
    emit jobsChanged();
    emit ended(job.save_path, false, false, job.cause);
    return;
  }
  ApplyProxy(proxy_, &request.options);
  if (login_filler_) login_filler_(QString::fromStdString(request.link), &request.options);
  const hostkit::JobId id = queue_->Add(std::move(request));
  jobs_[index].id = id;
  job_of_id_.insert(id, index);
  emit jobsChanged();
}

void Downloads::OnStarted(int index, bool ok, const QString& shown, const QString& path,
                          const QString& cause) {
  if (index < 0 || static_cast<size_t>(index) >= jobs_.size()) return;
  Job& job = jobs_[index];
  if (ok) {
    job.shown = shown;
    job.save_path = path;
    if (job.state == JobState::kStarting) job.state = JobState::kRunning;
    // The end may have come first: a download can end before its start's
    // result reaches this thread. It is told as any end is (the window's
    // notice, its history read).
    for (auto it = early_ends_.begin(); it != early_ends_.end(); ++it) {
      if (it->path == path) {
        EarlyEnd end = *it;
        early_ends_.erase(it);
        OnEnded(end.path, end.completed, end.stopped, end.cause);
        return;
      }
    }
    // Asked after the start's thread looked (the queue stops a download
    // once; asking again does no harm).
    if (job.stop_wanted && job.state == JobState::kRunning) queue_->Stop(job.id);
  } else if (job.stop_wanted) {
    job.state = JobState::kStopped;
    job.cause.clear();
  } else {
    job.state = JobState::kFailed;
    job.cause = cause.isEmpty() ? Tr("the download could not be started") : cause;
  }
  emit jobsChanged();
  if (!ok) emit ended(job.save_path, false, job.stop_wanted, job.cause);
}

void Downloads::StopJob(int index) {
  if (index < 0 || static_cast<size_t>(index) >= jobs_.size()) return;
  Job& job = jobs_[index];
  if (job.state == JobState::kRunning) {
    queue_->Stop(job.id);
    return;
  }
  if (job.state != JobState::kStarting || job.stop_wanted) return;
  job.stop_wanted = true;
  // A queued start is stopped at once, a start into a file refused by its
  // path, and one into a folder (not named yet) stopped once placed.
  queue_->Stop(job.id);
  emit jobsChanged();
}

void Downloads::EndCallback(void* context, const char*, const char* save_path, int completed,
                            const TarnelFailure* how) {
  auto* self = static_cast<Downloads*>(context);
  {
    // The download's slot is free for the next queued start.
    std::lock_guard<std::mutex> lock(self->queue_mutex_);
    if (self->queue_)
      self->queue_->NoteEnd(save_path, completed != 0, how ? *how : TarnelFailure{});
  }
  QString path = QString::fromUtf8(save_path);
  bool done = completed != 0;
  QString cause = how != nullptr && !done
                      ? QString::fromStdString(hostkit::HostTexts::Failure(*how))
                      : QString();
  bool stopped = !done && how != nullptr && how->cause == TARNEL_CAUSE_STOPPED;
  self->Post([self, path, done, stopped, cause] { self->OnEnded(path, done, stopped, cause); });
}

void Downloads::OnEnded(const QString& path, bool completed, bool stopped, const QString& cause) {
  Job* found = nullptr;
  for (Job& job : jobs_)
    if (job.save_path == path && job.state == JobState::kRunning) found = &job;
  if (found == nullptr) {
    early_ends_.push_back({path, completed, stopped, cause});
    return;
  }
  found->state = completed ? JobState::kDone : stopped ? JobState::kStopped : JobState::kFailed;
  found->cause = completed || stopped ? QString() : cause;
  emit jobsChanged();
  emit ended(path, completed, stopped, found->cause);
}

void Downloads::Stop(uint64_t id) {
  RunOn(starts_, [this, id] { manager_.StopDownloadById(id); });
}

void Downloads::SetLimit(uint64_t id, uint64_t bytes_per_second) {
  RunOn(starts_,
        [this, id, bytes_per_second] { manager_.SetDownloadRateLimitById(id, bytes_per_second); });
}

std::vector<hostkit::JobView> Downloads::QueueViews() const { return queue_->Jobs(); }

void Downloads::Remove(const QString& save_path, bool finished_rows, bool delete_file) {
  RunOn(serial_, [this, save_path, finished_rows, delete_file] {
    hostkit::RemoveRequest request;
    request.save_path = save_path.toStdString();
    request.finished_rows = finished_rows;
    request.delete_file = delete_file;
    request.options = store_.get();
    const hostkit::RemoveResult result = hostkit::Remove(manager_, request);
    if (result.outcome == hostkit::RemoveResult::kElsewhere ||
        result.outcome == hostkit::RemoveResult::kStillRunning) {
      Post([this, save_path] { emit removeRefused(save_path); });
    }
  });
  ReadHistory();
}

void Downloads::ReadHistory() {
  RunOn(serial_, [this] {
    SnapshotRows rows =
        std::make_shared<const std::vector<hostkit::DownloadRow>>(hostkit::HistoryRows(true));
    Post([this, rows] { emit historyRead(rows); });
  });
}

void Downloads::ProbeName(int id, const QString& link) {
  if (!proxy_.problem.isEmpty()) {
    Post([this, id, link] {
      emit nameProbed(id, link, QString());
      emit lengthProbed(id, link, -1);
    });
    return;
  }
  RunOn(starts_, [this, id, link, proxy = proxy_] {
    std::vector<char> url = Writable(link);
    // The name check names the window and goes through its proxies, as its
    // downloads do.
    TarnelRequestOptions options{};
    options.user_agent = "Tarnel/" TARNEL_VERSION;
    options.own_identity = 1;
    options.proxy_http = proxy.http.empty() ? nullptr : proxy.http.c_str();
    options.proxy_https = proxy.https.empty() ? nullptr : proxy.https.c_str();
    options.proxy_user = proxy.user.empty() ? nullptr : proxy.user.c_str();
    options.no_proxy = proxy.no_proxy.empty() ? nullptr : proxy.no_proxy.c_str();
    ParseServerResp* answer = manager_.ProbeWithOptions(url.data(), &options);
    QString name;
    qint64 length = -1;
    if (answer != nullptr && answer->status == 200) {
      if (answer->content_length > 0) length = answer->content_length;
      std::string offered = answer->file_name != nullptr ? answer->file_name : "";
      std::string last = answer->location != nullptr && answer->location[0] != '\0'
                             ? answer->location
                             : link.toStdString();
      std::string from_link = TarnelSaveName::NameFromLink(last);
      if (!offered.empty() || !from_link.empty())
        name = QString::fromUtf8(TarnelSaveName::SafeFileName(offered, from_link).c_str());
    }
    TarnelHttpParser::FreeParseServerResp(answer);
    Post([this, id, link, name, length] {
      emit nameProbed(id, link, name);
      emit lengthProbed(id, link, length);
    });
  });
}

const Job* Downloads::JobOfShownLink(const QString& link) const {
  const Job* found = nullptr;
  for (const Job& job : jobs_)
    if (job.shown == link) found = &job;  // the latest of several
  return found;
}

const Job* Downloads::JobOfPath(const QString& path) const {
  const Job* found = nullptr;
  for (const Job& job : jobs_)
    if (job.save_path == path) found = &job;
  return found;
}

int Downloads::Active() const {
  int count = 0;
  for (const Job& job : jobs_)
    count += job.state == JobState::kStarting || job.state == JobState::kRunning;
  return count;
}

void Downloads::SetConnections(int count, uint64_t split_from) {
  connections_ = std::max(1, std::min(count, 16));
  // The engine splits off ranges of at least min_split: a file of
  // split_from bytes then takes every connection.
  min_split_ = connections_ > 1 ? split_from / static_cast<uint64_t>(connections_) : 0;
}

void Downloads::ReadFacts(const QString& save_path) {
  {
    // Handed over under a lock of the standard library's (see Post); a read
    // asked for while one waits replaces it.
    std::lock_guard<std::mutex> lock(facts_mutex_);
    const bool waiting = facts_wanted_ != nullptr;
    facts_wanted_ = std::make_unique<QString>(save_path);
    if (waiting) return;
  }
  RunOn(serial_, [this] {
    QString save_path;
    {
      std::lock_guard<std::mutex> lock(facts_mutex_);
      if (facts_wanted_ == nullptr) return;
      save_path = *facts_wanted_;
      facts_wanted_.reset();
    }
    FileFacts facts;
    TarnelFileRecord record{};
    const QByteArray path = save_path.toUtf8();
    facts.known = MultiTaskDown::GetFileRecord(path.constData(), &record) == 1;
    auto text = [](const char* t) { return t != nullptr ? QString::fromUtf8(t) : QString(); };
    facts.start_link = text(record.start_link);
    facts.final_link = text(record.final_link);
    facts.etag = text(record.etag);
    facts.last_modified = text(record.last_modified);
    facts.total = record.total;
    facts.split = record.split != 0;
    for (int i = 0; i < record.span_count; ++i)
      facts.spans.emplace_back(record.spans[i].first, record.spans[i].end);
    MultiTaskDown::FreeFileRecord(&record);
    Post([this, save_path, facts] { emit factsRead(save_path, facts); });
  });
}

int Downloads::Starting() const {
  int count = 0;
  for (const Job& job : jobs_) count += job.state == JobState::kStarting;
  return count;
}

void Downloads::WaitIdle() {
  starts_.waitForDone();
  serial_.waitForDone();
}

}  // namespace tarnel_desktop
