// tarndown: the command-line downloader.
#include <stdio.h>
#include <string.h>

#include <string>

#include "commands.h"
#include "history.h"
#include "winport.h"
#include "wide_text.h"

namespace tarndown {

namespace {

int ErrorBoxToStderr(HWND, LPCWSTR text, LPCWSTR caption, UINT) {
  fprintf(stderr, "tarndown: %s: %s\n", ToUtf8(caption).c_str(), ToUtf8(text).c_str());
  return IDOK;
}

}  // namespace

void RouteErrorBoxesToStderr() { WpSetMessageBoxHandler(ErrorBoxToStderr); }

}  // namespace tarndown

namespace {

const char kUsage[] =
    "usage: tarndown COMMAND ...\n"
    "\n"
    "  get LINK... [-i FILE] [-o FILE | -d DIR] [--overwrite] [--cacert FILE] [-q]\n"
    "                      download links (http, https, thunder, Flashget, qqdl, fs2you);\n"
    "                      tarndown get --help explains the options\n"
    "  list [--done]       the running downloads (and whether their partial files are\n"
    "                      still there), or the finished ones\n"
    "  remove LINK|NAME|PATH... [--delete]\n"
    "                      forget running downloads (--delete: and their partial files)\n"
    "  probe LINK          the server's final answer: status, size, file name, link\n"
    "  link TEXT           the first link in a text, unwrapped, and its kivo form\n"
    "  zip IN OUT [--overwrite]\n"
    "                      compress a file into one zlib stream\n"
    "  unzip IN OUT [--gzip] [--overwrite]\n"
    "                      decompress a zlib (or, with --gzip, gzip) file\n"
    "\n"
    "Without -o or -d files go to ~/Tarndown/. The history (the task database files)\n"
    "is kept in $XDG_DATA_HOME/tarndown (~/.local/share/tarndown); --db-dir DIR with\n"
    "any command, or TARNDOWN_DB_DIR, keeps it in DIR instead.\n"
    "Exit codes: 0 done, 1 failed on the wire, 2 usage or bad link, 3 name or\n"
    "connection, 4 TLS, 5 HTTP status, 6 local file, 130 interrupted.\n";

}  // namespace

int main(int argc, char** argv) {
  tarndown::RouteErrorBoxesToStderr();
  if (argc < 2) {
    fputs(kUsage, stderr);
    return tarndown::kExitUsage;
  }
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    fputs(kUsage, stdout);
    return tarndown::kExitOk;
  }
  if (command == "--version") {
    puts("tarndown 0.1.0");
    return tarndown::kExitOk;
  }
  tarndown::Args args;
  std::string db_dir;
  // --db-dir goes with every command; the commands never see it.
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--db-dir" || arg.compare(0, 9, "--db-dir=") == 0) {
      if (arg == "--db-dir") {
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
          fprintf(stderr, "tarndown: %s: --db-dir needs a folder\n\n%s", command.c_str(), kUsage);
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
  // "COMMAND --help" shows that command's usage; get explains its options.
  const struct {
    const char* name;
    const char* usage;
  } kCommandUsage[] = {
      {"list", "usage: tarndown list [--done]\n"},
      {"remove", "usage: tarndown remove LINK|NAME|PATH... [--delete]\n"},
      {"probe", "usage: tarndown probe LINK\n"},
      {"link", "usage: tarndown link TEXT\n"},
      {"zip", "usage: tarndown zip IN OUT [--overwrite]\n"},
      {"unzip", "usage: tarndown unzip IN OUT [--gzip] [--overwrite]\n"},
  };
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    for (const auto& entry : kCommandUsage) {
      if (command == entry.name) {
        fputs(entry.usage, stdout);
        return tarndown::kExitOk;
      }
    }
  }
  const struct {
    const char* name;
    int (*run)(const tarndown::Args&);
  } kCommands[] = {
      {"get", tarndown::RunGet},     {"list", tarndown::RunList}, {"remove", tarndown::RunRemove},
      {"probe", tarndown::RunProbe}, {"link", tarndown::RunLink}, {"zip", tarndown::RunZip},
      {"unzip", tarndown::RunUnzip},
  };
  for (const auto& entry : kCommands) {
    if (command != entry.name) continue;
    // Every command moves the engine's database out of the current
    // directory, which the engine opened when it was loaded.
    tarndown::OpenHistory(db_dir);
    return entry.run(args);
  }
  fprintf(stderr, "tarndown: unknown command '%s'\n\n%s", command.c_str(), kUsage);
  return tarndown::kExitUsage;
}
