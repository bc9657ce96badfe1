// tarndown: the command-line downloader.
#include <stdio.h>
#include <string.h>

#include <string>

#include "commands.h"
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
    "  list [--done]       the running downloads, or the finished ones\n"
    "  probe LINK          the server's final answer: status, size, file name, link\n"
    "  link TEXT           the first link in a text, unwrapped, and its kivo form\n"
    "  zip IN OUT [--overwrite]\n"
    "                      compress a file into one zlib stream\n"
    "  unzip IN OUT [--gzip] [--overwrite]\n"
    "                      decompress a zlib (or, with --gzip, gzip) file\n"
    "\n"
    "Without -o or -d files go to ~/Tarndown/. The task database files stay in the\n"
    "current directory. Exit codes: 0 done, 1 failed on the wire, 2 usage or bad link,\n"
    "3 name or connection, 4 TLS, 5 HTTP status, 6 local file, 130 interrupted.\n";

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
  tarndown::Args args(argv + 2, argv + argc);
  // "COMMAND --help" shows that command's usage; get explains its options.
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
        fputs(entry.usage, stdout);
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
  fprintf(stderr, "tarndown: unknown command '%s'\n\n%s", command.c_str(), kUsage);
  return tarndown::kExitUsage;
}
