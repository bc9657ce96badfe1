/*
 * Serves the window's downloads to JSON-RPC clients. A request passes from the server through the
 * dispatcher to the session, which acts on an Engine that forwards to Downloads; notifications go
 * back from the session to the server. The constructor makes the engine and session, and nothing
 * listens until Listen has found a secret and made the other two.
 */
#include "remote_control.h"

#include <QObject>

#include "RpcSecret.h"

namespace tarnel_desktop {

std::string WindowSecretFile() {
  // Swaps the file name and keeps the folder: "/a/b/x" becomes "/a/b/window-rpc-secret". A path
  // without a slash gives "", which WindowSecret reports as a missing home folder.
  std::string path = tarnel_rpc::DefaultSecretFile();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash + 1) + "window-rpc-secret";
}

QString WindowSecret(QString* why) {
  std::string secret, problem;
  const std::string path = WindowSecretFile();
  if (path.empty()) problem = "no home folder";
  if (problem.empty() && tarnel_rpc::LoadOrCreateSecret(path, &secret, &problem))
    return QString::fromStdString(secret);
  if (why != nullptr) *why = QString::fromStdString(problem);
  return QString();
}

// The window's downloads as the session's engine.
class RemoteControl::Engine : public tarnel_rpc::Aria2Engine {
 public:
  explicit Engine(Downloads& downloads) : downloads_(downloads) {}
  hostkit::JobId Add(hostkit::StartRequest request) override {
    return downloads_.QueueForeign(std::move(request));
  }
  void Stop(hostkit::JobId job) override { downloads_.StopQueued(job); }
  void SetLimit(uint64_t download_id, uint64_t bytes_per_second) override {
    downloads_.SetLimit(download_id, bytes_per_second);
  }
  void SetListener(hostkit::StartQueue::Listener* listener) override {
    downloads_.SetForeignListener(listener);
  }
  std::string HistoryFolder() const override {
    return downloads_.HistoryUsable() ? downloads_.history_folder().toStdString() : std::string();
  }
  std::string HistoryProblem() const override {
    return downloads_.HistoryUsable() ? std::string() : "the history folder cannot be used";
  }

 private:
  Downloads& downloads_;
};

RemoteControl::RemoteControl(Downloads& downloads, const QString& folder)
    : engine_(std::make_unique<Engine>(downloads)) {
  tarnel_rpc::Aria2Session::Settings settings;
  settings.roots.push_back(folder.toStdString());
  settings.dir = folder.toStdString();
  settings.session_file = "window-session.json";
  session_ = std::make_unique<tarnel_rpc::Aria2Session>(settings, *engine_);
}

RemoteControl::~RemoteControl() {
  // Taken down from the outside in, since each object holds a reference to the one released after
  // it.
  server_.reset();
  dispatcher_.reset();
  session_.reset();
}

bool RemoteControl::Listen(quint16 port, QString* why) {
  QString problem;
  const QString secret = WindowSecret(&problem);
  // Without a secret no server is made at all.
  if (secret.isEmpty()) {
    *why = problem;
    return false;
  }
  dispatcher_ = std::make_unique<tarnel_rpc::RpcDispatcher>(*session_, secret.toStdString());
  server_ = std::make_unique<tarnel_rpc::RpcServer>(*dispatcher_);
  std::string failed;
  if (!server_->Listen(port, false, &failed)) {
    *why = QString::fromStdString(failed);
    // With server_ empty again, port() returns 0 after a failed attempt.
    server_.reset();
    return false;
  }
  QObject::connect(session_.get(), &tarnel_rpc::Aria2Session::notify, server_.get(),
                   &tarnel_rpc::RpcServer::Notify);
  return true;
}

}  // namespace tarnel_desktop
