// tarndown get: download links, several at once, through the engine.
//
// The main thread owns the list control that the engine fills and keeps
// handling its messages while the downloads run, as the engine requires of a
// host: the engine's workers report every turn through that control and wait
// for this thread to handle each message.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "TarnelHttpParser.h"
#include "TarnelPathParser.h"
#include "UiInterface.h"
#include "VXErrorMsgBox.h"
#include "commands.h"
#include "engine_calls.h"
#include "host_window.h"
#include "link_text.h"
#include "list_table.h"
#include "progress_view.h"
#include "save_name.h"

namespace tarndown {
namespace {

// Longest save path the engine's task record holds, terminator included.
constexpr size_t kMaxSavePath = 1024;

std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) { g_interrupted = true; }

// The engine shows every completed file in its folder through the shell;
// tarndown records those paths instead of opening windows.
std::mutex g_completed_mutex;
std::set<std::string> g_completed;  // guarded by g_completed_mutex

HINSTANCE RecordCompletion(HWND, LPCSTR, LPCSTR file, LPCSTR parameters, LPCSTR, int) {
  static const char kSelect[] = "/select,";
  if (file != nullptr && strcasecmp(file, "explorer.exe") == 0 && parameters != nullptr &&
      strncmp(parameters, kSelect, sizeof kSelect - 1) == 0) {
    std::lock_guard<std::mutex> lock(g_completed_mutex);
    g_completed.insert(parameters + sizeof kSelect - 1);
  }
  return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(42));
}

bool Completed(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_completed_mutex);
  return g_completed.count(path) != 0;
}

struct Options {
  std::vector<std::string> links;
  std::string output;  // -o
  std::string folder;  // -d
  bool overwrite = false;
};

struct Job {
  std::string given;  // as the user typed it
  std::string link;   // unwrapped
  std::string save_path;
  bool started = false;
  std::string failure;  // why it did not start
};

const char kGetUsage[] = "usage: tarndown get LINK... [-o FILE | -d DIR] [--overwrite]\n";

bool ParseOptions(const Args& args, Options& options) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-o" || arg == "-d") {
      if (i + 1 >= args.size()) return false;
      (arg == "-o" ? options.output : options.folder) = args[++i];
    } else if (arg == "--overwrite") {
      options.overwrite = true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      return false;
    } else {
      options.links.push_back(arg);
    }
  }
  if (options.links.empty()) return false;
  if (!options.output.empty() && !options.folder.empty()) return false;
  if (!options.output.empty() && options.links.size() > 1) return false;
  return true;
}

// Checks a link as typed and gives the plain link, or shows why it cannot be
// downloaded and gives "".
std::string CheckLink(const std::string& given) {
  TarnelPathParser paths;
  if (given.empty()) {
    VXErrorMsgBox::ShowDownUrlEmptyErrorMsg();
    return std::string();
  }
  if (!paths.IsMaxUrlLength(given.size() + 1)) {
    VXErrorMsgBox::ShowDownUrlTooLongErrorMsg();
    return std::string();
  }
  std::string link = UnwrapLink(given);
  if (link.empty() || !IsDownloadable(link) || !paths.IsMaxUrlLength(link.size() + 1)) {
    fprintf(stderr, "tarndown: %s\n", given.c_str());
    VXErrorMsgBox::ShowInvalidUrlErrorMsg();
    return std::string();
  }
  return link;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Probes the link for the server's file name and chooses where it goes.
// Fills job.failure when it cannot be downloaded.
void Prepare(MultiTaskDown& manager, const Options& options, Job& job) {
  Response resp = ProbeLink(manager, job.link);
  if (!resp) {
    job.failure = "cannot connect to the server";
    return;
  }
  if (resp->status != 200) {
    VXErrorMsgBox::ShowInvalidUrlErrorMsg();
    job.failure = resp->status == 0 ? "the server closed the connection without answering"
                                    : "the server does not offer the file (its answer was not "
                                      "200 OK)";
    return;
  }
  // The server's name is untrusted: only a plain name inside the folder.
  // After redirects the record still holds the last "Location:", whose path
  // names the file better than the link the user gave.
  std::string link_name = resp->location[0] != '\0' ? NameFromLink(resp->location) : "";
  if (link_name.empty()) link_name = NameFromLink(job.link);
  std::string name = SafeFileName(resp->file_name, link_name.empty() ? "index.html" : link_name);
  if (!options.output.empty()) {
    job.save_path = FreePath(FolderOf(options.output), BaseOf(options.output), options.overwrite);
  } else if (!options.folder.empty()) {
    job.save_path = FreePath(options.folder, name, options.overwrite);
  } else {
    std::vector<char> name_text = Writable(name);
    std::vector<char> path(kMaxSavePath, '\0');
    TarnelPathParser().GetDefaultSavePathByName(name_text.data(), path.data(),
                                                static_cast<int>(path.size()));
    std::string suggested = path.data();
    if (suggested.empty()) {
      VXErrorMsgBox::ShowSavePathTooLongErrorMsg();
      job.failure = "no room for the default save path";
      return;
    }
    job.save_path = FreePath(FolderOf(suggested), BaseOf(suggested), options.overwrite);
  }
  if (job.save_path.size() + 1 > kMaxSavePath) {
    VXErrorMsgBox::ShowSavePathTooLongErrorMsg();
    job.failure = "the save path is too long";
    job.save_path.clear();
  }
}

void Start(MultiTaskDown& manager, Job& job) {
  if (manager.GetAllTaskCount() >= manager.GetMaxTaskCount()) {
    job.failure = "too many downloads at once";
    return;
  }
  std::vector<char> link = Writable(job.link);
  std::vector<char> path = Writable(job.save_path);
  if (manager.TarnelFileReader(link.data(), path.data()) == 0) {
    job.started = true;
  } else {
    VXErrorMsgBox::ShowWareInternalErrorMsg();
    job.failure = "the download could not be started";
  }
}

}  // namespace

int RunGet(const Args& args) {
  Options options;
  if (!ParseOptions(args, options)) {
    fputs(kGetUsage, stderr);
    return kExitUsage;
  }
  std::vector<Job> jobs;
  for (const auto& given : options.links) {
    Job job;
    job.given = given;
    job.link = CheckLink(given);
    if (job.link.empty()) return kExitUsage;
    jobs.push_back(job);
  }

  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  WpSetShellExecuteHandler(RecordCompletion);

  HostWindow window;
  ProgressView view(stdout, isatty(STDOUT_FILENO) != 0);
  MultiTaskDown manager;
  manager.MultiInitialize();
  UiInterface::StartShowDown();

  for (auto& job : jobs) {
    if (g_interrupted) break;
    Prepare(manager, options, job);
    if (job.failure.empty()) Start(manager, job);
    if (!job.failure.empty())
      fprintf(stderr, "tarndown: %s: %s\n", job.given.c_str(), job.failure.c_str());
    window.Pump(0);  // let running downloads report while the next one starts
  }

  auto last_draw = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  while (manager.GetAllTaskCount() > 0 && !g_interrupted) {
    // A short wait: the last download ends with no message to wake this thread.
    window.Pump(10);
    auto now = std::chrono::steady_clock::now();
    if (now - last_draw >= std::chrono::seconds(1)) {
      view.Show(ReadRows(window.hwnd(), 5));
      last_draw = now;
    }
  }
  bool interrupted = g_interrupted;
  // Ends whatever still runs as a failed download would end: its row stays
  // in the running table and its partial file on disk.
  manager.MultiUnInitialize();
  view.Finish();
  WpSetShellExecuteHandler(nullptr);

  bool all_ok = true;
  for (const auto& job : jobs) {
    if (!job.started) {
      all_ok = false;
      continue;
    }
    if (Completed(job.save_path)) {
      printf("saved %s\n", job.save_path.c_str());
    } else {
      all_ok = false;
      fprintf(stderr, "tarndown: %s: %s; partial file kept at %s\n", job.given.c_str(),
              interrupted ? "interrupted" : "the download ended before it was complete",
              job.save_path.c_str());
    }
  }
  fflush(stdout);
  if (interrupted) return kExitInterrupted;
  return all_ok ? kExitOk : kExitFailed;
}

}  // namespace tarndown
