// tarndown: the command-line downloader.
#include <stdio.h>
#include <string.h>

#include <string>

#include "commands.h"
#include "host_text.h"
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

int main(int argc, char** argv) {
  tarndown::RouteErrorBoxesToStderr();
  if (argc < 2) {
    fputs(tarndown::Tr(tarndown::kMainUsage), stderr);
    return tarndown::kExitUsage;
  }
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    fputs(tarndown::Tr(tarndown::kMainUsage), stdout);
    return tarndown::kExitOk;
  }
  if (command == "--version") {
    puts("tarndown 0.1.0");
    return tarndown::kExitOk;
  }
  tarndown::Args args(argv + 2, argv + argc);
  // "COMMAND --help" shows that command's usage; get explains its options.
  // The usage lines are the catalog's keys (host_text.cpp).
  const struct {
    const char* name;
    const char* usage;
  } kCommandUsage[] = {
      {"list", "usage: tarndown list [--done]\n"},
      {"probe", "usage: tarndown probe LINK\n"},
      {"link", "usage: tarndown link TEXT\n"},
      {"zip", "usage: tarndown zip IN OUT [--overwrite]\n"},
      {"unzip", "usage: tarndown unzip IN OUT [--gzip] [--overwrite]\n"},
  };
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    for (const auto& entry : kCommandUsage) {
      if (command == entry.name) {
        fputs(tarndown::Tr(entry.usage), stdout);
        return tarndown::kExitOk;
      }
    }
  }
  if (command == "get") return tarndown::RunGet(args);
  if (command == "list") return tarndown::RunList(args);
  if (command == "probe") return tarndown::RunProbe(args);
  if (command == "link") return tarndown::RunLink(args);
  if (command == "zip") return tarndown::RunZip(args);
  if (command == "unzip") return tarndown::RunUnzip(args);
  fprintf(stderr, tarndown::Tr("tarndown: unknown command '%s'\n\n%s"), command.c_str(),
          tarndown::Tr(tarndown::kMainUsage));
  return tarndown::kExitUsage;
}
