// Downloads: the engine as the window uses it. Owns the engine's session
// (sockets, the download manager, the history folder) and runs every call
// that may wait for a server or for the engine's lock off the window's
// thread: starts and continuations through the host kit's start queue
// (every link queued until a slot of the engine's table is free, and
// started with the options kept beside its row), removals and history
// reads one after another on a thread of their own. It hears of the
// engine's changes from the kit's watcher, never by asking again and again.
// Results come back as signals on the window's thread.
#ifndef TARNEL_DESKTOP_DOWNLOADS_H
#define TARNEL_DESKTOP_DOWNLOADS_H

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "DownloadOptionsStore.h"
#include "DownloadSnapshot.h"
#include "MultiTaskDown.h"
#include "StartQueue.h"
#include "StateWatcher.h"
#include "TarnelCookieJar.h"
#include "network_settings.h"

namespace tarnel_desktop {

// What the window knows of a download it started in this run.
enum class JobState {
  kStarting,  // queued, or its start runs (connect, request, answer)
  kRunning,   // in the engine's table
  kStopped,   // stopped by the user: its row and partial file kept
  kFailed,    // refused, or ended before it was whole
  kDone,      // whole
};

struct Job {
  QString link;       // as started (unwrapped)
  QString shown;      // the link its row shows (the last hop's), once running
  QString save_path;  // chosen by the window, or by the engine once running
  JobState state = JobState::kStarting;
  QString cause;  // why it failed
  // Stop was asked for while the start ran: the download is stopped as soon
  // as its start places it.
  bool stop_wanted = false;
  hostkit::JobId id = 0;     // in the start queue
  bool into_folder = false;  // started into the folder save_path
};

// What the history records of a file's version (MultiTaskDown::GetFileRecord).
struct FileFacts {
  bool known = false;
  QString start_link, final_link, etag, last_modified;
  uint64_t total = 0;
  bool split = false;
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // written: first, end (one past)
};

// The history's rows as read (hostkit::HistoryRows), shared by the window
// and the builder of its rows.
using SnapshotRows = std::shared_ptr<const std::vector<hostkit::DownloadRow>>;

class Downloads : public QObject {
  Q_OBJECT

 public:
  // Starts the engine with its history in the folder it shares with
  // tarndown (hostkit::HistoryFolder), made private to the user when
  // missing.
  explicit Downloads(QObject* parent = nullptr);
  // Gives up starts under way and shuts the engine down.
  ~Downloads() override;

  // Starts link into save_path (a file), or into the folder folder under
  // the name its answer gives when save_path is empty: an existing file of
  // that name is replaced with overwrite, else the download takes
  // "name (1).ext".
  void Start(const QString& link, const QString& save_path, const QString& folder,
             bool overwrite = false);
  // The same, with request options (the browser's cookie, Referer and
  // User-Agent).
  void StartWith(const QString& link, const QString& save_path, const QString& folder,
                 hostkit::DownloadOptions options, bool overwrite = false);
  // Continues the partial file save_path of link (checked against the
  // server's version), or starts it again when it cannot be continued,
  // with the options the download was started with.
  void Continue(const QString& link, const QString& save_path);

  // Reads the history's rows (the running table's, with what each file
  // holds, and the finished table's) off this thread; historyRead follows.
  void ReadHistory();

  // Stops the engine's download id, off this thread: its row and partial
  // file stay, and its end (cause: stopped) follows as ended.
  void Stop(uint64_t id);
  // Sets the speed limit of the engine's download id, off this thread (0
  // lifts it); a download not running is left alone.
  void SetLimit(uint64_t id, uint64_t bytes_per_second);
  // The start queue's jobs as they stand; any thread while this object
  // lives.
  std::vector<hostkit::JobView> QueueViews() const;
  // Stops the download of job, whose start may still be connecting: a start
  // into a file is refused, a start into a folder (whose file is not named
  // before the answer) is stopped as soon as it is placed. Either way the
  // job shows as stopped at once.
  void StopJob(int job);
  // Removes the download of save_path through the host kit, off this
  // thread: one that runs here is stopped first; its rows (the finished
  // table's too with finished_rows), the record of its file's version, its
  // ranges and, with delete_file, the file go. One that another program's
  // download writes is left as it is, and removeRefused follows. The
  // history is read again afterwards.
  void Remove(const QString& save_path, bool finished_rows, bool delete_file);

  const std::vector<Job>& jobs() const { return jobs_; }
  // The job whose row shows link, or whose save path is path; null if none.
  const Job* JobOfShownLink(const QString& link) const;
  const Job* JobOfPath(const QString& path) const;
  bool HistoryUsable() const { return history_ok_; }
  QString history_folder() const { return history_; }
  // Starts in progress.
  int Starting() const;
  // Starts in progress and downloads of this run that have not ended.
  int Active() const;
  // The connections each download started from now on may use (1 to 16):
  // a file of at least split_from bytes gets them all, a smaller one one
  // for each split_from / count bytes. Continuations keep their own.
  void SetConnections(int count, uint64_t split_from);

  // Reads what the history records of save_path's version off this thread;
  // factsRead follows.
  void ReadFacts(const QString& save_path);

  // Asks link's server, off this thread, what name a download into a folder
  // would take: the one Content-Disposition offers, else the last link's
  // after redirects, made safe; nameProbed follows with id (the name empty
  // when the answer was not a 200 or no server answered), and lengthProbed
  // with the length it announced (-1 for none).
  void ProbeName(int id, const QString& link);

  // Queues request as a job of its own (its row shown as any other's) for
  // another host of the queue, the remote control; returns its id in the
  // queue, 0 when it was refused at once (the window's proxy settings
  // cannot be used). StopQueued stops it as StopJob would.
  hostkit::JobId QueueForeign(hostkit::StartRequest request);
  void StopQueued(hostkit::JobId id);
  // Also tells listener of every job's news, on the queue's threads (null:
  // no more, once this returns).
  void SetForeignListener(hostkit::StartQueue::Listener* listener);
  // The proxies of the starts, continuations and name checks from now on.
  // With a problem, starts fail at once and name checks find no name:
  // nothing connects directly instead.
  void SetProxy(ProxyOptions proxy);
  const ProxyOptions& proxy() const { return proxy_; }
  // Fills in the login each start and continuation of a link takes (none
  // when it leaves options alone); called on the window's thread.
  using LoginFiller = std::function<void(const QString& link, hostkit::DownloadOptions* options)>;
  void SetLoginFiller(LoginFiller filler) { login_filler_ = std::move(filler); }
  // Starts the link of job again as it was started (after a login was
  // given, say), as a new job.
  void Retry(int job);

  // Runs every job queued off this thread and waits for it (tests, quit).
  void WaitIdle();

 signals:
  void jobsChanged();
  // A download of this run ended: completed, stopped by the user, or failed
  // with cause.
  void ended(const QString& save_path, bool completed, bool stopped, const QString& cause);
  void historyRead(const tarnel_desktop::SnapshotRows& rows);
  // The engine's snapshot changed (at most a few times a second).
  void statesChanged();
  // A removal was refused: another download writes save_path.
  void removeRefused(const QString& save_path);
  void nameProbed(int id, const QString& link, const QString& name);
  // The start of job was refused for want of a login: the proxy's (a 407)
  // with proxy, else its server's (a 401).
  void loginAsked(int job, bool proxy);
  void lengthProbed(int id, const QString& link, qint64 length);
  void factsRead(const QString& save_path, const tarnel_desktop::FileFacts& facts);

 private:
  // Runs call on this object's thread. What call holds is handed over under
  // a lock of the standard library's, so that ThreadSanitizer sees the
  // order (Debian's Qt orders its events with locks it cannot see).
  void Post(std::function<void()> call);
  void RunPosted();
  // Runs call on a thread of pool, handed over under a lock of the
  // standard library's for the same reason.
  void RunOn(QThreadPool& pool, std::function<void()> call);
  void OnStarted(int job, bool ok, const QString& shown, const QString& path, const QString& cause);
  void OnEnded(const QString& path, bool completed, bool stopped, const QString& cause);
  static void EndCallback(void* context, const char* url, const char* save_path, int completed,
                          const TarnelFailure* how);
  class QueueListener;
  // Queues a start as the job at the end of jobs_.
  void Queue(hostkit::StartRequest request);

  ProxyOptions proxy_;
  LoginFiller login_filler_;
  MultiTaskDown manager_;
  QString history_;
  bool history_ok_ = false;
  int connections_ = 1;
  uint64_t min_split_ = 0;
  std::vector<Job> jobs_;
  // Ends that came before their start's result.
  struct EarlyEnd {
    QString path;
    bool completed;
    bool stopped;
    QString cause;
  };
  std::vector<EarlyEnd> early_ends_;
  QHash<hostkit::JobId, int> job_of_id_;  // the index in jobs_ of each queued job
  std::unique_ptr<hostkit::DownloadOptionsStore> store_;
  // The cookies the servers set during this session, sent back to them on
  // later requests of any download (never written to disk).
  struct JarFree {
    void operator()(TarnelCookieJar* jar) const { TarnelCookieJarFree(jar); }
  };
  std::unique_ptr<TarnelCookieJar, JarFree> cookies_{TarnelCookieJarCreate()};
  std::unique_ptr<QueueListener> listener_;
  std::mutex foreign_mutex_;
  hostkit::StartQueue::Listener* foreign_ = nullptr;  // guarded by foreign_mutex_
  std::mutex queue_mutex_;                            // guards queue_ for the engine's end callback
  std::unique_ptr<hostkit::StartQueue> queue_;
  std::mutex facts_mutex_;
  std::unique_ptr<QString> facts_wanted_;  // guarded by facts_mutex_
  std::mutex pooled_mutex_;
  // Calls waiting for a thread of each pool, oldest first; guarded by
  // pooled_mutex_.
  std::map<QThreadPool*, std::deque<std::function<void()>>> pooled_;
  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;  // guarded by posted_mutex_
  QThreadPool starts_;                         // stops, limits and probes
  QThreadPool serial_;                         // removals and history reads, one at a time
  // Tells of the engine's changes; made last, ended first.
  std::unique_ptr<hostkit::StateWatcher> watcher_;
};

}  // namespace tarnel_desktop

Q_DECLARE_METATYPE(tarnel_desktop::SnapshotRows)
Q_DECLARE_METATYPE(tarnel_desktop::FileFacts)

#endif  // TARNEL_DESKTOP_DOWNLOADS_H
