/*
 * Turns the kept proxy settings into the proxy links, login and exclusion list that downloads use.
 * Loading is lenient and replaces unreadable values by defaults, whereas ManualProxyProblem judges
 * a manual proxy strictly, both when the page is saved and again in ProxyOptionsOf, since the
 * settings may have been edited elsewhere. ApplyProxy then copies the outcome into a download's
 * options. ProxyHostPort goes the other way, from a proxy link back to the host and port a login
 * is kept under.
 */
#include "network_settings.h"

#include <QRegularExpression>
#include <QSettings>
#include <QUrl>

#include "ProxyEnvironment.h"
#include "desktop_text.h"

namespace tarnel_desktop {
namespace {

// Covers the characters below space, line breaks and tabs among them, and DEL.
bool HasControl(const QString& text) {
  for (QChar c : text)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
  return false;
}

// A name is made of dot-separated labels that begin and end with a letter or digit, with an
// optional final dot: "my-proxy.lan." passes, "-proxy.lan" does not. A colon marks an IPv6
// address, of which only the characters are checked, not the structure. An empty host fails.
bool IsHostName(const QString& host) {
  static const QRegularExpression name(QStringLiteral(
      "^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*\\.?$"));
  static const QRegularExpression ipv6(QStringLiteral("^[0-9A-Fa-f:.]+$"));
  if (host.size() > 253) return false;
  if (host.contains(QLatin1Char(':'))) return ipv6.match(host).hasMatch();
  return name.match(host).hasMatch();
}

}  // namespace

// These strings serve both as link schemes and as the type's value in the settings. Changing one
// would make types saved earlier load as HTTP.
QString ProxyScheme(ProxyType type) {
  switch (type) {
    case ProxyType::kHttps:
      return QStringLiteral("https");
    case ProxyType::kSocks5:
      return QStringLiteral("socks5");
    case ProxyType::kSocks5h:
      return QStringLiteral("socks5h");
    default:
      return QStringLiteral("http");
  }
}

int DefaultProxyPort(ProxyType type) {
  switch (type) {
    case ProxyType::kHttps:
      return 443;
    case ProxyType::kSocks5:
    case ProxyType::kSocks5h:
      return 1080;
    default:
      return 3128;
  }
}

// Values that are not recognised leave the struct's defaults standing, so an unknown mode means
// the environment and an unknown type means HTTP. The host and user are taken as they are and
// judged later.
NetworkSettings LoadNetworkSettings(QSettings& settings) {
  NetworkSettings network;
  const QString mode = settings.value(QStringLiteral("network/proxy_mode")).toString();
  if (mode == QLatin1String("none")) network.mode = ProxyMode::kNone;
  if (mode == QLatin1String("manual")) network.mode = ProxyMode::kManual;
  const QString type = settings.value(QStringLiteral("network/proxy_type")).toString();
  for (ProxyType t : {ProxyType::kHttp, ProxyType::kHttps, ProxyType::kSocks5, ProxyType::kSocks5h})
    if (type == ProxyScheme(t)) network.type = t;
  network.host = settings.value(QStringLiteral("network/proxy_host")).toString();
  const int port = settings.value(QStringLiteral("network/proxy_port"), 0).toInt();
  // A port such as 70000 becomes 0, the type's usual port, and so does text that is not a number.
  network.port = port >= 0 && port <= 65535 ? port : 0;
  network.user = settings.value(QStringLiteral("network/proxy_user")).toString();
  network.no_proxy = settings.value(QStringLiteral("network/no_proxy")).toString();
  return network;
}

// The manual fields are written in every mode, so a proxy entered once is still there after a
// spell without it.
void SaveNetworkSettings(const NetworkSettings& network, QSettings& settings) {
  const char* mode = network.mode == ProxyMode::kNone     ? "none"
                     : network.mode == ProxyMode::kManual ? "manual"
                                                          : "environment";
  settings.setValue(QStringLiteral("network/proxy_mode"), QString::fromLatin1(mode));
  settings.setValue(QStringLiteral("network/proxy_type"), ProxyScheme(network.type));
  settings.setValue(QStringLiteral("network/proxy_host"), network.host);
  settings.setValue(QStringLiteral("network/proxy_port"), network.port);
  settings.setValue(QStringLiteral("network/proxy_user"), network.user);
  settings.setValue(QStringLiteral("network/no_proxy"), network.no_proxy);
}

// Gives the first problem found. Brackets around the host are dropped before the check, so "[::1]"
// and "::1" are both accepted.
QString ManualProxyProblem(const NetworkSettings& network) {
  QString host = network.host.trimmed();
  if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
    host = host.mid(1, host.size() - 2);
  if (host.isEmpty()) return Tr("the proxy has no host");
  if (!IsHostName(host)) return Tr("the proxy's host is not a host name or address");
  if (network.port < 0 || network.port > 65535) return Tr("the proxy's port is out of range");
  // The login travels as "USER:PASS" and is split at its first colon, so a colon in the user name
  // would move part of it into the password.
  if (network.user.contains(QLatin1Char(':')) || HasControl(network.user))
    return Tr("the proxy's user name has a colon or a control character");
  if (HasControl(network.no_proxy)) return Tr("the no-proxy list has a control character");
  return QString();
}

// No proxy gives empty options, which mean a direct connection. The environment's choice is passed
// on unchecked and without a separate login.
ProxyOptions ProxyOptionsOf(const NetworkSettings& network, const QString& password,
                            const std::function<const char*(const char*)>& lookup) {
  ProxyOptions out;
  if (network.mode == ProxyMode::kNone) return out;
  if (network.mode == ProxyMode::kEnvironment) {
    const hostkit::ProxyChoice choice = hostkit::ProxyFromEnvironment(lookup);
    out.http = choice.http;
    out.https = choice.https;
    out.no_proxy = choice.no_proxy;
    return out;
  }
  out.problem = ManualProxyProblem(network);
  // The links stay empty here, which by themselves would read as a direct connection, so callers
  // have to look at problem first.
  if (!out.problem.isEmpty()) return out;
  QString host = network.host.trimmed();
  if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')))
    host = QLatin1Char('[') + host + QLatin1Char(']');
  const int port = network.port != 0 ? network.port : DefaultProxyPort(network.type);
  const std::string link = (ProxyScheme(network.type) + QStringLiteral("://") + host +
                            QLatin1Char(':') + QString::number(port))
                               .toStdString();
  out.http = out.https = link;
  // A password without a user is dropped.
  if (!network.user.isEmpty())
    out.user = (network.user + QLatin1Char(':') + password).toStdString();
  out.no_proxy = network.no_proxy.trimmed().toStdString();
  return out;
}

// The problem text has no place in the options, so it must have been dealt with before this call.
void ApplyProxy(const ProxyOptions& proxy, hostkit::DownloadOptions* options) {
  options->proxy_http = proxy.http;
  options->proxy_https = proxy.https;
  options->proxy_user = proxy.user;
  options->no_proxy = proxy.no_proxy;
}

void ProxyHostPort(const std::string& link, QString* host, int* port) {
  const QUrl url(QString::fromStdString(link), QUrl::StrictMode);
  *host = url.host();
  *port = url.port(0);
  if (*port == 0 && !host->isEmpty()) {
    // As the engine takes a proxy link without a port.
    *port = url.scheme() == QLatin1String("https") ? 443 : 1080;
  }
}

}  // namespace tarnel_desktop
