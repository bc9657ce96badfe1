// tarndown list, probe, link, zip and unzip.
#include <stdio.h>

#include <string>
#include <vector>

#include "DbInterface.h"
#include "MultiTaskDown.h"
#include "TarnelHttpParser.h"
#include "VXLanguage.h"
#include "ZlibInterface.h"
#include "commands.h"
#include "engine_calls.h"
#include "host_window.h"
#include "link_text.h"
#include "list_table.h"
#include "wide_text.h"

namespace tarndown {
namespace {

std::vector<std::string> Captions(wchar_t** table, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(ToUtf8(table[i]));
  return out;
}

}  // namespace

int RunList(const Args& args) {
  bool done = false;
  for (const auto& arg : args) {
    if (arg == "--done") {
      done = true;
    } else {
      fputs("usage: tarndown list [--done]\n", stderr);
      return kExitUsage;
    }
  }
  HostWindow window;
  VXLanguage language;
  std::vector<std::string> headers;
  if (done) {
    DbInterface::QueueDoneDb();
    headers = Captions(language.GetDownloadOKDilogStringTable(), 5);
  } else {
    DbInterface::QueueDownloadDb();
    headers = Captions(language.GetDownloadingDilogStringTable(), 5);
  }
  std::vector<Row> rows = ReadRows(window.hwnd(), 5);
  fputs(FormatTable(headers, rows, 60).c_str(), stdout);
  return kExitOk;
}

int RunProbe(const Args& args) {
  if (args.size() != 1) {
    fputs("usage: tarndown probe LINK\n", stderr);
    return kExitUsage;
  }
  std::string link = UnwrapLink(args[0]);
  if (!IsDownloadable(link)) {
    fprintf(stderr, "tarndown: %s: not an http:// or https:// link\n", args[0].c_str());
    return kExitUsage;
  }
  MultiTaskDown manager;
  Response resp = ProbeLink(manager, link);
  if (!resp) {
    TarnelFailure why = MultiTaskDown::GetLastStartError();
    fprintf(stderr, "tarndown: %s: %s\n", link.c_str(), why.text);
    return ExitCodeOfCause(why.cause);
  }
  std::string status =
      resp->status == -1 ? "other than 200, 301, 302 or 307" : std::to_string(resp->status);
  printf("status:     %s\n", status.c_str());
  printf("size:       %lld bytes\n", static_cast<long long>(resp->content_length));
  printf("file name:  %s\n", resp->file_name);
  // After redirects the probe leaves the link its walk ended on.
  printf("final link: %s\n", resp->location[0] != '\0' ? resp->location : link.c_str());
  if (resp->status == 200) return kExitOk;
  TarnelFailure why = MultiTaskDown::GetLastStartError();
  fprintf(stderr, "tarndown: %s: %s\n", link.c_str(), why.text);
  return ExitCodeOfCause(why.cause);
}

int RunLink(const Args& args) {
  if (args.size() != 1) {
    fputs("usage: tarndown link TEXT\n", stderr);
    return kExitUsage;
  }
  std::string found = FirstLinkIn(args[0]);
  // P2P links such as "magnet:?xt=..." are not among the schemes found inside
  // a text, but the whole text may be one.
  if (found.empty() && !KivoLink(args[0]).empty()) found = args[0];
  if (found.empty()) {
    fputs("tarndown: no link in the text\n", stderr);
    return kExitFailed;
  }
  std::string plain = UnwrapLink(found);
  printf("link:  %s\n", found.c_str());
  printf("plain: %s\n", plain.empty() ? "(does not decode)" : plain.c_str());
  std::string kivo = KivoLink(found);
  printf("kivo:  %s\n", kivo.empty() ? "(none)" : kivo.c_str());
  return kExitOk;
}

int RunZip(const Args& args) {
  if (args.size() != 2) {
    fputs("usage: tarndown zip IN OUT\n", stderr);
    return kExitUsage;
  }
  std::vector<char> in = Writable(args[0]), out = Writable(args[1]);
  std::uint64_t written = ZlibInterface().CompressFile(in.data(), out.data());
  if (written == 0) {
    fprintf(stderr, "tarndown: cannot compress %s into %s\n", args[0].c_str(), args[1].c_str());
    return kExitFailed;
  }
  printf("%s: %llu bytes\n", args[1].c_str(), static_cast<unsigned long long>(written));
  return kExitOk;
}

int RunUnzip(const Args& args) {
  bool gzip = false;
  std::vector<std::string> files;
  for (const auto& arg : args) {
    if (arg == "--gzip")
      gzip = true;
    else
      files.push_back(arg);
  }
  if (files.size() != 2) {
    fputs("usage: tarndown unzip IN OUT [--gzip]\n", stderr);
    return kExitUsage;
  }
  std::vector<char> in = Writable(files[0]), out = Writable(files[1]);
  std::uint64_t written = ZlibInterface().DecompressFile(in.data(), out.data(), gzip);
  if (written == 0) {
    fprintf(stderr, "tarndown: %s is not a complete %s stream, or is empty\n", files[0].c_str(),
            gzip ? "zlib or gzip" : "zlib");
    return kExitFailed;
  }
  printf("%s: %llu bytes\n", files[1].c_str(), static_cast<unsigned long long>(written));
  return kExitOk;
}

}  // namespace tarndown
