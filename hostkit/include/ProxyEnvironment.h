// The proxies a host takes from the environment, read as curl reads it, so
// that tarndown, the window and the daemons agree on them:
//   - http_proxy, in lower case only, for http:// links (HTTP_PROXY can be
//     set by a web server's CGI from a request's "Proxy:" header);
//   - https_proxy, else HTTPS_PROXY, for https:// links;
//   - all_proxy, else ALL_PROXY, for either when its own is not set;
//   - no_proxy, else NO_PROXY, the hosts reached directly.
// A variable set to "" counts as not set.
#ifndef TARNEL_HOSTKIT_PROXY_ENVIRONMENT_H
#define TARNEL_HOSTKIT_PROXY_ENVIRONMENT_H

#include <functional>
#include <string>

namespace hostkit {

struct ProxyChoice {
  std::string http;   // for http:// links; "" for none
  std::string https;  // for https:// links; "" for none
  std::string no_proxy;
};

// The choice the environment makes; lookup reads a variable (getenv by
// default), null for one that is not set.
ProxyChoice ProxyFromEnvironment(const std::function<const char*(const char*)>& lookup = nullptr);

// link with its userinfo as "***@", for messages and logs.
std::string ProxyShown(const std::string& link);

}  // namespace hostkit

#endif  // TARNEL_HOSTKIT_PROXY_ENVIRONMENT_H
