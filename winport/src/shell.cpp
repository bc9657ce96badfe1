// Message boxes and the shell's execute call, each routed to a handler that a
// host can replace.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>

#include "winport.h"

// Shows message boxes and carries out shell execute calls through handlers held in two atomic
// pointers, where null selects the built-in default. The default box writes to stderr, and the
// default execute understands only an Explorer "/select," request, for which it opens the folder
// that holds the path. A host handler can use WpExplorerSelectPath and WpShellExecuteDone to
// recognise the same request and report success in the same way.
extern char** environ;

namespace {

std::string ToUtf8(LPCWSTR text) {
  if (text == nullptr || text[0] == 0) return std::string();
  // With a length of -1 the count includes the terminator: "abc" gives 4, and the string is cut
  // back to 3 after the conversion.
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

int DefaultMessageBox(HWND /*owner*/, LPCWSTR text, LPCWSTR caption, UINT /*type*/) {
  std::string line = ToUtf8(caption) + ": " + ToUtf8(text) + "\n";
  fputs(line.c_str(), stderr);
  fflush(stderr);
  return IDOK;
}

bool GraphicalSession() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = getenv(var);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

// Reaps pid on a thread of its own, so that no zombie is left while the
// caller runs on.
void ReapLater(pid_t pid) {
  std::thread([pid] {
    int status;
    // Reaped even when a signal of the host interrupts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Opens folder with xdg-open, passed as one argument: no shell sees it.
bool OpenFolder(const std::string& folder) {
  std::string program = "xdg-open";
  char* argv[] = {&program[0], const_cast<char*>(folder.c_str()), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
  ReapLater(pid);
  return true;
}

HINSTANCE DefaultShellExecute(HWND /*hwnd*/, LPCSTR /*verb*/, LPCSTR file, LPCSTR parameters,
                              LPCSTR /*directory*/, int /*show_cmd*/) {
  HINSTANCE failed = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(SE_ERR_NOASSOC));
  LPCSTR selected = WpExplorerSelectPath(file, parameters);
  if (selected == nullptr) return failed;
  std::string path = selected;
  size_t slash = path.find_last_of('/');
  // "/a/b.txt" gives "/a", "/b.txt" gives "/" rather than an empty name, and "b.txt" gives the
  // current directory.
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // Without a display nothing is opened, yet the call reports success; a request that is no
  // "/select," has already failed above.
  if (!GraphicalSession()) return WpShellExecuteDone();
  return OpenFolder(folder) ? WpShellExecuteDone() : failed;
}

std::atomic<WpMessageBoxHandler> g_message_box{nullptr};
std::atomic<WpShellExecuteHandler> g_shell_execute{nullptr};

}  // namespace

extern "C" {

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  // Loaded once, so the pointer tested is the pointer called even if another thread replaces the
  // handler in between.
  WpMessageBoxHandler handler = g_message_box.load();
  return (handler != nullptr ? handler : DefaultMessageBox)(owner, text, caption, type);
}

WpMessageBoxHandler WpSetMessageBoxHandler(WpMessageBoxHandler handler) {
  // Returns the handler that was set before, null if the default was in use, so a caller can put
  // it back later.
  return g_message_box.exchange(handler);
}

HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        int show_cmd) {
  WpShellExecuteHandler handler = g_shell_execute.load();
  return (handler != nullptr ? handler : DefaultShellExecute)(hwnd, verb, file, parameters,
                                                              directory, show_cmd);
}

WpShellExecuteHandler WpSetShellExecuteHandler(WpShellExecuteHandler handler) {
  return g_shell_execute.exchange(handler);
}

// Any value above 32 reports success, as on Windows.
HINSTANCE WpShellExecuteDone(void) {
  return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(42));
}

LPCSTR WpExplorerSelectPath(LPCSTR file, LPCSTR parameters) {
  static const char kSelect[] = "/select,";
  if (file == nullptr || strcasecmp(file, "explorer.exe") != 0 || parameters == nullptr ||
      strncmp(parameters, kSelect, sizeof kSelect - 1) != 0)
    return nullptr;
  // The result points into parameters and lives only as long as that string. For
  // "/select,/a/b.txt" it is "/a/b.txt"; sizeof counts the terminator, hence the - 1.
  return parameters + sizeof kSelect - 1;
}

int WpStartDetached(LPCSTR program, int* error) {
  if (program == nullptr || program[0] == '\0') {
    if (error != nullptr) *error = EINVAL;
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string name = program;
  char* argv[] = {&name[0], nullptr};
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    if (error != nullptr) *error = failed;
    return -1;
  }
  ReapLater(pid);
  return 0;
}

}  // extern "C"
