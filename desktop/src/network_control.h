// The window's side of its network: hands the proxies of the settings to
// the downloads, and answers a proxy's or a server's request for a login
// with the login dialog, starting the download again with it.
#ifndef TARNEL_DESKTOP_NETWORK_CONTROL_H
#define TARNEL_DESKTOP_NETWORK_CONTROL_H

#include <QHash>
#include <QObject>
#include <QPair>
#include <functional>
#include <memory>

#include "DownloadOptions.h"
#include "login_dialog.h"
#include "secret_store.h"

class QWidget;

namespace tarnel_desktop {

class Downloads;

class NetworkControl : public QObject {
  Q_OBJECT

 public:
  // store: where passwords go (the Secret Service's, or the session's when
  // none runs).
  NetworkControl(Downloads* downloads, QWidget* window, std::unique_ptr<SecretStore> store);
  ~NetworkControl() override;

  SecretStore* store() const { return store_.get(); }
  // Hands the proxies the settings name now to the downloads.
  void Apply();

  // How a login dialog is answered: by the user (exec) unless set, as the
  // tests do. Returns true for an accepted dialog.
  using Answer = std::function<bool(LoginDialog*)>;
  void SetAnswer(Answer answer) { answer_ = std::move(answer); }

 private:
  void OnLoginAsked(int job, bool proxy);
  // The proxy that a download of link goes through, as a secret key
  // without its user, and the user named for it; false when there is none.
  bool ProxyKeyOf(const QString& link, SecretKey* key, QString* user) const;
  // The server's key of link (its host and port), without a user.
  static bool ServerKeyOf(const QString& link, SecretKey* key);
  // A server's 401: the login dialog, then the download again with it.
  void AskServerLogin(int job);
  // The login a start of link takes: the one given in this session for its
  // host and port, else one remembered for them.
  void FillLogin(const QString& link, hostkit::DownloadOptions* options);

  Downloads* downloads_;
  QWidget* window_;
  std::unique_ptr<SecretStore> store_;
  Answer answer_;
  // The proxy login given in this session ("USER:PASS"), used when the
  // settings name none.
  std::string session_proxy_user_;
  // Server logins given in this session, by "host:port": user, password.
  QHash<QString, QPair<QString, QString>> session_logins_;
  // The users of remembered server logins, by their settings key.
  QHash<QString, QString> remembered_users_;
};

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_NETWORK_CONTROL_H
