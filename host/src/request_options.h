// get's options for the requests themselves: the header fields, the
// time-outs and unverified TLS, handed to the engine with each start.
#ifndef TARNDOWN_REQUEST_OPTIONS_H
#define TARNDOWN_REQUEST_OPTIONS_H

#include <functional>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "commands.h"

namespace tarndown {

struct RequestOptions {
  std::string user_agent;            // -A, -U, --user-agent
  std::vector<std::string> headers;  // -H, --header: "Name: value", in order
  std::string referer;               // --referer
  bool referer_given = false;
  bool no_referer = false;     // --no-referer
  int connect_timeout_ms = 0;  // --connect-timeout, else -T
  bool connect_timeout_given = false;
  int receive_timeout_ms = 0;  // -T, --timeout
  bool insecure = false;       // -k, --insecure, --no-check-certificate
  std::string ca_file;         // --cacert: trusted beside the default roots
  uint64_t rate_limit = 0;     // --max-download-limit: each download's bytes per second
  // -v, --verbose: told each request head as sent (outgoing) and each answer
  // head as received, interim ones included; empty for none.
  std::function<void(bool outgoing, const std::string& head)> on_head;
};

// head's lines as -v shows them, each after "> " (outgoing) or "< ", with
// the values of credential fields and any userinfo in a link as "***".
std::string ShownHead(bool outgoing, const std::string& head);

// Takes args[*i] (and its value, moving *i past it) when it is one of these
// options: 1 when taken, 0 when it is another argument, -1 with *why for a
// usage error.
int TakeRequestOption(const Args& args, size_t* i, RequestOptions* options, std::string* why);

// The start of the given kind with these options (see
// MultiTaskDown::TarnelFileReaderWithOptions); 0 or -1.
int StartWithOptions(MultiTaskDown& manager, const RequestOptions& options, int32_t kind,
                     const std::string& url, const std::string& path, bool overwrite = false,
                     int descriptor = -1);

}  // namespace tarndown

#endif  // TARNDOWN_REQUEST_OPTIONS_H
