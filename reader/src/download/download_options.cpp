// A download's options: the host's fields checked and sorted into those
// every hop gets and those that stay on the link's origin, its time-outs,
// trust and speed limit, with the engine's connections.
#include "download/download_options.h"

#include <string>

#include "base/task_failure.h"
#include "download/netrc.h"
#include "download/split_download.h"
#include "http/request_text.h"

namespace tarnel_reader {
namespace {

// Strips only spaces and tabs, so a CR or LF at either end stays in the text; a text of nothing
// but blanks gives "".
std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Compares without regard to case, as header field names are: "cookie" and "COOKIE" both match
// "Cookie".
bool Named(const std::string& name, const char* what) { return _stricmp(name.c_str(), what) == 0; }

// Credentials of the link's origin, never sent past it. A host's own
// Proxy-Authorization is one too: sent every hop, it would reach each
// origin a tunnel leads to.
bool OriginBound(const std::string& name) {
  return Named(name, "Cookie") || Named(name, "Authorization") ||
         Named(name, "Proxy-Authorization");
}

}  // namespace

// The settings are copied when this runs, so a later change of them does not reach options already
// made.
DownloadOptions EngineDownloadOptions() {
  DownloadOptions options;
  options.connections = SplitConnections();
  options.min_split = MinSplit();
  return options;
}

// Gathers the fields in given first and sorts them into *out only once all are known, because
// later steps ask what is already there. After false, *out is partly filled and not for use.
bool ReadDownloadOptions(const TarnelRequestOptions* options, DownloadOptions* out,
                         TarnelFailure* why) {
  *out = EngineDownloadOptions();
  if (options == nullptr) return true;
  std::vector<HeaderField> given;
  // A null array counts as no fields whatever field_count says; a null entry becomes "", which has
  // no colon and so is refused.
  for (int32_t i = 0; i < options->field_count && options->fields != nullptr; ++i) {
    const std::string line = options->fields[i] != nullptr ? options->fields[i] : "";
    const size_t colon = line.find(':');
    HeaderField field;
    field.name = colon == std::string::npos ? line : line.substr(0, colon);
    field.value = colon == std::string::npos ? std::string() : Trimmed(line.substr(colon + 1));
    if (colon == std::string::npos || !ValidField(field.name, field.value) ||
        line.find_first_of("\r\n") != std::string::npos) {
      *why = MakeFailure(TARNEL_CAUSE_BAD_OPTION, 0,
                         "not a header field of one line: " + field.name.substr(0, 64));
      return false;
    }
    if (ReservedFieldName(field.name)) {
      *why = MakeFailure(TARNEL_CAUSE_BAD_OPTION, 0,
                         "the engine sets this header field itself: " + field.name);
      return false;
    }
    given.push_back(field);
  }
  // Also finds fields marked to be dropped, so such a field counts as the host's choice too.
  auto has = [&given](const char* name) {
    for (const HeaderField& field : given)
      if (Named(field.name, name)) return true;
    return false;
  };
  auto add = [&given, why](const char* name, const char* value, bool drop_when_empty) {
    HeaderField field{name, value, drop_when_empty && value[0] == '\0'};
    if (!ValidField(field.name, field.value)) {
      *why =
          MakeFailure(TARNEL_CAUSE_BAD_OPTION, 0,
                      std::string("a line break or control character in the header field ") + name);
      return false;
    }
    given.push_back(field);
    return true;
  };
  // An empty user agent counts as none, and a User-Agent among the host's own fields wins over
  // this option.
  if (options->user_agent != nullptr && options->user_agent[0] != '\0' && !has("User-Agent") &&
      !add("User-Agent", options->user_agent, false)) {
    return false;
  }
  // Null and "" differ here: null adds nothing, while "" adds a Referer marked to be dropped.
  if (options->referer != nullptr && !has("Referer") && !add("Referer", options->referer, true)) {
    return false;
  }
  if (options->cookie != nullptr && options->cookie[0] != '\0' &&
      !add("Cookie", options->cookie, false)) {
    return false;
  }
  // A download with its own identity drops what the block says of a
  // browser, unless the host gives that field itself.
  if (options->own_identity != 0) {
    // This has to follow the additions above, so that a User-Agent or Referer given as an option
    // is found and kept.
    for (size_t i = 0; i < kBrowserFieldCount; ++i)
      if (!has(kBrowserFields[i])) given.push_back(HeaderField{kBrowserFields[i], "", true});
  }
  for (const HeaderField& field : given) {
    (OriginBound(field.name) ? out->origin_fields : out->fields).push_back(field);
  }
  // Zero or a negative value leaves the default; the test also keeps a negative one from turning
  // into a huge DWORD.
  if (options->connect_timeout_ms > 0) {
    out->connect.connect_timeout_ms = static_cast<DWORD>(options->connect_timeout_ms);
  }
  if (options->receive_timeout_ms > 0) {
    out->receive_timeout_ms = options->receive_timeout_ms;
    out->connect.receive_timeout_ms = static_cast<DWORD>(options->receive_timeout_ms);
  }
  out->connect.insecure = options->insecure != 0;
  if (options->ca_file != nullptr) out->connect.ca_file = options->ca_file;
  out->rate_limit = options->rate_limit;
  // The proxies of the two schemes; a link that cannot be read fails the
  // start rather than going direct.
  std::string error;
  // The https link is read only if the http one was accepted, so error tells of the first that
  // failed. Both get the same proxy_user.
  if (!ParseProxyLink(options->proxy_http, options->proxy_user, &out->connect.proxy.http, &error) ||
      !ParseProxyLink(options->proxy_https, options->proxy_user, &out->connect.proxy.https,
                      &error)) {
    *why = MakeFailure(TARNEL_CAUSE_BAD_OPTION, 0, error);
    return false;
  }
  if (options->no_proxy != nullptr) out->connect.proxy.no_proxy = options->no_proxy;
  out->keep_partial = options->keep_partial;
  out->keep_changed_partial = options->keep_changed_partial != 0;
  // Shares the jar's ownership, so the download can go on using it after the host's handle is
  // gone.
  if (options->cookie_jar != nullptr) out->cookies = options->cookie_jar->jar;
  // An empty user still counts as given. A null password leaves has_password false, whereas "" is
  // a password in its own right.
  if (options->login_user != nullptr) {
    out->login.given = true;
    out->login.user = options->login_user;
    out->login.has_password = options->login_password != nullptr;
    if (out->login.has_password) out->login.password = options->login_password;
    out->login.at_once = options->login_at_once != 0;
  }
  if (options->netrc_file != nullptr && options->netrc_file[0] != '\0') {
    out->login.netrc = ReadNetrcFile(options->netrc_file);
  }
  return true;
}

// Works on its own copy of fields, so a caller that passes its stored list can ask again for
// another target without cookies piling up.
std::vector<HeaderField> WithJarCookies(std::vector<HeaderField> fields, CookieJar* jar,
                                        const CookieTarget& target, int64_t now) {
  if (jar == nullptr) return fields;
  const std::string cookies = jar->CookieFieldFor(target, now);
  if (cookies.empty()) return fields;
  for (HeaderField& field : fields) {
    // A Cookie field marked to be dropped is passed over; the jar's cookies then go into a field
    // of their own.
    if (Named(field.name, "Cookie") && !field.drop) {
      // A host's "a=1" and the jar's "b=2" become "a=1; b=2"; an empty value is replaced, to avoid
      // a leading "; ".
      field.value = field.value.empty() ? cookies : field.value + "; " + cookies;
      return fields;
    }
  }
  fields.push_back(HeaderField{"Cookie", cookies, false});
  return fields;
}

}  // namespace tarnel_reader
