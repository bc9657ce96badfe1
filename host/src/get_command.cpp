// tarndown get: download links, several at once, through the engine.
//
// The main thread owns the list control that the engine fills and keeps
// handling its messages while the downloads run, as the engine requires of a
// host: the engine's workers report every turn through that control and wait
// for this thread to handle each message. So the main thread never waits for
// a server itself: the links are started on threads of their own.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "DownloadSnapshot.h"
#include "MultiTaskDown.h"
#include "StateWatcher.h"
#include "TASK_INFO.h"
#include "TarnelHttpParser.h"
#include "TarnelPathParser.h"
#include "TarnelSaveName.h"
#include "UiInterface.h"
#include "VXResumeDb.h"
#include "commands.h"
#include "engine_calls.h"
#include "history.h"
#include "host_text.h"
#include "host_window.h"
#include "link_text.h"
#include "list_table.h"
#include "progress_view.h"
#include "request_options.h"

namespace tarndown {
namespace {

// Longest save path the engine's task record holds, terminator included.
constexpr size_t kMaxSavePath = sizeof(TASK_INFO::save_path);
// Longest link a row shows that the view pairs with its download; a longer
// one is cut and its row is shown without figures.
constexpr size_t kMaxShownLink = 8192;

std::atomic<bool> g_interrupted{false};
// Set on SIGWINCH; the table is redrawn for the new size.
std::atomic<bool> g_resized{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handlers set atomic flags");

// --max-time ran out; set by the main thread, read by the starts.
std::atomic<bool> g_timed_out{false};

void OnInterrupt(int) { g_interrupted = true; }
void OnResize(int) { g_resized = true; }

// The paths of the downloads that completed, from the engine's end callback.
std::mutex g_completed_mutex;
std::set<std::string> g_completed;  // guarded by g_completed_mutex

// The engine shows every completed file in its folder through the shell; a
// command-line run opens no windows.
HINSTANCE IgnoreShowInFolder(HWND, LPCSTR, LPCSTR, LPCSTR, LPCSTR, int) {
  return WpShellExecuteDone();
}

bool Completed(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_completed_mutex);
  return g_completed.count(path) != 0;
}

// How each download that the engine placed ended, by save path, from the
// engine's end callback.
std::map<std::string, TarnelFailure> g_ends;  // guarded by g_completed_mutex

// The main thread's window, woken when a download or a start ends so that
// it sees the end at once rather than at its next wait's time-out.
std::atomic<HWND> g_wake{nullptr};

void Wake() {
  HWND hwnd = g_wake.load();
  if (hwnd != nullptr) PostMessageA(hwnd, WM_NULL, 0, 0);
}

// The starts of the run under way, told of every end so that a start that
// waits for a slot goes on at once.
class Starts;
std::mutex g_starts_mutex;
Starts* g_starts = nullptr;  // guarded by g_starts_mutex
void NoteSlotFreed();

void RecordEnd(void*, const char*, const char* save_path, int completed, const TarnelFailure* how) {
  {
    std::lock_guard<std::mutex> lock(g_completed_mutex);
    g_ends[save_path] = *how;
    if (completed != 0) g_completed.insert(save_path);
  }
  // The engine reports an end once the task has left its table.
  NoteSlotFreed();
  Wake();
}

// True once the engine has reported path's download as ended. The engine
// records a completion before it reports the end.
bool Ended(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_completed_mutex);
  return g_ends.count(path) != 0;
}

TarnelFailure EndOf(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_completed_mutex);
  auto found = g_ends.find(path);
  return found != g_ends.end() ? found->second : TarnelFailure{};
}

struct Options {
  std::vector<std::string> links;
  std::string output;  // -o
  std::string folder;  // -d
  bool overwrite = false;
  bool output_given = false;    // -o was given, maybe empty
  bool to_stdout = false;       // -o -
  bool output_is_file = false;  // -o names a file that is not a regular one (a device)
  // -o - or a device: the descriptor the engine writes to as a stream, which
  // is never continued or retried; -1 for files.
  int stream = -1;
  std::string cacert;             // --cacert
  bool quiet = false;             // -q: nothing but errors
  bool continue_partial = false;  // -c: continue partial files of earlier runs
  int retries = 5;                // --retries: continuations of a download cut off mid-body
  int connections = 1;            // -x, --split: connections per download
  uint64_t min_split = 1 << 20;   // --min-split-size: the smallest range split off
  uint64_t limit_rate = 0;        // --limit-rate: bytes per second, 0 for none
  bool help = false;
  bool verbose = false;  // -v: each hop's heads to standard error
  // The default folder when it was empty as the run began (made for it,
  // most likely): removed again if the run leaves it empty.
  std::string empty_default_folder;
  RequestOptions request;  // -A, -H, --referer, --no-referer, -T, --connect-timeout, -k
  // Options by habit.
  bool remote_name = false;  // -O: into the current folder
  bool no_clobber = false;   // -nc: an existing target is kept, not downloaded
  int max_time = 0;          // --max-time: seconds the run may take, 0 for no limit
  int parallel = 0;          // -j: links downloading at once, 0 for as many as the table holds
};

struct Job {
  std::string given;  // as the user typed it
  std::string link;   // unwrapped
  std::string save_path;
  std::string shown_link;  // the final link as the engine's row shows it
  int64_t length = -1;     // bytes the answer announced, -1 for none
  bool started = false;
  std::string failure;           // why it did not start; empty if it was never tried
  int exit_code = kExitFailed;   // what failure means for the exit code
  bool skipped = false;          // not a link that can be downloaded: never started
  std::string continue_path;     // a partial file to continue instead of a new start
  bool told_unverified = false;  // said that its file is continued without a validator
};

// The path in the engine's text of a save path it refused ("refused PATH:
// reason"), or "" when the text is cut.
std::string RefusedPath(const std::string& text) {
  const std::string head = "refused ";
  for (const char* reason : {": a symbolic link, never followed", ": not a regular file",
                             ": one of the history's own files"}) {
    const std::string tail = reason;
    if (text.size() > head.size() + tail.size() && text.compare(0, head.size(), head) == 0 &&
        text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
      return text.substr(head.size(), text.size() - head.size() - tail.size());
  }
  return std::string();
}

// Why the engine refused a save path, in the user's language; "" for other
// causes.
std::string RefusalText(const TarnelFailure& why) {
  if (why.cause != TARNEL_CAUSE_SAVE_PATH || why.detail >= 0) return std::string();
  std::string path = Printable(RefusedPath(why.text));
  if (path.empty()) return std::string();
  switch (why.detail) {
    case TARNEL_SAVE_PATH_SYMBOLIC_LINK:
      return Format(Tr("refused %s: it is a symbolic link, and downloads never write through one"),
                    path.c_str());
    case TARNEL_SAVE_PATH_NOT_REGULAR:
      return Format(Tr("refused %s: it is not a regular file"), path.c_str());
    case TARNEL_SAVE_PATH_HISTORY_FILE:
      return Format(Tr("refused %s: it is one of the history's own files"), path.c_str());
    default:
      return std::string();
  }
}

// The exit code of a download that ended with why, all retries spent. A
// gateway that timed out is a failure on the way to the server rather than
// the server's refusal, as for other downloaders.
int FinalExitCode(const TarnelFailure& why) {
  if (why.cause == TARNEL_CAUSE_HTTP_STATUS && why.detail == 504) return kExitFailed;
  return ExitCodeOfCause(why.cause);
}

// The engine's cause of the calling thread's last start, into job.
void TakeCause(Job& job) {
  TarnelFailure why = MultiTaskDown::GetLastStartError();
  std::string refusal = RefusalText(why);
  job.failure = !refusal.empty()      ? refusal
                : why.text[0] != '\0' ? why.text
                                      : "the download could not be started";
  // A server that never answers (or never ends its head) timed out: said
  // first, as for every time-out.
  if (why.cause == TARNEL_CAUSE_TIMED_OUT && job.failure.compare(0, 9, "timed out") != 0)
    job.failure = "timed out: " + job.failure;
  job.exit_code = FinalExitCode(why);
  if (why.cause == TARNEL_CAUSE_SHUT_DOWN && g_timed_out && !g_interrupted) {
    // Called off because --max-time ran out.
    job.failure = "timed out: --max-time ran out";
    job.exit_code = kExitFailed;
  }
}

// Reads the links of an -i file: one per line, blank lines and "#" comments
// skipped. False with a reason when the file cannot be read.
bool ReadLinkFile(const std::string& name, std::vector<std::string>* links, std::string* why) {
  FILE* in = name == "-" ? stdin : fopen(name.c_str(), "r");
  if (in == nullptr) {
    *why = "-i " + name + ": " + strerror(errno);
    return false;
  }
  char* line = nullptr;
  size_t size = 0;
  ssize_t length;
  while ((length = getline(&line, &size, in)) >= 0) {
    std::string text(line, static_cast<size_t>(length));
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos || text[begin] == '#') continue;
    size_t end = text.find_last_not_of(" \t\r\n");
    links->push_back(text.substr(begin, end - begin + 1));
  }
  free(line);
  if (in != stdin) fclose(in);
  return true;
}

constexpr int kMaxRetries = 1000;

// A whole number from 0 to most, as typed (no sign, no spaces).
bool ParseCount(const std::string& text, int most, int* count) {
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long value = std::stol(text);
  if (value > most) return false;
  *count = static_cast<int>(value);
  return true;
}

constexpr int kMaxConnections = 16;

// A -x value: a whole number from 1 to kMaxConnections.
bool ParseConnections(const std::string& text, int* connections) {
  if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int value = std::stoi(text);
  if (value < 1 || value > kMaxConnections) return false;
  *connections = value;
  return true;
}

// A --min-split-size value: bytes, or with K or M (binary, either case) KiB or MiB; at
// least 1 KiB, at most 1 GiB.
bool ParseSplitSize(const std::string& text, uint64_t* size) {
  size_t digits = text.find_first_not_of("0123456789");
  if (digits == 0 || text.empty() || digits + 1 < text.size() || digits > 10) return false;
  uint64_t value = std::stoull(text.substr(0, digits));
  if (digits != std::string::npos) {
    char unit = text[digits];
    if (unit == 'k' || unit == 'K') {
      value <<= 10;
    } else if (unit == 'm' || unit == 'M') {
      value <<= 20;
    } else {
      return false;
    }
  }
  if (value < 1024 || value > (uint64_t{1} << 30)) return false;
  *size = value;
  return true;
}

// A --limit-rate value: bytes per second, or with k, M or G (binary, either
// case) KiB, MiB or GiB per second; at least 1 KiB/s.
bool ParseRate(const std::string& text, uint64_t* rate) {
  size_t digits = text.find_first_not_of("0123456789");
  if (digits == 0 || text.empty() || digits > 12) return false;
  if (digits != std::string::npos && digits + 1 != text.size()) return false;
  uint64_t value = std::stoull(text.substr(0, digits));
  if (digits != std::string::npos) {
    char unit = text[digits];
    int shift = unit == 'k' || unit == 'K'   ? 10
                : unit == 'm' || unit == 'M' ? 20
                : unit == 'g' || unit == 'G' ? 30
                                             : -1;
    if (shift < 0 || value > (uint64_t{1} << 33)) return false;
    value <<= shift;
  }
  if (value < 1024) return false;
  *rate = value;
  return true;
}

// A --retries value: a whole number from 0 to kMaxRetries.
bool ParseRetries(const std::string& text, int* retries) {
  return ParseCount(text, kMaxRetries, retries);
}

// The options get takes, each under every name people type for it: the
// project's own names first, then those of other downloaders. An option
// with a value takes it as the next argument, or, for a long name, after
// "=" (--retries=3).
enum class Opt {
  kOutput,     // -o, --output
  kFolder,     // -d, -P, --directory-prefix
  kInput,      // -i, --input-file
  kCacert,     // --cacert
  kRetries,    // --retries
  kOverwrite,  // --overwrite
  kContinue,   // -c, --continue
  kQuiet,      // -q, --quiet, -s, --silent
  kHelp,       // -h, --help
  kVerbose,    // -v, --verbose: request and answer heads to standard error
  // Options by habit.
  kRemoteName,  // -O, --remote-name: the link's name in the current folder
  kLocation,    // -L, --location: redirects are always followed
  kContinueAt,  // -C -: as -c; no other offset
  kTries,       // -t, --tries N: N - 1 retries (0 or inf: as many as allowed)
  kMaxTime,     // --max-time SECONDS: the whole run's limit
  kNoClobber,   // -nc, --no-clobber: an existing file is kept, not downloaded
  kParallel,    // -j, --max-concurrent-downloads N: links at once
  // Connections and rate.
  kSplit,          // -x, --split N: connections per download
  kMinSplit,       // --min-split-size SIZE: the smallest range split off
  kLimitRate,      // --limit-rate, --max-overall-download-limit RATE
  kDownloadLimit,  // --max-download-limit RATE: each download's own
};

struct OptionName {
  const char* name;
  Opt option;
  bool takes_value;
  bool for_resume;  // resume takes it too
};

const OptionName kOptionNames[] = {
    {"-o", Opt::kOutput, true, false},
    {"--output", Opt::kOutput, true, false},
    {"-d", Opt::kFolder, true, false},
    {"-i", Opt::kInput, true, false},
    {"--input-file", Opt::kInput, true, false},
    {"--cacert", Opt::kCacert, true, true},
    {"--retries", Opt::kRetries, true, true},
    {"--overwrite", Opt::kOverwrite, false, false},
    {"-c", Opt::kContinue, false, false},
    {"--continue", Opt::kContinue, false, false},
    {"-q", Opt::kQuiet, false, true},
    {"--quiet", Opt::kQuiet, false, true},
    {"-h", Opt::kHelp, false, true},
    {"--help", Opt::kHelp, false, true},
    {"-v", Opt::kVerbose, false, true},
    {"--verbose", Opt::kVerbose, false, true},
    // Options by habit.
    {"-P", Opt::kFolder, true, false},
    {"--directory-prefix", Opt::kFolder, true, false},
    {"-s", Opt::kQuiet, false, true},
    {"--silent", Opt::kQuiet, false, true},
    {"-O", Opt::kRemoteName, false, false},
    {"--remote-name", Opt::kRemoteName, false, false},
    {"-L", Opt::kLocation, false, true},
    {"--location", Opt::kLocation, false, true},
    {"-C", Opt::kContinueAt, true, false},
    {"--continue-at", Opt::kContinueAt, true, false},
    {"-t", Opt::kTries, true, true},
    {"--tries", Opt::kTries, true, true},
    {"--max-time", Opt::kMaxTime, true, true},
    {"-nc", Opt::kNoClobber, false, false},
    {"--no-clobber", Opt::kNoClobber, false, false},
    {"-j", Opt::kParallel, true, true},
    {"--max-concurrent-downloads", Opt::kParallel, true, true},
    // Connections and rate.
    {"-x", Opt::kSplit, true, true},
    {"--split", Opt::kSplit, true, true},
    {"--min-split-size", Opt::kMinSplit, true, true},
    {"--limit-rate", Opt::kLimitRate, true, false},
    {"--max-overall-download-limit", Opt::kLimitRate, true, false},
    {"--max-download-limit", Opt::kDownloadLimit, true, false},
};

const OptionName* FindOption(const std::string& name) {
  for (const auto& entry : kOptionNames)
    if (name == entry.name) return &entry;
  return nullptr;
}

// Longest --max-time: a day.
constexpr int kMaxRunSeconds = 86400;
// Most links at once that -j takes; the engine's table bounds it further.
constexpr int kMaxParallel = 256;

// Takes one option's value into options; false with the reason when the
// value is not one the option takes.
bool TakeValue(Opt option, const std::string& name, const std::string& value, Options& options,
               std::string* why) {
  switch (option) {
    case Opt::kOutput:
      options.output = value;
      options.output_given = true;
      return true;
    case Opt::kFolder:
      options.folder = value;
      return true;
    case Opt::kInput:
      return ReadLinkFile(value, &options.links, why);
    case Opt::kCacert:
      options.cacert = value;
      return true;
    case Opt::kRetries:
      if (ParseRetries(value, &options.retries)) return true;
      *why = Format("--retries takes a count from 0 to %d, not %s", kMaxRetries, value.c_str());
      return false;
    case Opt::kContinueAt:
      // Only "continue where the file ends" is offered; an offset of one's
      // own choosing would splice two versions.
      if (value == "-") {
        options.continue_partial = true;
        return true;
      }
      *why = Format("%s takes only - (continue where the file ends), not %s", name.c_str(),
                    value.c_str());
      return false;
    case Opt::kTries: {
      int tries = 0;
      if (value == "inf" || value == "0") {
        options.retries = kMaxRetries;
        return true;
      }
      if (ParseCount(value, kMaxRetries + 1, &tries)) {
        options.retries = tries - 1;
        return true;
      }
      *why = Format("%s takes a count of tries from 1 to %d (0 or inf: %d), not %s", name.c_str(),
                    kMaxRetries + 1, kMaxRetries + 1, value.c_str());
      return false;
    }
    case Opt::kMaxTime:
      if (ParseCount(value, kMaxRunSeconds, &options.max_time) && options.max_time > 0) return true;
      *why = Format("--max-time takes seconds from 1 to %d, not %s", kMaxRunSeconds, value.c_str());
      return false;
    case Opt::kParallel:
      if (ParseCount(value, kMaxParallel, &options.parallel) && options.parallel > 0) return true;
      *why = Format("%s takes a count of links from 1 to %d, not %s", name.c_str(), kMaxParallel,
                    value.c_str());
      return false;
    case Opt::kSplit:
      if (ParseConnections(value, &options.connections)) return true;
      *why = Format("%s takes a count from 1 to %d, not %s", name.c_str(), kMaxConnections,
                    value.c_str());
      return false;
    case Opt::kDownloadLimit:
      if (ParseRate(value, &options.request.rate_limit)) return true;
      *why = Format("%s takes a rate of at least 1K (K, M or G per second), not %s", name.c_str(),
                    value.c_str());
      return false;
    case Opt::kLimitRate:
      if (ParseRate(value, &options.limit_rate)) return true;
      *why = Format("%s takes a rate of at least 1K (K, M or G per second), not %s", name.c_str(),
                    value.c_str());
      return false;
    case Opt::kMinSplit:
      if (ParseSplitSize(value, &options.min_split)) return true;
      *why = Format("--min-split-size takes a size from 1K to 1024M, not %s", value.c_str());
      return false;
    default:
      return true;
  }
}

// Reads get's arguments (resume's, with for_resume); false with the reason
// for a usage error.
bool ParseOptions(const Args& args, Options& options, std::string* why, bool for_resume = false) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    bool inline_value = false;
    std::string value;
    if (arg.compare(0, 2, "--") == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      inline_value = true;
    }
    const OptionName* option = arg.size() > 1 && arg[0] == '-' ? FindOption(arg) : nullptr;
    if (for_resume && (option == nullptr || !option->for_resume)) {
      *why = arg.size() > 1 && arg[0] == '-' ? Format("unknown option %s", arg.c_str())
                                             : Format("takes no links (%s)", arg.c_str());
      return false;
    }
    if (!for_resume) {
      // The request's options (-A, -H, --referer, -T, -k ...), with their
      // value after "=" as well.
      int taken;
      if (inline_value) {
        const Args pair = {arg, value};
        size_t at = 0;
        taken = TakeRequestOption(pair, &at, &options.request, why);
        if (taken > 0 && at == 0) {
          *why = Format("%s takes no value", arg.c_str());
          return false;
        }
      } else {
        taken = TakeRequestOption(args, &i, &options.request, why);
      }
      if (taken < 0) return false;
      if (taken > 0) continue;
    }
    if (option == nullptr) {
      if (arg.size() > 1 && arg[0] == '-') {
        *why = Format("unknown option %s", arg.c_str());
        return false;
      }
      options.links.push_back(args[i]);
      continue;
    }
    if (option->takes_value) {
      if (!inline_value) {
        if (i + 1 >= args.size()) {
          *why = Format("%s needs a value", arg.c_str());
          return false;
        }
        value = args[++i];
      }
      if (!TakeValue(option->option, arg, value, options, why)) return false;
      continue;
    }
    if (inline_value) {
      *why = Format("%s takes no value", arg.c_str());
      return false;
    }
    switch (option->option) {
      case Opt::kOverwrite:
        options.overwrite = true;
        break;
      case Opt::kContinue:
        options.continue_partial = true;
        break;
      case Opt::kQuiet:
        options.quiet = true;
        break;
      case Opt::kHelp:
        options.help = true;
        break;
      case Opt::kVerbose:
        options.verbose = true;
        break;
      case Opt::kRemoteName:
        options.remote_name = true;
        break;
      case Opt::kNoClobber:
        options.no_clobber = true;
        break;
      default:
        break;  // -L: redirects are followed anyway
    }
  }
  if (options.help || for_resume) return true;
  if (options.links.empty()) {
    *why = Tr("no link given");
    return false;
  }
  if (options.output_given && options.output.empty()) {
    *why = Tr("-o needs a file name");
    return false;
  }
  if (options.remote_name && (options.output_given || !options.folder.empty())) {
    *why = Tr("-O does not go with -o or -d");
    return false;
  }
  if (options.output_given && !options.folder.empty()) {
    *why = Tr("-o and -d do not go together");
    return false;
  }
  if (options.output_given && options.links.size() > 1) {
    *why = Tr("-o takes one link; use -d for several");
    return false;
  }
  if (options.no_clobber && (options.overwrite || options.continue_partial)) {
    *why = Tr("--no-clobber goes with neither --overwrite nor -c");
    return false;
  }
  // -O saves in the current folder under the link's name.
  if (options.remote_name) options.folder = ".";
  return true;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// path from the current directory, unless it is absolute already.
std::string Absolute(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

// Where -o and -d put files, checked before anything is downloaded. False
// with the reason when they cannot be used.
bool PrepareDestination(Options& options, std::string* why) {
  std::error_code error;
  if (!options.folder.empty()) {
    // As wget -P and aria2c -d do: the folder and its parents are made.
    std::filesystem::create_directories(options.folder, error);
    if (!std::filesystem::is_directory(options.folder)) {
      *why = "-d " + options.folder + ": " + (error ? error.message() : Tr("not a folder"));
      return false;
    }
    // The history keeps absolute paths, whatever folder tarndown ran in.
    options.folder = Absolute(options.folder);
    return true;
  }
  if (!options.output_given) {
    // The default folder: that of the default save path of any name.
    std::vector<char> name = Writable("index.html");
    std::vector<char> path(kMaxSavePath, '\0');
    TarnelPathParser().GetDefaultSavePathByName(name.data(), path.data(),
                                                static_cast<int>(path.size()));
    std::string folder = FolderOf(path.data());
    if (folder.empty() || !std::filesystem::is_directory(folder)) {
      *why = Tr("no default folder to save in (is HOME set?); -d DIR names one");
      return false;
    }
    options.folder = Absolute(folder);
    if (std::filesystem::is_empty(options.folder, error) && !error)
      options.empty_default_folder = options.folder;
    return true;
  }
  if (options.output == "-" || options.output == "/dev/stdout") {
    // Written to descriptor 1 as it is: never reopened by its path, which
    // would lose what the shell put before, or an append mode.
    options.to_stdout = true;
    options.output = "-";
    options.output_is_file = true;
    options.stream = 1;
    return true;
  }
  std::filesystem::file_status status = std::filesystem::status(options.output, error);
  if (std::filesystem::is_directory(status)) {
    // A folder given to -o: the file goes inside under the server's name.
    options.folder = options.output;
    options.output.clear();
    options.output_given = false;
    return true;
  }
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    // A device such as /dev/null is written as it is, as a stream: the
    // engine itself only ever writes regular files.
    options.output_is_file = true;
    options.stream = open(options.output.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (options.stream < 0) {
      *why = "-o " + options.output + ": " + strerror(errno);
      return false;
    }
    return true;
  }
  // As curl -o does, a missing folder is an error rather than made.
  std::string folder = std::filesystem::path(options.output).parent_path().string();
  if (!folder.empty() && !std::filesystem::is_directory(folder)) {
    *why = Format("-o %s: the folder %s does not exist", options.output.c_str(), folder.c_str());
    return false;
  }
  options.output = Absolute(options.output);
  return true;
}

// The scheme of link ("ftp" of "ftp://host/x"), as typed; "" when it has
// none: letters, digits, "+", "-" and "." after a letter, then ":".
std::string SchemeOf(const std::string& link) {
  size_t colon = link.find(':');
  if (colon == std::string::npos || colon == 0 || !isalpha(static_cast<unsigned char>(link[0])))
    return std::string();
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(link[i]);
    if (!isalnum(c) && c != '+' && c != '-' && c != '.') return std::string();
  }
  return link.substr(0, colon);
}

// Checks a link as typed and gives the plain link, or says why it cannot be
// downloaded (one line) and gives "".
std::string CheckLink(const std::string& given) {
  TarnelPathParser paths;
  std::string why;
  std::string link;
  if (given.empty()) {
    why = Tr("the link is empty");
  } else if (!paths.IsMaxUrlLength(given.size() + 1)) {
    why = Tr("the link is too long");
  } else {
    link = UnwrapLink(given);
    std::string scheme = SchemeOf(link.empty() ? given : link);
    if (link.empty()) {
      why = Tr("the wrapped link does not decode");
    } else if (scheme.empty()) {
      why = Tr("no scheme: give the link with http:// or https://");
    } else if (!IsDownloadable(link)) {
      why = strcasecmp(scheme.c_str(), "http") == 0 || strcasecmp(scheme.c_str(), "https") == 0
                ? Tr("no host in the link")
                : Format("protocol \"%s\" not supported", Printable(scheme).c_str());
    } else if (!paths.IsMaxUrlLength(link.size() + 1)) {
      why = Tr("the unwrapped link is too long");
    }
  }
  if (why.empty()) return link;
  if (given.empty()) {
    fprintf(stderr, "tarndown: %s\n", why.c_str());
  } else {
    fprintf(stderr, "tarndown: %s: %s\n", Printable(WithoutUserinfo(given)).c_str(), why.c_str());
  }
  return std::string();
}

// The running view while the starts run; set before their threads are made
// and cleared after they are joined.
ProgressView* g_view = nullptr;

// Runs write, which prints lines to standard error, above the table rather
// than inside it, and one write at a time.
void Above(const std::function<void()>& write) {
  static std::mutex above_mutex;
  std::lock_guard<std::mutex> lock(above_mutex);
  if (g_view != nullptr) {
    g_view->Above(write);
  } else {
    write();
  }
}

// Shows why a job did not start: the line that names the link and the
// cause, one at a time when several starts fail at once.
void Report(const Job& job) {
  Above([&job] {
    // job.failure is tarndown's English (translated here) or the engine's
    // cause text (shown as it is).
    fprintf(stderr, "tarndown: %s: %s\n", Printable(WithoutUserinfo(job.given)).c_str(),
            Printable(Tr(job.failure)).c_str());
  });
}

// A line about job for the user: "tarndown: LINK: text".
void Say(const Job& job, const std::string& text) {
  Above([&] {
    fprintf(stderr, "tarndown: %s: %s\n", Printable(WithoutUserinfo(job.given)).c_str(),
            Printable(text).c_str());
  });
}

// With -v, the engine's heads go to standard error as they pass, masked.
void ShowHeadsIfVerbose(Options& options) {
  if (!options.verbose) return;
  options.request.on_head = [](bool outgoing, const std::string& head) {
    const std::string shown = ShownHead(outgoing, head);
    Above([&shown] { fputs(shown.c_str(), stderr); });
  };
}

// A download that ended with one of these was cut off in its body: it is
// continued where it stopped, after a pause, as the retries allow. A start
// that a server refused (an HTTP status, TLS, a bad link) is final.
bool EndRetried(int cause) {
  return cause == TARNEL_CAUSE_CLOSED_EARLY || cause == TARNEL_CAUSE_TIMED_OUT ||
         cause == TARNEL_CAUSE_RECEIVE_FAILED;
}

// A status that says "not now" rather than "no": the server, or one in front
// of it, is busy, failing for a while or timed out (408, 429, 500, 502, 503,
// 504). Any start refused with one is tried again, as the retries allow.
bool TransientStatus(const TarnelFailure& why) {
  if (why.cause != TARNEL_CAUSE_HTTP_STATUS) return false;
  switch (why.detail) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

// A continuation that could not reach the server is tried again too: the
// download it continues was under way.
bool StartRetried(const TarnelFailure& why) {
  const int cause = why.cause;
  return EndRetried(cause) || cause == TARNEL_CAUSE_CONNECTION_REFUSED ||
         cause == TARNEL_CAUSE_CONNECT_TIMED_OUT || cause == TARNEL_CAUSE_CONNECT_FAILED ||
         cause == TARNEL_CAUSE_NO_ANSWER || TransientStatus(why);
}

// The longest Retry-After that is waited for; a longer one waits this long.
constexpr int kMaxRetryAfter = 60;

// The pause before retry number attempt (from 1): what the refusing
// answer's Retry-After asked for (retry_after seconds, -1 for none), at most
// kMaxRetryAfter; else 1, 2, 4 ... seconds, at most 30.
std::chrono::seconds RetryPause(int attempt, int64_t retry_after = -1) {
  if (retry_after >= 0) return std::chrono::seconds(std::min<int64_t>(retry_after, kMaxRetryAfter));
  return std::chrono::seconds(attempt >= 6 ? 30 : std::min(30, 1 << (attempt - 1)));
}

// Starts the jobs on threads of their own, so that the main thread
// only handles the messages that the engine's workers (and the starts) send
// to its list window: a server that is slow to answer holds up its own start
// and nothing else. A thread that is done with one link takes the next in
// the order given. There are a few threads at first, as starts from servers
// that answer at once need no more (and each thread costs the start-up of a
// list of small files); while links wait and every thread has been in a
// start for a moment without taking another (servers slow to answer), Grow
// doubles them, up to one per slot of the engine's table. At most as many
// links are in their start at once as the table has slots free beside the
// downloads in it, so a start's answer always finds a place.
//
// The public members are called from the main thread; the destructor joins the
// threads, so it REQUIRES Done() (else it would wait without handling
// messages, and a start inside the engine may be waiting for them).
class Starts {
  // How long a start that waits for a slot goes without looking again when
  // nothing wakes it.
  static constexpr std::chrono::milliseconds kSlotRecheck{100};
  // The start threads made at first, and how long every thread may be in a
  // start without taking another while links wait before there are more.
  static constexpr size_t kFirstThreads = 16;
  static constexpr std::chrono::milliseconds kGrowAfter{20};

 public:
  Starts(MultiTaskDown& manager, const Options& options, std::vector<Job>& jobs)
      : manager_(manager),
        options_(options),
        jobs_(jobs),
        shown_(jobs.size()),
        attempts_(jobs.size(), 0),
        retrying_(jobs.size(), false) {
    {
      std::lock_guard<std::mutex> lock(g_starts_mutex);
      g_starts = this;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      AddRunThreads(std::min({jobs.size(), static_cast<size_t>(Limit()), kFirstThreads}));
    }
    if (threads_.empty()) {
      for (auto& job : jobs_) {
        job.failure = "the download could not be started";
        Report(job);
      }
    }
  }
  ~Starts() {
    for (auto& thread : threads_) thread.join();
    std::lock_guard<std::mutex> lock(g_starts_mutex);
    g_starts = nullptr;
  }
  // One download of this run has left the engine's table: a start that waits
  // for a slot may go on.
  void SlotFreed() {
    std::lock_guard<std::mutex> lock(mutex_);
    --in_table_;
    slot_freed_.notify_one();
  }
  Starts(const Starts&) = delete;
  Starts& operator=(const Starts&) = delete;

  // More start threads when links wait and every thread is inside a start
  // that has not let it take another for kGrowAfter: twice as many, up to
  // one per slot of the table.
  void Grow() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || g_interrupted || next_ == jobs_.size()) return;
    const size_t limit = static_cast<size_t>(Limit());
    if (run_threads_ == 0 || run_threads_ >= limit || starting_ < run_threads_) return;
    if (std::chrono::steady_clock::now() - last_taken_ < kGrowAfter) return;
    AddRunThreads(std::min({run_threads_, limit - run_threads_, jobs_.size() - next_}));
    last_taken_ = std::chrono::steady_clock::now();
  }
  // True when every thread has returned; each job is then final.
  bool Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_ == 0;
  }
  // True when the engine has reported the end of every download started.
  bool Settled() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < shown_.size(); ++i)
      if (shown_[i].state == Download::kRunning && !Ended(shown_[i].save_path)) return false;
    return true;
  }
  // Schedules a continuation of each download that was cut off in its body
  // and has retries left; each runs on a thread of its own after its pause.
  void Retry() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || g_interrupted) return;
    for (size_t i = 0; i < shown_.size(); ++i) {
      const Download& shown = shown_[i];
      if (shown.state != Download::kRunning || retrying_[i] || attempts_[i] >= options_.retries ||
          !Ended(shown.save_path) || Completed(shown.save_path))
        continue;
      TarnelFailure how = EndOf(shown.save_path);
      // Bytes given to a stream cannot be taken back: neither continued nor
      // started again.
      if (!EndRetried(how.cause) || options_.stream >= 0) continue;
      retrying_[i] = true;
      ++running_;
      try {
        threads_.emplace_back([this, i, how] { RetryLater(i, how); });
      } catch (const std::system_error&) {
        --running_;  // no thread: the end stays as it is
      }
    }
  }
  // From now on no link is taken up and no start enters the engine; a link
  // that waits for a slot ends there, not started.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    slot_freed_.notify_all();
  }
  // True while a start is inside TarnelFileReader; the engine must not be
  // shut down under it. After Close() it only turns false.
  bool InEngine() {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_engine_ > 0;
  }
  // The links that were not skipped, as far as their starts have come: a
  // started one is kRunning, even if it has ended since.
  std::vector<Download> Downloads() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Download> downloads;
    for (size_t i = 0; i < jobs_.size(); ++i)
      if (!jobs_[i].skipped) downloads.push_back(shown_[i]);
    return downloads;
  }

 private:
  void Run() {
    for (;;) {
      Job* job = nullptr;
      size_t index;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || g_interrupted || next_ == jobs_.size()) break;
        index = next_++;
        job = &jobs_[index];
        last_taken_ = std::chrono::steady_clock::now();
      }
      if (job->skipped) continue;  // reported when it was read
      if (!options_.output.empty() || !job->continue_path.empty()) ChoosePath(*job);
      Publish(index, *job);
      if (job->failure.empty() && Enter()) {
        Start(index, *job);
        std::lock_guard<std::mutex> lock(mutex_);
        --in_engine_;
      }
      Publish(index, *job);
      if (!job->failure.empty()) Report(*job);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      --run_threads_;
    }
    Wake();
  }

  // Makes count more threads that take up links. Requires mutex_, and the
  // main thread (threads_ is its alone).
  void AddRunThreads(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([this] { Run(); });
      } catch (const std::system_error&) {
        break;
      }
      ++running_;
      ++run_threads_;
    }
  }

  // Shows the view what has become of jobs_[index].
  void Publish(size_t index, const Job& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    Download& shown = shown_[index];
    shown.link = job.shown_link;
    shown.save_path = job.save_path;
    shown.length = job.length;
    shown.state = job.started            ? Download::kRunning
                  : !job.failure.empty() ? Download::kFailed
                                         : Download::kWaiting;
  }

  // Counts the caller in as a start inside the engine, unless closed.
  bool Enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || g_interrupted) return false;
    ++in_engine_;
    return true;
  }

  // Chooses the save path of a link that goes to the file -o names. Paths
  // are chosen one at a time and kept in taken_. Fills job.failure when it
  // cannot be used. Links that go into a folder are named by the engine from
  // their one answer.
  void ChoosePath(Job& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.output_is_file || !job.continue_path.empty()) {
      job.save_path = !job.continue_path.empty() ? job.continue_path : options_.output;
    } else {
      // -o names the file itself: an existing one is replaced, as curl -o
      // and wget -O do, once the server's answer is good (the engine opens
      // it only then). Only -d picks "name (1).ext".
      job.save_path = TarnelSaveName::FreePath(FolderOf(options_.output), BaseOf(options_.output),
                                               true, taken_);
    }
    if (job.save_path.size() + 1 > kMaxSavePath) {
      job.failure = "the save path is too long";
      job.exit_code = kExitLocalFile;
      job.save_path.clear();
      return;
    }
    taken_.insert(job.save_path);
  }

  // One request per link: the engine's start reads the answer that names
  // the file and goes on with its body.
  void Start(size_t index, Job& job) {
    const bool to_folder = options_.output.empty();
    // More links than the engine's 256 slots wait for a slot, as a queue
    // would: downloads that end free theirs.
    StartSlot slot(*this);
    for (;;) {
      if (!slot.taken() || Stopping()) {
        job.failure = g_timed_out && !g_interrupted
                          ? "timed out: --max-time ran out before it started"
                          : "interrupted before it started";
        job.exit_code = g_timed_out && !g_interrupted ? kExitFailed : kExitInterrupted;
        return;
      }
      int started = options_.stream >= 0
                        ? StartWithOptions(manager_, options_.request, TARNEL_START_STREAM,
                                           job.link, job.save_path, false, options_.stream)
                    : !job.continue_path.empty() ? Continue(job)
                    : to_folder ? StartWithOptions(manager_, options_.request, TARNEL_START_FOLDER,
                                                   job.link, options_.folder, options_.overwrite)
                                : StartWithOptions(manager_, options_.request, TARNEL_START_FILE,
                                                   job.link, job.save_path);
      if (started == 0) {
        TakeStart(job);
        slot.Placed();
        return;
      }
      TarnelFailure refused = MultiTaskDown::GetLastStartError();
      if (refused.cause == TARNEL_CAUSE_TABLE_FULL) {
        // Another start took the last free slot first: until a download ends.
        std::unique_lock<std::mutex> lock(mutex_);
        slot_freed_.wait_for(lock, kSlotRecheck);
        continue;
      }
      if (!TransientStatus(refused) || !WaitToRetry(index, job, refused)) break;
    }
    // The cause line says it all: the engine's error boxes are the desktop
    // host's dialogs, not lines for a terminal.
    TakeCause(job);
  }

  // A slot of the table kept for one start while it lasts: the downloads in
  // the table and the starts under way together take at most every slot, so
  // a start's answer always finds a place. Waits for a slot when made; none
  // is taken when the starts stop first.
  class StartSlot {
   public:
    explicit StartSlot(Starts& starts) : starts_(starts) {
      std::unique_lock<std::mutex> lock(starts_.mutex_);
      for (;;) {
        if (starts_.closed_ || g_interrupted) return;
        if (starts_.Occupied() + starts_.starting_ < starts_.Limit()) {
          ++starts_.starting_;
          taken_ = true;
          return;
        }
        // Woken when a download ends or a start gives its slot back; the
        // time-out only bounds the wait for a Ctrl-C, which wakes nothing.
        starts_.slot_freed_.wait_for(lock, kSlotRecheck);
      }
    }
    ~StartSlot() {
      if (!taken_) return;
      std::lock_guard<std::mutex> lock(starts_.mutex_);
      --starts_.starting_;
      // A start that placed nothing frees its slot for a waiting one.
      if (!placed_) starts_.slot_freed_.notify_one();
    }
    // The start placed its download: the slot passes to the table's count
    // of this run's downloads.
    void Placed() {
      std::lock_guard<std::mutex> lock(starts_.mutex_);
      ++starts_.in_table_;
      placed_ = true;
    }
    StartSlot(const StartSlot&) = delete;
    StartSlot& operator=(const StartSlot&) = delete;
    bool taken() const { return taken_; }

   private:
    Starts& starts_;
    bool taken_ = false;
    bool placed_ = false;
  };

  // Slots the run's downloads hold. The engine's count is the bound of its
  // slot scan (one past the highest slot in use), which stays high while a
  // download in a late slot runs even with every lower slot free; the
  // downloads this run placed and has not seen end are the slots really in
  // use. The smaller of the two, so that an end that went unreported cannot
  // hold the starts back for longer than the engine's own count would.
  // Requires mutex_.
  unsigned long Occupied() const {
    unsigned long bound = manager_.GetAllTaskCount();
    unsigned long ours = in_table_ > 0 ? static_cast<unsigned long>(in_table_) : 0;
    return std::min(bound, ours);
  }

  // What the engine placed for the calling thread's start that succeeded.
  static void TakeStart(Job& job) {
    std::vector<char> shown(kMaxShownLink, '\0');
    std::vector<char> saved(kMaxSavePath, '\0');
    int64_t length = -1;
    MultiTaskDown::GetLastStart(shown.data(), static_cast<int>(shown.size()), saved.data(),
                                static_cast<int>(saved.size()), &length);
    job.shown_link = shown.data();
    job.save_path = saved.data();
    job.length = length;
    job.started = true;
  }

  // Continues job.continue_path; says how, unless quiet. 0 or -1 as a start.
  int Continue(Job& job) {
    // -c continues whatever partial file is there, as wget -c does; resume
    // and retries only what a validator vouches for.
    int started = StartWithOptions(
        manager_, options_.request,
        options_.continue_partial ? TARNEL_START_CONTINUE_ANY : TARNEL_START_CONTINUE, job.link,
        job.continue_path);
    if (started != 0) return -1;
    if (options_.quiet) return 0;
    TarnelContinueInfo how = MultiTaskDown::GetLastContinue();
    const std::string shown = Printable(job.continue_path);
    switch (how.start) {
      case TARNEL_CONTINUE_APPENDED:
        Say(job, Format("continuing %s at %s of %s", shown.c_str(),
                        FormatBytes(static_cast<int64_t>(how.from)).c_str(),
                        FormatBytes(static_cast<int64_t>(how.total)).c_str()));
        break;
      case TARNEL_CONTINUE_UNVERIFIED:
        Say(job, Format(job.told_unverified ? "continuing %s at %s of %s"
                                            : "continuing %s at %s of %s without a validator: the "
                                              "server's version cannot be checked",
                        shown.c_str(), FormatBytes(static_cast<int64_t>(how.from)).c_str(),
                        FormatBytes(static_cast<int64_t>(how.total)).c_str()));
        job.told_unverified = true;
        break;
      case TARNEL_CONTINUE_WHOLE:
        Say(job, Format("%s is complete already", shown.c_str()));
        break;
      case TARNEL_CONTINUE_REPLACED:
        Say(job,
            Format("the server sent the whole file; %s is replaced from byte 0", shown.c_str()));
        break;
      case TARNEL_CONTINUE_CHANGED:
        Say(job, Format("the file changed on the server; downloading %s again", shown.c_str()));
        break;
      default:
        Say(job,
            Format("%s cannot be checked against the server; downloading it again", shown.c_str()));
        break;
    }
    return 0;
  }

  // A start of jobs_[index] refused with a transient status (why): when
  // retries are left, says so and waits out the pause (Retry-After's, else
  // the back-off's). False when no retry is left or the run is stopping.
  bool WaitToRetry(size_t index, const Job& job, const TarnelFailure& why) {
    const int64_t retry_after = MultiTaskDown::GetLastRetryAfter();
    int attempt;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_ || g_interrupted || attempts_[index] >= options_.retries) return false;
      attempt = ++attempts_[index];
    }
    std::chrono::seconds pause = RetryPause(attempt, retry_after);
    Say(job, Format("%s; retrying in %d s (%d of %d)", why.text, static_cast<int>(pause.count()),
                    attempt, options_.retries));
    auto due = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < due && !Stopping())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !Stopping();
  }

  // Waits out the pause before the next retry of jobs_[index], whose last
  // attempt ended as how says, then continues it; again while its
  // continuations cannot reach the server and retries are left. Ctrl-C ends
  // the wait at once.
  void RetryLater(size_t index, TarnelFailure how) {
    Job& job = jobs_[index];
    int64_t retry_after = -1;  // what the last refused continuation asked for
    for (;;) {
      int attempt;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        attempt = ++attempts_[index];
      }
      std::chrono::seconds pause = RetryPause(attempt, retry_after);
      Say(job, Format("%s; retrying in %d s (%d of %d)", how.text, static_cast<int>(pause.count()),
                      attempt, options_.retries));
      auto due = std::chrono::steady_clock::now() + pause;
      while (std::chrono::steady_clock::now() < due && !Stopping())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // A continuation counts against the slots (and -j) as any start does:
      // it waits for one rather than finding the table full and giving up.
      StartSlot slot(*this);
      if (!slot.taken() || !Enter()) break;
      {
        // The next end the engine reports is that of this attempt.
        std::lock_guard<std::mutex> lock(g_completed_mutex);
        g_ends.erase(job.save_path);
      }
      job.continue_path = job.save_path;
      int started;
      for (;;) {
        started = Continue(job);
        if (started == 0) TakeStart(job);
        how = MultiTaskDown::GetLastStartError();
        retry_after = MultiTaskDown::GetLastRetryAfter();
        if (started == 0 || how.cause != TARNEL_CAUSE_TABLE_FULL || Stopping()) break;
        // Another start took the last free slot first: until a download ends.
        std::unique_lock<std::mutex> lock(mutex_);
        slot_freed_.wait_for(lock, kSlotRecheck);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --in_engine_;
      }
      if (started == 0) {
        slot.Placed();
        break;
      }
      // Stopped while it waited for a slot: the end stays as it is.
      if (how.cause == TARNEL_CAUSE_TABLE_FULL) break;
      bool again = StartRetried(how) && !Stopping();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        again = again && attempts_[index] < options_.retries;
      }
      if (!again) {
        // Final: the partial file stays, as after any failed download.
        job.started = false;
        job.failure =
            std::string(how.text) + "; " + Format("partial file kept at %s", job.save_path.c_str());
        job.exit_code = FinalExitCode(how);
        Report(job);
        break;
      }
    }
    Publish(index, job);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      retrying_[index] = false;
      --running_;
    }
    Wake();
  }

  // Downloads at once: the table's slots, or fewer with -j.
  unsigned long Limit() const {
    unsigned long slots = manager_.GetMaxTaskCount();
    return options_.parallel > 0 ? std::min(static_cast<unsigned long>(options_.parallel), slots)
                                 : slots;
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_ || g_interrupted;
  }

  MultiTaskDown& manager_;
  const Options& options_;
  // Each job is written by the one thread that took it up (later by the one
  // that retries it), and read by the main thread only once the threads are
  // joined.
  std::vector<Job>& jobs_;
  std::vector<std::thread> threads_;

  std::mutex mutex_;        // guards the members below
  size_t next_ = 0;         // the next job to take up
  size_t running_ = 0;      // threads that have not returned
  size_t run_threads_ = 0;  // those taking up links (the others retry one)
  // When a thread last took up a link.
  std::chrono::steady_clock::time_point last_taken_ = std::chrono::steady_clock::now();
  int in_engine_ = 0;           // threads inside TarnelFileReader
  unsigned long starting_ = 0;  // starts holding a StartSlot
  // Downloads this run placed less the ends reported; below 0 for a moment
  // when a download ends before its start has counted it.
  long in_table_ = 0;
  std::condition_variable slot_freed_;  // a slot may have come free, or closed_
  bool closed_ = false;                 // no start enters the engine any more
  std::set<std::string> taken_;         // save paths chosen so far
  std::vector<Download> shown_;         // what the view is shown of each job, as jobs_
  std::vector<int> attempts_;           // retries of each job so far
  std::vector<bool> retrying_;          // a retry of the job is waiting or starting
};

void NoteSlotFreed() {
  std::lock_guard<std::mutex> lock(g_starts_mutex);
  if (g_starts != nullptr) g_starts->SlotFreed();
}

// The links of the run for the view: as far as their starts have come, with
// the ends the engine has reported since.
std::vector<Download> DownloadsOf(Starts& starts) {
  std::vector<Download> downloads = starts.Downloads();
  for (auto& download : downloads) {
    if (download.state != Download::kRunning) continue;
    if (Completed(download.save_path)) {
      download.state = Download::kCompleted;
    } else if (Ended(download.save_path)) {
      download.state = Download::kFailed;
      download.started = true;
    }
  }
  return downloads;
}

// --cacert: its file is trusted for this run. False (said why) when it
// cannot be read.
bool TrustCa(const Options& options) {
  if (options.cacert.empty()) return true;
  if (access(options.cacert.c_str(), R_OK) != 0) {
    fprintf(stderr, "tarndown: --cacert %s: %s\n", options.cacert.c_str(), strerror(errno));
    return false;
  }
  // Read by every TLS connection the engine makes from now on.
  setenv("SSL_CERT_FILE", options.cacert.c_str(), 1);
  return true;
}

// The file a job saves to as far as it is known before the server answers:
// the -o file, or the link's name in the -d folder (the server may name
// another).
std::string TargetOf(const Options& options, const Job& job) {
  if (!options.output.empty()) return options.output;
  std::string name = TarnelSaveName::NameFromLink(job.link);
  return options.folder + "/" +
         TarnelSaveName::SafeFileName("", name.empty() ? "index.html" : name);
}

// -nc: a job whose target exists is not downloaded, as wget -nc does; it
// counts as done. Says so unless quiet.
void KeepExistingFiles(const Options& options, std::vector<Job>& jobs) {
  for (auto& job : jobs) {
    if (job.skipped) continue;
    std::string target = TargetOf(options, job);
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(target, error))) continue;
    job.skipped = true;
    job.exit_code = kExitOk;
    if (!options.quiet)
      fprintf(stderr, Tr("tarndown: %s exists; not downloaded (--no-clobber)\n"),
              Printable(target).c_str());
  }
}

// -c: each link whose file (the -o file, or a file in the -d folder that a
// running-table row of this link names) holds a partial download of an
// earlier run continues it; the others start as usual.
void FindPartialFiles(const Options& options, std::vector<Job>& jobs) {
  std::vector<RunningRow> rows = RunningRows();
  std::vector<bool> used(rows.size(), false);
  for (auto& job : jobs) {
    if (job.skipped) continue;
    const std::string link = WithoutUserinfo(job.link);
    for (size_t r = 0; r < rows.size(); ++r) {
      const RunningRow& row = rows[r];
      if (used[r] || hostkit::CheckPartialFile(row.downurl, row.save_path).kind ==
                         hostkit::PartialFile::kMissing)
        continue;
      bool match;
      if (!options.output.empty()) {
        match = row.save_path == options.output;
      } else {
        VXResumeRecord record;
        match = FolderOf(row.save_path) == options.folder &&
                (row.downurl == link || row.downurl == job.link ||
                 (VXResumeDb().Find(row.save_path.c_str(), &record) && record.start_url == link));
      }
      if (!match) continue;
      used[r] = true;
      job.continue_path = row.save_path;
      break;
    }
    if (!job.continue_path.empty()) continue;
    // Else whatever is at the target, as wget -c and curl -C - take it: the
    // -o file, or the link's name in the -d folder.
    std::string target = TargetOf(options, job);
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(target, error))) {
      job.continue_path = target;
    }
  }
}

int RunJobs(Options& options, std::vector<Job>& jobs);

}  // namespace

void UsageError(const char* command, const std::string& why) {
  fprintf(stderr, "tarndown: %s: %s\n", command, why.c_str());
  fprintf(stderr, Tr("tarndown: see tarndown %s --help\n"), command);
}

int ExitCodeOfCause(int cause) {
  switch (cause) {
    case TARNEL_CAUSE_BAD_LINK:
      return kExitUsage;
    case TARNEL_CAUSE_NAME_NOT_RESOLVED:
    case TARNEL_CAUSE_CONNECTION_REFUSED:
    case TARNEL_CAUSE_CONNECT_TIMED_OUT:
    case TARNEL_CAUSE_CONNECT_FAILED:
      return kExitConnection;
    case TARNEL_CAUSE_TLS_HANDSHAKE:
    case TARNEL_CAUSE_TLS_CERTIFICATE:
      return kExitTls;
    case TARNEL_CAUSE_HTTP_STATUS:
    case TARNEL_CAUSE_REDIRECT_LOOP:
    case TARNEL_CAUSE_TOO_MANY_REDIRECTS:
      return kExitHttp;
    case TARNEL_CAUSE_SAVE_PATH:
    case TARNEL_CAUSE_WRITE_ERROR:
      return kExitLocalFile;
    case TARNEL_CAUSE_SHUT_DOWN:
      return kExitInterrupted;
    default:
      return kExitFailed;
  }
}

int RunGet(const Args& args) {
  Options options;
  std::string why;
  if (!ParseOptions(args, options, &why)) {
    UsageError("get", why);
    return kExitUsage;
  }
  if (options.help) {
    fputs(Tr(kGetUsage), stdout);
    return kExitOk;
  }
  if (!PrepareDestination(options, &why)) {
    fprintf(stderr, "tarndown: get: %s\n", why.c_str());
    return kExitLocalFile;
  }
  // A run that saved nothing into the default folder it found empty leaves
  // no folder behind, whichever way it ends; rmdir removes only an empty one.
  struct EmptyFolderRemover {
    const std::string& folder;
    ~EmptyFolderRemover() {
      if (!folder.empty()) rmdir(folder.c_str());
    }
  } remover{options.empty_default_folder};
  if (!TrustCa(options)) return kExitUsage;
  ShowHeadsIfVerbose(options);
  if (options.request.insecure) {
    fprintf(stderr, "tarndown: %s\n",
            Tr("warning: TLS certificates are not checked (-k): the server may be anyone"));
  }
  // A link that cannot be downloaded is reported and skipped; the others go on.
  std::vector<Job> jobs;
  int bad_links = 0;
  for (const auto& given : options.links) {
    Job job;
    job.given = given;
    job.link = CheckLink(given);
    if (job.link.empty()) {
      ++bad_links;
      job.failure = "not a link tarndown can download";
      job.exit_code = kExitUsage;
      job.skipped = true;
    }
    jobs.push_back(job);
  }
  if (bad_links == static_cast<int>(jobs.size())) return kExitUsage;
  // A stream has no partial file to continue, nor a file to keep.
  if (options.continue_partial && options.stream < 0) FindPartialFiles(options, jobs);
  if (options.no_clobber && options.stream < 0) {
    KeepExistingFiles(options, jobs);
    if (std::none_of(jobs.begin(), jobs.end(), [](const Job& job) { return !job.skipped; }))
      return bad_links > 0 ? kExitUsage : kExitOk;
  }
  MultiTaskDown::SetConnections(options.connections, options.min_split);
  MultiTaskDown::SetRateLimit(options.limit_rate);
  int code = RunJobs(options, jobs);
  if (options.stream > 2) close(options.stream);
  return code;
}

int RunResume(const Args& args) {
  Options options;
  std::string why;
  if (!ParseOptions(args, options, &why, true)) {
    UsageError("resume", why);
    return kExitUsage;
  }
  if (options.help) {
    fputs(Tr(kResumeUsage), stdout);
    return kExitOk;
  }
  if (!TrustCa(options)) return kExitUsage;
  ShowHeadsIfVerbose(options);
  // Every row whose partial file is there, once per file; the engine removes
  // the rows of a file it continues, so they are read first.
  std::vector<Job> jobs;
  std::set<std::string> seen;
  for (const auto& row : RunningRows()) {
    if (hostkit::CheckPartialFile(row.downurl, row.save_path).kind ==
            hostkit::PartialFile::kMissing ||
        row.downurl.empty() || !seen.insert(row.save_path).second)
      continue;
    Job job;
    job.given = row.downurl;
    job.link = row.downurl;
    job.continue_path = row.save_path;
    job.save_path = row.save_path;
    jobs.push_back(job);
  }
  if (jobs.empty()) {
    if (!options.quiet) fputs(Tr("nothing to resume\n"), stdout);
    return kExitOk;
  }
  // A file written over several connections continues its missing ranges
  // over as many as -x gives.
  MultiTaskDown::SetConnections(options.connections, options.min_split);
  return RunJobs(options, jobs);
}

namespace {

// Why a download that started did not complete, in the user's language.
std::string StopText(bool interrupted, const TarnelFailure& how) {
  if (interrupted) return Tr("interrupted");
  if (g_timed_out && (how.cause == TARNEL_CAUSE_SHUT_DOWN || how.cause == 0))
    return Tr("timed out: --max-time ran out");
  if (how.cause == TARNEL_CAUSE_SHUT_DOWN) return Tr("interrupted");
  return how.text[0] != '\0' ? how.text : Tr("the download ended before it was complete");
}

int StopExitCode(bool interrupted, const TarnelFailure& how) {
  if (!interrupted && g_timed_out && (how.cause == TARNEL_CAUSE_SHUT_DOWN || how.cause == 0))
    return kExitFailed;
  return ExitCodeOfCause(how.cause);
}

// After Ctrl-C or --max-time: the links that never started by name (those
// that waited for their turn; the others were said as they were called off),
// then what is on disk, and how to go on.
void Summarise(const Options& options, const std::vector<Job>& jobs, bool interrupted) {
  size_t links = 0, saved = 0, kept = 0, not_started = 0;
  int64_t on_disk = 0;
  for (const auto& job : jobs) {
    if (job.skipped) continue;
    ++links;
    if (job.started && Completed(job.save_path)) {
      ++saved;
    } else if (job.started) {
      if (options.stream >= 0) continue;
      // What the file holds of the download: of one written over several
      // connections the ranges recorded, not its size.
      const hostkit::PartialFile partial = hostkit::CheckPartialFile(job.link, job.save_path);
      if (partial.kind == hostkit::PartialFile::kMissing) continue;
      ++kept;
      on_disk += static_cast<int64_t>(partial.held);
    } else if (job.failure.empty() || job.exit_code == kExitInterrupted ||
               (g_timed_out && job.exit_code == kExitFailed &&
                job.failure.compare(0, 9, "timed out") == 0)) {
      ++not_started;
      if (job.failure.empty())
        fprintf(stderr, Tr("tarndown: %s: not started\n"),
                Printable(WithoutUserinfo(job.given)).c_str());
    }
  }
  if (options.quiet) return;
  fprintf(stderr,
          Tr("tarndown: %s: %zu of %zu files saved, %zu partial (%s on disk), %zu not started\n"),
          interrupted ? Tr("interrupted") : Tr("--max-time ran out"), saved, links, kept,
          FormatBytes(on_disk).c_str(), not_started);
  if (kept > 0) fputs(Tr("tarndown: tarndown resume continues the partial files\n"), stderr);
  if (not_started > 0)
    fputs(Tr("tarndown: links not started are not recorded; give them to tarndown get again\n"),
          stderr);
}

int RunJobs(Options& options, std::vector<Job>& jobs) {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  WpSetShellExecuteHandler(IgnoreShowInFolder);
  MultiTaskDown::SetEndCallback(RecordEnd, nullptr);

  HostWindow window;
  g_wake = window.hwnd();
  // With -o - the body goes to standard output, so progress goes to stderr.
  // Progress and the table go to standard error, as every notice does;
  // standard output carries the "saved" lines alone (or, with -o -, the
  // body), so that scripts can read it.
  FILE* progress_out = stderr;
  ProgressView::Mode mode = options.quiet                       ? ProgressView::kQuiet
                            : isatty(fileno(progress_out)) != 0 ? ProgressView::kTable
                                                                : ProgressView::kLines;
  ProgressView view(progress_out, mode);
  struct sigaction resize {
  }, old_resize{};
  if (mode == ProgressView::kTable) {
    resize.sa_handler = OnResize;
    sigemptyset(&resize.sa_mask);
    resize.sa_flags = SA_RESTART;  // a resize interrupts no write to the terminal
    sigaction(SIGWINCH, &resize, &old_resize);
  }
  MultiTaskDown manager;
  manager.MultiInitialize();
  UiInterface::StartShowDown();

  // Handles the window's messages until done() holds. A short wait: nothing
  // wakes this thread when the last download or start ends.
  auto pump_until = [&window](auto done) {
    while (!done()) window.Pump(10);
  };
  bool interrupted = false;
  g_view = &view;
  {
    Starts starts(manager, options, jobs);
    // A start places its task before its thread counts as done, so once every
    // thread is done an empty table means that every download has ended.
    const auto run_started = std::chrono::steady_clock::now();
    // The table follows the engine's snapshot: the watcher tells of its
    // changes (its bytes, speeds and ends), at most four times a second,
    // and wakes this thread.
    std::atomic<bool> states_changed{true};
    hostkit::StateWatcher watcher(
        [&states_changed] {
          states_changed = true;
          Wake();
        },
        std::chrono::milliseconds(250));
    pump_until([&] {
      auto now = std::chrono::steady_clock::now();
      if (options.max_time > 0 && now - run_started >= std::chrono::seconds(options.max_time)) {
        // --max-time: what still runs ends as an interrupt ends it.
        g_timed_out = true;
        return true;
      }
      // A resize is drawn at once rather than after up to a second.
      bool resized = g_resized.exchange(false);
      if (resized) view.Resized();
      // Drawn when the engine's figures changed, or the terminal's size.
      const bool changed = states_changed.exchange(false);
      if ((changed || resized) && mode != ProgressView::kQuiet)
        view.Show(EngineRows(), DownloadsOf(starts));
      // Whether all has ended is read before the retries are scheduled: a
      // download that ends between the two is then seen by Retry, not
      // taken for a final end.
      const bool ended = starts.Done() && manager.GetAllTaskCount() == 0 && starts.Settled();
      starts.Retry();
      starts.Grow();
      return g_interrupted || (ended && starts.Done());
    });
    interrupted = g_interrupted;
    starts.Close();
    const bool stopped = interrupted || g_timed_out;
    // Starts that wait for their servers (to connect, to answer the TLS
    // handshake or the request) are called off at once. Should one still
    // take more than a moment the user is told, and a second Ctrl-C ends
    // the process at once.
    if (stopped) MultiTaskDown::InterruptStarts();
    auto note_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    bool noted = false;
    auto note_waiting = [&] {
      if (noted || std::chrono::steady_clock::now() < note_at) return;
      noted = true;
      if (!options.quiet) {
        view.Above([] {
          fputs(Tr("tarndown: waiting for servers that have not answered yet; Ctrl-C again "
                   "quits at once\n"),
                stderr);
        });
      }
      action.sa_handler = SIG_DFL;
      sigaction(SIGINT, &action, nullptr);
      sigaction(SIGTERM, &action, nullptr);
    };
    // The engine is shut down only once no start is inside it.
    pump_until([&] {
      note_waiting();
      return !starts.InEngine();
    });
    // Ends whatever still runs as a failed download would end: its row stays
    // in the running table and its partial file on disk.
    manager.MultiUnInitialize();
    pump_until([&] {
      note_waiting();
      return starts.Done();
    });
    // Every download has ended and every start has returned: the figures are
    // final.
    if (g_resized.exchange(false)) view.Resized();
    view.Finish(EngineRows(), DownloadsOf(starts));
  }
  g_view = nullptr;
  g_wake = nullptr;
  if (mode == ProgressView::kTable) sigaction(SIGWINCH, &old_resize, nullptr);
  WpSetShellExecuteHandler(nullptr);
  MultiTaskDown::SetEndCallback(nullptr, nullptr);

  // The exit code is that of the first link (in the order given) that failed.
  int exit_code = kExitOk;
  for (const auto& job : jobs) {
    if (!job.started) {
      if (exit_code == kExitOk) exit_code = job.exit_code;
      continue;
    }
    if (Completed(job.save_path)) {
      // One line per file on standard output, -q or not; a body on standard
      // output has its note on standard error, unless -q.
      if (options.to_stdout) {
        if (!options.quiet) fputs(Tr("saved to standard output\n"), stderr);
      } else {
        fprintf(stdout, Tr("saved %s\n"), Printable(job.save_path).c_str());
      }
    } else if (options.stream >= 0) {
      // What reached the stream stays there; it is not continued.
      TarnelFailure how = EndOf(job.save_path);
      std::string why = StopText(interrupted, how);
      fprintf(stderr, Tr("tarndown: %s: %s; %s cannot be rewound, so it is not continued\n"),
              Printable(WithoutUserinfo(job.given)).c_str(), Printable(why).c_str(),
              options.to_stdout ? Tr("standard output") : Printable(job.save_path).c_str());
      if (exit_code == kExitOk) exit_code = StopExitCode(interrupted, how);
    } else {
      TarnelFailure how = EndOf(job.save_path);
      // The engine's cause text is shown as it is; tarndown's own in the
      // user's language.
      std::string why = StopText(interrupted, how);
      fprintf(stderr, Tr("tarndown: %s: %s; partial file kept at %s\n"),
              Printable(WithoutUserinfo(job.given)).c_str(), Printable(why).c_str(),
              Printable(job.save_path).c_str());
      if (exit_code == kExitOk) exit_code = StopExitCode(interrupted, how);
    }
  }
  if (interrupted || g_timed_out) Summarise(options, jobs, interrupted);
  fflush(stdout);
  if (interrupted) return kExitInterrupted;
  return exit_code;
}

}  // namespace
}  // namespace tarndown
