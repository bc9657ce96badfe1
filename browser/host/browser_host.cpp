/*
 * Turns JSON messages from a browser extension into download tasks and hands them to the desktop
 * window over a local socket. CallerAllowed judges the start arguments, while ReadFrame and Frame
 * strip and add the length prefix around each message. Answer takes one message's text, has
 * TasksOfMessage check it and build the tasks, and passes them to HandOver, which starts the
 * window if none answers. A step that fails puts its reason in the why string, and Answer returns
 * that as the error field. Nothing goes to the window until the whole message has been accepted.
 */
#include "browser_host.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "TarnelSaveName.h"
#include "TarnelUrlsParser.h"
#include "browser_host_config.h"
#include "instance_socket.h"
#include "winport.h"

namespace browser_host {
namespace {

using nlohmann::json;

// The first two limits are in bytes, the third in links. A link is measured as given, before any
// unwrapping.
constexpr size_t kMaxLink = 8192;
constexpr size_t kMaxField = 4096;
constexpr size_t kMaxBatch = 1000;

std::string Lower(std::string text) {
  // The cast matters: tolower is undefined for the negative values a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool HasControl(const std::string& text) {
  // Read as unsigned, or the bytes of UTF-8 text could be negative, fall below 0x20 and count as
  // control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string Part(const UriTextRangeA& range) {
  // uriparser leaves the pointers null for a part the link does not have.
  if (range.first == nullptr || range.afterLast == nullptr) return std::string();
  return std::string(range.first, range.afterLast);
}

bool IsIpAddress(const std::string& host) {
  // 16 bytes hold an IPv6 address, the larger of the two kinds.
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The decoded form of another tool's wrapped link, or link itself.
std::string Unwrapped(const std::string& link) {
  TarnelUrlsParser parser;
  std::vector<char> text(link.begin(), link.end());
  // The parser is handed bare pointers, so the copy needs its own terminator.
  text.push_back('\0');
  const char* decoded = nullptr;
  if (parser.IsKnownProtocol(text.data(), TarnelUrlsParser::sig_thunder))
    decoded = parser.DupThunderLink(text.data());
  else if (parser.IsKnownProtocol(text.data(), TarnelUrlsParser::sig_flashget))
    decoded = parser.DupFlashgetLink(text.data());
  else if (parser.IsKnownProtocol(text.data(), TarnelUrlsParser::sig_qqdl))
    decoded = parser.DupQqdlLink(text.data());
  else if (parser.IsKnownProtocol(text.data(), TarnelUrlsParser::sig_rayfile))
    decoded = parser.DupRayfileLink(text.data());
  else
    return link;
  // A wrapped link that does not decode becomes "", which ParseWebLink refuses. The text is copied
  // out before the parser goes away.
  return decoded == nullptr ? std::string() : std::string(decoded);
}

// A cookie's path matches the link's path (the browser's own rule).
bool PathMatches(const std::string& path, const std::string& cookie_path) {
  if (cookie_path.empty() || cookie_path == "/") return true;
  if (path.compare(0, cookie_path.size(), cookie_path) != 0) return false;
  // With the cookie path "/a", the paths "/a" and "/a/b" match but "/ab" does not. The index stays
  // in range because the prefix matched and equal lengths were already accepted.
  return path.size() == cookie_path.size() || cookie_path.back() == '/' ||
         path[cookie_path.size()] == '/';
}

std::string StringField(const json& object, const char* name) {
  auto found = object.find(name);
  // A field that is missing and one of the wrong type both read as "", so get never meets a type
  // it would throw on.
  if (found == object.end() || !found->is_string()) return std::string();
  return found->get<std::string>();
}

// A printable field of at most kMaxField bytes, else "".
std::string PlainField(const json& object, const char* name) {
  std::string value = StringField(object, name);
  if (value.size() > kMaxField || HasControl(value)) return std::string();
  return value;
}

bool CookieTextOk(const std::string& text, bool is_name) {
  if (text.size() > kMaxField || HasControl(text)) return false;
  // In a Cookie header ';' separates the pairs and the first '=' ends the name, so either one in
  // the wrong place would change which cookies are sent.
  if (text.find(';') != std::string::npos) return false;
  if (is_name && (text.empty() || text.find('=') != std::string::npos)) return false;
  return true;
}

// Builds the Cookie header's value, such as "a=1; b=2", in the order of the array. A cookie that
// is malformed or does not fit the link is skipped and the download goes on without it.
std::string CookieFor(const WebLink& link, const json& cookies) {
  if (!cookies.is_array()) return std::string();
  std::string field;
  for (const json& cookie : cookies) {
    if (!cookie.is_object()) continue;
    std::string name = StringField(cookie, "name");
    std::string value = StringField(cookie, "value");
    if (!CookieTextOk(name, true) || !CookieTextOk(value, false)) continue;
    bool host_only = cookie.value("hostOnly", false);
    if (!DomainMatches(link.host, StringField(cookie, "domain"), host_only)) continue;
    if (!PathMatches(link.path, StringField(cookie, "path"))) continue;
    if (cookie.value("secure", false) && link.scheme != "https") continue;
    if (!field.empty()) field += "; ";
    field += name + "=" + value;
  }
  return field;
}

bool MimeOk(const std::string& mime) {
  if (mime.size() > 255) return false;
  // Expects text without control characters, as PlainField returns it: strchr would match a NUL
  // byte with the list's own terminator.
  for (unsigned char c : mime)
    if (!std::isalnum(c) && strchr("!#$&^_.+-/;= ", c) == nullptr) return false;
  return true;
}

// Only an item that is no object or has a bad link fails here; other unusable text fields are
// dropped. The referrer, user agent and cookies fall back to those of outer, the batch around the
// item.
bool TaskOf(const json& item, const json& outer, Task* task, std::string* why) {
  if (!item.is_object()) {
    *why = "a download is not an object";
    return false;
  }
  WebLink link;
  if (!ParseWebLink(StringField(item, "url"), &link, why)) return false;
  task->link = link.link;
  std::string referer = StringField(item, "referrer");
  if (referer.empty()) referer = StringField(outer, "referrer");
  WebLink page;
  std::string ignored;
  // The comparison refuses a referrer that had to be unwrapped. A bad referrer is left out and its
  // reason ignored, so the download still goes ahead.
  if (!referer.empty() && referer.size() <= kMaxLink && ParseWebLink(referer, &page, &ignored) &&
      page.link == referer)
    task->referer = referer;
  task->user_agent = PlainField(item, "userAgent");
  if (task->user_agent.empty()) task->user_agent = PlainField(outer, "userAgent");
  auto cookies = item.find("cookies");
  // Cookies given on the item replace the batch's even when the list is empty, unlike the referrer
  // and user agent, where an empty value falls back.
  task->cookie = CookieFor(link, cookies != item.end() ? *cookies : outer.value("cookies", json()));
  std::string name = PlainField(item, "filename");
  // The browser gives its whole path; only the last segment is a name.
  size_t slash = name.find_last_of("/\\");
  // "/home/x/b.zip" becomes "b.zip"; a name that ends in a slash becomes empty and is not set.
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (!name.empty()) task->file_name = TarnelSaveName::SafeFileName(name, std::string());
  std::string mime = PlainField(item, "mime");
  if (MimeOk(mime)) task->mime = mime;
  auto size = item.find("size");
  // A negative or fractional size leaves the task's own default in place.
  if (size != item.end() && size->is_number_integer() && size->get<int64_t>() >= 0)
    task->size = size->get<int64_t>();
  return true;
}

json Failure(const std::string& why) { return json{{"ok", false}, {"error", why}}; }

// Owns one socket and closes it on every way out of HandOver. Copying is deleted because two
// owners would close the same descriptor twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) closesocket(static_cast<SOCKET>(fd_));
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A connection to the window's socket, or -1 (why set).
int ConnectWindow(std::string* why) {
  tarnel_desktop::InstancePlace place = tarnel_desktop::InstanceSocketPath();
  if (place.path.empty()) {
    *why = "no folder of this user's alone holds the window's socket (" + place.folder + ")";
    return -1;
  }
  SOCKET s = INVALID_SOCKET;
  if (WpLocalConnect(place.path.c_str(), &s) != 0) {
    *why = WSAGetLastError() == WSAEINVAL ? "the window's socket path is too long"
                                          : "no window answers";
    return -1;
  }
  const int fd = static_cast<int>(s);
  uint32_t peer = 0;
  // Checked before a byte is sent, since the tasks can carry the user's cookies.
  if (!tarnel_desktop::PeerIsThisUser(fd, &peer)) {
    *why = "the window's socket is answered by another user's program (user " +
           std::to_string(peer) + ")";
    closesocket(s);
    // Not -1, so that HandOver gives up at once: it starts a window and keeps trying only on -1.
    return -2;
  }
  return fd;
}

bool StartWindow(const std::string& program, std::string* why) {
  // Detached, with none of the browser's pipe: the window outlives the
  // browser's port.
  int error = 0;
  // Success means only that the program was started; its socket may not exist yet, so HandOver
  // goes on trying to connect.
  if (WpStartDetached(program.c_str(), &error) != 0) {
    *why = "the window could not be started (" + program + "): " + strerror(error);
    return false;
  }
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // A send may take only part of the data, so each one resumes at done. The cap of 1 MiB keeps
    // the length within an int.
    const int n = WpSocketSend(static_cast<SOCKET>(fd), data.data() + done,
                               static_cast<int>(std::min<size_t>(data.size() - done, 1 << 20)), 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FrameStatus ReadFrame(FILE* in, std::string* message) {
  unsigned char length_bytes[4];
  size_t got = fread(length_bytes, 1, sizeof(length_bytes), in);
  // No byte at all is the normal end, the pipe closed between messages; one to three bytes are a
  // frame cut off.
  if (got == 0) return FrameStatus::kEnd;
  if (got < sizeof(length_bytes)) return FrameStatus::kShort;
  uint32_t length;
  // Browsers send the length in the machine's own byte order, so it is copied without conversion.
  memcpy(&length, length_bytes, sizeof(length));
  // Tested before the buffer is sized, so a huge length allocates nothing. The body stays unread,
  // so the stream is no longer at the start of a frame.
  if (length > kMaxMessage) return FrameStatus::kTooLarge;
  message->assign(length, '\0');
  if (length > 0 && fread(&(*message)[0], 1, length, in) != length) return FrameStatus::kShort;
  return FrameStatus::kMessage;
}

std::string Frame(const std::string& body) {
  uint32_t length = static_cast<uint32_t>(body.size());
  std::string framed(sizeof(length), '\0');
  // On a little-endian machine the body "{}" is framed as the bytes 2, 0, 0, 0 and then the two
  // braces.
  memcpy(&framed[0], &length, sizeof(length));
  return framed + body;
}

Callers BuiltInCallers() {
  Callers callers;
  // The closing slash belongs to the origin as Chromium passes it, and CallerAllowed compares the
  // whole text.
  callers.origins.push_back(std::string("chrome-extension://") + TARNEL_CHROMIUM_EXTENSION_ID +
                            "/");
  callers.addons.push_back(TARNEL_FIREFOX_ADDON_ID);
  return callers;
}

bool CallerAllowed(const std::vector<std::string>& args, const Callers& allowed) {
  if (args.size() >= 2 &&
      std::find(allowed.origins.begin(), allowed.origins.end(), args[1]) != allowed.origins.end())
    return true;
  // Firefox: the manifest's path, then the add-on id.
  return args.size() >= 3 && !args[1].empty() && args[1][0] == '/' &&
         std::find(allowed.addons.begin(), allowed.addons.end(), args[2]) != allowed.addons.end();
}

bool DomainMatches(const std::string& host, const std::string& domain, bool host_only) {
  std::string h = Lower(host);
  std::string d = Lower(domain);
  if (!d.empty() && d[0] == '.') d.erase(0, 1);
  if (h.empty() || d.empty()) return false;
  if (h == d) return true;
  if (host_only || IsIpAddress(h)) return false;
  // A domain of one label ("com") is no one's: never sent on from it.
  if (d.find('.') == std::string::npos) return false;
  // "cdn.example.com" matches "example.com" because the character before the ending, at 15 - 11 -
  // 1 = 3, is a dot; "myexample.com" has a 'y' there. The size test comes first to keep the
  // subtractions from wrapping.
  return h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 &&
         h[h.size() - d.size() - 1] == '.';
}

bool ParseWebLink(const std::string& given, WebLink* out, std::string* why) {
  if (given.empty() || given.size() > kMaxLink) {
    *why = given.empty() ? "the download has no link" : "the link is too long";
    return false;
  }
  std::string link = Unwrapped(given);
  // Looks at the unwrapped text, since decoding can bring out characters that the given link did
  // not show.
  if (link.empty() || HasControl(link) || link.find(' ') != std::string::npos) {
    *why = "the link is not a web link";
    return false;
  }
  UriUriA uri;
  const char* error_at = nullptr;
  if (uriParseSingleUriA(&uri, link.c_str(), &error_at) != URI_SUCCESS) {
    *why = "the link is not a web link";
    return false;
  }
  std::string scheme = Lower(Part(uri.scheme));
  std::string host = Lower(Part(uri.hostText));
  std::string path;
  for (UriPathSegmentA* segment = uri.pathHead; segment != nullptr; segment = segment->next)
    path += "/" + Part(segment->text);
  // The segment list is gone after this, so all parts are copied first; freeing here also covers
  // the returns below.
  uriFreeUriMembersA(&uri);
  if (scheme != "http" && scheme != "https") {
    *why = "only http and https links are taken";
    return false;
  }
  if (host.empty()) {
    *why = "the link names no host";
    return false;
  }
  // out is written only on success, so a refused link leaves it untouched.
  out->link = link;
  out->scheme = scheme;
  out->host = host;
  out->path = path.empty() ? "/" : path;
  return true;
}

bool TasksOfMessage(const json& message, std::vector<Task>* tasks, std::string* why) {
  std::string kind = StringField(message, "kind");
  if (kind == "download") {
    Task task;
    if (!TaskOf(message, json::object(), &task, why)) return false;
    tasks->push_back(task);
    return true;
  }
  if (kind == "batch") {
    auto items = message.find("items");
    if (items == message.end() || !items->is_array() || items->empty()) {
      *why = "the batch holds no links";
      return false;
    }
    if (items->size() > kMaxBatch) {
      *why = "the batch holds too many links";
      return false;
    }
    for (const json& item : *items) {
      Task task;
      // One bad item refuses the whole batch. Tasks added before it stay in the vector, but Answer
      // does not hand them over.
      if (!TaskOf(item, message, &task, why)) return false;
      tasks->push_back(task);
    }
    return true;
  }
  *why = "unknown message kind";
  return false;
}

std::string TaskLine(const Task& task) {
  json line{{"link", task.link}};
  if (!task.referer.empty()) line["referer"] = task.referer;
  if (!task.user_agent.empty()) line["user_agent"] = task.user_agent;
  if (!task.cookie.empty()) line["cookie"] = task.cookie;
  if (!task.file_name.empty()) line["file_name"] = task.file_name;
  if (!task.mime.empty()) line["mime"] = task.mime;
  // Zero is a known size and is written; a negative one means unknown.
  if (task.size >= 0) line["size"] = task.size;
  // dump() escapes every control character: the task stays on one line.
  return kTaskMarker + line.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool WindowRunning() {
  std::string why;
  int fd = ConnectWindow(&why);
  // A socket answered by another user's program, -2, counts as no window too.
  if (fd < 0) return false;
  closesocket(static_cast<SOCKET>(fd));
  return true;
}

bool HandOver(const std::vector<Task>& tasks, const std::string& window_program, std::string* why) {
  int fd = ConnectWindow(why);
  if (fd == -1) {
    if (!StartWindow(window_program, why)) return false;
    // The window listens once it is up; waits for its socket as long as a
    // starting window may take, a tenth of a second at a time.
    for (int tries = 0; tries < 300 && fd == -1; ++tries) {
      Sleep(100);
      // The loop also ends on -2, when another user's program has taken the socket in the
      // meantime.
      fd = ConnectWindow(why);
    }
    if (fd == -1) *why = "the window was started but does not answer";
  }
  if (fd < 0) return false;
  Descriptor connection(fd);
  std::string lines;
  for (const Task& task : tasks) lines += TaskLine(task) + "\n";
  // An empty line follows the last task, so two tasks make three lines.
  lines += "\n";
  if (!WriteAll(fd, lines)) {
    *why = "the window closed its socket";
    return false;
  }
  std::string answer;
  char c;
  for (;;) {
    WSAPOLLFD wait{static_cast<SOCKET>(fd), POLLIN, 0};
    // The window answers once it has taken the tasks; a minute is more
    // than a window that works needs.
    const int ready = WSAPoll(&wait, 1, 60000);
    if (ready <= 0) {
      *why = "the window did not answer";
      return false;
    }
    // Read a byte at a time up to the newline; the minute's wait above therefore applies to each
    // byte, not to the whole answer.
    const int n = WpSocketReceive(static_cast<SOCKET>(fd), &c, 1, 0);
    // A closed connection ends the answer as a newline does, and the size test bounds an answer
    // that never ends.
    if (n <= 0 || c == '\n' || answer.size() > kMaxField) break;
    answer += c;
  }
  // An answer of "error disk full" gives the reason "disk full", what follows the six characters
  // of "error ".
  if (answer == "ok") return true;
  *why = answer.rfind("error ", 0) == 0 ? answer.substr(6) : "the window refused the download";
  return false;
}

std::string Answer(const std::string& text, const std::string& window_program) {
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception.
  json message = json::parse(text, nullptr, false);
  json answer;
  if (message.is_discarded() || !message.is_object()) {
    answer = Failure("the message is not a JSON object in UTF-8");
  } else if (StringField(message, "kind") == "ping") {
    answer = json{{"ok", true}, {"version", TARNEL_VERSION}, {"window", WindowRunning()}};
  } else {
    std::vector<Task> tasks;
    std::string why;
    // The order of the || matters: HandOver runs, and may start the window, only once every task
    // has been accepted.
    if (!TasksOfMessage(message, &tasks, &why) || !HandOver(tasks, window_program, &why))
      answer = Failure(why);
    else
      answer = json{{"ok", true}, {"count", tasks.size()}};
  }
  if (message.is_object()) {
    auto id = message.find("id");
    // The id is echoed on failures as well, so the sender can pair each answer with its message.
    if (id != message.end() && (id->is_number() || id->is_string())) answer["id"] = *id;
  }
  // Reasons can hold a folder or program path that is not valid UTF-8; replace substitutes such
  // bytes where dump would otherwise throw.
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace browser_host
