// The proxies a host takes from the environment, read as curl reads it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ProxyEnvironment.h"

namespace {

hostkit::ProxyChoice From(const std::map<std::string, std::string>& variables) {
  return hostkit::ProxyFromEnvironment([&variables](const char* name) -> const char* {
    auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  });
}

TEST(ProxyEnvironment, ReadsTheVariablesAsCurlDoes) {
  struct Case {
    std::map<std::string, std::string> variables;
    const char* http;
    const char* https;
    const char* no_proxy;
  };
  const Case cases[] = {
      {{}, "", "", ""},
      {{{"http_proxy", "http://p:1"}}, "http://p:1", "", ""},
      // HTTP_PROXY may come from a request's "Proxy:" header under CGI: never read.
      {{{"HTTP_PROXY", "http://cgi:1"}}, "", "", ""},
      {{{"HTTPS_PROXY", "http://s:2"}}, "", "http://s:2", ""},
      {{{"https_proxy", "http://lower:2"}, {"HTTPS_PROXY", "http://upper:2"}},
       "",
       "http://lower:2",
       ""},
      // all_proxy serves the schemes without their own, lower case first.
      {{{"ALL_PROXY", "socks5h://a:3"}}, "socks5h://a:3", "socks5h://a:3", ""},
      {{{"all_proxy", "socks5://l:3"}, {"ALL_PROXY", "socks5://u:3"}, {"http_proxy", "http://h:1"}},
       "http://h:1",
       "socks5://l:3",
       ""},
      // A variable set to "" counts as unset.
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://s:2"}}, "", "http://s:2", ""},
      {{{"NO_PROXY", "a.test"}}, "", "", "a.test"},
      {{{"no_proxy", "b.test"}, {"NO_PROXY", "a.test"}}, "", "", "b.test"},
  };
  for (const Case& c : cases) {
    const hostkit::ProxyChoice choice = From(c.variables);
    std::string shown;
    for (const auto& v : c.variables) shown += v.first + "=" + v.second + " ";
    EXPECT_EQ(choice.http, c.http) << shown;
    EXPECT_EQ(choice.https, c.https) << shown;
    EXPECT_EQ(choice.no_proxy, c.no_proxy) << shown;
  }
}

TEST(ProxyEnvironment, ShownLinksHideTheirCredentials) {
  EXPECT_EQ(hostkit::ProxyShown("http://user:secret@127.0.0.1:3128"), "http://***@127.0.0.1:3128");
  EXPECT_EQ(hostkit::ProxyShown("user:p@w@proxy.test"), "***@proxy.test");
  EXPECT_EQ(hostkit::ProxyShown("socks5h://127.0.0.1:1080/"), "socks5h://127.0.0.1:1080/");
}

}  // namespace
