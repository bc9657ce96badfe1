// tarndown list and remove: the history in the task database files.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DbInterface.h"
#include "VXDownloadDb.h"
#include "VXLanguage.h"
#include "commands.h"
#include "engine_calls.h"
#include "history.h"
#include "host_text.h"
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

// How list shows each PartialFile.
const char* const kPartialTexts[] = {"missing", "on disk", "can continue"};

const char kListUsage[] = "usage: tarndown list [--done]\n";
const char kRemoveUsage[] = "usage: tarndown remove LINK|NAME|PATH... [--delete]\n";

}  // namespace

int RunList(const Args& args) {
  bool done = false;
  for (const auto& arg : args) {
    if (arg == "--done") {
      done = true;
    } else {
      fprintf(stderr, Tr("tarndown: list: unknown argument %s\n%s"), Printable(arg).c_str(),
              Tr(kListUsage));
      return kExitUsage;
    }
  }
  VXLanguage language;
  std::vector<std::string> headers;
  std::vector<Row> rows;
  if (done) {
    HostWindow window;
    DbInterface::QueueDoneDb();
    headers = Captions(language.GetDownloadOKDilogStringTable(), 5);
    rows = ReadRows(window.hwnd(), 5);
  } else {
    // Read from the table itself rather than the list control, which has no
    // column for the save path: each row is marked by whether its partial
    // file is still on disk.
    headers = Captions(language.GetDownloadingDilogStringTable(), 5);
    headers.push_back(Tr("partial file"));
    for (const auto& row : RunningRows()) {
      auto trimmed = [](std::string text) {
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
      };
      // The texts of the table are a server's as much as the list's are.
      rows.push_back({Printable(trimmed(row.filename)), Printable(trimmed(row.filesize)),
                      Printable(trimmed(row.speed)), Printable(trimmed(row.progress)),
                      Printable(WithoutUserinfo(row.downurl)),
                      Tr(kPartialTexts[static_cast<int>(PartialFileOf(row.save_path))])});
    }
  }
  fputs(FormatTable(headers, rows, 60).c_str(), stdout);
  return kExitOk;
}

int RunRemove(const Args& args) {
  bool delete_files = false;
  std::vector<std::string> wanted;
  for (const auto& arg : args) {
    if (arg == "--delete") {
      delete_files = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      fprintf(stderr, Tr("tarndown: remove: unknown option %s\n%s"), Printable(arg).c_str(),
              Tr(kRemoveUsage));
      return kExitUsage;
    } else {
      wanted.push_back(arg);
    }
  }
  if (wanted.empty()) {
    fprintf(stderr, Tr("tarndown: remove: nothing to remove\n%s"), Tr(kRemoveUsage));
    return kExitUsage;
  }
  VXDownloadDb table;
  std::vector<RunningRow> rows = RunningRows();
  int exit_code = kExitOk;
  for (const auto& given : wanted) {
    std::string link = UnwrapLink(given);
    bool found = false;
    for (auto& row : rows) {
      if (row.downurl.empty() && row.filename.empty()) continue;  // removed already
      bool match = row.downurl == given || (!link.empty() && row.downurl == link) ||
                   row.filename == given || row.save_path == given;
      if (!match) continue;
      found = true;
      std::vector<char> name = Writable(row.filename), url = Writable(row.downurl),
                        path = Writable(row.save_path);
      // By its file: two downloads of one link into two folders have a row
      // each, and the one removed must be the one whose file is deleted.
      bool removed = row.save_path.empty() ? table.RemoveTask(name.data(), url.data())
                                           : table.RemoveSavePath(path.data());
      if (!removed) {
        fprintf(stderr, Tr("tarndown: remove: %s: the history could not be written\n"),
                Printable(row.filename).c_str());
        exit_code = kExitFailed;
        continue;
      }
      printf(Tr("removed %s (%s)\n"), Printable(row.filename).c_str(),
             Printable(WithoutUserinfo(row.downurl)).c_str());
      if (delete_files && PartialFileOf(row.save_path) != PartialFile::kMissing) {
        if (unlink(row.save_path.c_str()) == 0) {
          printf(Tr("deleted %s\n"), Printable(row.save_path).c_str());
        } else {
          fprintf(stderr, Tr("tarndown: remove: %s: %s\n"), Printable(row.save_path).c_str(),
                  strerror(errno));
          exit_code = kExitLocalFile;
        }
      }
      row = RunningRow{};
    }
    if (!found) {
      fprintf(stderr, Tr("tarndown: remove: no running download matches %s\n"),
              Printable(WithoutUserinfo(given)).c_str());
      if (exit_code == kExitOk) exit_code = kExitFailed;
    }
  }
  return exit_code;
}

}  // namespace tarndown
