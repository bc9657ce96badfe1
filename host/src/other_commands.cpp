// tarndown probe, link, zip and unzip.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "TarnelHttpParser.h"
#include "ZlibInterface.h"
#include "commands.h"
#include "engine_calls.h"
#include "host_text.h"
#include "link_text.h"
#include "list_table.h"
#include "request_options.h"
#include "wide_text.h"

namespace tarndown {

int RunProbe(const Args& args) {
  std::string given, cacert;
  RequestOptions request;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--proxy" || arg == "--all-proxy" || arg == "--proxy-user" || arg == "--noproxy") {
      std::string why;
      if (TakeRequestOption(args, &i, &request, &why) < 0) {
        UsageError("probe", why);
        return kExitUsage;
      }
    } else if (arg == "--cacert" || arg.compare(0, 9, "--cacert=") == 0) {
      if (arg == "--cacert" && i + 1 >= args.size()) {
        UsageError("probe", Format("%s needs a value", "--cacert"));
        return kExitUsage;
      }
      cacert = arg == "--cacert" ? args[++i] : arg.substr(9);
    } else if (arg.size() > 1 && arg[0] == '-') {
      UsageError("probe", Format("unknown option %s", arg.c_str()));
      return kExitUsage;
    } else if (!given.empty()) {
      UsageError("probe", Tr("takes one link"));
      return kExitUsage;
    } else {
      given = arg;
    }
  }
  if (given.empty()) {
    UsageError("probe", Tr("no link given"));
    return kExitUsage;
  }
  if (!cacert.empty()) {
    // As get --cacert: also trusted by every TLS connection of this run.
    if (access(cacert.c_str(), R_OK) != 0) {
      fprintf(stderr, "tarndown: --cacert %s: %s\n", cacert.c_str(), strerror(errno));
      return kExitUsage;
    }
    setenv("SSL_CERT_FILE", cacert.c_str(), 1);
  }
  std::string link = UnwrapLink(given);
  if (!IsDownloadable(link)) {
    fprintf(stderr, Tr("tarndown: %s: not an http:// or https:// link\n"),
            Printable(WithoutUserinfo(given)).c_str());
    return kExitUsage;
  }
  ChooseProxies(&request);
  MultiTaskDown manager;
  Response resp = ProbeLink(manager, link, request);
  if (!resp) {
    TarnelFailure why = MultiTaskDown::GetLastStartError();
    fprintf(stderr, "tarndown: %s: %s\n", Printable(WithoutUserinfo(link)).c_str(),
            Printable(why.text).c_str());
    return ExitCodeOfCause(why.cause);
  }
  // The status the walk ended on: the record's own field tells 200 and the
  // old redirect codes only, the probe's cause tells the rest (303, 308 and
  // 404 among them).
  TarnelFailure why = MultiTaskDown::GetLastStartError();
  const bool cause_has_status =
      (why.cause == TARNEL_CAUSE_HTTP_STATUS || why.cause == TARNEL_CAUSE_HEADER_TOO_LONG) &&
      why.detail > 0;
  std::string status = cause_has_status     ? std::to_string(why.detail)
                       : resp->status == -1 ? Tr("other than 200, 301, 302 or 307")
                                            : std::to_string(resp->status);
  // The labels are for people and follow the language; the values are data.
  printf(Tr("status:     %s\n"), status.c_str());
  printf(Tr("size:       %lld bytes\n"), static_cast<long long>(resp->content_length));
  printf(Tr("file name:  %s\n"), Printable(resp->file_name).c_str());
  // After redirects the probe leaves the link its walk ended on.
  printf(Tr("final link: %s\n"),
         Printable(resp->location[0] != '\0' ? resp->location : link).c_str());
  // A 200 whose head was too long to read whole is no answer to go by.
  if (resp->status == 200 && why.cause == TARNEL_CAUSE_NONE) return kExitOk;
  fprintf(stderr, "tarndown: %s: %s\n", Printable(WithoutUserinfo(link)).c_str(),
          Printable(why.text).c_str());
  return ExitCodeOfCause(why.cause);
}

int RunLink(const Args& args) {
  if (args.size() != 1) {
    fputs(Tr("usage: tarndown link TEXT\n"), stderr);
    return kExitUsage;
  }
  std::string found = FirstLinkIn(args[0]);
  // P2P links such as "magnet:?xt=..." are not among the schemes found inside
  // a text, but the whole text may be one.
  if (found.empty() && !KivoLink(args[0]).empty()) found = args[0];
  if (found.empty()) {
    fputs(Tr("tarndown: no link in the text\n"), stderr);
    return kExitFailed;
  }
  std::string plain = UnwrapLink(found);
  printf(Tr("link:  %s\n"), found.c_str());
  printf(Tr("plain: %s\n"), plain.empty() ? Tr("(does not decode)") : plain.c_str());
  std::string kivo = KivoLink(found);
  printf(Tr("kivo:  %s\n"), kivo.empty() ? Tr("(none)") : kivo.c_str());
  if (plain.empty()) {
    fprintf(stderr, Tr("tarndown: %s: the wrapped link does not decode\n"), found.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

namespace {

// Splits the arguments of zip and unzip into the two files and the flags;
// false with a reason for anything else.
bool FilesAndFlags(const Args& args, const std::vector<std::string>& flags,
                   std::vector<std::string>* files, std::vector<bool>* set, std::string* why) {
  set->assign(flags.size(), false);
  for (const auto& arg : args) {
    bool flag = false;
    for (size_t i = 0; i < flags.size(); ++i) {
      if (arg == flags[i]) {
        (*set)[i] = true;
        flag = true;
      }
    }
    if (flag) continue;
    if (arg.size() > 1 && arg[0] == '-') {
      *why = Format("unknown option %s", arg.c_str());
      return false;
    }
    files->push_back(arg);
  }
  if (files->size() != 2) {
    *why = Tr(files->size() < 2 ? "IN and OUT are needed" : "only IN and OUT are taken");
    return false;
  }
  return true;
}

// The output of zip or unzip: refused when it exists (unless overwrite),
// since a failed run would destroy it.
bool OutputFree(const std::string& path, bool overwrite) {
  struct stat st;
  if (overwrite || stat(path.c_str(), &st) != 0) return true;
  fprintf(stderr, Tr("tarndown: %s exists; --overwrite replaces it\n"), path.c_str());
  return false;
}

// Why a file operation failed: the input's errno text when it cannot be
// read, else the given reason.
std::string CauseOf(const std::string& in, const std::string& otherwise) {
  if (access(in.c_str(), R_OK) != 0) return in + ": " + strerror(errno);
  return otherwise;
}

}  // namespace

int RunZip(const Args& args) {
  std::vector<std::string> files;
  std::vector<bool> set;
  std::string why;
  if (!FilesAndFlags(args, {"--overwrite"}, &files, &set, &why)) {
    fprintf(stderr, "tarndown: zip: %s\n%s", why.c_str(),
            Tr("usage: tarndown zip IN OUT [--overwrite]\n"));
    return kExitUsage;
  }
  if (!OutputFree(files[1], set[0])) return kExitFailed;
  std::vector<char> in = Writable(files[0]), out = Writable(files[1]);
  errno = 0;
  std::uint64_t written = ZlibInterface().CompressFile(in.data(), out.data());
  if (written == 0) {
    int error = errno;
    std::string cause = CauseOf(files[0], error != 0 ? strerror(error) : Tr("nothing to compress"));
    remove(files[1].c_str());
    fprintf(stderr, Tr("tarndown: cannot compress %s into %s: %s\n"), files[0].c_str(),
            files[1].c_str(), cause.c_str());
    return kExitFailed;
  }
  printf(Tr("%s: %llu bytes\n"), files[1].c_str(), static_cast<unsigned long long>(written));
  return kExitOk;
}

int RunUnzip(const Args& args) {
  std::vector<std::string> files;
  std::vector<bool> set;
  std::string why;
  if (!FilesAndFlags(args, {"--gzip", "--overwrite"}, &files, &set, &why)) {
    fprintf(stderr, "tarndown: unzip: %s\n%s", why.c_str(),
            Tr("usage: tarndown unzip IN OUT [--gzip] [--overwrite]\n"));
    return kExitUsage;
  }
  const bool gzip = set[0];
  if (!OutputFree(files[1], set[1])) return kExitFailed;
  std::vector<char> in = Writable(files[0]), out = Writable(files[1]);
  std::uint64_t written = ZlibInterface().DecompressFile(in.data(), out.data(), gzip);
  if (written == 0) {
    std::string cause = CauseOf(
        files[0], Tr(gzip ? "not a complete zlib or gzip stream, or it decompresses to nothing"
                          : "not a complete zlib stream, or it decompresses to nothing"));
    remove(files[1].c_str());
    fprintf(stderr, Tr("tarndown: cannot decompress %s: %s\n"), files[0].c_str(), cause.c_str());
    return kExitFailed;
  }
  printf(Tr("%s: %llu bytes\n"), files[1].c_str(), static_cast<unsigned long long>(written));
  return kExitOk;
}

}  // namespace tarndown
