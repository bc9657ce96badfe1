/*
 * Answers aria2's RPC methods on top of Tarnel's start queue. Call looks a method up in one of two
 * tables, and the handlers work on tasks_, which owns the downloads by gid, while active_,
 * waiting_ and stopped_ hold gids in order; paused downloads stay in waiting_. Schedule moves
 * waiting tasks into the engine while slots are free. The queue's news returns through Listener,
 * Post and RunPosted to the session's thread, where OnEnded files the task and schedules again.
 * SaveSession writes the unfinished downloads to a file that LoadSession reads during
 * construction.
 */
#include "Aria2Session.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSocketNotifier>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "DownloadSnapshot.h"
#include "HistoryFolder.h"
#include "HostTexts.h"
#include "ProxyEnvironment.h"
#include "winport.h"

namespace tarnel_rpc {
namespace {

constexpr size_t kMaxResults = 1000;  // stopped downloads kept, as aria2's default
// Used only for the reported pieces (numPieces, pieceLength, bitfield). The transfer is split by
// the connections and min_split that EngineOptions sets, so changing this does not change how a
// file is fetched.
constexpr int64_t kPieceLength = 1024 * 1024;

// The session whose queue hears the engine's ends.
std::mutex g_session_mutex;
// EndCallback ignores its context argument and reaches the queue through this pointer. It is null
// until OwnEngine has built its queue and again once the destructor has cleared it; ends that
// arrive then are dropped.
hostkit::StartQueue* g_queue = nullptr;  // guarded by g_session_mutex

// Installed as the shell-execute handler: it answers with WpShellExecuteDone's value and opens
// nothing.
HINSTANCE IgnoreShell(HWND, LPCSTR, LPCSTR, LPCSTR, LPCSTR, int) { return WpShellExecuteDone(); }

// Figures go out as JSON strings. Many clients read JSON numbers as doubles, which hold integers
// exactly only up to 2^53, while a string keeps all 64 bits.
QString Number(int64_t value) { return QString::number(static_cast<qlonglong>(value)); }
QString Unsigned(uint64_t value) { return QString::number(static_cast<qulonglong>(value)); }

// Pads to 16 lower-case hex digits, so gid 255 is "00000000000000ff". Find compares prefixes
// against this form and depends on both the padding and the lower case.
QString GidText(uint64_t gid) { return QString("%1").arg(gid, 16, 16, QChar('0')); }

// Returns false in every case, so that a handler can fill the error and leave in one statement.
// The code is aria2's general 1.
bool Failed(RpcError* error, const QString& message) {
  *error = {1, message};
  return false;
}

// aria2's option values are strings; numbers are taken too.
QString Text(const QJsonValue& value) {
  if (value.isString()) return value.toString();
  // Written without exponent or decimals, so that 1e15 can still be read by toULongLong; a
  // fraction is rounded, 1.6 giving "2".
  if (value.isDouble()) return QString::number(value.toDouble(), 'f', 0);
  if (value.isBool()) return value.toBool() ? "true" : "false";
  // Null, lists, objects and missing values end here as an empty text, which the number and
  // true/false readers below refuse.
  return QString();
}

// "1024", "10K", "1M", "1G" as bytes; false for anything else.
bool Size(const QString& text, uint64_t* bytes) {
  QString digits = text.trimmed();
  uint64_t unit = 1;
  if (!digits.isEmpty()) {
    // The suffix may be in either case: "10k" has the unit 1024, leaves "10" and gives 10240. A
    // lone "K" leaves no digits and fails in toULongLong.
    const QChar last = digits.back().toUpper();
    if (last == 'K' || last == 'M' || last == 'G') {
      unit = last == 'K' ? 1024 : last == 'M' ? 1024 * 1024 : 1024 * 1024 * 1024;
      digits.chop(1);
    }
  }
  bool ok = false;
  const qulonglong value = digits.toULongLong(&ok);
  // Divides instead of multiplying, so the check itself cannot overflow. With "G" the largest
  // value accepted is 17179869183; one more would pass 64 bits. On failure *bytes is left as it
  // was.
  if (!ok || value > UINT64_MAX / unit) return false;
  *bytes = value * unit;
  return true;
}

// Takes exactly "true" or "false", in lower case, and leaves *value alone otherwise. Together with
// Text, the JSON value true and the string "true" read the same.
bool Boolean(const QString& text, bool* value) {
  if (text == "true") {
    *value = true;
  } else if (text == "false") {
    *value = false;
  } else {
    return false;
  }
  return true;
}

// The engine's causes as aria2's exit-status numbers.
int ErrorCode(const TarnelFailure& failure) {
  switch (failure.cause) {
    case TARNEL_CAUSE_NONE:
      return 0;
    case TARNEL_CAUSE_CONNECT_TIMED_OUT:
    case TARNEL_CAUSE_TIMED_OUT:
      return 2;
    case TARNEL_CAUSE_NAME_NOT_RESOLVED:
      return 19;
    case TARNEL_CAUSE_CONNECTION_REFUSED:
    case TARNEL_CAUSE_CONNECT_FAILED:
    case TARNEL_CAUSE_RECEIVE_FAILED:
    case TARNEL_CAUSE_CLOSED_EARLY:
    case TARNEL_CAUSE_PROXY_FAILED:
      return 6;
    case TARNEL_CAUSE_NO_ANSWER:
    case TARNEL_CAUSE_BAD_RESPONSE:
    case TARNEL_CAUSE_HEADER_TOO_LONG:
    case TARNEL_CAUSE_BAD_CHUNKS:
      return 22;
    case TARNEL_CAUSE_HTTP_STATUS:
      // For this cause detail holds the HTTP status; statuses without a number of their own in
      // aria2's list fall to 22, its bad-response code.
      if (failure.detail == 404) return 3;
      if (failure.detail == 503) return 29;
      if (failure.detail == 401 || failure.detail == 407) return 24;
      return 22;
    case TARNEL_CAUSE_REDIRECT_LOOP:
    case TARNEL_CAUSE_TOO_MANY_REDIRECTS:
      return 23;
    case TARNEL_CAUSE_SAVE_PATH:
      return 16;
    case TARNEL_CAUSE_WRITE_ERROR:
      // For a write error detail is an errno instead, so a full disk (9) can be told from other
      // file errors (17).
      return failure.detail == ENOSPC ? 9 : 17;
    case TARNEL_CAUSE_FILE_DELETED:
      return 17;
    case TARNEL_CAUSE_SHUT_DOWN:
    case TARNEL_CAUSE_STOPPED:
      return 7;
    case TARNEL_CAUSE_BAD_OPTION:
      return 28;
    case TARNEL_CAUSE_FILE_IN_USE:
      return 11;
    case TARNEL_CAUSE_PROXY_AUTH:
    case TARNEL_CAUSE_LOGIN_REFUSED:
      return 24;
    default:
      return 1;  // a bad link, TLS, a full table: aria2's "unknown error"
  }
}

// The names are indexed by Status cast to int, so their order must follow that enum and status
// must lie in 0 to 5; there is no range check.
const char* StatusName(int status) {
  static const char* const names[] = {"active", "waiting",  "paused",
                                      "error",  "complete", "removed"};
  return names[status];
}

}  // namespace

// The queue's news, handed to the session's thread.
class Aria2Session::Listener : public hostkit::StartQueue::Listener {
 public:
  // The listener must outlive the queue or engine that was given it. The session therefore makes
  // it before the engine and lets go of the engine first.
  explicit Listener(Aria2Session* session) : session_(session) {}
  void Placed(const hostkit::JobView& view) override {
    // The local copy makes the lambda hold the session and not this listener. The view is captured
    // by value because the call runs later, in RunPosted, when the reference may be gone.
    Aria2Session* s = session_;
    s->Post([s, view] { s->OnPlaced(view); });
  }
  void Continued(const hostkit::JobView& view, const TarnelContinueInfo& how) override {
    Aria2Session* s = session_;
    s->Post([s, view, how] { s->OnContinued(view, how); });
  }
  void Ended(const hostkit::JobView& view) override {
    Aria2Session* s = session_;
    s->Post([s, view] { s->OnEnded(view); });
  }

 private:
  Aria2Session* const session_;
};

// The engine session of a process that has no other: the history folder,
// the download manager, the start queue and the options store.
class Aria2Session::OwnEngine : public Aria2Engine {
 public:
  // The order matters: sockets and the shell handler come first, then the history folder that the
  // store needs, then the engine, and last the queue, which is handed both the manager and the
  // store.
  OwnEngine(const Settings& settings, hostkit::StartQueue::Listener* listener) {
    WSADATA wsa;
    WSAStartup(0x0202, &wsa);
    WpSetShellExecuteHandler(IgnoreShell);
    const hostkit::HistoryFolder::Opened history = hostkit::HistoryFolder::Open(settings.db_dir);
    // An unusable history leaves the folder empty. The session still runs, but SessionFile is then
    // empty too, so nothing is loaded and saveSession fails.
    history_folder_ = history.usable ? history.folder : std::string();
    history_problem_ = history.usable ? std::string() : history.why;
    store_ = std::make_unique<hostkit::DownloadOptionsStore>(history_folder_);
    MultiTaskDown::SetEndCallback(EndCallback, nullptr);
    manager_.MultiInitialize();
    MultiTaskDown::SetRateLimit(settings.overall_limit);
    hostkit::StartQueue::Settings queue_settings;
    queue_settings.retries = settings.retries;
    queue_ =
        std::make_unique<hostkit::StartQueue>(manager_, queue_settings, listener, store_.get());
    // From here on EndCallback can reach the queue. The lock pairs with the one in EndCallback,
    // which may be running on another thread.
    std::lock_guard<std::mutex> lock(g_session_mutex);
    g_queue = queue_.get();
  }

  // Calls off the starts, stops what runs (partial files and rows stay) and
  // shuts the engine down.
  ~OwnEngine() override {
    // Closing the queue and interrupting the starts come before the first wait, so that no start
    // can slip into the engine while InEngine is being watched and the engine is then shut down.
    queue_->Close();
    MultiTaskDown::InterruptStarts();
    while (queue_->InEngine()) usleep(5000);
    manager_.MultiUnInitialize();
    while (!queue_->AllFinal()) usleep(5000);
    {
      // Cleared only after AllFinal, since ends may still arrive while the engine shuts down and
      // must reach NoteEnd. Taking the lock also waits out an EndCallback that is already inside
      // the queue.
      std::lock_guard<std::mutex> lock(g_session_mutex);
      g_queue = nullptr;
    }
    // The queue goes before the store, as it was given a bare pointer to it.
    queue_.reset();
    MultiTaskDown::SetEndCallback(nullptr, nullptr);
    store_.reset();
    WpSetShellExecuteHandler(nullptr);
    WSACleanup();
  }

  hostkit::JobId Add(hostkit::StartRequest request) override {
    return queue_->Add(std::move(request));
  }
  void Stop(hostkit::JobId job) override { queue_->Stop(job); }
  // Takes the engine's download id and not the queue's job id, so it can be used only once
  // OnPlaced has reported one.
  void SetLimit(uint64_t download_id, uint64_t bytes_per_second) override {
    manager_.SetDownloadRateLimitById(download_id, bytes_per_second);
  }
  // The queue's listener is given once, at the start.
  void SetListener(hostkit::StartQueue::Listener*) override {}
  std::string HistoryFolder() const override { return history_folder_; }
  std::string HistoryProblem() const override { return history_problem_; }

 private:
  static void EndCallback(void*, const char*, const char* save_path, int completed,
                          const TarnelFailure* how) {
    // Held through NoteEnd as well, not just while the pointer is read; otherwise the destructor
    // could destroy the queue in the middle of the call.
    std::lock_guard<std::mutex> lock(g_session_mutex);
    if (g_queue != nullptr) g_queue->NoteEnd(save_path, completed != 0, *how);
  }

  std::string history_folder_;
  std::string history_problem_;
  // The queue refers to the manager and the store, so it is declared after both: members are
  // destroyed in reverse order.
  MultiTaskDown manager_;
  std::unique_ptr<hostkit::DownloadOptionsStore> store_;
  std::unique_ptr<hostkit::StartQueue> queue_;
};

// The form for a process without an engine of its own yet. roots_ reads settings_ and not the
// parameter, which has been moved from by then.
Aria2Session::Aria2Session(Settings settings, QObject* parent)
    : QObject(parent),
      settings_(std::move(settings)),
      roots_(settings_.roots),
      gids_(QRandomGenerator::system()->generate()) {
  listener_ = std::make_unique<Listener>(this);
  own_engine_ = std::make_unique<OwnEngine>(settings_, listener_.get());
  // Set before Begin, which asks engine_ for the history folder. LoadSession comes last, because
  // it needs that folder and the defaults and may start downloads, whose news needs the eventfd.
  engine_ = own_engine_.get();
  Begin();
  LoadSession();
}

Aria2Session::Aria2Session(Settings settings, Aria2Engine& engine, QObject* parent)
    : QObject(parent),
      settings_(std::move(settings)),
      roots_(settings_.roots),
      engine_(&engine),
      gids_(QRandomGenerator::system()->generate()) {
  listener_ = std::make_unique<Listener>(this);
  Begin();
  // The lent engine may already be running and can report at once, so it gets the listener only
  // after Begin has made the eventfd that Post writes to.
  engine_->SetListener(listener_.get());
  LoadSession();
}

void Aria2Session::Begin() {
  std::string why;
  // The default folder is the configured one, or the first root when none is configured, if
  // ResolveDir accepts it. Otherwise it is the first root, and without roots it stays empty; the
  // empty test comes first so that front() is not called on an empty list.
  if (roots_.roots().empty() ||
      !roots_.ResolveDir(settings_.dir.empty() ? roots_.roots().front() : settings_.dir,
                         roots_.roots().empty() ? "/" : roots_.roots().front(), &defaults_.dir,
                         &why))
    defaults_.dir = roots_.roots().empty() ? std::string() : roots_.roots().front();
  // Two numbers of 16 hex digits and one of 8 make 40 digits, the length of aria2's own session
  // ids. The padding keeps that length when a number has leading zeros.
  session_id_ = QString::fromLatin1(
      QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0') +
      QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0') +
      QByteArray::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, '0'));
  // Non-blocking, so that a read with nothing pending returns at once instead of stalling the
  // session's thread.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  wake_ = std::make_unique<QSocketNotifier>(wake_fd_, QSocketNotifier::Read);
  connect(wake_.get(), &QSocketNotifier::activated, this, &Aria2Session::RunPosted);
  history_folder_ = engine_->HistoryFolder();
  history_problem_ = engine_->HistoryProblem();
}

Aria2Session::~Aria2Session() {
  // Set before the engine is stopped, so that an OnEnded or Schedule that still runs starts
  // nothing new in the freed slots.
  shutting_down_ = true;
  if (own_engine_) {
    // Blocks until the engine's downloads have ended. Their news still goes through Post, so the
    // eventfd must stay open until this returns; the posted calls themselves are no longer run.
    own_engine_.reset();
  } else {
    // A lent engine goes on: what this session started stops with it.
    engine_->SetListener(nullptr);
    for (const auto& [job, gid] : job_gid_) engine_->Stop(job);
  }
  // The notifier watches the descriptor, so it goes before the descriptor is closed and its number
  // can be reused.
  wake_.reset();
  close(wake_fd_);
}

// The calls are handed over under a lock of the standard library's and the
// session's thread is woken through an eventfd, not through Qt's event
// queue, whose locks ThreadSanitizer cannot see in Debian's Qt.
void Aria2Session::Post(std::function<void()> call) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    // Only the call that finds the list empty wakes the session's thread; later ones join a batch
    // whose wake is already on its way. Ten calls posted before RunPosted runs cost one write.
    first = posted_.empty();
    posted_.push_back(std::move(call));
  }
  if (first) {
    // An eventfd takes exactly eight bytes, which are added to its counter.
    const uint64_t one = 1;
    ssize_t written = write(wake_fd_, &one, sizeof one);
    (void)written;
  }
}

void Aria2Session::RunPosted() {
  uint64_t count = 0;
  // The counter is emptied before the list is taken. The other way round, a call posted in between
  // would lose its wake, and as posted_ would then not be empty, no later Post would wake the
  // thread either.
  ssize_t got = read(wake_fd_, &count, sizeof count);
  (void)got;
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    calls.swap(posted_);
  }
  // Run after the lock is released, so a call may lead to Post again, for instance by starting a
  // download. What is posted meanwhile finds posted_ empty and brings its own wake.
  for (std::function<void()>& call : calls) call();
}

// ---- the queue's news ----

Aria2Session::Task* Aria2Session::TaskOfJob(hostkit::JobId job) {
  // Goes from job to gid to task, because a job stands for one start: a download that is paused
  // and resumed gets a new job and keeps its gid. Null when either step finds nothing.
  auto it = job_gid_.find(job);
  if (it == job_gid_.end()) return nullptr;
  auto task = tasks_.find(it->second);
  return task == tasks_.end() ? nullptr : task->second.get();
}

void Aria2Session::OnPlaced(const hostkit::JobView& view) {
  Task* task = TaskOfJob(view.id);
  // News of a job the task no longer runs must not overwrite what belongs to its present one.
  if (task == nullptr || task->job != view.id) return;
  task->save_path = view.save_path;
  task->shown_link = view.shown_link;
  // The key by which Refresh finds this download's row and ChangeOption sets its limit.
  task->download_id = view.download_id;
  // From now on StartTask continues save_path instead of beginning anew, and ChangeOption refuses
  // dir and out.
  task->started = true;
  if (view.length >= 0) task->total = view.length;
  // The download now has an id for Refresh to look up. Without this flag Refresh would skip the
  // rows if the engine's revision had not moved since the last look.
  figures_changed_ = true;
}

void Aria2Session::OnContinued(const hostkit::JobView& view, const TarnelContinueInfo& how) {
  Task* task = TaskOfJob(view.id);
  if (task == nullptr || task->job != view.id) return;
  // Appending to the file or finding it whole counts as a verified continuation; every other way
  // of starting does not.
  task->verified_resume =
      how.start == TARNEL_CONTINUE_APPENDED || how.start == TARNEL_CONTINUE_WHOLE;
  task->resume_how =
      hostkit::HostTexts::Continued(view.save_path, how, Unsigned(how.from).toStdString(),
                                    Unsigned(how.total).toStdString(), false);
}

void Aria2Session::OnEnded(const hostkit::JobView& view) {
  // Looked up before the erase below, as TaskOfJob goes through job_gid_. The entry is dropped
  // even when the task is not found.
  Task* task = TaskOfJob(view.id);
  job_gid_.erase(view.id);
  if (task == nullptr || task->job != view.id) return;
  task->job = 0;
  if (!view.save_path.empty()) task->save_path = view.save_path;
  if (view.started) task->started = true;
  task->speed = 0;
  task->connections = 0;
  // Gives the slot back; the Schedule at the end fills it from the waiting queue.
  active_.erase(std::remove(active_.begin(), active_.end(), task->gid), active_.end());
  if (shutting_down_) return;
  // Tested before want: a download that finished before a pause or removal took hold is complete
  // and is reported so.
  if (view.state == hostkit::JobState::kCompleted) {
    std::error_code error;
    const auto size = std::filesystem::file_size(task->save_path, error);
    // The size on disk replaces the last polled figure, which may lag behind the end. If the file
    // cannot be read, that last figure stays, and total is set equal either way.
    if (!error) task->completed = static_cast<int64_t>(size);
    task->total = task->completed;
    task->failure = TarnelFailure{};
    Stop(*task, Status::kComplete, "aria2.onDownloadComplete");
  } else if (task->want == Want::kRemove) {
    task->failure = view.failure;
    Stop(*task, Status::kRemoved, "aria2.onDownloadStop");
  } else if (task->want == Want::kPause) {
    // The pause asked for by PauseTask becomes real only here. The task goes to the front of the
    // queue, so that once unpaused it is started before those that were waiting behind it.
    task->want = Want::kNone;
    task->status = Status::kPaused;
    waiting_.push_front(task->gid);
    emit notify("aria2.onDownloadPause", GidText(task->gid));
  } else {
    task->failure = view.failure;
    Stop(*task, Status::kError, "aria2.onDownloadError");
  }
  Schedule();
}

// Files a task among the results. The caller takes it out of active_ itself and calls Schedule
// where a slot was freed.
void Aria2Session::Stop(Task& task, Status status, const char* method) {
  task.status = status;
  task.want = Want::kNone;
  // Does nothing for a task that came from active_; one that was removed while waiting or paused
  // is taken out here.
  waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), task.gid), waiting_.end());
  stopped_.push_back(task.gid);
  // Counts every result of this session, also those dropped below or purged later.
  ++stopped_total_;
  const QString gid = GidText(task.gid);
  // The new gid is at the back and the drop is at the front, so the task just passed in survives
  // and callers may go on using their reference. The 1001st result pushes out the first.
  while (stopped_.size() > kMaxResults) {
    tasks_.erase(stopped_.front());
    stopped_.pop_front();
  }
  emit notify(method, gid);
}

// ---- the queue of downloads ----

hostkit::DownloadOptions Aria2Session::EngineOptions(const TaskOptions& options) {
  // Turns a task's options into the engine's, anew at each start, so that changed options and the
  // environment's proxies take effect when a download is resumed.
  hostkit::DownloadOptions engine;
  engine.user_agent = options.user_agent;
  engine.headers = options.headers;
  if (!options.referer.empty()) {
    engine.referer = options.referer;
    engine.referer_given = true;
  }
  engine.insecure = !options.check_certificate;
  engine.rate_limit = options.limit;
  // A download has one link, so the per-server bound applies to all its connections: split 5 with
  // 1 per server gives 1, split 32 with 16 per server gives 16.
  engine.connections = std::clamp(std::min(options.split, options.per_server), 1, 16);
  engine.min_split = options.min_split;
  // The environment's proxies unless the request names its own.
  const hostkit::ProxyChoice environment = hostkit::ProxyFromEnvironment();
  engine.proxy_http = options.proxy.empty() ? environment.http : options.proxy;
  engine.proxy_https = options.proxy.empty() ? environment.https : options.proxy;
  // The given flags tell the engine a choice made by the request from one taken from the
  // environment.
  engine.proxy_given = !options.proxy.empty();
  engine.no_proxy = options.no_proxy_given ? options.no_proxy : environment.no_proxy;
  engine.no_proxy_given = options.no_proxy_given;
  // Joined as user:password when either part is set, so a user without a password gives "name:".
  if (!options.proxy_user.empty() || !options.proxy_password.empty())
    engine.proxy_user = options.proxy_user + ":" + options.proxy_password;
  return engine;
}

// Hands one task to the queue. The caller has already taken it out of waiting_ and made sure that
// a slot is free.
void Aria2Session::StartTask(Task& task) {
  hostkit::StartRequest request;
  request.link = task.link;
  request.options = EngineOptions(task.options);
  // Three ways to begin: continue the file of an earlier start, write to the name in out, or let
  // the engine name the file inside dir, in which case the path becomes known with OnPlaced.
  if (task.started && !task.save_path.empty()) {
    request.kind = TARNEL_START_CONTINUE;
    request.path = task.save_path;
  } else if (!task.options.out.empty()) {
    std::string path, why;
    // out was checked when it was given, but dir may have been changed since, so the full path is
    // worked out here. On failure the task ends without having taken a slot or announced a start.
    if (!roots_.ResolveOut(task.options.out, task.options.dir, &path, &why)) {
      task.failure = TarnelFailure{};
      task.failure.cause = TARNEL_CAUSE_SAVE_PATH;
      // The text field has a fixed size; snprintf cuts a longer reason and keeps the end mark.
      snprintf(task.failure.text, sizeof task.failure.text, "%s", why.c_str());
      Stop(task, Status::kError, "aria2.onDownloadError");
      return;
    }
    request.kind = TARNEL_START_FILE;
    request.path = path;
    // Shown in statuses before the engine has placed the file. started stays false, so this alone
    // does not turn the next start into a continuation.
    task.save_path = path;
  } else {
    request.kind = TARNEL_START_FOLDER;
    request.path = task.options.dir;
  }
  task.status = Status::kActive;
  task.want = Want::kNone;
  task.failure = TarnelFailure{};
  active_.push_back(task.gid);
  const hostkit::JobId job = engine_->Add(std::move(request));
  if (job == 0) {  // refused by the engine lent to the session
    // Takes back the slot claimed just above; job_gid_ has no entry yet, so nothing else needs
    // undoing.
    active_.erase(std::remove(active_.begin(), active_.end(), task.gid), active_.end());
    task.failure = TarnelFailure{};
    task.failure.cause = TARNEL_CAUSE_BAD_OPTION;
    Stop(task, Status::kError, "aria2.onDownloadError");
    return;
  }
  task.job = job;
  // News of this job may be posted from another thread before Add returns. It waits in posted_
  // until this thread is back in its event loop, and by then the entry is here for TaskOfJob.
  job_gid_[job] = task.gid;
  emit notify("aria2.onDownloadStart", GidText(task.gid));
}

void Aria2Session::Schedule() {
  if (shutting_down_) return;
  // Each round takes one gid out of waiting_, so the loop ends even if every start fails. After
  // the limit is lowered the running downloads go on; there are just no new starts until enough
  // have ended.
  while (static_cast<int>(active_.size()) < settings_.max_concurrent) {
    auto next = std::find_if(waiting_.begin(), waiting_.end(), [this](uint64_t gid) {
      // Paused tasks are passed over and keep their place: with A paused and B waiting behind it,
      // B starts and A is still first.
      return tasks_.at(gid)->status == Status::kWaiting;
    });
    if (next == waiting_.end()) return;
    Task& task = *tasks_.at(*next);
    waiting_.erase(next);
    StartTask(task);
  }
}

void Aria2Session::PauseTask(Task& task) {
  if (task.status == Status::kActive) {
    // A removal already under way is kept, so a pause that follows it cannot bring the task back.
    // The status stays active until OnEnded hears of the stop.
    if (task.want == Want::kNone) task.want = Want::kPause;
    engine_->Stop(task.job);
  } else if (task.status == Status::kWaiting) {
    // A waiting task has no job to stop; it changes state in its place in the queue.
    task.status = Status::kPaused;
    emit notify("aria2.onDownloadPause", GidText(task.gid));
  }
}

void Aria2Session::Refresh() {
  // Read before the rows, so a change that falls between the two shows as a new revision next time
  // and is not missed.
  const uint64_t revision = MultiTaskDown::GetDownloadStatesRevision();
  if (!figures_changed_ && revision == figures_revision_) return;
  figures_changed_ = false;
  figures_revision_ = revision;
  std::map<uint64_t, Task*> by_id;
  for (uint64_t gid : active_) {
    Task* task = tasks_.at(gid).get();
    // A task between StartTask and OnPlaced has no id yet, and so no row to match.
    if (task->download_id != 0) by_id[task->download_id] = task;
  }
  if (by_id.empty()) return;
  for (const hostkit::DownloadRow& row : hostkit::EngineDownloads()) {
    auto it = by_id.find(row.id);
    if (it == by_id.end()) continue;
    Task& task = *it->second;
    // A negative figure means not known; the last known one is kept.
    if (row.received >= 0) task.completed = row.received;
    if (row.total >= 0) task.total = row.total;
    // A row in any other state reports no speed, which keeps an old rate from standing in the
    // statuses and in GetGlobalStat's sum.
    task.speed = row.state == hostkit::RowState::kDownloading ? row.bytes_per_second : 0;
    task.connections = row.state == hostkit::RowState::kDownloading ? row.connections : 0;
  }
}

// Refresh is called from here alone, so the calls of one batch answer from a single reading of the
// engine's rows.
void Aria2Session::BeginCalls() { Refresh(); }

// ---- the methods ----

const std::map<QString, Aria2Session::Handler>& Aria2Session::Handlers() {
  // Built once, at the first call. The force forms share the handlers of the plain ones, as the
  // engine is stopped in one way.
  static const std::map<QString, Handler> handlers = {
      {"aria2.addUri", &Aria2Session::AddUri},
      {"aria2.addTorrent", &Aria2Session::NotSupported},
      {"aria2.addMetalink", &Aria2Session::NotSupported},
      {"aria2.remove", &Aria2Session::Remove},
      {"aria2.forceRemove", &Aria2Session::Remove},
      {"aria2.pause", &Aria2Session::Pause},
      {"aria2.forcePause", &Aria2Session::Pause},
      {"aria2.pauseAll", &Aria2Session::PauseAll},
      {"aria2.forcePauseAll", &Aria2Session::PauseAll},
      {"aria2.unpause", &Aria2Session::Unpause},
      {"aria2.unpauseAll", &Aria2Session::UnpauseAll},
      {"aria2.getUris", &Aria2Session::GetUris},
      {"aria2.getFiles", &Aria2Session::GetFiles},
      {"aria2.getServers", &Aria2Session::GetServers},
      {"aria2.getPeers", &Aria2Session::GetPeers},
      {"aria2.changePosition", &Aria2Session::ChangePosition},
      {"aria2.changeUri", &Aria2Session::ChangeUri},
      {"aria2.getOption", &Aria2Session::GetOption},
      {"aria2.changeOption", &Aria2Session::ChangeOption},
      {"aria2.getGlobalOption", &Aria2Session::GetGlobalOption},
      {"aria2.changeGlobalOption", &Aria2Session::ChangeGlobalOption},
      {"aria2.getGlobalStat", &Aria2Session::GetGlobalStat},
      {"aria2.purgeDownloadResult", &Aria2Session::PurgeDownloadResult},
      {"aria2.removeDownloadResult", &Aria2Session::RemoveDownloadResult},
      {"aria2.getVersion", &Aria2Session::GetVersion},
      {"aria2.getSessionInfo", &Aria2Session::GetSessionInfo},
      {"aria2.shutdown", &Aria2Session::Shutdown},
      {"aria2.forceShutdown", &Aria2Session::Shutdown},
      {"aria2.saveSession", &Aria2Session::SaveSession},
  };
  return handlers;
}

const std::map<QString, Aria2Session::TextHandler>& Aria2Session::TextHandlers() {
  // These write their answer straight into the reply's bytes; the long lists of statuses pass
  // through here.
  static const std::map<QString, TextHandler> handlers = {
      {"aria2.tellStatus", &Aria2Session::TellStatus},
      {"aria2.tellActive", &Aria2Session::TellActive},
      {"aria2.tellWaiting", &Aria2Session::TellWaiting},
      {"aria2.tellStopped", &Aria2Session::TellStopped},
  };
  return handlers;
}

bool Aria2Session::Call(const QString& method, const QJsonArray& params, RpcResult* result,
                        RpcError* error) {
  auto text = TextHandlers().find(method);
  // A text handler fills json and the handlers below fill value. A json left empty is what tells
  // the dispatcher to use value.
  if (text != TextHandlers().end()) return (this->*(text->second))(params, &result->json, error);
  auto it = Handlers().find(method);
  if (it == Handlers().end()) return Failed(error, "No such method: " + method);
  return (this->*(it->second))(params, &result->value, error);
}

// Finds a task by its gid or by a prefix that fits one task only. Qt gives an undefined value for
// an index past the array's end, so a missing parameter is refused here as a wrong type. The
// pointer holds until the task is erased from tasks_.
Aria2Session::Task* Aria2Session::Find(const QJsonValue& value, RpcError* error) {
  if (!value.isString()) {
    Failed(error, "The parameter at 0 has wrong type.");
    return nullptr;
  }
  const QString text = value.toString();
  bool hex = !text.isEmpty() && text.size() <= 16;
  for (QChar c : text) hex = hex && QString("0123456789abcdefABCDEF").contains(c);
  if (!hex) {
    Failed(error, "Invalid GID " + text);
    return nullptr;
  }
  if (text.size() == 16) {
    // Sixteen digits are a whole gid, found directly in either case of letters; anything shorter
    // is a prefix and takes a walk over all tasks.
    auto it = tasks_.find(text.toULongLong(nullptr, 16));
    if (it != tasks_.end()) return it->second.get();
  } else {
    Task* found = nullptr;
    const QString prefix = text.toLower();
    for (auto& [gid, task] : tasks_) {
      // Compared with the padded text, so leading zeros count: "2a" finds 2a00000000000001 but not
      // the gid 000000000000002a.
      if (!GidText(gid).startsWith(prefix)) continue;
      if (found != nullptr) {
        Failed(error, "GID " + text + " is not unique.");
        return nullptr;
      }
      found = task.get();
    }
    if (found != nullptr) return found;
  }
  Failed(error, "GID " + text + " is not found");
  return nullptr;
}

// Checks each option and writes it to *options. for_change tells a change to existing options from
// a new download, and only header treats the two differently.
bool Aria2Session::ReadOptions(const QJsonObject& given, TaskOptions* options, bool for_change,
                               RpcError* error) const {
  // Values are written as they are read, so after a false return some may already have changed.
  // Callers therefore pass a copy, or a task they throw away on failure.
  for (auto it = given.begin(); it != given.end(); ++it) {
    const QString name = it.key();
    const QString value = Text(it.value());
    uint64_t bytes = 0;
    bool flag = false;
    if (name == "dir") {
      std::string folder, why;
      if (!roots_.ResolveDir(value.toStdString(), defaults_.dir, &folder, &why))
        return Failed(error, QString::fromStdString(why));
      options->dir = folder;
    } else if (name == "out") {
      std::string path, why;
      if (!roots_.ResolveOut(value.toStdString(), options->dir, &path, &why))
        return Failed(error, QString::fromStdString(why));
      // The path was resolved just to refuse a bad name at once. The text is kept as given and
      // resolved again in StartTask, against the dir of that moment.
      options->out = value.toStdString();
    } else if (name == "split" || name == "max-connection-per-server") {
      bool ok = false;
      const int count = value.toInt(&ok);
      if (!ok || count < 1 || count > (name == "split" ? 65535 : 16))
        return Failed(error,
                      "We encountered a problem while processing the option '--" + name + "'.");
      (name == "split" ? options->split : options->per_server) = count;
    } else if (name == "min-split-size") {
      // From 1 MiB to 1 GiB: "1M" and "1G" pass, "512K" is refused.
      if (!Size(value, &bytes) || bytes < 1024 * 1024 || bytes > 1024ull * 1024 * 1024)
        return Failed(error,
                      "We encountered a problem while processing the option '--" + name + "'.");
      options->min_split = bytes;
    } else if (name == "max-download-limit") {
      if (!Size(value, &bytes))
        return Failed(error,
                      "We encountered a problem while processing the option '--" + name + "'.");
      options->limit = bytes;
    } else if (name == "check-certificate") {
      if (!Boolean(value, &flag))
        return Failed(error,
                      "We encountered a problem while processing the option '--" + name + "'.");
      options->check_certificate = flag;
    } else if (name == "header") {
      // A new download's header list replaces the one from the defaults, while a change adds its
      // lines to those already there.
      if (!for_change) options->headers.clear();
      // aria2 takes one line as a string or several as a list; a single one is wrapped so that
      // both go through the same loop.
      const QJsonArray lines = it.value().isArray() ? it.value().toArray() : QJsonArray{value};
      for (const QJsonValue& line : lines) {
        const QString text = Text(line);
        // A line break would begin another field in the request, and a line without a colon is no
        // field.
        if (text.contains('\r') || text.contains('\n') || !text.contains(':'))
          return Failed(error, "header " + text + " is refused");
        options->headers.push_back(text.toStdString());
      }
    } else if (name == "referer") {
      options->referer = value.toStdString();
    } else if (name == "user-agent") {
      options->user_agent = value.toStdString();
    } else if (name == "all-proxy") {
      if (value.contains('\r') || value.contains('\n'))
        return Failed(error, "all-proxy " + value + " is refused");
      options->proxy = value.toStdString();
    } else if (name == "all-proxy-user") {
      options->proxy_user = value.toStdString();
    } else if (name == "all-proxy-passwd") {
      options->proxy_password = value.toStdString();
    } else if (name == "no-proxy") {
      options->no_proxy = value.toStdString();
      // Kept apart from the text, so that a list the request gave, even an empty one, replaces the
      // environment's in EngineOptions.
      options->no_proxy_given = true;
    } else if (name == "pause" || name == "gid") {
      // Read by addUri itself.
    }
    // Other options aria2 knows are taken and ignored, as front ends send many.
  }
  return true;
}

bool Aria2Session::AddUri(const QJsonArray& p, QJsonValue* r, RpcError* e) {
  if (p.isEmpty() || !p.at(0).isArray()) return Failed(e, "The parameter at 0 has wrong type.");
  const QJsonArray uris = p.at(0).toArray();
  QString link;
  // All entries must be strings, but only the first HTTP or HTTPS link is used; further ones and
  // other schemes are passed over.
  for (const QJsonValue& uri : uris) {
    if (!uri.isString()) return Failed(e, "The parameter at 0 has wrong type.");
    const QString text = uri.toString().trimmed();
    if (link.isEmpty() && (text.startsWith("http://", Qt::CaseInsensitive) ||
                           text.startsWith("https://", Qt::CaseInsensitive)))
      link = text;
  }
  if (link.isEmpty()) return Failed(e, "No URI to download.");
  if (p.size() > 1 && !p.at(1).isObject()) return Failed(e, "The parameter at 1 has wrong type.");
  const QJsonObject given = p.at(1).toObject();
  auto task = std::make_unique<Task>();
  task->link = link.toStdString();
  // A copy, so later changes to the global options do not touch this download.
  task->options = defaults_;
  // A file name from the defaults would be shared by all downloads, so it is not taken over.
  task->options.out.clear();
  // dir first, so that out is read inside the dir asked for.
  if (given.contains("dir")) {
    QJsonObject dir{{"dir", given.value("dir")}};
    if (!ReadOptions(dir, &task->options, false, e)) return false;
  }
  QJsonObject rest = given;
  rest.remove("dir");
  if (!ReadOptions(rest, &task->options, false, e)) return false;
  bool paused = false;
  if (given.contains("pause") && !Boolean(Text(given.value("pause")), &paused))
    return Failed(e, "We encountered a problem while processing the option '--pause'.");
  if (given.contains("gid")) {
    const QString text = Text(given.value("gid"));
    bool ok = text.size() == 16;
    const uint64_t gid = text.toULongLong(&ok, 16);
    // The length is tested again because toULongLong overwrote ok. Zero is refused, as LoadSession
    // reads a gid of zero as a damaged entry.
    if (!ok || text.size() != 16 || gid == 0) return Failed(e, "Invalid GID " + text);
    if (tasks_.count(gid) != 0) return Failed(e, "GID " + text + " is not unique.");
    task->gid = gid;
  } else {
    do {
      // Draws again for zero or a gid in use, stopped downloads that are still listed included.
      task->gid = gids_.generate64();
    } while (task->gid == 0 || tasks_.count(task->gid) != 0);
  }
  size_t position = waiting_.size();
  if (p.size() > 2) {
    if (!p.at(2).isDouble() || p.at(2).toDouble() < 0)
      return Failed(e, "The parameter at 2 has wrong type.");
    // A position past the end means the end: with 3 waiting, 10 becomes 3. Paused downloads count
    // as places too.
    position = std::min(waiting_.size(), static_cast<size_t>(p.at(2).toDouble()));
  }
  task->status = paused ? Status::kPaused : Status::kWaiting;
  // Copied, since the next line moves the task away and the reply still needs its gid.
  const uint64_t gid = task->gid;
  tasks_[gid] = std::move(task);
  waiting_.insert(waiting_.begin() + static_cast<std::ptrdiff_t>(position), gid);
  // May start the download at once. If that start fails the call still returns the gid, and the
  // error shows in the status and the notification.
  if (!paused) Schedule();
  *r = GidText(gid);
  return true;
}

bool Aria2Session::NotSupported(const QJsonArray&, QJsonValue*, RpcError* e) {
  return Failed(e, "Not supported: Tarnel downloads HTTP and HTTPS links only (aria2.addUri)");
}

bool Aria2Session::Remove(const QJsonArray& p, QJsonValue* r, RpcError* e) {
  Task* task = Find(p.at(0), e);
  if (task == nullptr) return false;
  switch (task->status) {
    case Status::kActive:
      // Replaces a pause not yet carried out. The reply goes out now, while the task stays active
      // until OnEnded files it as removed.
      task->want = Want::kRemove;
      engine_->Stop(task->job);
      break;
    case Status::kWaiting:
    case Status::kPaused:
      // Nothing was running, so no slot is freed and Schedule is not needed.
      Stop(*task, Status::kRemoved, "aria2.onDownloadStop");
      break;
    default:
      return Failed(e, "Active Download not found for GID#" + GidText(task->gid));
  }
  *r = GidText(task->gid);
  return true;
}

bool Aria2Session::Pause(const QJsonArray& p, QJsonValue* r, RpcError* e) {
  Task* task = Find(p.at(0), e);
  if (task == nullptr) return false;
  if (task->status != Status::kActive && task->status != Status::kWaiting)
    return Failed(e, "GID#" + GidText(task->gid) + " cannot be paused now");
  PauseTask(*task);
  *r = GidText(task->gid);
  return true;
}

bool Aria2Session::PauseAll(const QJsonArray&, QJsonValue* r, RpcError*) {
  // Schedule is not called in here. The slots are freed later, in OnEnded, and by then the waiting
  // tasks are paused as well, so that none of them moves up.
  const std::vector<uint64_t> active = active_;
  for (uint64_t gid : active) PauseTask(*tasks_.at(gid));
  for (uint64_t gid : std::vector<uint64_t>(waiting_.begin(), waiting_.end()))
    PauseTask(*tasks_.at(gid));
  *r = QString("OK");
  return true;
}

bool Aria2Session::Unpause(const QJsonArray& p, QJsonValue* r, RpcError* e) {
  Task* task = Find(p.at(0), e);
  if (task == nullptr) return false;
  // A task whose pause has been asked for but whose transfer has not yet ended is still active,
  // and is refused here.
  if (task->status != Status::kPaused)
    return Failed(e, "GID#" + GidText(task->gid) + " cannot be unpaused now");
  // Only the state changes: the task starts now if a slot is free, else when its place in the
  // queue comes up.
  task->status = Status::kWaiting;
  Schedule();
  *r = GidText(task->gid);
  return true;
}

bool Aria2Session::UnpauseAll(const QJsonArray&, QJsonValue* r, RpcError*) {
  // All states are set before the one Schedule, which takes gids out of waiting_ and would upset
  // this loop if called inside it.
  for (uint64_t gid : waiting_) {
    Task& task = *tasks_.at(gid);
    if (task.status == Status::kPaused) task.status = Status::kWaiting;
  }
  Schedule();
  *r = QString("OK");
  return true;
}

// GetFiles answers with this; StatusText writes the same object by hand for the files key. A field
// added to one belongs in the other, there in sorted order.
QJsonArray Aria2Session::FilesOf(const Task& task) const {
  // A total not yet known is negative inside the session and is given as 0.
  const int64_t total = std::max<int64_t>(task.total, 0);
  const bool complete = task.status == Status::kComplete;
  return QJsonArray{QJsonObject{
      {"index", "1"},
      {"path", QString::fromStdString(task.save_path)},
      {"length", Number(total)},
      {"completedLength", Number(complete ? total : task.completed)},
      {"selected", "true"},
      {"uris",
       QJsonArray{QJsonObject{{"uri", QString::fromStdString(task.link)}, {"status", "used"}}}}}};
}

// A status's keys, in the order Qt's objects keep theirs (sorted), so that
// a status written as text reads as one built of Qt's objects.
namespace {

// The values are bit numbers in the wanted masks and indexes into kStatusKeyNames. A new key goes
// in its alphabetical place in both and gets a case in StatusText. kStatusKeys is the count and
// stays last; the 32-bit masks leave room for 32 keys.
enum StatusKey : uint32_t {
  kKeyBitfield,
  kKeyCauseText,
  kKeyCompletedLength,
  kKeyConnections,
  kKeyDir,
  kKeyDownloadSpeed,
  kKeyErrorCode,
  kKeyErrorMessage,
  kKeyFiles,
  kKeyGid,
  kKeyHistoryRow,
  kKeyNumPieces,
  kKeyPieceLength,
  kKeyResumeText,
  kKeyStatus,
  kKeyTotalLength,
  kKeyUploadLength,
  kKeyUploadSpeed,
  kKeyVerifiedResume,
  kStatusKeys
};

// One bit for each of the 19 keys: 0x7ffff.
constexpr uint32_t kAllKeys = (1u << kStatusKeys) - 1;

const char* const kStatusKeyNames[kStatusKeys] = {
    "bitfield",      "causeText",    "completedLength", "connections",   "dir",
    "downloadSpeed", "errorCode",    "errorMessage",    "files",         "gid",
    "historyRow",    "numPieces",    "pieceLength",     "resumeText",    "status",
    "totalLength",   "uploadLength", "uploadSpeed",     "verifiedResume"};

// The keys a request asks for: every one when none is named; names not
// known are passed over.
bool WantedKeys(const QJsonValue& given, uint32_t* wanted, RpcError* error, int at) {
  // Undefined means that the parameter was left out. An explicit null is neither that nor an
  // array, and is refused.
  if (!given.isUndefined() && !given.isArray())
    return Failed(error, QString("The parameter at %1 has wrong type.").arg(at));
  const QJsonArray keys = given.toArray();
  if (keys.isEmpty()) {
    *wanted = kAllKeys;
    return true;
  }
  *wanted = 0;
  // A list that names only unknown keys leaves no bit set, and the status is then written as "{}".
  for (const QJsonValue& key : keys) {
    const QString name = key.toString();
    for (uint32_t i = 0; i < kStatusKeys; ++i)
      if (name == QLatin1String(kStatusKeyNames[i])) *wanted |= 1u << i;
  }
  return true;
}

// A JSON string as QJsonDocument writes it: '"', '\\' and the control
// characters escaped, the rest as UTF-8 (bytes that are not UTF-8 become
// U+FFFD, as QString reads them).
void AppendJson(QByteArray* out, const char* text, size_t size) {
  bool ascii = true;
  for (size_t i = 0; i < size && ascii; ++i) ascii = static_cast<unsigned char>(text[i]) < 0x80;
  // Declared outside the branch because text points into it for the rest of the function.
  QByteArray utf8;
  if (!ascii) {
    utf8 = QString::fromUtf8(text, static_cast<qsizetype>(size)).toUtf8();
    text = utf8.constData();
    size = static_cast<size_t>(utf8.size());
  }
  static const char kHex[] = "0123456789abcdef";
  out->append('"');
  // Plain bytes are copied in runs, not one at a time. For a"b the quote at 1 copies the run "a",
  // writes its escape and moves plain to 2; the append after the loop copies "b".
  size_t plain = 0;  // the start of the bytes not yet copied
  for (size_t i = 0; i < size; ++i) {
    // Unsigned, since the bytes of UTF-8 text above 0x7f would be negative where char is signed,
    // and would pass for control characters below 0x20.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(text + plain, static_cast<qsizetype>(i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out->append(escape, sizeof escape);
      }
    }
  }
  out->append(text + plain, static_cast<qsizetype>(size - plain));
  out->append('"');
}

// Passes the size along, so a zero byte inside the text is escaped instead of ending it.
void AppendJson(QByteArray* out, const std::string& text) {
  AppendJson(out, text.data(), text.size());
}
void AppendJson(QByteArray* out, const char* text) { AppendJson(out, text, strlen(text)); }

// A number, as aria2 gives them: a string.
void AppendNumber(QByteArray* out, int64_t value) {
  // Large enough for any value: the smallest has 20 characters with its sign, and two quotes and
  // the end mark make 23.
  char digits[24];
  const int length = snprintf(digits, sizeof digits, "\"%lld\"", static_cast<long long>(value));
  out->append(digits, length);
}

void AppendUnsigned(QByteArray* out, uint64_t value) {
  char digits[24];
  const int length =
      snprintf(digits, sizeof digits, "\"%llu\"", static_cast<unsigned long long>(value));
  out->append(digits, length);
}

}  // namespace

// Writes one status as a JSON object with the wanted keys that apply to the task. It appends to
// out, so the list methods can write many in a row.
void Aria2Session::StatusText(const Task& task, uint32_t wanted, QByteArray* out) const {
  const int64_t total = std::max<int64_t>(task.total, 0);
  const bool complete = task.status == Status::kComplete;
  const int64_t completed = complete ? total : task.completed;
  // Rounded up, so a last short piece counts: 2.5 MiB is 3 pieces. An unknown or empty length
  // gives 0.
  const int64_t pieces = (total + kPieceLength - 1) / kPieceLength;
  const bool ended = complete || task.status == Status::kError || task.status == Status::kRemoved;
  const bool failed = task.status == Status::kError;
  // Tarnel's own keys: whether the last continuation was checked against
  // the server's version, why it failed in the user's language, its row of
  // the history and how it was continued.
  uint32_t present = kAllKeys;
  if (pieces <= 0) present &= ~(1u << kKeyBitfield);
  // The error keys belong to downloads that have ended; a complete one has them too, with the code
  // 0 and empty texts.
  if (!ended) present &= ~(1u << kKeyErrorCode | 1u << kKeyErrorMessage | 1u << kKeyCauseText);
  if (task.save_path.empty()) present &= ~(1u << kKeyHistoryRow);
  if (task.resume_how.empty()) present &= ~(1u << kKeyResumeText);
  const uint32_t keys = present & wanted;
  // The message is put together only for a failed download whose error texts were asked for, which
  // spares that work in the long lists.
  const std::string cause = failed && (keys & (1u << kKeyErrorMessage | 1u << kKeyCauseText))
                                ? hostkit::HostTexts::Failure(task.failure)
                                : std::string();
  out->append('{');
  bool first = true;
  // Walking the bits upwards gives the keys in the enum's sorted order, whatever order the request
  // named them in.
  for (uint32_t key = 0; key < kStatusKeys; ++key) {
    if ((keys & (1u << key)) == 0) continue;
    if (!first) out->append(',');
    first = false;
    out->append('"');
    out->append(kStatusKeyNames[key]);
    out->append("\":");
    switch (static_cast<StatusKey>(key)) {
      case kKeyBitfield: {
        // The pieces held, counted from the start of the file.
        QByteArray bits((pieces + 7) / 8, '\0');
        // Whole pieces, plus one when everything is there, to count a short last piece. With 2.5
        // MiB in all, 1.2 MiB held gives 1 and the whole file gives 2 + 1 = 3.
        const int64_t held = completed / kPieceLength + (completed == total ? 1 : 0);
        // The min takes back the extra one when the length is an exact multiple: a full 2 MiB
        // gives 3 held, cut to 2. Bits are set from the highest down, so 2 of 2 pieces read "c0"
        // and 3 of 3 read "e0".
        for (int64_t i = 0; i < std::min(held, pieces); ++i)
          bits[static_cast<int>(i / 8)] =
              static_cast<char>(bits[static_cast<int>(i / 8)] | (0x80 >> (i % 8)));
        out->append('"');
        out->append(bits.toHex());
        out->append('"');
        break;
      }
      case kKeyCauseText:
      case kKeyErrorMessage:
        AppendJson(out, cause);
        break;
      case kKeyCompletedLength:
        AppendNumber(out, completed);
        break;
      case kKeyConnections:
        AppendNumber(out, task.status == Status::kActive ? task.connections : 0);
        break;
      case kKeyDir:
        AppendJson(out, task.options.dir);
        break;
      case kKeyDownloadSpeed:
        AppendUnsigned(out, task.status == Status::kActive ? task.speed : 0);
        break;
      case kKeyErrorCode:
        // aria2 gives a removed download 31 ("removed by the user").
        AppendNumber(out, failed                            ? ErrorCode(task.failure)
                          : task.status == Status::kRemoved ? 31
                                                            : 0);
        break;
      case kKeyFiles:
        out->append("[{\"completedLength\":");
        AppendNumber(out, completed);
        out->append(",\"index\":\"1\",\"length\":");
        AppendNumber(out, total);
        out->append(",\"path\":");
        AppendJson(out, task.save_path);
        out->append(",\"selected\":\"true\",\"uris\":[{\"status\":\"used\",\"uri\":");
        AppendJson(out, task.link);
        out->append("}]}]");
        break;
      case kKeyGid: {
        // Sixteen digits, two quotes and the end mark take 19.
        char gid[20];
        const int length =
            snprintf(gid, sizeof gid, "\"%016llx\"", static_cast<unsigned long long>(task.gid));
        out->append(gid, length);
        break;
      }
      case kKeyHistoryRow:
        AppendJson(out, (complete ? "done:" : "run:") + task.save_path);
        break;
      case kKeyNumPieces:
        AppendNumber(out, pieces);
        break;
      case kKeyPieceLength:
        AppendNumber(out, kPieceLength);
        break;
      case kKeyResumeText:
        AppendJson(out, task.resume_how);
        break;
      case kKeyStatus:
        AppendJson(out, StatusName(static_cast<int>(task.status)));
        break;
      case kKeyTotalLength:
        AppendNumber(out, total);
        break;
      case kKeyUploadLength:
      case kKeyUploadSpeed:
        out->append("\"0\"");
        break;
      case kKeyVerifiedResume:
        out->append(task.verified_resume ? "\"true\"" : "\"false\"");
        break;
      // The loop stops short of this value; the case is here so that the switch names all of the
      // enum.
      case kStatusKeys:
        break;
    }
  }
  out->append('}');
}

bool Aria2Session::TellStatus(const QJsonArray& p, QByteArray* r, RpcError* e) {
  Task* task = Find(p.at(0), e);
  if (task == nullptr) return false;
  uint32_t wanted = 0;
  // Checked before anything is appended, so a failed call leaves the reply's text empty.
  if (!WantedKeys(p.at(1), &wanted, e, 1)) return false;
  StatusText(*task, wanted, r);
  return true;
}

bool Aria2Session::GetUris(const QJsonArray& p, QJsonValue* r, RpcError* e) {
  Task* task = Find(p.at(0), e);
  if (task == nullptr) return false;
  *r = QJsonArray{QJsonObject{{"uri", QString::fromStdString(task->link)}, {"status", "used"}}};
  return true;
}

bool Aria2Session::GetFiles(const QJsonArray& p, QJsonValue* r, RpcError* e) {
  Task* task = Find(p.at(0), e);
  if (task == nullptr) return false;
  *r = FilesOf(*task);
  return true;
}

bool Aria2Session::GetServers(const QJsonArray& p, QJsonValue* r, RpcError* e) {
  Task* task = Find(p.at(0), e);
  if (task == nullptr) return false;
  if (task->status != Status::kActive)
    return Failed(e, "No active download for GID#" + GidText(task->gid));
  // The engine's link is known once OnPlaced has run; until then the one asked for stands in.
  const QString shown =
      QString::fromStdString(task->shown_link.empty() ? task->link : task->shown_link);
  *r = QJsonArray{
      QJsonObject{{"index", "1"},
                  {"servers", QJsonArray{QJsonObject{{"uri", QString::fromStdString(task->link)},
                                                     {"currentUri", shown},
                                                     {"downloadSpeed", Unsigned(task->speed)}}}}}};
  return true;
}

bool Aria2Session::GetPeers(const QJsonArray& p, QJsonValue* r, RpcError* e) {
  // There are no peers to list, but an unknown gid is still an error.
  if (Find(p.at(0), e) == nullptr) return false;
  *r = QJsonArray();
  return true;
}

bool Aria2Session::TellActive(const QJsonArray& p, QByteArray* r, RpcError* e) {
  uint32_t wanted = 0;
  if (!WantedKeys(p.at(0), &wanted, e, 0)) return false;
  // Room for 640 bytes a status and the two brackets. This is an estimate that saves regrowing;
  // longer statuses still fit.
  r->reserve(static_cast<qsizetype>(active_.size()) * 640 + 2);
  r->append('[');
  for (uint64_t gid : active_) {
    // More than the bracket means that a status came before. This counts on r being empty when the
    // method is called.
    if (r->size() > 1) r->append(',');
    StatusText(*tasks_.at(gid), wanted, r);
  }
  r->append(']');
  return true;
}

// aria2's paging: offset from the front, or from the back (negative) with
// the list read backwards.
bool Aria2Session::ListOf(const std::deque<uint64_t>& gids, const QJsonArray& p, QByteArray* r,
                          RpcError* e) {
  if (p.size() < 2 || !p.at(0).isDouble() || !p.at(1).isDouble())
    return Failed(e, "The parameter at 0 has wrong type.");
  uint32_t wanted = 0;
  if (!WantedKeys(p.at(2), &wanted, e, 2)) return false;
  const int64_t size = static_cast<int64_t>(gids.size());
  int64_t offset = static_cast<int64_t>(p.at(0).toDouble());
  const int64_t num = static_cast<int64_t>(p.at(1).toDouble());
  r->append('[');
  const auto add = [&](int64_t i) {
    if (r->size() > 1) r->append(',');
    StatusText(*tasks_.at(gids[static_cast<size_t>(i)]), wanted, r);
  };
  if (num > 0 && offset >= 0) {
    // With 10 entries, offset 2 and num 3 give 2, 3, 4. An offset past the end, like a num of 0 or
    // less, gives an empty list.
    for (int64_t i = offset; i < size && i < offset + num; ++i) add(i);
  } else if (num > 0) {
    // With 10 entries, offset -1 and num 2 start at 9 and stop above 7, giving 9, 8. An offset
    // beyond the front, such as -12, starts below 0 and gives none.
    for (int64_t i = size + offset; i >= 0 && i > size + offset - num; --i)
      if (i < size) add(i);
  }
  r->append(']');
  return true;
}

bool Aria2Session::TellWaiting(const QJsonArray& p, QByteArray* r, RpcError* e) {
  // Holds paused downloads as well as waiting ones, in the order of the queue.
  return ListOf(waiting_, p, r, e);
}

bool Aria2Session::TellStopped(const QJsonArray& p, QByteArray* r, RpcError* e) {
  // Oldest result first, as Stop adds at the back; an offset of -1 therefore starts with the
  // latest.
  return ListOf(stopped_, p, r, e);
}

bool Aria2Session::ChangePosition(const QJsonArray& p, QJsonValue* r, RpcError* e) {
  Task* task = Find(p.at(0), e);
  if (task == nullptr) return false;
  if (!p.at(1).isDouble() || !p.at(2).isString())
    return Failed(e, "The parameter at 1 has wrong type.");
  // Paused downloads can be moved too, as they share this queue; active and stopped ones are not
  // found.
  auto it = std::find(waiting_.begin(), waiting_.end(), task->gid);
  if (it == waiting_.end())
    return Failed(e, "GID#" + GidText(task->gid) + " not found in the waiting queue.");
  const int64_t size = static_cast<int64_t>(waiting_.size());
  const int64_t at = it - waiting_.begin();
  const int64_t pos = static_cast<int64_t>(p.at(1).toDouble());
  const QString how = p.at(2).toString();
  int64_t target;
  if (how == "POS_SET") {
    target = pos;
  } else if (how == "POS_CUR") {
    target = at + pos;
  } else if (how == "POS_END") {
    // With 5 in the queue and the task at 1: POS_SET 0 gives 0, POS_CUR 2 gives 3, POS_END -1
    // gives 3.
    target = size - 1 + pos;
  } else {
    return Failed(e, "Illegal argument.");
  }
  // Moves past either end stop at it. The task itself was found, so size is at least 1 and the
  // range is not empty.
  target = std::clamp<int64_t>(target, 0, size - 1);
  waiting_.erase(it);
  // After the erase size - 1 entries are left, so the largest target is the end and still a valid
  // place. begin() is asked for anew because the erase made the old iterator invalid.
  waiting_.insert(waiting_.begin() + static_cast<std::ptrdiff_t>(target), task->gid);
  *r = static_cast<qint64>(target);
  return true;
}

bool Aria2Session::ChangeUri(const QJsonArray&, QJsonValue*, RpcError* e) {
  return Failed(e, "Not supported: a download has one link in Tarnel");
}

// Uses the names that ReadOptions reads, so that what SaveSession writes can be read back by
// LoadSession. Options that are not set are left out, and all-proxy-passwd is not included at all.
QJsonObject Aria2Session::OptionsObject(const TaskOptions& options) const {
  QJsonObject object{{"dir", QString::fromStdString(options.dir)},
                     {"split", QString::number(options.split)},
                     {"max-connection-per-server", QString::number(options.per_server)},
                     {"min-split-size", Unsigned(options.min_split)},
                     {"max-download-limit", Unsigned(options.limit)},
                     {"check-certificate", options.check_certificate ? "true" : "false"}};
  if (!options.out.empty()) object.insert("out", QString::fromStdString(options.out));
  if (!options.referer.empty()) object.insert("referer", QString::fromStdString(options.referer));
  if (!options.user_agent.empty())
    object.insert("user-agent", QString::fromStdString(options.user_agent));
  if (!options.proxy.empty()) object.insert("all-proxy", QString::fromStdString(options.proxy));
  if (!options.proxy_user.empty())
    object.insert("all-proxy-user", QString::fromStdString(options.proxy_user));
  if (options.no_proxy_given) object.insert("no-proxy", QString::fromStdString(options.no_proxy));
  if (!options.headers.empty()) {
    QJsonArray headers;
    for (const std::string& header : options.headers)
      headers.append(QString::fromStdString(header));
    object.insert("header", headers);
  }
  return object;
}

bool Aria2Session::GetOption(const QJsonArray& p, QJsonValue* r, RpcError* e) {
  Task* task = Find(p.at(0), e);
  if (task == nullptr) return false;
  *r = OptionsObject(task->options);
  return true;
}

bool Aria2Session::ChangeOption(const QJsonArray& p, QJsonValue* r, RpcError* e) {
  Task* task = Find(p.at(0), e);
  if (task == nullptr) return false;
  if (!p.at(1).isObject()) return Failed(e, "The parameter at 1 has wrong type.");
  QJsonObject given = p.at(1).toObject();
  // The partial file is already at its place, and a continuation goes by save_path, not by these
  // options.
  if (task->started && (given.contains("dir") || given.contains("out")))
    return Failed(e, "dir and out cannot change once a download has begun");
  // Changes are made on a copy and kept only when all of them are accepted. dir goes first, so
  // that out is checked inside the new folder.
  TaskOptions options = task->options;
  if (given.contains("dir")) {
    if (!ReadOptions(QJsonObject{{"dir", given.value("dir")}}, &options, true, e)) return false;
    given.remove("dir");
  }
  if (!ReadOptions(given, &options, true, e)) return false;
  task->options = options;
  // The limit is the one option that reaches a running transfer; the others wait for the next
  // StartTask. Before OnPlaced there is no id to set it by.
  if (task->status == Status::kActive && task->download_id != 0 &&
      given.contains("max-download-limit"))
    engine_->SetLimit(task->download_id, options.limit);
  *r = QString("OK");
  return true;
}

bool Aria2Session::GetGlobalOption(const QJsonArray&, QJsonValue* r, RpcError*) {
  QJsonObject object = OptionsObject(defaults_);
  object.insert("max-concurrent-downloads", QString::number(settings_.max_concurrent));
  // Asked of the engine, which holds this limit; the session keeps no copy of a changed one.
  object.insert("max-overall-download-limit", Unsigned(MultiTaskDown::GetRateLimit()));
  // retries counts the attempts after the first, so 4 retries are 5 tries.
  object.insert("max-tries", QString::number(settings_.retries + 1));
  *r = object;
  return true;
}

bool Aria2Session::ChangeGlobalOption(const QJsonArray& p, QJsonValue* r, RpcError* e) {
  if (!p.at(0).isObject()) return Failed(e, "The parameter at 0 has wrong type.");
  QJsonObject given = p.at(0).toObject();
  // All values are read into locals and applied together at the end, so one bad option leaves the
  // others unchanged as well.
  int concurrent = settings_.max_concurrent;
  uint64_t overall = MultiTaskDown::GetRateLimit();
  if (given.contains("max-concurrent-downloads")) {
    bool ok = false;
    concurrent = Text(given.value("max-concurrent-downloads")).toInt(&ok);
    if (!ok || concurrent < 1)
      return Failed(e,
                    "We encountered a problem while processing the option "
                    "'--max-concurrent-downloads'.");
    given.remove("max-concurrent-downloads");
  }
  if (given.contains("max-overall-download-limit")) {
    if (!Size(Text(given.value("max-overall-download-limit")), &overall))
      return Failed(e,
                    "We encountered a problem while processing the option "
                    "'--max-overall-download-limit'.");
    given.remove("max-overall-download-limit");
  }
  TaskOptions defaults = defaults_;
  if (given.contains("dir")) {
    if (!ReadOptions(QJsonObject{{"dir", given.value("dir")}}, &defaults, true, e)) return false;
    given.remove("dir");
  }
  // Dropped without an error: a file name makes no sense as a default for all downloads.
  given.remove("out");
  if (!ReadOptions(given, &defaults, true, e)) return false;
  // Reaches downloads added from now on; the present ones carry their own copy.
  defaults_ = defaults;
  settings_.max_concurrent = concurrent;
  MultiTaskDown::SetRateLimit(overall);
  // A raised limit lets waiting downloads start at once.
  Schedule();
  *r = QString("OK");
  return true;
}

bool Aria2Session::GetGlobalStat(const QJsonArray&, QJsonValue* r, RpcError*) {
  uint64_t speed = 0;
  // Adds up the speeds stored by the last Refresh. numWaiting below includes paused downloads, and
  // numStoppedTotal keeps counting results that were dropped or purged.
  for (uint64_t gid : active_) speed += tasks_.at(gid)->speed;
  *r = QJsonObject{
      {"downloadSpeed", Unsigned(speed)},        {"uploadSpeed", "0"},
      {"numActive", Unsigned(active_.size())},   {"numWaiting", Unsigned(waiting_.size())},
      {"numStopped", Unsigned(stopped_.size())}, {"numStoppedTotal", Unsigned(stopped_total_)}};
  return true;
}

bool Aria2Session::PurgeDownloadResult(const QJsonArray&, QJsonValue* r, RpcError*) {
  for (uint64_t gid : stopped_) tasks_.erase(gid);
  stopped_.clear();
  *r = QString("OK");
  return true;
}

bool Aria2Session::RemoveDownloadResult(const QJsonArray& p, QJsonValue* r, RpcError* e) {
  Task* task = Find(p.at(0), e);
  if (task == nullptr) return false;
  auto it = std::find(stopped_.begin(), stopped_.end(), task->gid);
  if (it == stopped_.end())
    return Failed(e, "Could not remove download result of GID#" + GidText(task->gid));
  // Both the list entry and the task go. A gid left in stopped_ without its task would make at()
  // throw in ListOf.
  stopped_.erase(it);
  tasks_.erase(task->gid);
  *r = QString("OK");
  return true;
}

bool Aria2Session::GetVersion(const QJsonArray&, QJsonValue* r, RpcError*) {
  *r = QJsonObject{{"version", TARNEL_VERSION}, {"enabledFeatures", QJsonArray{"HTTPS"}}};
  return true;
}

bool Aria2Session::GetSessionInfo(const QJsonArray&, QJsonValue* r, RpcError*) {
  *r = QJsonObject{{"sessionId", session_id_}};
  return true;
}

bool Aria2Session::Shutdown(const QJsonArray&, QJsonValue* r, RpcError*) {
  // Queued, so the signal goes out from the event loop after this call has returned its "OK", not
  // in the middle of answering.
  QMetaObject::invokeMethod(this, &Aria2Session::shutdownRequested, Qt::QueuedConnection);
  *r = QString("OK");
  return true;
}

// ---- the session file: the downloads not finished, continued at the next start ----

std::string Aria2Session::SessionFile() const {
  return history_folder_.empty() ? std::string() : history_folder_ + "/" + settings_.session_file;
}

bool Aria2Session::SaveSession(const QJsonArray&, QJsonValue* r, RpcError* e) {
  const std::string path = SessionFile();
  if (path.empty()) return Failed(e, "Filename is not given.");
  QJsonArray downloads;
  // Active downloads come first, so that after a restart they are the first to get slots again.
  std::vector<uint64_t> order = active_;
  order.insert(order.end(), waiting_.begin(), waiting_.end());
  for (uint64_t gid : order) {
    const Task& task = *tasks_.at(gid);
    QJsonObject options = OptionsObject(task.options);
    // The secret fields are given again, never stored.
    QJsonArray headers;
    // The part before the colon is the field's name: of "X-A: b" the test sees "X-A".
    for (const std::string& header : task.options.headers)
      if (!hostkit::DownloadOptions::SecretField(header.substr(0, header.find(':'))))
        headers.append(QString::fromStdString(header));
    // Replaces the full list that OptionsObject put in. It is written even when empty, so that
    // loading does not fall back on the default headers.
    options.insert("header", headers);
    downloads.append(QJsonObject{{"gid", GidText(gid)},
                                 {"link", QString::fromStdString(task.link)},
                                 {"savePath", QString::fromStdString(task.save_path)},
                                 {"started", task.started},
                                 {"paused", task.status == Status::kPaused},
                                 {"options", options}});
  }
  // Written to a temporary file that takes the old one's place at commit, so a failed save leaves
  // the last good session file as it was.
  QSaveFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(QJsonDocument(downloads).toJson(QJsonDocument::Compact)) < 0 || !file.commit())
    return Failed(e, "Failed to save the session to " + QString::fromStdString(path));
  QFile::setPermissions(QString::fromStdString(path), QFile::ReadOwner | QFile::WriteOwner);
  *r = QString("OK");
  return true;
}

void Aria2Session::LoadSession() {
  const std::string path = SessionFile();
  if (path.empty()) return;
  QFile file(QString::fromStdString(path));
  // No file is the normal case at a first start. Text that is not JSON gives an empty array below,
  // and so no downloads.
  if (!file.open(QIODevice::ReadOnly)) return;
  const QJsonArray downloads = QJsonDocument::fromJson(file.readAll()).array();
  for (const QJsonValue& value : downloads) {
    const QJsonObject saved = value.toObject();
    auto task = std::make_unique<Task>();
    task->gid = saved.value("gid").toString().toULongLong(nullptr, 16);
    task->link = saved.value("link").toString().toStdString();
    // A gid that cannot be read comes out as 0. Such an entry, a repeated gid or a missing link is
    // skipped, and the rest are still loaded.
    if (task->gid == 0 || tasks_.count(task->gid) != 0 || task->link.empty()) continue;
    // The present defaults come first and the saved options over them, so an option missing from
    // the file follows the current settings.
    task->options = defaults_;
    RpcError error;
    QJsonObject options = saved.value("options").toObject();
    if (options.contains("dir") &&
        !ReadOptions(QJsonObject{{"dir", options.value("dir")}}, &task->options, false, &error))
      continue;  // the roots changed since: not taken
    options.remove("dir");
    if (!ReadOptions(options, &task->options, false, &error)) continue;
    task->save_path = saved.value("savePath").toString().toStdString();
    // A continuation needs a path; without one the download begins anew.
    task->started = saved.value("started").toBool() && !task->save_path.empty();
    if (task->started) {
      std::string folder, why;
      const std::string parent = std::filesystem::path(task->save_path).parent_path().string();
      // StartTask hands the save path of a started download to the engine as it stands, so its
      // folder is held against the roots here.
      if (!roots_.ResolveDir(parent, defaults_.dir, &folder, &why)) continue;
    }
    task->status = saved.value("paused").toBool() ? Status::kPaused : Status::kWaiting;
    const uint64_t gid = task->gid;
    tasks_[gid] = std::move(task);
    waiting_.push_back(gid);
  }
  // Still inside the constructor, so nobody outside has connected to notify yet and these starts
  // are not announced to clients.
  Schedule();
}

}  // namespace tarnel_rpc
