/*
 * Chooses proxies from environment variables, with all_proxy filling in for an unset or empty one,
 * and masks the login in a proxy link for display.
 */
#include "ProxyEnvironment.h"

#include <stdlib.h>

#include <algorithm>

namespace hostkit {

ProxyChoice ProxyFromEnvironment(const std::function<const char*(const char*)>& lookup) {
  auto get = [&lookup](const char* name) {
    const char* value = lookup ? lookup(name) : getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  auto first = [&get](const char* lower, const char* upper) {
    std::string value = get(lower);
    return !value.empty() || upper == nullptr ? value : get(upper);
  };
  ProxyChoice choice;
  const std::string all = first("all_proxy", "ALL_PROXY");
  // No uppercase fallback here: in a CGI program HTTP_PROXY can be set by a request's Proxy
  // header.
  choice.http = first("http_proxy", nullptr);
  if (choice.http.empty()) choice.http = all;
  choice.https = first("https_proxy", "HTTPS_PROXY");
  if (choice.https.empty()) choice.https = all;
  choice.no_proxy = first("no_proxy", "NO_PROXY");
  return choice;
}

std::string ProxyShown(const std::string& link) {
  const size_t scheme = link.find("://");
  const size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = std::min(link.find_first_of("/?#", authority), link.size());
  const size_t at = link.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < authority || end == authority) return link;
  return link.substr(0, authority) + "***" + link.substr(at);
}

}  // namespace hostkit
