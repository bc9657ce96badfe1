// RemoteControl: the window's downloads offered over aria2's JSON-RPC, as
// tarnel-daemon offers its own (the same session, dispatcher and server),
// on loopback only and always behind the window's own secret. What is added
// remotely is queued through the window's Downloads, so it shows as the
// window's rows.
#ifndef TARNEL_DESKTOP_REMOTE_CONTROL_H
#define TARNEL_DESKTOP_REMOTE_CONTROL_H

#include <QString>
#include <memory>
#include <string>

#include "Aria2Engine.h"
#include "Aria2Session.h"
#include "RpcDispatcher.h"
#include "RpcServer.h"
#include "downloads.h"

namespace tarnel_desktop {

// $XDG_CONFIG_HOME/tarnel/window-rpc-secret (0600), beside the daemon's.
std::string WindowSecretFile();
// The window's secret, made on first use; "" with why when it cannot be.
QString WindowSecret(QString* why = nullptr);

class RemoteControl {
 public:
  // Drives downloads (which must outlive it); requests save into folder.
  RemoteControl(Downloads& downloads, const QString& folder);
  ~RemoteControl();

  // Listens on port of the loopback addresses (0: one the system picks);
  // false with why.
  bool Listen(quint16 port, QString* why);
  quint16 port() const { return server_ ? server_->port() : 0; }

 private:
  class Engine;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<tarnel_rpc::Aria2Session> session_;
  std::unique_ptr<tarnel_rpc::RpcDispatcher> dispatcher_;
  std::unique_ptr<tarnel_rpc::RpcServer> server_;
};

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_REMOTE_CONTROL_H
