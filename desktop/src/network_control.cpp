#include "network_control.h"

#include <QSettings>
#include <QUrl>

#include "downloads.h"
#include "network_page.h"

namespace tarnel_desktop {
namespace {

// Where the user of a remembered proxy login is kept (the user only: its
// password is in the secret store).
QString UserSetting(const SecretKey& key) {
  return QStringLiteral("network/login_user/%1/%2:%3").arg(key.kind, key.host).arg(key.port);
}

}  // namespace

NetworkControl::NetworkControl(Downloads* downloads, QWidget* window,
                               std::unique_ptr<SecretStore> store)
    : QObject(window), downloads_(downloads), window_(window), store_(std::move(store)) {
  connect(downloads_, &Downloads::loginAsked, this, &NetworkControl::OnLoginAsked);
  Apply();
}

NetworkControl::~NetworkControl() = default;

void NetworkControl::Apply() {
  QSettings settings;
  ProxyOptions proxy = CurrentProxyOptions(settings, store_.get());
  const bool proxied = proxy.problem.isEmpty() && (!proxy.http.empty() || !proxy.https.empty());
  if (proxied && !session_proxy_user_.empty()) {
    // The login given in this session's dialog wins over the settings'.
    proxy.user = session_proxy_user_;
  } else if (proxied && proxy.user.empty()) {
    // A proxy whose settings name no login takes one remembered for it.
    SecretKey key;
    QString password;
    ProxyHostPort(!proxy.http.empty() ? proxy.http : proxy.https, &key.host, &key.port);
    key.kind = QStringLiteral("proxy");
    key.host = key.host.toLower();
    key.user = settings.value(UserSetting(key)).toString();
    if (!key.user.isEmpty() && store_->Lookup(key, &password))
      proxy.user = (key.user + QLatin1Char(':') + password).toStdString();
  }
  downloads_->SetProxy(std::move(proxy));
}

void NetworkControl::ShowDialog() {
  NetworkDialog dialog(store_.get(), window_);
  if (dialog.exec() == QDialog::Accepted) {
    session_proxy_user_.clear();
    Apply();
  }
}

bool NetworkControl::ProxyKeyOf(const QString& link, SecretKey* key, QString* user) const {
  const ProxyOptions& proxy = downloads_->proxy();
  const bool https = link.startsWith(QLatin1String("https:"), Qt::CaseInsensitive);
  const std::string& used = https ? proxy.https : proxy.http;
  if (used.empty()) return false;
  key->kind = QStringLiteral("proxy");
  ProxyHostPort(used, &key->host, &key->port);
  key->host = key->host.toLower();
  const QString given = QString::fromStdString(proxy.user);
  *user = given.section(QLatin1Char(':'), 0, 0);
  return !key->host.isEmpty();
}

void NetworkControl::OnLoginAsked(int job, bool proxy) {
  if (job < 0 || static_cast<size_t>(job) >= downloads_->jobs().size()) return;
  if (!proxy) {
    // A server's 401: the engine takes a login for a link's own origin
    // with the options of the logins work (DownloadOptions::login_user and
    // login_password). Until it does, the download's cause tells of the
    // refusal and no dialog is opened that could not be acted on.
    // TODO(logins): open the LoginDialog for SecretKey{"server", host,
    // port}, KeepLogin, and Retry with the login in the job's options.
    return;
  }
  const QString link = downloads_->jobs()[job].link;
  SecretKey key;
  QString user;
  if (!ProxyKeyOf(link, &key, &user)) return;
  key.user = user;
  LoginDialog dialog(key, *store_, window_);
  const bool accepted = answer_ ? answer_(&dialog) : dialog.exec() == QDialog::Accepted;
  if (!accepted) return;
  const Login login = dialog.login();
  if (login.user.isEmpty()) return;
  KeepLogin(key, login, store_.get());
  QSettings settings;
  SecretKey kept = key;
  kept.user.clear();
  if (login.remember)
    settings.setValue(UserSetting(kept), login.user);
  else
    settings.remove(UserSetting(kept));
  session_proxy_user_ = (login.user + QLatin1Char(':') + login.password).toStdString();
  Apply();
  downloads_->Retry(job);
}

}  // namespace tarnel_desktop
