#include "DownloadOptions.h"

#include <strings.h>

namespace hostkit {

bool DownloadOptions::SecretField(const std::string& name) {
  for (const char* secret : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"})
    if (strcasecmp(name.c_str(), secret) == 0) return true;
  return false;
}

DownloadOptions DownloadOptions::Storable() const {
  DownloadOptions kept = *this;
  kept.cookie.clear();
  kept.login_given = false;
  kept.login_user.clear();
  kept.login_password.clear();
  kept.login_password_given = false;
  kept.login_at_once = false;
  kept.on_head = nullptr;
  kept.cookie_jar = nullptr;
  kept.connect_timeout_given = false;
  kept.proxy_http.clear();
  kept.proxy_https.clear();
  kept.proxy_user.clear();
  kept.no_proxy.clear();
  kept.proxy_given = kept.no_proxy_given = false;
  kept.keep_partial = 0;
  kept.keep_changed_partial = false;
  kept.headers.clear();
  for (const std::string& field : headers) {
    const size_t colon = field.find(':');
    if (colon != std::string::npos && SecretField(field.substr(0, colon))) continue;
    // The engine refuses a field with a line break; none is kept either.
    if (field.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) continue;
    kept.headers.push_back(field);
  }
  return kept;
}

bool DownloadOptions::SameStored(const DownloadOptions& other) const {
  const DownloadOptions a = Storable(), b = other.Storable();
  return a.user_agent == b.user_agent && a.headers == b.headers && a.referer == b.referer &&
         a.referer_given == b.referer_given && a.no_referer == b.no_referer &&
         a.connect_timeout_ms == b.connect_timeout_ms &&
         a.receive_timeout_ms == b.receive_timeout_ms && a.insecure == b.insecure &&
         a.rate_limit == b.rate_limit && a.connections == b.connections &&
         a.min_split == b.min_split && a.ca_file == b.ca_file;
}

}  // namespace hostkit
