// tarnel-browser-host: the native-messaging host of Tarnel's browser
// extension (browser_host.h). The browser starts it; it is not run by hand.
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "browser_host.h"

namespace {

// The window to start when none runs: $TARNEL_DESKTOP_PROGRAM when set
// (tests), else the one next to this program (the build tree and an
// installed tree alike), else the one on PATH. Started as it is, never
// through a shell.
std::string WindowProgram() {
  const char* chosen = getenv("TARNEL_DESKTOP_PROGRAM");
  if (chosen != nullptr && chosen[0] != '\0') return chosen;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) {
    std::string path(self, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    std::string beside = path.substr(0, slash + 1) + "tarnel-desktop";
    if (access(beside.c_str(), X_OK) == 0) return beside;
  }
  return "tarnel-desktop";
}

void Send(const std::string& body) {
  std::string framed = browser_host::Frame(body);
  fwrite(framed.data(), 1, framed.size(), stdout);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  if (!browser_host::CallerAllowed(args, browser_host::BuiltInCallers())) {
    Send(R"({"ok":false,"error":"this caller is not one the host's manifest names"})");
    fprintf(stderr, "tarnel-browser-host: refused a caller its manifest does not name\n");
    return 1;
  }
  const std::string window = WindowProgram();
  for (;;) {
    std::string message;
    switch (browser_host::ReadFrame(stdin, &message)) {
      case browser_host::FrameStatus::kEnd:
        return 0;
      case browser_host::FrameStatus::kShort:
        return 1;
      case browser_host::FrameStatus::kTooLarge:
        // Its bytes cannot be skipped safely: the stream ends here.
        Send(R"({"ok":false,"error":"the message is larger than 1 MiB"})");
        return 1;
      case browser_host::FrameStatus::kMessage: {
        std::string answer = browser_host::Answer(message, window);
        // The browser keeps the host's standard error in its own log: the
        // reason of a refusal (never a field of the message) goes there.
        nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
        if (parsed.is_object() && parsed.value("ok", false) == false)
          fprintf(stderr, "tarnel-browser-host: %s\n", parsed.value("error", "").c_str());
        Send(answer);
      } break;
    }
  }
}
