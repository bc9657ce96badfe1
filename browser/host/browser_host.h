// tarnel-browser-host: the program a browser starts for Tarnel's extension
// (native messaging). It reads the extension's messages from its standard
// input, checks each, and hands the downloads to the user's window over the
// window's single-instance socket (instance_socket.h).
//
// A message is a 4-byte length in the machine's byte order, then that many
// bytes of UTF-8 JSON; the answers go back the same way on standard output.
// Messages:
//   {"kind":"ping"}      → {"ok":true,"version":"...","window":true|false}
//   {"kind":"download", "url":..., "referrer":..., "filename":..., "mime":...,
//    "size":N, "userAgent":..., "cookies":[{name,value,domain,hostOnly,path,secure}]}
//   {"kind":"batch", "items":[ <download fields>... ], "referrer":..., "userAgent":...}
//                        → {"ok":true} once the window took them, else
//                          {"ok":false,"error":"..."}
// An "id" of the message is echoed in its answer.
#ifndef TARNEL_BROWSER_HOST_H
#define TARNEL_BROWSER_HOST_H

#include <stdint.h>
#include <stdio.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace browser_host {

// The largest message taken either way.
constexpr uint32_t kMaxMessage = 1024 * 1024;

enum class FrameStatus {
  kMessage,   // *message holds one whole message
  kEnd,       // the input ended between messages
  kShort,     // the input ended inside a length or a message
  kTooLarge,  // the length is over kMaxMessage: nothing more can be read in step
};

// Reads one message from in.
FrameStatus ReadFrame(FILE* in, std::string* message);
// body with its length in front.
std::string Frame(const std::string& body);

// Who may call: the origins of the Chromium-family extension
// ("chrome-extension://ID/") and the Firefox add-on ids.
struct Callers {
  std::vector<std::string> origins;
  std::vector<std::string> addons;
};
// The callers this build's manifests name.
Callers BuiltInCallers();
// Whether the program's arguments (args[0] the program) come from an
// allowed caller: Chromium passes the origin first, Firefox the manifest's
// path and then the add-on id.
bool CallerAllowed(const std::vector<std::string>& args, const Callers& allowed);

// The cookie rule: whether a cookie of domain (as the browser reports it,
// a leading dot allowed) is sent to host. A host-only cookie goes to its own
// host alone; another to its domain and the hosts below it. Hosts and
// domains compare without regard to case; an IP address matches only itself.
bool DomainMatches(const std::string& host, const std::string& domain, bool host_only);

// A web link, its parts as the cookie rule needs them.
struct WebLink {
  std::string link;    // as it is to be downloaded
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, without brackets
  std::string path;    // "/" when empty
};
// link when it is an http or https link, or another tool's wrapped form of
// one (decoded); false with why otherwise.
bool ParseWebLink(const std::string& link, WebLink* out, std::string* why);

// One download as the window is to start it.
struct Task {
  std::string link;
  std::string referer;     // "" for none
  std::string user_agent;  // "" for the engine's
  std::string cookie;      // a Cookie field's value for link's host, "" for none
  std::string file_name;   // a plain name, "" to take the server's
  std::string mime;
  int64_t size = -1;  // -1: unknown
};

// The tasks of a download or batch message; false with why for a message
// that is refused as a whole. Fields that fail their checks are dropped
// (a Referer that is no web link, a cookie for another host), a link that
// fails refuses the message.
bool TasksOfMessage(const nlohmann::json& message, std::vector<Task>* tasks, std::string* why);

// The line that carries a task on the window's socket: the marker, then the
// task as one line of JSON. Plain links are lines of their own as before.
constexpr const char kTaskMarker[] = "tarnel-task:";
std::string TaskLine(const Task& task);

// The answer to one message (a JSON text): checks it, hands it over.
// window_program is the window to start when none runs.
std::string Answer(const std::string& message, const std::string& window_program);

// Hands tasks to the user's window, starting window_program first when no
// window answers. True once the window said it took them; else why.
bool HandOver(const std::vector<Task>& tasks, const std::string& window_program, std::string* why);
// Whether a window of the user's answers at its socket (nothing is sent).
bool WindowRunning();

}  // namespace browser_host

#endif  // TARNEL_BROWSER_HOST_H
