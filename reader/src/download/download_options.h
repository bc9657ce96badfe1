// Internal: a download's options, one value made once at its start from
// the host's request options and the engine's settings, kept in its record
// and handed to every connection it makes: the start's hops, each
// connection of a split download, their retries and the continuation's.
#ifndef TARNEL_READER_DOWNLOAD_OPTIONS_H
#define TARNEL_READER_DOWNLOAD_OPTIONS_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "MultiTaskDown.h"
#include "download/login_cache.h"
#include "http/cookie_jar.h"
#include "http/request_text.h"
#include "net/connect_options.h"

namespace tarnel_reader {

// The most connections one download uses, and the smallest range split off
// unless the engine is told otherwise.
constexpr int kMaxConnections = 16;
constexpr uint64_t kDefaultMinSplit = 1024 * 1024;

struct DownloadOptions {
  // A host's header fields (its User-Agent, Referer and Cookie among them),
  // sorted into those every hop's request carries and those only requests
  // to the first link's origin carry (a Cookie, an Authorization).
  std::vector<HeaderField> fields;
  std::vector<HeaderField> origin_fields;
  // How each connection is made: connect and socket time-outs, the CA
  // trusted beside the default roots, unverified TLS. Its stop is left
  // empty here: whoever connects sets its own.
  ConnectOptions connect;
  // How long an answer head may take and a running download stay silent;
  // 0: GetNetTimeout().
  int64_t receive_timeout_ms = 0;
  // The download's own speed limit (bytes per second, 0: none), beside the
  // engine's.
  uint64_t rate_limit = 0;
  // The connections it may use (1: one, no Range asked) and the smallest
  // range split off.
  int connections = 1;
  uint64_t min_split = kDefaultMinSplit;
  // What a continuation of a file no record vouches for keeps: 1, a file
  // longer than the server's; 2, any (TarnelRequestOptions::keep_partial).
  int keep_partial = 0;
  // A continuation never replaces its partial file from byte 0
  // (TarnelRequestOptions::keep_changed_partial).
  bool keep_changed_partial = false;
  // The run's cookies (TarnelRequestOptions::cookie_jar), shared with the
  // host's handle and every other download of the run; null: none are kept
  // or sent but the host's own Cookie field.
  std::shared_ptr<CookieJar> cookies;
  // The credentials the host gave, and the .netrc entries it named.
  LoginOptions login;
};

// fields with the Cookie field a request to target gets from jar at now:
// the jar's cookies are added behind those of a Cookie field among fields
// (the host's own), or as a field of their own. fields as they are when jar
// is null or has none for target.
std::vector<HeaderField> WithJarCookies(std::vector<HeaderField> fields, CookieJar* jar,
                                        const CookieTarget& target, int64_t now);

// The options of a download started without any of the host's: the
// engine's settings alone (MultiTaskDown::SetConnections).
DownloadOptions EngineDownloadOptions();

// The same with options' fields, time-outs, trust, speed limit and logins
// (the .netrc file is read here, once per start); null
// options are none. False, with *why, for an option that is refused.
bool ReadDownloadOptions(const TarnelRequestOptions* options, DownloadOptions* out,
                         TarnelFailure* why);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_DOWNLOAD_OPTIONS_H
