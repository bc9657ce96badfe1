#include "request_options.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "ProxyEnvironment.h"
#include "host_text.h"
#include "list_table.h"

namespace tarndown {
namespace {

// Seconds as typed ("30", "2.5"), as milliseconds: from 1 ms to a day.
bool ParseSeconds(const std::string& text, int* ms) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  double seconds = strtod(text.c_str(), &end);
  if (errno != 0 || end == nullptr || *end != '\0' || seconds < 0.001 || seconds > 86400)
    return false;
  *ms = static_cast<int>(seconds * 1000 + 0.5);
  return true;
}

// Fields the engine writes itself; a -H naming one is a usage error.
bool Reserved(const std::string& name) {
  for (const char* reserved :
       {"Host", "Range", "Content-Length", "Transfer-Encoding", "Connection"})
    if (strcasecmp(name.c_str(), reserved) == 0) return true;
  return false;
}

// A field name as a server reads one: a token (letters, digits and
// !#$%&'*+-.^_`|~), never a space or a control character.
bool TokenName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!isalnum(c) && strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
  return true;
}

// A field value with no control character but the tab: nothing that would
// end the field early or reach the server as a raw byte (DEL, ESC, 0x01).
bool PlainValue(const std::string& value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// line with the userinfo of every link in it ("user:pass@" of
// "http://user:pass@host/") as "***@".
std::string WithoutSecretUserinfo(std::string line) {
  for (size_t scheme = line.find("://"); scheme != std::string::npos;
       scheme = line.find("://", scheme + 3)) {
    const size_t authority = scheme + 3;
    const size_t end = std::min(line.find_first_of("/?# \t", authority), line.size());
    const size_t at = line.rfind('@', end - 1);
    if (at != std::string::npos && at >= authority && end > authority) {
      line.replace(authority, at - authority, "***");
    }
  }
  return line;
}

}  // namespace

std::string ShownHead(bool outgoing, const std::string& head) {
  std::string shown;
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The blank line that ends the head is not shown.
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon != std::string::npos && RequestOptions::SecretField(line.substr(0, colon))) {
      line = line.substr(0, colon) + ": ***";
    } else {
      line = WithoutSecretUserinfo(line);
    }
    shown += outgoing ? "> " : "< ";
    shown += Printable(line);
    shown += '\n';
  }
  return shown;
}

void ChooseProxies(RequestOptions* options) {
  const hostkit::ProxyChoice environment = hostkit::ProxyFromEnvironment();
  if (!options->proxy_given) {
    options->proxy_http = environment.http;
    options->proxy_https = environment.https;
  }
  if (!options->no_proxy_given) options->no_proxy = environment.no_proxy;
}

std::string ShownProxies(const RequestOptions& options) {
  std::string shown;
  auto line = [&shown, &options](const char* scheme, const std::string& proxy) {
    if (proxy.empty()) return;
    shown += Format("* %s links go through the proxy %s", scheme,
                    Printable(hostkit::ProxyShown(proxy)).c_str());
    if (!options.proxy_user.empty()) shown += " (user ***)";
    if (!options.no_proxy.empty()) {
      shown += Format(", but for %s", Printable(options.no_proxy).c_str());
    }
    shown += "\n";
  };
  line("http://", options.proxy_http);
  line("https://", options.proxy_https);
  return shown;
}

int TakeRequestOption(const Args& args, size_t* i, RequestOptions* options, std::string* why) {
  const std::string& arg = args[*i];
  const bool proxy = arg == "--proxy" || arg == "--all-proxy";
  if (proxy || arg == "--proxy-user" || arg == "--noproxy") {
    if (*i + 1 >= args.size()) {
      *why = Format("%s needs a value", arg.c_str());
      return -1;
    }
    const std::string& value = args[++*i];
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      *why = Format("%s: a line break in its value", arg.c_str());
      return -1;
    }
    const size_t scheme_end = value.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "" : value.substr(0, scheme_end);
    if (proxy && !scheme.empty() && strcasecmp(scheme.c_str(), "http") != 0 &&
        strcasecmp(scheme.c_str(), "https") != 0 && strcasecmp(scheme.c_str(), "socks5") != 0 &&
        strcasecmp(scheme.c_str(), "socks5h") != 0) {
      *why = Format("%s takes an http://, https://, socks5:// or socks5h:// proxy, not %s://",
                    arg.c_str(), Printable(scheme.substr(0, 16)).c_str());
      return -1;
    }
    if (proxy) {
      // One proxy for both schemes; "" turns the environment's off.
      options->proxy_http = options->proxy_https = value;
      options->proxy_given = true;
    } else if (arg == "--noproxy") {
      options->no_proxy = value;
      options->no_proxy_given = true;
    } else {
      options->proxy_user = value;
    }
    return 1;
  }
  if (arg == "--no-referer") {
    options->no_referer = true;
    return 1;
  }
  if (arg == "-k" || arg == "--insecure" || arg == "--no-check-certificate") {
    options->insecure = true;
    return 1;
  }
  const bool user_agent = arg == "-A" || arg == "-U" || arg == "--user-agent";
  const bool header = arg == "-H" || arg == "--header";
  const bool timeout = arg == "-T" || arg == "--timeout";
  const bool connect_timeout = arg == "--connect-timeout";
  if (!user_agent && !header && !timeout && !connect_timeout && arg != "--referer") return 0;
  if (*i + 1 >= args.size()) {
    *why = Format("%s needs a value", arg.c_str());
    return -1;
  }
  const std::string& value = args[++*i];
  if ((user_agent || arg == "--referer") && !PlainValue(value)) {
    *why = Format("%s takes one line without control characters, not %s", arg.c_str(),
                  Printable(value).c_str());
    return -1;
  }
  if (user_agent) {
    options->user_agent = value;
  } else if (header) {
    const size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0) {
      *why = Format("%s takes \"Name: value\", not %s", arg.c_str(), Printable(value).c_str());
      return -1;
    }
    const std::string name = value.substr(0, colon);
    if (!TokenName(name)) {
      *why = Format("%s %s: a field name has no spaces or control characters", arg.c_str(),
                    Printable(name).c_str());
      return -1;
    }
    if (!PlainValue(value.substr(colon + 1))) {
      *why = Format("%s %s: its value has a control character or line break", arg.c_str(),
                    Printable(name).c_str());
      return -1;
    }
    if (Reserved(name)) {
      *why = Format("%s %s: tarndown sets this field itself", arg.c_str(), name.c_str());
      return -1;
    }
    options->headers.push_back(value);
  } else if (arg == "--referer") {
    options->referer = value;
    options->referer_given = true;
  } else {
    int ms = 0;
    if (!ParseSeconds(value, &ms)) {
      *why = Format("%s takes seconds, not %s", arg.c_str(), Printable(value).c_str());
      return -1;
    }
    // -T bounds the connects too, unless --connect-timeout says otherwise.
    if (connect_timeout || !options->connect_timeout_given) options->connect_timeout_ms = ms;
    if (connect_timeout) options->connect_timeout_given = true;
    if (timeout) options->receive_timeout_ms = ms;
  }
  return 1;
}

}  // namespace tarndown
