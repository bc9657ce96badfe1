#include "StartQueue.h"

#include <algorithm>
#include <functional>
#include <system_error>

#include "DownloadOptionsStore.h"
#include "retry_rules.h"

namespace hostkit {
namespace {

// The workers made at first, and how long every worker may be in a start
// without taking another, while jobs wait, before there are more: starts
// from servers that answer at once need no more than a few.
constexpr size_t kFirstWorkers = 16;
constexpr std::chrono::milliseconds kGrowAfter{20};
// How long a job that waits for a slot goes without looking again when
// nothing wakes it: the engine's own count of its table changes unseen.
constexpr std::chrono::milliseconds kSlotRecheck{100};
// The longest link a placed download's row is read back with.
constexpr size_t kMaxShownLink = 8192;

bool IsContinuation(int32_t kind) {
  return kind == TARNEL_START_CONTINUE || kind == TARNEL_START_CONTINUE_ANY;
}

std::vector<char> Writable(const std::string& text) {
  std::vector<char> out(text.begin(), text.end());
  out.push_back('\0');
  return out;
}

// The engine's head callback: hands the head to the options' on_head.
void TellHead(void* context, int outgoing, const char* head, int length) {
  const auto* on_head = static_cast<const std::function<void(bool, const std::string&)>*>(context);
  (*on_head)(outgoing != 0, std::string(head, static_cast<size_t>(length)));
}

// What one start in the engine came to, read on the thread that made it.
struct StartResult {
  bool placed = false;
  TarnelFailure failure{};   // refused: why
  int64_t retry_after = -1;  // refused with a status: the seconds its Retry-After asked
  std::string shown, saved;  // placed: the row's link, the file written
  int64_t length = -1;
  TarnelContinueInfo how{};  // a continuation placed: how it began
  uint64_t download_id = 0;  // the engine's id of the start, placed or refused; 0 for none
};

// Told the engine's id of a start as soon as the start has it.
void TellBegin(void* context, uint64_t id) {
  (*static_cast<const std::function<void(uint64_t)>*>(context))(id);
}

StartResult StartInEngine(MultiTaskDown& manager, const StartRequest& r,
                          const StartQueue::Settings& settings,
                          const std::function<void(uint64_t)>& begun) {
  const std::string& identity = settings.user_agent;
  std::vector<char> link = Writable(r.link);
  std::vector<char> target = Writable(r.path);
  const DownloadOptions& o = r.options;
  std::vector<const char*> fields;
  for (const std::string& field : o.headers) fields.push_back(field.c_str());
  TarnelRequestOptions request{};
  request.user_agent = !o.user_agent.empty() ? o.user_agent.c_str()
                       : !identity.empty()   ? identity.c_str()
                                             : nullptr;
  request.own_identity = identity.empty() ? 0 : 1;
  request.referer = o.no_referer ? "" : o.referer_given ? o.referer.c_str() : nullptr;
  request.cookie = o.cookie.empty() ? nullptr : o.cookie.c_str();
  request.fields = fields.empty() ? nullptr : fields.data();
  request.field_count = static_cast<int32_t>(fields.size());
  request.connect_timeout_ms = o.connect_timeout_ms;
  request.receive_timeout_ms = o.receive_timeout_ms;
  request.insecure = o.insecure ? 1 : 0;
  request.rate_limit = o.rate_limit;
  request.keep_partial = o.keep_partial;
  request.keep_changed_partial = o.keep_changed_partial ? 1 : 0;
  request.ca_file = o.ca_file.empty() ? nullptr : o.ca_file.c_str();
  request.proxy_http = o.proxy_http.empty() ? nullptr : o.proxy_http.c_str();
  request.proxy_https = o.proxy_https.empty() ? nullptr : o.proxy_https.c_str();
  request.proxy_user = o.proxy_user.empty() ? nullptr : o.proxy_user.c_str();
  request.no_proxy = o.no_proxy.empty() ? nullptr : o.no_proxy.c_str();
  request.login_user = o.login_given ? o.login_user.c_str() : nullptr;
  request.login_password =
      o.login_given && o.login_password_given ? o.login_password.c_str() : nullptr;
  request.netrc_file = o.netrc_file.empty() ? nullptr : o.netrc_file.c_str();
  request.login_at_once = o.login_at_once ? 1 : 0;
  request.on_begin = TellBegin;
  request.begin_context = const_cast<void*>(static_cast<const void*>(&begun));
  request.cookie_jar = o.cookie_jar != nullptr ? o.cookie_jar : settings.cookie_jar;
  if (o.on_head) {
    request.on_head = TellHead;
    request.head_context = const_cast<void*>(static_cast<const void*>(&o.on_head));
  }
  TarnelStartRequest start{
      r.kind, link.data(), target.data(), r.overwrite ? 1 : 0, r.descriptor, nullptr, 0};
  StartResult result;
  const int started = manager.TarnelFileReaderWithOptions(&start, &request);
  result.download_id = MultiTaskDown::GetLastStartId();
  if (started != 0) {
    result.failure = MultiTaskDown::GetLastStartError();
    result.retry_after = MultiTaskDown::GetLastRetryAfter();
    return result;
  }
  result.placed = true;
  // Filled by the engine, always terminated.
  std::unique_ptr<char[]> shown(new char[kMaxShownLink]);
  std::unique_ptr<char[]> saved(new char[sizeof(TASK_INFO::save_path)]);
  shown[0] = saved[0] = '\0';
  MultiTaskDown::GetLastStart(shown.get(), static_cast<int>(kMaxShownLink), saved.get(),
                              static_cast<int>(sizeof(TASK_INFO::save_path)), &result.length);
  result.shown = shown.get();
  result.saved = saved.get();
  if (IsContinuation(r.kind)) result.how = MultiTaskDown::GetLastContinue();
  return result;
}

}  // namespace

struct StartQueue::Job {
  JobView view;
  StartRequest request;  // as added
  // The next start: the request's, then, after the download was cut off,
  // a continuation of its file.
  int32_t next_kind;
  std::string next_path;
  Clock::time_point due;     // kRetrying: when it is tried again
  bool stop_wanted = false;  // Stop came while it started or ran
};

struct StartQueue::Event {
  enum Kind { kPlaced, kContinued, kRetrying, kEnded, kStopInEngine };
  Event(Kind kind_, const JobView& view_) : kind(kind_), view(view_) {}
  Kind kind;
  JobView view;
  TarnelFailure why{};
  TarnelContinueInfo how{};
  int attempt = 0;
  std::chrono::seconds pause{0};
  std::string stop_path;  // kStopInEngine
};

StartQueue::StartQueue(MultiTaskDown& manager, Settings settings, Listener* listener,
                       DownloadOptionsStore* store)
    : manager_(manager), settings_(settings), listener_(listener), store_(store) {
  threads_.emplace_back([this] { Supervise(); });
}

StartQueue::~StartQueue() {
  Close();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
}

JobId StartQueue::Add(StartRequest request) {
  std::vector<Event> events;
  JobId id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto job = std::make_unique<Job>();
    id = ++last_id_;
    job->view.id = id;
    job->view.link = request.link;
    if (request.kind != TARNEL_START_FOLDER) job->view.save_path = request.path;
    job->next_kind = request.kind;
    job->next_path = request.path;
    job->request = std::move(request);
    Job* added = job.get();
    jobs_[id] = std::move(job);
    ++unfinished_;
    if (closed_) {
      SetState(*added, JobState::kCancelled, events);
    } else {
      waiting_.push_back(added);
      WantWorker();
      if (workers_ == 0) {
        // Not a thread to start it on.
        waiting_.pop_back();
        SetState(*added, JobState::kFailed, events);
      }
      Nudge();
    }
  }
  Dispatch(events);
  return id;
}

void StartQueue::NoteEnd(const std::string& save_path, bool completed, const TarnelFailure& how) {
  std::vector<Event> events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --in_table_;
    table_full_ = false;
    auto running = running_.find(save_path);
    if (running == running_.end()) {
      early_ends_[save_path] = {completed, how};
    } else {
      ApplyEnd(*running->second, completed, how, events);
    }
    Nudge();  // a slot came free
  }
  Dispatch(events);
}

void StartQueue::Stop(JobId id) {
  std::vector<Event> events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Job* found = JobOf(id);
    if (found == nullptr) return;
    Job& job = *found;
    switch (job.view.state) {
      case JobState::kWaiting:
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &job));
        SetState(job, JobState::kStopped, events);
        break;
      case JobState::kRetrying:
        due_.erase({job.due, job.view.id});
        SetState(job, JobState::kStopped, events);
        break;
      case JobState::kStarting:
        job.stop_wanted = true;
        // A start into a file is refused by its path; one into a folder is
        // stopped once placed.
        if (job.next_kind != TARNEL_START_FOLDER && !job.next_path.empty()) {
          Event stop{Event::kStopInEngine, job.view};
          stop.stop_path = job.next_path;
          events.push_back(stop);
        }
        break;
      case JobState::kRunning: {
        job.stop_wanted = true;
        Event stop{Event::kStopInEngine, job.view};
        stop.stop_path = job.view.save_path;
        events.push_back(stop);
        break;
      }
      default:
        break;
    }
  }
  Dispatch(events);
}

void StartQueue::Close() {
  std::vector<Event> events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (Job* job : waiting_) SetState(*job, JobState::kCancelled, events);
    waiting_.clear();
    // A retry that is called off leaves the job as its last try left it: a
    // partial file kept, or the start refused.
    for (const auto& due : due_) SetState(*JobOf(due.second), JobState::kFailed, events);
    due_.clear();
    work_.notify_all();
    supervise_.notify_all();
    split_free_.notify_all();
  }
  Dispatch(events);
}

bool StartQueue::InEngine() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_engine_ > 0;
}

bool StartQueue::AllFinal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unfinished_ == 0;
}

std::vector<JobView> StartQueue::Jobs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<JobView> views;
  views.reserve(jobs_.size());
  for (const auto& job : jobs_) views.push_back(job.second->view);
  return views;
}

bool StartQueue::Find(JobId id, JobView* view) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Job* job = JobOf(id);
  if (job == nullptr) return false;
  *view = job->view;
  return true;
}

bool StartQueue::Forget(JobId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = jobs_.find(id);
  // A job not final may still be in a start, a list or a retry's schedule.
  if (found == jobs_.end() || !found->second->view.Final()) return false;
  jobs_.erase(found);
  kept_final_.erase(std::remove(kept_final_.begin(), kept_final_.end(), id), kept_final_.end());
  return true;
}

StartQueue::Job* StartQueue::JobOf(JobId id) const {
  auto found = jobs_.find(id);
  return found != jobs_.end() ? found->second.get() : nullptr;
}

void StartQueue::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Job* job = nullptr;
    while (job == nullptr) {
      if (closed_) return;
      const Clock::time_point now = Clock::now();
      job = TakeNext(now);
      if (job != nullptr) {
        last_taken_ = now;
        break;
      }
      const Clock::time_point look = NextLook(now);
      if (look == Clock::time_point::max()) {
        work_.wait(lock);
      } else {
        work_.wait_until(lock, look);
      }
    }
    ++busy_;
    // Another idle worker may find a job to take, or the supervisor none.
    Nudge();
    std::vector<Event> events;
    RunStart(lock, *job, events);
    --busy_;
    lock.unlock();
    Dispatch(events);
    lock.lock();
  }
}

void StartQueue::Supervise() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!closed_) {
    const Clock::time_point now = Clock::now();
    const bool due_now = !due_.empty() && due_.begin()->first <= now;
    const size_t takeable = waiting_.size() + (due_now ? 1 : 0);
    const size_t limit = Limit();
    const bool starved =
        workers_ > 0 && workers_ < limit && busy_ >= workers_ && takeable > 0 && SlotFree(now);
    if (!starved) {
      supervise_.wait(lock);
      continue;
    }
    // Every worker is in a start that has not let it take another for a
    // moment (servers slow to answer): twice as many, up to one per slot.
    if (now - last_taken_ >= kGrowAfter) {
      AddWorkers(std::min({workers_, limit - workers_, takeable}));
      last_taken_ = now;
    }
    supervise_.wait_for(lock, kGrowAfter);
  }
}

void StartQueue::RunStart(std::unique_lock<std::mutex>& lock, Job& job,
                          std::vector<Event>& events) {
  StartRequest request = job.request;
  request.kind = job.next_kind;
  request.path = job.next_path;
  if (IsContinuation(request.kind) && request.stored_options && store_ != nullptr) {
    lock.unlock();
    DownloadOptions stored;
    if (store_->Find(request.path, &stored)) {
      stored.on_head = request.options.on_head;
      // The store keeps no proxy and no login: the continuation goes
      // through the proxies of this run, never around them, with its logins.
      stored.proxy_http = request.options.proxy_http;
      stored.proxy_https = request.options.proxy_https;
      stored.proxy_user = request.options.proxy_user;
      stored.no_proxy = request.options.no_proxy;
      stored.login_given = request.options.login_given;
      stored.login_user = request.options.login_user;
      stored.login_password = request.options.login_password;
      stored.login_password_given = request.options.login_password_given;
      // Nor what this continuation may do to the partial file.
      stored.keep_partial = request.options.keep_partial;
      stored.keep_changed_partial = request.options.keep_changed_partial;
      request.options = std::move(stored);
    }
    lock.lock();
  }
  // What a job's own download wrote in this queue is its own to replace.
  if (job.view.started) request.options.keep_partial = 0;
  // Starts that want another split setting than the one under way wait for
  // those to end: the engine reads its one setting while a start runs.
  const Split want{std::max(1, request.options.connections), request.options.min_split};
  split_free_.wait(lock, [&] { return closed_ || split_users_ == 0 || split_ == want; });
  if (closed_) {
    --starting_;
    --in_engine_;
    SetState(job, job.view.started ? JobState::kFailed : JobState::kCancelled, events);
    return;
  }
  if (split_ != want) {
    MultiTaskDown::SetConnections(want.first, want.second);
    split_ = want;
  }
  ++split_users_;
  lock.unlock();
  // The job knows its download's id while the start runs, so that a host
  // that reads the engine's snapshot and then the jobs finds every placed
  // download's job.
  StartResult result = StartInEngine(manager_, request, settings_, [this, &job](uint64_t id) {
    std::lock_guard<std::mutex> begun(mutex_);
    job.view.download_id = id;
  });
  lock.lock();
  if (--split_users_ == 0) split_free_.notify_all();
  --in_engine_;
  --starting_;
  if (result.download_id != 0) job.view.download_id = result.download_id;
  if (result.placed) {
    ++in_table_;
    job.view.started = true;
    job.view.shown_link = result.shown;
    job.view.save_path = result.saved;
    job.view.length = result.length;
    job.view.failure = TarnelFailure{};
    job.next_path = result.saved;
    if (IsContinuation(request.kind)) {
      Event continued{Event::kContinued, job.view};
      continued.how = result.how;
      events.push_back(continued);
    }
    SetState(job, JobState::kRunning, events);
    running_[result.saved] = &job;
    // A stream has no row to keep options beside.
    if (store_ != nullptr && request.kind != TARNEL_START_STREAM)
      store_->Remember(result.saved, request.options);
    events.push_back(Event(Event::kPlaced, job.view));
    auto early = early_ends_.find(result.saved);
    if (early != early_ends_.end()) {
      EndSeen end = early->second;
      early_ends_.erase(early);
      ApplyEnd(job, end.completed, end.how, events);
    } else if (job.stop_wanted) {
      Event stop{Event::kStopInEngine, job.view};
      stop.stop_path = result.saved;
      events.push_back(stop);
    }
  } else {
    job.view.failure = result.failure;
    const int cause = result.failure.cause;
    if (cause == TARNEL_CAUSE_TABLE_FULL && !closed_ && !job.stop_wanted) {
      // Another host's start took the last free slot first: first in line
      // again, until a download ends.
      table_full_ = true;
      table_full_at_ = Clock::now();
      SetState(job, JobState::kWaiting, events);
      waiting_.push_front(&job);
    } else if (cause == TARNEL_CAUSE_STOPPED || job.stop_wanted) {
      SetState(job, JobState::kStopped, events);
    } else if (!closed_ && job.view.attempts < settings_.retries &&
               StartRetried(result.failure, job.view.started)) {
      ScheduleRetry(job, result.failure, RetryPause(job.view.attempts + 1, result.retry_after),
                    events);
    } else {
      SetState(job, JobState::kFailed, events);
    }
  }
}

StartQueue::Job* StartQueue::TakeNext(Clock::time_point now) {
  if (!SlotFree(now)) return nullptr;
  Job* job = nullptr;
  // A retry that is due goes first: its download was under way, or tried.
  if (!due_.empty() && due_.begin()->first <= now) {
    job = JobOf(due_.begin()->second);
    due_.erase(due_.begin());
  } else if (!waiting_.empty()) {
    job = waiting_.front();
    waiting_.pop_front();
  } else {
    return nullptr;
  }
  job->view.state = JobState::kStarting;
  ++starting_;
  ++in_engine_;
  return job;
}

StartQueue::Clock::time_point StartQueue::NextLook(Clock::time_point now) const {
  Clock::time_point look = Clock::time_point::max();
  if (!due_.empty()) look = due_.begin()->first;
  const bool work = !waiting_.empty() || (!due_.empty() && due_.begin()->first <= now);
  if (work) look = std::min(look, now + kSlotRecheck);
  return look;
}

bool StartQueue::SlotFree(Clock::time_point now) const {
  if (table_full_ && now - table_full_at_ < kSlotRecheck) return false;
  return Occupied() + starting_ < Limit();
}

unsigned long StartQueue::Limit() const {
  const unsigned long slots = manager_.GetMaxTaskCount();
  return settings_.parallel > 0 ? std::min(settings_.parallel, slots) : slots;
}

// The engine's count is the bound of its slot scan (one past the highest
// slot in use), which stays high while a download in a late slot runs even
// with every lower slot free; the downloads this queue placed and has not
// seen end are the slots really in use. The smaller of the two, so that an
// end that went unreported cannot hold the starts back for longer than the
// engine's own count would.
unsigned long StartQueue::Occupied() const {
  const unsigned long bound = manager_.GetAllTaskCount();
  const unsigned long ours = in_table_ > 0 ? static_cast<unsigned long>(in_table_) : 0;
  return std::min(bound, ours);
}

void StartQueue::ApplyEnd(Job& job, bool completed, const TarnelFailure& how,
                          std::vector<Event>& events) {
  auto running = running_.find(job.view.save_path);
  if (running != running_.end() && running->second == &job) running_.erase(running);
  if (completed) {
    job.view.failure = TarnelFailure{};
    if (store_ != nullptr) store_->Forget(job.view.save_path);
    SetState(job, JobState::kCompleted, events);
    return;
  }
  job.view.failure = how;
  if (how.cause == TARNEL_CAUSE_STOPPED || job.stop_wanted) {
    SetState(job, JobState::kStopped, events);
    return;
  }
  // Bytes given to a stream cannot be taken back: neither continued nor
  // started again.
  if (!closed_ && EndRetried(how.cause) && job.request.kind != TARNEL_START_STREAM &&
      job.view.attempts < settings_.retries) {
    job.next_kind = settings_.continue_any ? TARNEL_START_CONTINUE_ANY : TARNEL_START_CONTINUE;
    job.next_path = job.view.save_path;
    ScheduleRetry(job, how, RetryPause(job.view.attempts + 1, -1), events);
    return;
  }
  SetState(job, JobState::kFailed, events);
}

void StartQueue::SetState(Job& job, JobState state, std::vector<Event>& events) {
  const bool was_final = job.view.Final();
  job.view.state = state;
  if (!was_final && job.view.Final()) {
    --unfinished_;
    events.push_back(Event(Event::kEnded, job.view));
    // Final jobs are in no list and no start: only jobs_ holds them. The
    // one just ended is the last in line, so never forgotten here while a
    // caller still holds it.
    if (settings_.keep_final > 0) {
      kept_final_.push_back(job.view.id);
      while (kept_final_.size() > settings_.keep_final) {
        jobs_.erase(kept_final_.front());
        kept_final_.pop_front();
      }
    }
  }
}

void StartQueue::ScheduleRetry(Job& job, const TarnelFailure& why, std::chrono::seconds pause,
                               std::vector<Event>& events) {
  ++job.view.attempts;
  job.due = Clock::now() + pause;
  SetState(job, JobState::kRetrying, events);
  due_.insert({job.due, job.view.id});
  Event retrying{Event::kRetrying, job.view};
  retrying.why = why;
  retrying.attempt = job.view.attempts;
  retrying.pause = pause;
  events.push_back(retrying);
  Nudge();  // an idle worker waits for it
}

void StartQueue::Nudge() {
  if (waiting_.empty() && due_.empty()) return;
  if (workers_ > busy_) {
    work_.notify_one();
  } else if (workers_ < Limit()) {
    supervise_.notify_one();
  }
}

void StartQueue::AddWorkers(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // the workers there are go on
    }
    ++workers_;
  }
}

void StartQueue::WantWorker() {
  const size_t idle = workers_ - busy_;
  if (idle < waiting_.size() && workers_ < std::min<size_t>(kFirstWorkers, Limit())) AddWorkers(1);
}

void StartQueue::Dispatch(const std::vector<Event>& events) {
  for (const Event& event : events) {
    if (event.kind == Event::kStopInEngine) {
      manager_.StopDownload(event.stop_path.c_str());
      continue;
    }
    if (listener_ == nullptr) continue;
    switch (event.kind) {
      case Event::kPlaced:
        listener_->Placed(event.view);
        break;
      case Event::kContinued:
        listener_->Continued(event.view, event.how);
        break;
      case Event::kRetrying:
        listener_->Retrying(event.view, event.why, event.attempt, event.pause);
        break;
      case Event::kEnded:
        listener_->Ended(event.view);
        break;
      default:
        break;
    }
  }
}

}  // namespace hostkit
