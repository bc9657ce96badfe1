// DownloadOptions: what a host asks of one download beyond its link and
// target, as one value: the request's fields, the time-outs, unverified
// TLS, the download's own speed limit, its connections and CA file. The
// start queue hands it to the engine with each start of the download, its
// retries and continuations included, and the options store keeps it beside
// the download's row, so that a later continuation starts it as it was
// started.
#ifndef TARNEL_HOSTKIT_DOWNLOAD_OPTIONS_H
#define TARNEL_HOSTKIT_DOWNLOAD_OPTIONS_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

struct TarnelCookieJar;  // TarnelCookieJar.h

namespace hostkit {

struct DownloadOptions {
  std::string user_agent;            // "" leaves the engine's
  std::vector<std::string> headers;  // "Name: value", in order
  std::string referer;               // with referer_given
  bool referer_given = false;
  bool no_referer = false;  // send no Referer at all
  // A Cookie field's value, "" for none. A secret: never stored.
  std::string cookie;
  int connect_timeout_ms = 0;  // each connect and TLS handshake; 0: the engine's
  // Set while reading options: the connect time-out was given on its own
  // and wins over the one a receive time-out brings. Not stored.
  bool connect_timeout_given = false;
  int receive_timeout_ms = 0;  // each answer head, and a silent body; 0: the engine's
  bool insecure = false;       // TLS certificates are not verified
  uint64_t rate_limit = 0;     // this download's bytes per second, 0: none
  int connections = 1;         // 1 to 16
  uint64_t min_split = 0;      // the smallest range split off, 0: the engine's
  std::string ca_file;         // a PEM file of CA certificates trusted too, "" for none
  // The proxies of http:// and https:// links ("" for none, see
  // TarnelRequestOptions), the proxy's "USER:PASS" and the hosts reached
  // directly. Not stored: a continuation takes the proxies of its own run,
  // and a proxy's credentials are secrets.
  std::string proxy_http;
  std::string proxy_https;
  std::string proxy_user;
  std::string no_proxy;
  // Set while reading options: a proxy or a no-proxy list was given, and
  // wins over the environment's.
  bool proxy_given = false;
  bool no_proxy_given = false;
  // What a continuation of a partial file that no record vouches for
  // keeps (TarnelRequestOptions::keep_partial): 0 nothing, 1 a file longer
  // than the server's, 2 any. Not stored: a choice of one run.
  int keep_partial = 0;
  // A continuation never replaces its partial file from byte 0, whatever
  // the server answers (TarnelRequestOptions::keep_changed_partial): a
  // refreshed link's. Not stored: a choice of one run.
  bool keep_changed_partial = false;
  // The login for the link's own origin, sent when its server asks: a
  // secret, never stored. login_password_given false: the .netrc entry's
  // password for login_user, else "".
  bool login_given = false;
  std::string login_user;
  std::string login_password;
  bool login_password_given = false;
  bool login_at_once = false;  // Basic with the first request, without waiting for a 401
  // A .netrc file whose machines give credentials where nothing else does,
  // "" for none.
  std::string netrc_file;
  // Told each request head as sent (outgoing) and each answer head as
  // received, on the starting thread; empty for none. Not stored.
  std::function<void(bool outgoing, const std::string& head)> on_head;
  // The run's cookies, handed to the engine with every start, its retries
  // and continuations included; null for none. Borrowed: the host keeps it
  // alive while the run's starts are made. Not stored.
  TarnelCookieJar* cookie_jar = nullptr;

  // True for a field whose value is a secret (Authorization,
  // Proxy-Authorization, Cookie, Set-Cookie), by its name in any case.
  static bool SecretField(const std::string& name);
  // The options as they may be kept: the secret fields and the cookie left
  // out, and what only serves one run (on_head) dropped.
  DownloadOptions Storable() const;
  // The same options, as far as they are kept by the store.
  bool SameStored(const DownloadOptions& other) const;
};

}  // namespace hostkit

#endif  // TARNEL_HOSTKIT_DOWNLOAD_OPTIONS_H
