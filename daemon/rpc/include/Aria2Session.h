// Aria2Session: aria2's methods over the engine, through the host kit. Either
// owns the process's engine session (the history folder, the download
// manager, the start queue, the options store) or drives one lent to it
// (Aria2Engine), and owns the downloads' aria2 side: their GIDs, their
// queue of waiting and paused downloads, the results of those that
// stopped, and the options given. At most max-concurrent-downloads run; the others wait in order.
// Figures are the engine's typed states (hostkit::EngineDownloads), read
// again by a request only when the engine's revision of them moved (no
// thread watches them between requests).
//
// A request's dir and out stay inside the download roots (DownloadRoots).
//
// Thread safety: the object's thread only (the queue's and the engine's
// threads hand their news to it). One per process: the engine has one end
// callback.
#ifndef TARNEL_RPC_ARIA2_SESSION_H
#define TARNEL_RPC_ARIA2_SESSION_H

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QString>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Aria2Engine.h"
#include "DownloadOptions.h"
#include "DownloadOptionsStore.h"
#include "DownloadRoots.h"
#include "MultiTaskDown.h"
#include "RpcDispatcher.h"
#include "StartQueue.h"

namespace tarnel_rpc {

class Aria2Session : public QObject, public RpcMethods {
  Q_OBJECT

 public:
  struct Settings {
    std::vector<std::string> roots;  // absolute; the first is the default dir
    std::string dir;                 // the default dir; "" the first root
    int max_concurrent = 5;
    uint64_t overall_limit = 0;  // bytes per second, 0: none
    int retries = 5;
    std::string db_dir;  // the history folder, "" the shared one (own engine only)
    // The file, in the history folder, that keeps the downloads not done.
    std::string session_file = "daemon-session.json";
  };

  // With an engine session of its own.
  explicit Aria2Session(Settings settings, QObject* parent = nullptr);
  // Driving engine, which must outlive it.
  Aria2Session(Settings settings, Aria2Engine& engine, QObject* parent = nullptr);
  // Calls off the starts, stops what runs (partial files and rows stay) and
  // shuts the engine down.
  ~Aria2Session() override;

  bool Call(const QString& method, const QJsonArray& params, RpcResult* result,
            RpcError* error) override;
  void BeginCalls() override;

  // Why the history cannot be used, "" when it can.
  const std::string& history_problem() const { return history_problem_; }

 signals:
  // A download started, paused, stopped (removed), completed or failed:
  // method is aria2's notification.
  void notify(const QString& method, const QString& gid);
  // shutdown or forceShutdown was answered.
  void shutdownRequested();

 private:
  enum class Status { kActive, kWaiting, kPaused, kError, kComplete, kRemoved };
  enum class Want { kNone, kPause, kRemove };
  struct TaskOptions {
    std::string dir;  // resolved, inside a root
    std::string out;  // as given, "" for the answer's name
    int split = 5;
    int per_server = 1;
    uint64_t min_split = 20 * 1024 * 1024;
    uint64_t limit = 0;
    bool check_certificate = true;
    std::vector<std::string> headers;
    std::string referer;
    std::string user_agent;
    // all-proxy for both schemes ("" for the environment's), its
    // credentials (a secret: never shown nor saved) and no-proxy.
    std::string proxy;
    std::string proxy_user;
    std::string proxy_password;
    std::string no_proxy;
    bool no_proxy_given = false;
  };
  struct Task {
    uint64_t gid = 0;
    Status status = Status::kWaiting;
    Want want = Want::kNone;
    std::string link;
    std::string shown_link;
    TaskOptions options;
    std::string save_path;     // once known
    bool started = false;      // a partial file of it is on disk: continued, not started again
    hostkit::JobId job = 0;    // its job in the queue while active
    uint64_t download_id = 0;  // the engine's, once placed
    int64_t completed = 0;
    int64_t total = -1;
    uint64_t speed = 0;
    int connections = 0;
    TarnelFailure failure{};
    bool verified_resume = false;
    std::string resume_how;  // how its last continuation began, "" for none
  };
  class Listener;
  class OwnEngine;

  using Handler = bool (Aria2Session::*)(const QJsonArray&, QJsonValue*, RpcError*);
  static const std::map<QString, Handler>& Handlers();
  // The methods whose results are written as JSON text.
  using TextHandler = bool (Aria2Session::*)(const QJsonArray&, QByteArray*, RpcError*);
  static const std::map<QString, TextHandler>& TextHandlers();

  bool AddUri(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool NotSupported(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool Remove(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool Pause(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool PauseAll(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool Unpause(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool UnpauseAll(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool TellStatus(const QJsonArray& p, QByteArray* r, RpcError* e);
  bool GetUris(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool GetFiles(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool GetServers(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool GetPeers(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool TellActive(const QJsonArray& p, QByteArray* r, RpcError* e);
  bool TellWaiting(const QJsonArray& p, QByteArray* r, RpcError* e);
  bool TellStopped(const QJsonArray& p, QByteArray* r, RpcError* e);
  bool ChangePosition(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool ChangeUri(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool GetOption(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool ChangeOption(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool GetGlobalOption(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool ChangeGlobalOption(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool GetGlobalStat(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool PurgeDownloadResult(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool RemoveDownloadResult(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool GetVersion(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool GetSessionInfo(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool Shutdown(const QJsonArray& p, QJsonValue* r, RpcError* e);
  bool SaveSession(const QJsonArray& p, QJsonValue* r, RpcError* e);

  // The task a GID (or a unique prefix of one) names, or null with *error.
  Task* Find(const QJsonValue& gid, RpcError* error);
  // Reads a request's options into *options (starting from what it holds);
  // false with *error for a value refused.
  bool ReadOptions(const QJsonObject& given, TaskOptions* options, bool for_change,
                   RpcError* error) const;
  static hostkit::DownloadOptions EngineOptions(const TaskOptions& options);
  QJsonObject OptionsObject(const TaskOptions& options) const;
  // A status's JSON text onto *out: the keys of wanted (a set of
  // StatusKey bits), in the order Qt's objects keep them.
  void StatusText(const Task& task, uint32_t wanted, QByteArray* out) const;
  QJsonArray FilesOf(const Task& task) const;
  bool ListOf(const std::deque<uint64_t>& gids, const QJsonArray& p, QByteArray* r, RpcError* e);

  void Schedule();
  void StartTask(Task& task);
  void PauseTask(Task& task);
  // Ends a task: into the stopped results, told as method says.
  void Stop(Task& task, Status status, const char* method);
  void Refresh();
  void Post(std::function<void()> call);
  void RunPosted();
  void Begin();
  void OnPlaced(const hostkit::JobView& view);
  void OnContinued(const hostkit::JobView& view, const TarnelContinueInfo& how);
  void OnEnded(const hostkit::JobView& view);
  Task* TaskOfJob(hostkit::JobId job);
  std::string SessionFile() const;
  void LoadSession();

  Settings settings_;
  DownloadRoots roots_;
  TaskOptions defaults_;  // the global options new downloads start from
  std::string history_folder_;
  std::string history_problem_;
  QString session_id_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<OwnEngine> own_engine_;  // null when lent one
  Aria2Engine* engine_ = nullptr;
  bool figures_changed_ = true;    // a download was placed since the last reading
  uint64_t figures_revision_ = 0;  // the engine's revision of the figures read

  QRandomGenerator64 gids_;  // the GIDs of addUri without one
  std::map<uint64_t, std::unique_ptr<Task>> tasks_;
  std::vector<uint64_t> active_;  // in the order they started
  std::deque<uint64_t> waiting_;  // waiting and paused, in queue order
  std::deque<uint64_t> stopped_;  // the oldest first
  uint64_t stopped_total_ = 0;
  std::map<hostkit::JobId, uint64_t> job_gid_;
  bool shutting_down_ = false;

  int wake_fd_ = -1;  // an eventfd: calls were posted
  std::unique_ptr<QSocketNotifier> wake_;
  std::mutex posted_mutex_;  // guards posted_
  std::vector<std::function<void()>> posted_;
};

}  // namespace tarnel_rpc

#endif  // TARNEL_RPC_ARIA2_SESSION_H
