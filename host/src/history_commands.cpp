// tarndown list and remove: the history in the task database files.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "DbInterface.h"
#include "DownloadOptionsStore.h"
#include "DownloadRemoval.h"
#include "DownloadSnapshot.h"
#include "ListWindow.h"
#include "MultiTaskDown.h"
#include "VXDownloadDb.h"
#include "VXLanguage.h"
#include "commands.h"
#include "engine_calls.h"
#include "history.h"
#include "host_text.h"
#include "link_text.h"
#include "list_table.h"
#include "progress_view.h"
#include "wide_text.h"

namespace tarndown {
namespace {

std::vector<std::string> Captions(wchar_t** table, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(ToUtf8(table[i]));
  return out;
}

// How list shows each PartialFile kind, and a file that another
// download writes now.
const char* const kPartialTexts[] = {"missing", "on disk", "can continue"};
const char kInUseText[] = "being downloaded";

const char kListUsage[] = "usage: tarndown list [--done]\n";
const char kRemoveUsage[] =
    "usage: tarndown remove LINK|NAME|PATH... [-d DIR] [--delete] [--all]\n";

}  // namespace

// The width list fits its lines to: the terminal's, or $COLUMNS when
// standard output is no terminal; 0 (any) when neither says.
size_t OutputWidth() {
  struct winsize ws;
  if (isatty(1) && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  const char* columns = getenv("COLUMNS");
  if (columns != nullptr && *columns != '\0') {
    char* end = nullptr;
    unsigned long value = strtoul(columns, &end, 10);
    if (*end == '\0' && value > 0 && value < 10000) return value;
  }
  return 0;
}

size_t WidestLine(const std::string& text) {
  size_t widest = 0;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    widest = std::max(widest, DisplayWidth(text.substr(start, end - start)));
  return widest;
}

// text cut to at most width display columns by dropping its beginning, the
// cut marked with "…" in front.
std::string KeepEnd(const std::string& text, size_t width) {
  if (DisplayWidth(text) <= width || width == 0) return text;
  size_t from = 0;
  while (from < text.size()) {
    ++from;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    if (DisplayWidth(text.substr(from)) + 1 <= width) break;
  }
  return "\xE2\x80\xA6" + text.substr(from);
}

// A running row as list shows it: name, folder, size, share, partial file,
// link. The texts of the table are a server's as much as the list's are.
// The figures are what the history records of the file: the bytes it
// holds (of one written over several connections, its recorded ranges)
// of the length its version was recorded with.
Row RunningLine(const hostkit::DownloadRow& row) {
  const std::string& path = row.save_path;
  const size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (slash == 0) folder = "/";
  std::string size = row.received >= 0 ? FormatBytes(row.received) : "--";
  if (row.total > 0) size += "/" + FormatBytes(row.total);
  const int percent = row.received >= 0 && row.total > 0
                          ? static_cast<int>(std::min<int64_t>(100, row.received * 100 / row.total))
                          : -1;
  return {
      Printable(row.name),
      Printable(folder),
      size,
      percent >= 0 ? std::to_string(percent) + "%" : "--",
      row.partial.in_use ? Tr(kInUseText) : Tr(kPartialTexts[static_cast<int>(row.partial.kind)]),
      Printable(WithoutUserinfo(row.link))};
}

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
    hostkit::ListWindow window;
    DbInterface::QueueDoneDb();
    headers = Captions(language.GetDownloadOKDilogStringTable(), 5);
    rows = ReadRows(window.hwnd(), 5);
  } else {
    // Read from the table itself rather than the list control, which has no
    // column for the save path: each row shows the file's saved name and
    // folder, what is on disk of its size, and whether it can continue. A
    // stopped download has no speed to show.
    std::vector<std::string> captions = Captions(language.GetDownloadingDilogStringTable(), 5);
    headers = {captions[0], Tr("Folder"),       captions[1],
               captions[3], Tr("partial file"), captions[4]};
    // One line per file: older rows of the same file say the same.
    for (const auto& row : hostkit::TakeSnapshot({false, true, false}))
      rows.push_back(RunningLine(row));
  }
  std::string table = FormatTable(headers, rows, 60);
  const size_t width = OutputWidth();
  if (!done && width > 0 && WidestLine(table) > width) {
    // Too wide: the link goes first, then the cells are cut narrower.
    for (auto& row : rows) row.pop_back();
    headers.pop_back();
    table = FormatTable(headers, rows, 60);
    // Then the folders lose their beginnings (their ends tell rows apart),
    // then every cell is cut.
    size_t excess = WidestLine(table) > width ? WidestLine(table) - width : 0;
    size_t folder_w = 0;
    for (const auto& row : rows) folder_w = std::max(folder_w, DisplayWidth(row[1]));
    if (excess > 0 && folder_w > 12) {
      size_t keep = std::max<size_t>(12, folder_w > excess ? folder_w - excess : 0);
      for (auto& row : rows) row[1] = KeepEnd(row[1], keep);
      table = FormatTable(headers, rows, 60);
    }
    for (size_t cell = 60; cell >= 8 && WidestLine(table) > width; cell -= 4)
      table = FormatTable(headers, rows, cell);
  }
  fputs(table.c_str(), stdout);
  return kExitOk;
}

// path from the current folder, unless it is absolute already.
std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

std::string FolderOfPath(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
}

int RunRemove(const Args& args) {
  bool delete_files = false;
  bool every_match = false;  // --all: every download a NAME matches
  std::vector<std::string> wanted;
  std::string folder;  // -d: only rows whose file is in this folder
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--delete") {
      delete_files = true;
    } else if (arg == "--all") {
      every_match = true;
    } else if (arg == "-d" || arg == "-P") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        UsageError("remove", Format("%s needs a value", arg.c_str()));
        return kExitUsage;
      }
      folder = AbsolutePath(args[++i]);
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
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
  // Only asked to stop a download of this process, which remove runs none of.
  MultiTaskDown manager;
  hostkit::DownloadOptionsStore options(UsableHistoryFolder());
  std::vector<RunningRow> rows = RunningRows();
  int exit_code = kExitOk;
  for (const auto& given : wanted) {
    std::string link = UnwrapLink(given);
    // A save path, relative to the current folder or absolute; a link; or a
    // file's name (the saved one, or the row's own).
    const std::string path = AbsolutePath(given);
    // A name is the saved file's, whole: never the end of a link, which
    // the row's own name may be. Only a row with no saved path yet goes by
    // its own name.
    std::vector<size_t> matches;
    std::set<std::string> files;
    for (size_t r = 0; r < rows.size(); ++r) {
      const RunningRow& row = rows[r];
      if (row.downurl.empty() && row.filename.empty()) continue;  // removed already
      const std::string saved_name = row.save_path.substr(row.save_path.find_last_of('/') + 1);
      bool match = row.downurl == given || (!link.empty() && row.downurl == link) ||
                   (row.save_path.empty() && row.filename == given) || row.save_path == given ||
                   row.save_path == path || (!saved_name.empty() && saved_name == given);
      if (match && !folder.empty() && FolderOfPath(row.save_path) != folder) match = false;
      if (!match) continue;
      matches.push_back(r);
      files.insert(row.save_path.empty() ? row.filename + "\n" + row.downurl : row.save_path);
    }
    // Several downloads (several files) match: which one is meant is not
    // guessed.
    if (files.size() > 1 && !every_match) {
      fprintf(stderr,
              Tr("tarndown: remove: %s matches %zu downloads; none removed. Give its path, -d "
                 "DIR, or --all for every one:\n"),
              Printable(WithoutUserinfo(given)).c_str(), files.size());
      std::set<std::string> listed;
      for (size_t r : matches) {
        const RunningRow& row = rows[r];
        const std::string shown = row.save_path.empty() ? row.filename : row.save_path;
        if (!listed.insert(shown + "\n" + row.downurl).second) continue;
        fprintf(stderr, "  %s (%s)\n", Printable(shown).c_str(),
                Printable(WithoutUserinfo(row.downurl)).c_str());
      }
      if (exit_code == kExitOk) exit_code = kExitFailed;
      continue;
    }
    const bool found = !matches.empty();
    for (size_t r : matches) {
      RunningRow& row = rows[r];
      if (row.downurl.empty() && row.filename.empty()) continue;  // went with another row
      // By its file, through the engine: its rows, the record of its version
      // and its ranges go (two downloads of one link into two folders have a
      // row each, and the one removed must be the one whose file is
      // deleted), unless a download writes the file now.
      hostkit::RemoveResult result;
      if (row.save_path.empty()) {
        std::vector<char> name = Writable(row.filename), url = Writable(row.downurl);
        if (!table.RemoveTask(name.data(), url.data()))
          result.outcome = hostkit::RemoveResult::kNotWritten;
      } else {
        hostkit::RemoveRequest request;
        request.save_path = row.save_path;
        request.delete_file = delete_files;
        request.options = &options;
        result = hostkit::Remove(manager, request);
      }
      const std::string shown = Printable(row.save_path.empty() ? row.filename : row.save_path);
      if (result.outcome == hostkit::RemoveResult::kElsewhere ||
          result.outcome == hostkit::RemoveResult::kStillRunning) {
        fprintf(stderr, Tr("tarndown: remove: %s: a download is writing it; stop it first\n"),
                shown.c_str());
        exit_code = kExitFailed;
        continue;
      }
      if (result.outcome == hostkit::RemoveResult::kNotWritten) {
        fprintf(stderr, Tr("tarndown: remove: %s: the history could not be written\n"),
                Printable(row.filename).c_str());
        exit_code = kExitFailed;
        continue;
      }
      printf(Tr("removed %s (%s)\n"), shown.c_str(),
             Printable(WithoutUserinfo(row.downurl)).c_str());
      if (result.deleted) printf(Tr("deleted %s\n"), shown.c_str());
      if (result.outcome == hostkit::RemoveResult::kFileKept) {
        fprintf(stderr, Tr("tarndown: remove: %s: %s\n"), shown.c_str(), strerror(result.error));
        exit_code = kExitLocalFile;
      }
      // The file's other rows (earlier runs of it) went with it.
      const std::string removed_path = row.save_path;
      for (auto& other : rows)
        if (!removed_path.empty() && other.save_path == removed_path) other = RunningRow{};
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
