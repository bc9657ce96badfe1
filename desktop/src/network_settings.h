// The window's network settings: which proxy its downloads and name checks
// go through, kept with QSettings (never a password: that one lives in the
// secret store), and the request options they make.
#ifndef TARNEL_DESKTOP_NETWORK_SETTINGS_H
#define TARNEL_DESKTOP_NETWORK_SETTINGS_H

#include <QString>
#include <functional>
#include <string>

#include "DownloadOptions.h"

class QSettings;

namespace tarnel_desktop {

enum class ProxyMode { kNone, kEnvironment, kManual };
enum class ProxyType { kHttp, kHttps, kSocks5, kSocks5h };

struct NetworkSettings {
  ProxyMode mode = ProxyMode::kEnvironment;
  // kManual only.
  ProxyType type = ProxyType::kHttp;
  QString host;
  int port = 0;  // 0: the type's usual port
  QString user;  // "" for a proxy that asks for no login
  QString no_proxy;
};

// The scheme of a proxy type ("http", "https", "socks5", "socks5h") and
// its usual port.
QString ProxyScheme(ProxyType type);
int DefaultProxyPort(ProxyType type);

// The settings as kept under "network/" of settings; absent or unknown
// values give the defaults. Save writes no password, ever.
NetworkSettings LoadNetworkSettings(QSettings& settings);
void SaveNetworkSettings(const NetworkSettings& network, QSettings& settings);

// What is wrong with manual settings, "" when nothing is: a host that is
// empty or not a host name or address, a port out of range, a user with a
// colon or a control character, a no-proxy list with a control character.
QString ManualProxyProblem(const NetworkSettings& network);

// The proxies every start and name check of the window uses. A non-empty
// problem means the settings cannot be followed: the window then starts
// nothing at all rather than connecting directly.
struct ProxyOptions {
  std::string http;      // for http:// links, "" for a direct connection
  std::string https;     // for https:// links
  std::string user;      // "USER:PASS" for the proxy, "" for none
  std::string no_proxy;  // hosts reached directly
  QString problem;
};

// The proxies of network, with password for its user (manual only);
// lookup reads the environment (getenv when null).
ProxyOptions ProxyOptionsOf(const NetworkSettings& network, const QString& password,
                            const std::function<const char*(const char*)>& lookup = nullptr);

// Copies the proxies into options, replacing any it has.
void ApplyProxy(const ProxyOptions& proxy, hostkit::DownloadOptions* options);

// The host and port a proxy link names ("" and 0 when it names none), for
// the login asked by a proxy that came from the environment.
void ProxyHostPort(const std::string& link, QString* host, int* port);

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_NETWORK_SETTINGS_H
