// get's options for the requests themselves: the header fields, the
// time-outs and unverified TLS, handed to the engine with each start.
#ifndef TARNDOWN_REQUEST_OPTIONS_H
#define TARNDOWN_REQUEST_OPTIONS_H

#include <functional>
#include <string>
#include <vector>

#include "DownloadOptions.h"
#include "commands.h"

namespace tarndown {

// -A, -U, --user-agent; -H, --header; --referer, --no-referer;
// --connect-timeout, else -T; -T, --timeout; -k, --insecure,
// --no-check-certificate; --max-download-limit; --proxy, --all-proxy,
// --proxy-user, --noproxy; and -v's on_head.
using RequestOptions = hostkit::DownloadOptions;

// head's lines as -v shows them, each after "> " (outgoing) or "< ", with
// the values of credential fields and any userinfo in a link as "***".
std::string ShownHead(bool outgoing, const std::string& head);

// The proxies of the run: those --proxy and --noproxy gave, else the
// environment's (hostkit::ProxyFromEnvironment).
void ChooseProxies(RequestOptions* options);
// -v's lines naming the proxies chosen, their credentials as "***"; "" for
// none.
std::string ShownProxies(const RequestOptions& options);

// Takes args[*i] (and its value, moving *i past it) when it is one of these
// options: 1 when taken, 0 when it is another argument, -1 with *why for a
// usage error.
int TakeRequestOption(const Args& args, size_t* i, RequestOptions* options, std::string* why);

}  // namespace tarndown

#endif  // TARNDOWN_REQUEST_OPTIONS_H
