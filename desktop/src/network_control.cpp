/*
 * Supplies downloads with proxies and logins, and asks the user when a server or proxy refuses for
 * want of one. Downloads calls back into FillLogin for the login of a link, and its loginAsked
 * signal leads to a dialog, after which the answer is stored and the job retried. Logins live in
 * three places: the session's memory, user names in QSettings, and passwords in the secret store.
 * The session's answer is preferred, and it has to be recorded before Retry so that the new
 * attempt can find it.
 */
#include "network_control.h"

#include <QSettings>
#include <QUrl>

#include "downloads.h"
#include "network_page.h"

namespace tarnel_desktop {
namespace {

// Where the user of a remembered login is kept (the user only: its
// password is in the secret store).
QString UserSetting(const SecretKey& key) {
  // Kind "server", host "example.org" and port 443 give
  // "network/login_user/server/example.org:443". The key's user plays no part, so the same setting
  // is found whether or not it is filled in. Apply rebuilds this same form from the group name.
  return QStringLiteral("network/login_user/%1/%2:%3").arg(key.kind, key.host).arg(key.port);
}

}  // namespace

// The filler captures this object, and FillLogin reads remembered_users_, which Apply fills at the
// end of construction along with handing over the first proxies.
NetworkControl::NetworkControl(Downloads* downloads, QWidget* window,
                               std::unique_ptr<SecretStore> store)
    : QObject(window), downloads_(downloads), window_(window), store_(std::move(store)) {
  connect(downloads_, &Downloads::loginAsked, this, &NetworkControl::OnLoginAsked);
  downloads_->SetLoginFiller(
      [this](const QString& link, hostkit::DownloadOptions* options) { FillLogin(link, options); });
  Apply();
}

NetworkControl::~NetworkControl() = default;

bool NetworkControl::ServerKeyOf(const QString& link, SecretKey* key) {
  const QUrl url(link);
  const QString scheme = url.scheme().toLower();
  if (url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
    return false;
  key->kind = QStringLiteral("server");
  key->host = url.host().toLower();
  key->port = url.port(scheme == QLatin1String("https") ? 443 : 80);
  return true;
}

// Leaves options untouched when no login is known, so the start goes ahead without one and the
// server can still ask.
void NetworkControl::FillLogin(const QString& link, hostkit::DownloadOptions* options) {
  SecretKey key;
  if (!ServerKeyOf(link, &key)) return;
  const QString origin = key.host + QLatin1Char(':') + QString::number(key.port);
  QString user;
  QString password;
  auto given = session_logins_.constFind(origin);
  if (given != session_logins_.constEnd()) {
    user = given->first;
    password = given->second;
  } else {
    // One remembered for that host, its password in the secret store.
    key.user = remembered_users_.value(UserSetting(key));
    // A remembered user whose password the store cannot give counts as no login.
    if (key.user.isEmpty() || !store_->Lookup(key, &password)) return;
    user = key.user;
    // Asked of the store once a session, not with every start of the host.
    session_logins_.insert(origin, qMakePair(user, password));
  }
  // The engine gives it to the link's own origin only, once its server
  // asks, never to another host of a redirect.
  options->login_given = true;
  options->login_user = user.toStdString();
  options->login_password = password.toStdString();
  options->login_password_given = true;
}

// The job index must be valid, which OnLoginAsked checks first. The link is copied out of the job
// list because the dialog runs its own event loop, during which the list may change.
void NetworkControl::AskServerLogin(int job) {
  const QString link = downloads_->jobs()[job].link;
  SecretKey key;
  if (!ServerKeyOf(link, &key)) return;
  const QString origin = key.host + QLatin1Char(':') + QString::number(key.port);
  auto given = session_logins_.constFind(origin);
  // The dialog starts from the user name given earlier in the session, else the remembered one, so
  // a mistyped password need not mean typing the name again.
  key.user = given != session_logins_.constEnd() ? given->first
                                                 : QSettings().value(UserSetting(key)).toString();
  LoginDialog dialog(key, *store_, window_);
  const bool accepted = answer_ ? answer_(&dialog) : dialog.exec() == QDialog::Accepted;
  if (!accepted) return;
  const Login login = dialog.login();
  if (login.user.isEmpty()) return;
  KeepLogin(key, login, store_.get());
  SecretKey host = key;
  host.user.clear();
  QSettings settings;
  // The setting and its copy in memory change together, because FillLogin reads only the copy and
  // Apply may not run before the next start.
  if (login.remember) {
    settings.setValue(UserSetting(host), login.user);
    remembered_users_.insert(UserSetting(host), login.user);
  } else {
    settings.remove(UserSetting(host));
    remembered_users_.remove(UserSetting(host));
  }
  // Kept even when the user chose not to remember it, so other downloads from this host and port
  // do not ask again in this session.
  session_logins_.insert(origin, qMakePair(login.user, login.password));
  downloads_->Retry(job);
}

// Safe to call repeatedly: the remembered users are rebuilt from the settings, while the logins
// given in this session stay.
void NetworkControl::Apply() {
  QSettings settings;
  // The users of remembered server logins, read here rather than with each
  // start.
  remembered_users_.clear();
  const QString group = QStringLiteral("network/login_user/server");
  // Inside the group allKeys gives names such as "example.org:443", so the group is put back in
  // front to match UserSetting. The group must be closed before CurrentProxyOptions, whose full
  // "network/..." names would otherwise be looked up below it.
  settings.beginGroup(group);
  for (const QString& name : settings.allKeys())
    remembered_users_.insert(group + QLatin1Char('/') + name, settings.value(name).toString());
  settings.endGroup();
  ProxyOptions proxy = CurrentProxyOptions(settings, store_.get());
  // Settings with a problem get no login, but are still handed on so that Downloads learns of the
  // problem.
  const bool proxied = proxy.problem.isEmpty() && (!proxy.http.empty() || !proxy.https.empty());
  if (proxied && !session_proxy_user_.empty()) {
    // The login given in this session's dialog wins over the settings'.
    proxy.user = session_proxy_user_;
  } else if (proxied && proxy.user.empty()) {
    // A proxy whose settings name no login takes one remembered for it.
    SecretKey key;
    QString password;
    // ProxyOptions has room for one login, so when the two proxies differ the one for http links
    // decides whose login is looked up.
    ProxyHostPort(!proxy.http.empty() ? proxy.http : proxy.https, &key.host, &key.port);
    key.kind = QStringLiteral("proxy");
    key.host = key.host.toLower();
    key.user = settings.value(UserSetting(key)).toString();
    if (!key.user.isEmpty() && store_->Lookup(key, &password))
      proxy.user = (key.user + QLatin1Char(':') + password).toStdString();
  }
  downloads_->SetProxy(std::move(proxy));
}

// Picks the proxy by the link's scheme and takes the user as the part before the first colon:
// "ann:a:b" gives "ann". A direct connection gives false.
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

// The index is checked before use, with the negative case first because the cast would turn it
// into a huge number.
void NetworkControl::OnLoginAsked(int job, bool proxy) {
  if (job < 0 || static_cast<size_t>(job) >= downloads_->jobs().size()) return;
  if (!proxy) {
    AskServerLogin(job);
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
  // Apply puts the new login into the proxy options, so it must come before Retry or the job would
  // start with the old ones.
  Apply();
  downloads_->Retry(job);
}

}  // namespace tarnel_desktop
