// tarndown: the command-line downloader.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "NetSocketEx.h"
#include "commands.h"
#include "history.h"
#include "host_text.h"
#include "wide_text.h"
#include "winport.h"

namespace tarndown {

namespace {

int ErrorBoxToStderr(HWND, LPCWSTR text, LPCWSTR caption, UINT) {
  fprintf(stderr, "tarndown: %s: %s\n", ToUtf8(caption).c_str(), ToUtf8(text).c_str());
  return IDOK;
}

}  // namespace

void RouteErrorBoxesToStderr() { WpSetMessageBoxHandler(ErrorBoxToStderr); }

namespace {

const char* const kCommandNames[] = {"get",   "list", "remove", "resume",
                                     "probe", "link", "zip",    "unzip"};

bool IsCommand(const std::string& name) {
  for (const char* command : kCommandNames)
    if (name == command) return true;
  return false;
}

// True when the first argument is no command but what get takes: an option
// ("tarndown -O LINK") or a link ("tarndown https://...", "thunder:...",
// "example.com/x", which get then refuses for its missing scheme).
bool MeansGet(const std::string& first) {
  if (first.size() > 1 && first[0] == '-') return true;
  return first.find_first_of(":/.") != std::string::npos;
}

}  // namespace

// Test seam: TARNDOWN_TEST_NET_TIMEOUT_MS, a number of milliseconds, replaces
// the engine's connection time-out, so that the end-to-end tests of servers
// that never answer need not wait a minute. Anything else is ignored.
void TakeTestTimeout() {
  const char* value = getenv("TARNDOWN_TEST_NET_TIMEOUT_MS");
  if (value == nullptr || *value == '\0') return;
  char* end = nullptr;
  unsigned long ms = strtoul(value, &end, 10);
  if (*end != '\0' || ms == 0 || ms > 600000) return;
  SetNetTimeoutForTesting(static_cast<DWORD>(ms));
}

// Blanks the passwords of the login options in the process's own argument
// texts, which other users of the machine can read (ps, /proc/PID/cmdline),
// once they were copied: what follows the first ":" of -u and --user, and
// the whole value of the password options.
void HidePasswords(int first, int argc, char** argv) {
  auto blank = [](char* text) { memset(text, ' ', strlen(text)); };
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.compare(0, 2, "--") == 0 ? arg.find('=') : std::string::npos;
    const std::string name = arg.substr(0, eq);
    char* value = eq != std::string::npos ? argv[i] + eq + 1 : i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) continue;
    if (name == "-u" || name == "--user") {
      char* colon = strchr(value, ':');
      if (colon != nullptr) blank(colon + 1);
    } else if (name == "--http-password" || name == "--password" || name == "--http-passwd") {
      blank(value);
    } else {
      continue;
    }
    if (eq == std::string::npos) ++i;
  }
}

}  // namespace tarndown

int main(int argc, char** argv) {
  tarndown::RouteErrorBoxesToStderr();
  tarndown::TakeTestTimeout();
  if (argc < 2) {
    fputs(tarndown::Tr(tarndown::kMainUsage), stderr);
    return tarndown::kExitUsage;
  }
  std::string command = argv[1];
  // "tarndown LINK..." is "tarndown get LINK...", as other downloaders take
  // their links.
  int first_arg = 2;
  if (command != "--help" && command != "-h" && command != "--version" &&
      !tarndown::IsCommand(command) && tarndown::MeansGet(command)) {
    command = "get";
    first_arg = 1;
  }
  if (command == "--help" || command == "-h" || command == "help") {
    fputs(tarndown::Tr(tarndown::kMainUsage), stdout);
    return tarndown::kExitOk;
  }
  if (command == "--version") {
    puts("tarndown " TARNEL_VERSION);
    return tarndown::kExitOk;
  }
  tarndown::Args args;
  std::string db_dir;
  // --db-dir goes with every command; the commands never see it.
  for (int i = first_arg; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--db-dir" || arg.compare(0, 9, "--db-dir=") == 0) {
      if (arg == "--db-dir") {
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
          tarndown::UsageError(command.c_str(), tarndown::Tr("--db-dir needs a folder"));
          return tarndown::kExitUsage;
        }
        db_dir = argv[++i];
      } else {
        db_dir = arg.substr(9);
      }
      continue;
    }
    args.push_back(arg);
  }
  tarndown::HidePasswords(first_arg, argc, argv);
  // "COMMAND --help" shows that command's usage; get explains its options.
  // The usage lines are the catalog's keys (host_text.cpp).
  const struct {
    const char* name;
    const char* usage;
  } kCommandUsage[] = {
      {"list", tarndown::kListHelp},      {"remove", tarndown::kRemoveHelp},
      {"resume", tarndown::kResumeUsage}, {"probe", tarndown::kProbeHelp},
      {"link", tarndown::kLinkHelp},      {"zip", tarndown::kZipHelp},
      {"unzip", tarndown::kUnzipHelp},
  };
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    for (const auto& entry : kCommandUsage) {
      if (command == entry.name) {
        fputs(tarndown::Tr(entry.usage), stdout);
        return tarndown::kExitOk;
      }
    }
  }
  const struct {
    const char* name;
    int (*run)(const tarndown::Args&);
  } kCommands[] = {
      {"get", tarndown::RunGet},       {"list", tarndown::RunList},
      {"remove", tarndown::RunRemove}, {"resume", tarndown::RunResume},
      {"probe", tarndown::RunProbe},   {"link", tarndown::RunLink},
      {"zip", tarndown::RunZip},       {"unzip", tarndown::RunUnzip},
  };
  for (const auto& entry : kCommands) {
    if (command != entry.name) continue;
    // Every command keeps the engine's database in the history folder; the
    // engine opens nothing before it is told where.
    tarndown::OpenHistory(db_dir);
    return entry.run(args);
  }
  fprintf(stderr, tarndown::Tr("tarndown: unknown command '%s'\n"), command.c_str());
  fputs(tarndown::Tr("tarndown: see tarndown --help\n"), stderr);
  return tarndown::kExitUsage;
}
