// tarndown get and resume: download links, several at once, through the
// engine and the host kit's start queue. This file reads the options and
// prints what becomes of each link; the queue starts, retries and
// continues the downloads.
//
// The main thread owns the list control that the engine fills and keeps
// handling its messages while the downloads run, as the engine requires of a
// host: the engine's workers report every turn through that control and wait
// for this thread to handle each message. So the main thread never waits for
// a server itself: the queue starts the links on threads of its own.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "DownloadOptionsStore.h"
#include "DownloadSnapshot.h"
#include "HostTexts.h"
#include "LinkRefresh.h"
#include "ListWindow.h"
#include "MultiTaskDown.h"
#include "StartQueue.h"
#include "StateWatcher.h"
#include "TASK_INFO.h"
#include "TarnelHttpParser.h"
#include "TarnelPathParser.h"
#include "TarnelSaveName.h"
#include "UiInterface.h"
#include "VXResumeDb.h"
#include "commands.h"
#include "cookie_options.h"
#include "engine_calls.h"
#include "history.h"
#include "host_text.h"
#include "link_text.h"
#include "list_table.h"
#include "progress_view.h"
#include "request_options.h"

namespace tarndown {
namespace {

using hostkit::HostTexts;
using hostkit::JobState;
using hostkit::JobView;

// Longest save path the engine's task record holds, terminator included.
constexpr size_t kMaxSavePath = sizeof(TASK_INFO::save_path);

std::atomic<bool> g_interrupted{false};
// Set on SIGWINCH; the table is redrawn for the new size.
std::atomic<bool> g_resized{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handlers set atomic flags");

// --max-time ran out; set by the main thread, read by the queue's listener.
std::atomic<bool> g_timed_out{false};
// resume --link runs: a partial file refused is the new link's doing.
std::atomic<bool> g_refreshing{false};

void OnInterrupt(int) { g_interrupted = true; }
void OnResize(int) { g_resized = true; }

// The engine shows every completed file in its folder through the shell; a
// command-line run opens no windows.
HINSTANCE IgnoreShowInFolder(HWND, LPCSTR, LPCSTR, LPCSTR, LPCSTR, int) {
  return WpShellExecuteDone();
}

// The main thread's window, woken when a download or a start ends so that
// it sees the end at once rather than at its next wait's time-out.
std::atomic<HWND> g_wake{nullptr};

void Wake() {
  HWND hwnd = g_wake.load();
  if (hwnd != nullptr) PostMessageA(hwnd, WM_NULL, 0, 0);
}

// The queue of the run under way, told of every end the engine reports.
std::mutex g_queue_mutex;
hostkit::StartQueue* g_queue = nullptr;  // guarded by g_queue_mutex

// The queue tells its listener, which wakes the main thread, of a job that
// ends for good.
void RecordEnd(void*, const char*, const char* save_path, int completed, const TarnelFailure* how) {
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  if (g_queue != nullptr) g_queue->NoteEnd(save_path, completed != 0, *how);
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
  int retries = 5;                // --retries: tries again of a start or a download cut off
  int connections = 1;            // -x, --split: connections per download
  bool connections_given = false;
  uint64_t min_split = 1 << 20;  // --min-split-size: the smallest range split off
  bool min_split_given = false;
  uint64_t limit_rate = 0;  // --limit-rate: bytes per second, 0 for none
  bool help = false;
  bool verbose = false;  // -v: each hop's heads to standard error
  // The default folder when it was empty as the run began (made for it,
  // most likely): removed again if the run leaves it empty.
  std::string empty_default_folder;
  RequestOptions request;  // -A, -H, --referer, --no-referer, -T, --connect-timeout, -k
  CookieOptions cookies;   // -b, --cookie, --load-cookies, --cookie-jar, --save-cookies
  // Options by habit.
  bool remote_name = false;  // -O: into the current folder
  bool no_clobber = false;   // -nc: an existing target is kept, not downloaded
  int max_time = 0;          // --max-time: seconds the run may take, 0 for no limit
  int parallel = 0;          // -j: links downloading at once, 0 for as many as the table holds
  // Logins: -u, --user USER[:PASS]; --http-user, --http-password.
  bool login_given = false;
  std::string login_user;
  std::string login_password;
  bool login_password_given = false;
  bool login_at_once = false;  // --auth-no-challenge
  bool no_netrc = false;       // --no-netrc
  std::string netrc_file;      // --netrc-file; else ~/.netrc
};

// One link of the run.
struct Job {
  std::string given;  // as the user typed it
  std::string link;   // unwrapped
  // Known before the start: the -o file, or the partial file continued.
  std::string save_path;
  std::string continue_path;         // a partial file to continue instead of a new start
  hostkit::DownloadOptions options;  // the download's own (resume: as it was started)
  // Not started at all: not a link that can be downloaded, kept by -nc, or
  // refused before the queue (said then).
  bool skipped = false;
  std::string failure;          // why it was not queued; empty when it was
  int exit_code = kExitFailed;  // what failure means for the exit code
  hostkit::JobId id = 0;        // in the queue; 0 when not queued
  JobView view;                 // as the queue left it, once the run is over
};

// The exit code of a download that ended with why, all retries spent. A
// gateway that timed out is a failure on the way to the server rather than
// the server's refusal, as for other downloaders.
int FinalExitCode(const TarnelFailure& why) {
  if (why.cause == TARNEL_CAUSE_HTTP_STATUS && why.detail == 504) return kExitFailed;
  return ExitCodeOfCause(why.cause);
}

// Why a job's start was refused for good, for people (the queue's view of
// it), and its exit code: a start called off because --max-time ran out
// says so.
std::string RefusalLine(const JobView& view) {
  if (view.failure.cause == TARNEL_CAUSE_SHUT_DOWN && g_timed_out && !g_interrupted)
    return Tr("timed out: --max-time ran out");
  // -c left a partial file as it is rather than empty it.
  if (view.failure.cause == TARNEL_CAUSE_PARTIAL_LONGER)
    return Format("%s is longer than the server's file (%s); left as it is",
                  Printable(view.save_path).c_str(), view.failure.text);
  if (view.failure.cause == TARNEL_CAUSE_PARTIAL_KEPT && g_refreshing)
    return Format("%s is left as it is: the new link does not serve the file it holds part of",
                  Printable(view.save_path).c_str());
  if (view.failure.cause == TARNEL_CAUSE_PARTIAL_KEPT)
    return Format(
        "%s is left as it is: the server would send the whole file over it, and no "
        "record of tarndown's vouches for the part it holds (--overwrite replaces it)",
        Printable(view.save_path).c_str());
  return HostTexts::Failure(view.failure);
}

int RefusalExitCode(const JobView& view) {
  if (view.failure.cause == TARNEL_CAUSE_SHUT_DOWN && g_timed_out && !g_interrupted)
    return kExitFailed;
  return FinalExitCode(view.failure);
}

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

// A --limit-rate or --max-download-limit value: bytes per second ("100000"),
// or with k, M or G (binary, either case) KiB, MiB or GiB per second; from
// 1 KiB/s to 1024 GiB/s. What is wrong with one it refuses.
enum class RateRead { kOk, kBadlyFormed, kTooSmall, kTooLarge };

constexpr uint64_t kMinRate = 1024;
constexpr uint64_t kMaxRate = uint64_t{1} << 40;

RateRead ParseRate(const std::string& text, uint64_t* rate) {
  const size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  if (digits == 0 || digits + 1 < text.size()) return RateRead::kBadlyFormed;
  int shift = 0;
  if (digits < text.size()) {
    const char unit = text[digits];
    shift = unit == 'k' || unit == 'K'   ? 10
            : unit == 'm' || unit == 'M' ? 20
            : unit == 'g' || unit == 'G' ? 30
                                         : -1;
    if (shift < 0) return RateRead::kBadlyFormed;
  }
  // Past 13 digits (leading zeros aside) any value is too large.
  const size_t significant = std::min(text.find_first_not_of('0'), digits);
  if (digits - significant > 13) return RateRead::kTooLarge;
  const uint64_t value = std::stoull(text.substr(0, digits));
  if (value > (kMaxRate >> shift)) return RateRead::kTooLarge;
  if ((value << shift) < kMinRate) return RateRead::kTooSmall;
  *rate = value << shift;
  return RateRead::kOk;
}

// Takes a rate option's value into *rate; false with what is wrong.
bool TakeRate(const std::string& name, const std::string& value, uint64_t* rate, std::string* why) {
  switch (ParseRate(value, rate)) {
    case RateRead::kOk:
      return true;
    case RateRead::kTooSmall:
      *why = Format("%s %s: too small; the least is 1024 (1K) bytes per second", name.c_str(),
                    Printable(value).c_str());
      return false;
    case RateRead::kTooLarge:
      *why = Format("%s %s: too large; the most is 1024G bytes per second", name.c_str(),
                    Printable(value).c_str());
      return false;
    default:
      *why = Format(
          "%s %s: badly formed; give bytes per second (100000), or with K, M or G (500K, 2M)",
          name.c_str(), Printable(value).c_str());
      return false;
  }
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
  // Logins.
  kUser,          // -u, --user USER[:PASSWORD]
  kHttpUser,      // --http-user USER
  kHttpPassword,  // --http-password, --password, --http-passwd PASSWORD
  kNetrcFile,     // --netrc-file FILE: instead of ~/.netrc
  kNoNetrc,       // --no-netrc: no .netrc at all
  kNetrc,         // -n, --netrc: .netrc is read anyway
  kAtOnce,        // --auth-no-challenge: Basic with the first request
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
    // Logins.
    {"-u", Opt::kUser, true, true},
    {"--user", Opt::kUser, true, true},
    {"--http-user", Opt::kHttpUser, true, true},
    {"--http-password", Opt::kHttpPassword, true, true},
    {"--password", Opt::kHttpPassword, true, true},
    {"--http-passwd", Opt::kHttpPassword, true, true},
    {"--netrc-file", Opt::kNetrcFile, true, true},
    {"--no-netrc", Opt::kNoNetrc, false, true},
    {"-n", Opt::kNetrc, false, true},
    {"--netrc", Opt::kNetrc, false, true},
    {"--auth-no-challenge", Opt::kAtOnce, false, true},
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
      if (ParseConnections(value, &options.connections)) {
        options.connections_given = true;
        return true;
      }
      *why = Format("%s takes a count from 1 to %d, not %s", name.c_str(), kMaxConnections,
                    value.c_str());
      return false;
    case Opt::kUser: {
      // curl's form: the password after the first ":"; wget's --user USER
      // takes its --password apart, in either order.
      const size_t colon = value.find(':');
      options.login_given = true;
      options.login_user = value.substr(0, colon);
      if (colon != std::string::npos) {
        options.login_password_given = true;
        options.login_password = value.substr(colon + 1);
      }
      return true;
    }
    case Opt::kHttpUser:
      options.login_given = true;
      options.login_user = value;
      return true;
    case Opt::kHttpPassword:
      options.login_password = value;
      options.login_password_given = true;
      return true;
    case Opt::kNetrcFile:
      if (value.empty()) {
        *why = Format("%s needs a file name", name.c_str());
        return false;
      }
      options.netrc_file = value;
      return true;
    case Opt::kDownloadLimit:
      return TakeRate(name, value, &options.request.rate_limit, why);
    case Opt::kLimitRate:
      return TakeRate(name, value, &options.limit_rate, why);
    case Opt::kMinSplit:
      if (ParseSplitSize(value, &options.min_split)) {
        options.min_split_given = true;
        return true;
      }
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
    // The cookie options, for get and resume alike.
    {
      int taken;
      if (inline_value) {
        const Args pair = {arg, value};
        size_t at = 0;
        taken = TakeCookieOption(pair, &at, &options.cookies, why);
      } else {
        taken = TakeCookieOption(args, &i, &options.cookies, why);
      }
      if (taken < 0) return false;
      if (taken > 0) continue;
    }
    {
      // The request's options (-A, -H, --referer, -T, -k ...), with their
      // value after "=" as well; resume takes them too.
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
    if (for_resume && (option == nullptr || !option->for_resume)) {
      *why = arg.size() > 1 && arg[0] == '-' ? Format("unknown option %s", arg.c_str())
                                             : Format("takes no links (%s)", arg.c_str());
      return false;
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
      case Opt::kNoNetrc:
        options.no_netrc = true;
        break;
      case Opt::kAtOnce:
        options.login_at_once = true;
        break;
      default:
        break;  // -L: redirects are followed anyway
    }
  }
  if (options.login_password_given && !options.login_given) {
    *why = Format("--http-password needs --http-user (or --user)");
    return false;
  }
  if (options.no_netrc && !options.netrc_file.empty()) {
    *why = Format("--no-netrc does not go with --netrc-file");
    return false;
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

// The running view while the queue runs; set before it is made and
// cleared after it is gone.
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

// A line about job for the user: "tarndown: LINK: text" (text in the user's
// language already, or data).
void Say(const Job& job, const std::string& text) {
  Above([&] {
    fprintf(stderr, "tarndown: %s: %s\n", Printable(WithoutUserinfo(job.given)).c_str(),
            Printable(text).c_str());
  });
}

// After a certificate that did not verify: the two ways on, the safe one
// first.
void HintIfUntrusted(const Job& job, const TarnelFailure& why) {
  if (why.cause != TARNEL_CAUSE_TLS_CERTIFICATE) return;
  Say(job, Tr("hint: --cacert FILE trusts the CA that signed the server's certificate; -k skips "
              "the check (the server may then be anyone)"));
}

// With -v, the engine's heads go to standard error as they pass, masked.
void ShowHeadsIfVerbose(Options& options) {
  ChooseProxies(&options.request);
  if (!options.verbose) return;
  const std::string proxies = ShownProxies(options.request);
  if (!proxies.empty()) fputs(proxies.c_str(), stderr);
  options.request.on_head = [](bool outgoing, const std::string& head) {
    const std::string shown = ShownHead(outgoing, head);
    Above([&shown] { fputs(shown.c_str(), stderr); });
  };
}

// What the queue tells of the run's jobs, said as it happens: each retry
// with its pause, how each continuation began (unless quiet), and each
// start refused for good. The jobs are read here, never written.
class RunListener : public hostkit::StartQueue::Listener {
 public:
  RunListener(const Options& options, const std::vector<Job>& jobs)
      : options_(options), jobs_(jobs) {}
  // The job added to the queue as id.
  void Map(hostkit::JobId id, size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index_.size() < id) index_.resize(id);
    index_[id - 1] = index;
  }

  void Continued(const JobView& view, const TarnelContinueInfo& how) override {
    if (options_.quiet) return;
    bool said = false;
    if (how.start == TARNEL_CONTINUE_UNVERIFIED) {
      std::lock_guard<std::mutex> lock(mutex_);
      said = !told_unverified_.insert(view.id).second;
    }
    Say(JobOf(view),
        HostTexts::Continued(view.save_path, how, FormatBytes(static_cast<int64_t>(how.from)),
                             FormatBytes(static_cast<int64_t>(how.total)), said));
  }
  void Retrying(const JobView& view, const TarnelFailure& why, int attempt,
                std::chrono::seconds pause) override {
    Say(JobOf(view), HostTexts::Retrying(HostTexts::Failure(why), static_cast<int>(pause.count()),
                                         attempt, options_.retries));
  }
  void Ended(const JobView& view) override {
    // A file is said saved as soon as it is, so that a script (or a person)
    // can take it while the others still download; one that ran and failed
    // is said once the run is over, with its file.
    if (view.state == JobState::kCompleted) {
      Above([&] {
        // One line per file on standard output, -q or not; a body on
        // standard output has its note on standard error, unless -q.
        if (options_.to_stdout) {
          if (!options_.quiet) fputs(Tr("saved to standard output\n"), stderr);
        } else {
          fprintf(stdout, Tr("saved %s\n"), Printable(view.save_path).c_str());
          fflush(stdout);
        }
      });
    }
    if (view.state == JobState::kFailed && !view.started) {
      Say(JobOf(view), RefusalLine(view));
      HintIfUntrusted(JobOf(view), view.failure);
    }
    Wake();
  }

 private:
  const Job& JobOf(const JobView& view) {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_[index_[view.id - 1]];
  }

  const Options& options_;
  const std::vector<Job>& jobs_;
  std::mutex mutex_;                          // guards the members below
  std::vector<size_t> index_;                 // by job id - 1: the index in jobs_
  std::set<hostkit::JobId> told_unverified_;  // said once that it has no validator
};

// The start request of job.
hostkit::StartRequest RequestOf(const Options& options, const Job& job) {
  hostkit::StartRequest request;
  request.link = job.link;
  request.options = job.options;
  if (options.stream >= 0) {
    request.kind = TARNEL_START_STREAM;
    request.path = options.output;
    request.descriptor = options.stream;
  } else if (!job.continue_path.empty()) {
    // -c continues whatever partial file is there, as wget -c does; resume
    // and retries only what a validator vouches for.
    request.kind = options.continue_partial ? TARNEL_START_CONTINUE_ANY : TARNEL_START_CONTINUE;
    request.path = job.continue_path;
  } else if (options.output.empty()) {
    request.kind = TARNEL_START_FOLDER;
    request.path = options.folder;
    request.overwrite = options.overwrite;
  } else {
    request.kind = TARNEL_START_FILE;
    request.path = job.save_path;
  }
  return request;
}

// The links of the run for the view, as far as the queue has come with them.
std::vector<Download> DownloadsOf(const std::vector<Job>& jobs, const std::vector<JobView>& views) {
  std::vector<Download> downloads;
  for (const Job& job : jobs) {
    if (job.skipped) continue;
    Download download;
    if (job.id == 0 || job.id > views.size()) {
      download.state = Download::kFailed;  // refused before the queue
      downloads.push_back(download);
      continue;
    }
    const JobView& view = views[job.id - 1];
    download.link = view.shown_link;
    download.save_path = view.save_path;
    download.length = view.length;
    download.started = view.started;
    switch (view.state) {
      case JobState::kWaiting:
      case JobState::kStarting:
      case JobState::kCancelled:
        download.state = Download::kWaiting;
        break;
      case JobState::kRetrying:
        // One that ran goes on after its pause; one refused waits again.
        download.state = view.started ? Download::kRunning : Download::kWaiting;
        break;
      case JobState::kRunning:
        download.state = Download::kRunning;
        break;
      case JobState::kCompleted:
        download.state = Download::kCompleted;
        break;
      default:
        download.state = Download::kFailed;
        break;
    }
    downloads.push_back(download);
  }
  return downloads;
}

// --cacert: its file can be read. False (said why) when it cannot. Every
// TLS connection of a download started with it trusts it too.
bool CaReadable(const std::string& cacert) {
  if (cacert.empty() || access(cacert.c_str(), R_OK) == 0) return true;
  fprintf(stderr, "tarndown: --cacert %s: %s\n", cacert.c_str(), strerror(errno));
  return false;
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

int RunJobs(Options& options, std::vector<Job>& jobs, hostkit::DownloadOptionsStore& store);

// The .netrc file a run reads: --netrc-file's, which must be readable, else
// ~/.netrc when there is one; "" with --no-netrc. False (said why) for a
// --netrc-file that cannot be read. A file that other users may read is
// used, as curl and wget use it, with a warning: its passwords are not
// secret any more.
bool FindNetrc(Options& options) {
  if (options.no_netrc) return true;
  std::string path = options.netrc_file;
  const bool named = !path.empty();
  if (!named) {
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] == '\0') return true;
    path = std::string(home) + "/.netrc";
  }
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || access(path.c_str(), R_OK) != 0) {
    if (!named) return true;
    fprintf(stderr, "tarndown: --netrc-file %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    fprintf(stderr,
            "tarndown: warning: %s can be read by other users; its passwords are not "
            "secret (chmod 600 it)\n",
            path.c_str());
  }
  options.netrc_file = Absolute(path);
  return true;
}

// The run's logins into a download's options.
void SetLogins(const Options& options, hostkit::DownloadOptions* download) {
  download->login_given = options.login_given;
  download->login_user = options.login_user;
  download->login_password = options.login_password;
  download->login_password_given = options.login_password_given;
  download->login_at_once = options.login_at_once;
  download->netrc_file = options.no_netrc ? std::string() : options.netrc_file;
}

// resume's request options over those a download was started with: what is
// given wins (a field replaces the started one of its name), the rest stays.
void GiveOver(const RequestOptions& given, hostkit::DownloadOptions* started) {
  if (!given.user_agent.empty()) started->user_agent = given.user_agent;
  for (const std::string& field : given.headers) {
    const std::string name = field.substr(0, field.find(':'));
    auto& kept = started->headers;
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&name](const std::string& old) {
                                return old.size() > name.size() && old[name.size()] == ':' &&
                                       strncasecmp(old.c_str(), name.c_str(), name.size()) == 0;
                              }),
               kept.end());
  }
  started->headers.insert(started->headers.end(), given.headers.begin(), given.headers.end());
  if (given.referer_given) {
    started->referer = given.referer;
    started->referer_given = true;
    started->no_referer = false;
  }
  if (given.no_referer) {
    started->no_referer = true;
    started->referer_given = false;
  }
  if (given.insecure) started->insecure = true;
  // -T bounds the connects too, unless the download's own connect time-out
  // was given apart from its receive time-out.
  if (given.connect_timeout_given || (given.receive_timeout_ms > 0 &&
                                      (started->connect_timeout_ms == 0 ||
                                       started->connect_timeout_ms == started->receive_timeout_ms)))
    started->connect_timeout_ms = given.connect_timeout_ms;
  if (given.receive_timeout_ms > 0) started->receive_timeout_ms = given.receive_timeout_ms;
}

// The options every download of a get takes, from the command line.
hostkit::DownloadOptions DownloadOptionsOf(const Options& options) {
  hostkit::DownloadOptions download = options.request;
  download.connections = options.connections;
  // The engine's own smallest range unless one is given: a download started
  // as the engine would start it keeps no record of its options.
  if (options.min_split_given) download.min_split = options.min_split;
  if (!options.cacert.empty()) download.ca_file = Absolute(options.cacert);
  // -c never empties a partial file that no record of tarndown's vouches
  // for, as wget -c refuses to truncate one (--overwrite lets it), and
  // never touches one longer than the server's.
  download.keep_partial = !options.continue_partial ? 0 : options.overwrite ? 1 : 2;
  SetLogins(options, &download);
  return download;
}

// Fills the run's jar from the files the options name and hands it, with
// -b's cookies, to every download of the run; false, said, for a file that
// cannot be read.
bool UseRunCookies(Options& options, RunCookies* cookies) {
  std::string why;
  if (!cookies->Load(options.cookies, &why)) {
    fprintf(stderr, "tarndown: %s\n", why.c_str());
    return false;
  }
  options.request.cookie_jar = cookies->jar();
  if (!options.cookies.cookie.empty()) options.request.cookie = options.cookies.cookie;
  return true;
}

// Writes the jar where --cookie-jar says, at the run's end; a jar that
// cannot be written is said, and turns a run that went well into a local
// file's failure. The run's exit code otherwise.
int SaveRunCookies(const Options& options, RunCookies& cookies, int code) {
  std::string why;
  if (cookies.Save(options.cookies, &why)) return code;
  fprintf(stderr, "tarndown: %s\n", why.c_str());
  return code == kExitOk ? kExitLocalFile : code;
}

// Says, once, that TLS certificates go unchecked, when a job asks for it.
void WarnIfInsecure(const std::vector<Job>& jobs) {
  for (const Job& job : jobs) {
    if (job.skipped || !job.options.insecure) continue;
    fprintf(stderr, "tarndown: %s\n",
            Tr("warning: TLS certificates are not checked (-k): the server may be anyone"));
    return;
  }
}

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
    case TARNEL_CAUSE_FILE_IN_USE:
    case TARNEL_CAUSE_FILE_DELETED:
      return kExitLocalFile;
    case TARNEL_CAUSE_PROXY_FAILED:
      return kExitProxy;
    case TARNEL_CAUSE_PROXY_AUTH:
      return kExitProxyAuth;
    case TARNEL_CAUSE_LOGIN_REFUSED:
      return kExitLogin;
    case TARNEL_CAUSE_PARTIAL_LONGER:
      return kExitOk;  // nothing is missing that the server has
    case TARNEL_CAUSE_PARTIAL_KEPT:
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
  if (!CaReadable(options.cacert)) return kExitUsage;
  // One jar for the run: a cookie an answer sets goes with the later
  // requests of any link that it matches, and --cookie-jar writes it
  // however the run ends.
  RunCookies cookies;
  if (!UseRunCookies(options, &cookies)) return kExitUsage;
  auto finish = [&options, &cookies](int code) { return SaveRunCookies(options, cookies, code); };
  if (!FindNetrc(options)) return kExitUsage;
  ShowHeadsIfVerbose(options);
  // A link that cannot be downloaded is reported and skipped; the others go on.
  std::vector<Job> jobs;
  int bad_links = 0;
  for (const auto& given : options.links) {
    Job job;
    job.given = given;
    job.link = CheckLink(given);
    job.options = DownloadOptionsOf(options);
    if (job.link.empty()) {
      ++bad_links;
      job.failure = "not a link tarndown can download";
      job.exit_code = kExitUsage;
      job.skipped = true;
    }
    jobs.push_back(job);
  }
  if (bad_links == static_cast<int>(jobs.size())) return finish(kExitUsage);
  WarnIfInsecure(jobs);
  // A stream has no partial file to continue, nor a file to keep.
  if (options.continue_partial && options.stream < 0) FindPartialFiles(options, jobs);
  if (options.no_clobber && options.stream < 0) {
    KeepExistingFiles(options, jobs);
    if (std::none_of(jobs.begin(), jobs.end(), [](const Job& job) { return !job.skipped; }))
      return finish(bad_links > 0 ? kExitUsage : kExitOk);
  }
  // The file -o names, or the device, or the partial file continued.
  for (Job& job : jobs) {
    if (job.skipped) continue;
    if (!job.continue_path.empty()) {
      job.save_path = job.continue_path;
    } else if (options.output_is_file) {
      job.save_path = options.output;
    } else if (!options.output.empty()) {
      // -o names the file itself: an existing one is replaced, as curl -o
      // and wget -O do, once the server's answer is good (the engine opens
      // it only then). Only -d picks "name (1).ext".
      job.save_path = TarnelSaveName::FreePath(FolderOf(options.output), BaseOf(options.output),
                                               true, std::set<std::string>());
    }
    if (job.save_path.size() + 1 > kMaxSavePath) {
      job.failure = "the save path is too long";
      job.exit_code = kExitLocalFile;
      job.skipped = true;
      Say(job, Tr(job.failure));
    }
  }
  MultiTaskDown::SetRateLimit(options.limit_rate);
  hostkit::DownloadOptionsStore store(UsableHistoryFolder());
  int code = RunJobs(options, jobs, store);
  if (options.stream > 2) close(options.stream);
  return finish(code);
}

namespace {

// A row's options for its continuation: those it was started with, with
// what this run gives over them.
void ContinuationOptions(const Options& options, hostkit::DownloadOptionsStore& store,
                         const std::string& save_path, hostkit::DownloadOptions* download) {
  store.Find(save_path, download);
  GiveOver(options.request, download);
  // A file written over several connections continues its missing ranges
  // over as many as -x gives, else as many as it was started with.
  if (options.connections_given) download->connections = options.connections;
  if (options.min_split_given) download->min_split = options.min_split;
  if (!options.cacert.empty()) download->ca_file = Absolute(options.cacert);
  // Logins are never stored: the run's own serve its continuations.
  SetLogins(options, download);
  download->on_head = options.request.on_head;
  download->proxy_http = options.request.proxy_http;
  download->proxy_https = options.request.proxy_https;
  download->proxy_user = options.request.proxy_user;
  download->no_proxy = options.request.no_proxy;
  // Cookies are never stored with a download: this run's go with it.
  download->cookie_jar = options.request.cookie_jar;
  download->cookie = options.request.cookie;
}

// resume --link: the partial file at path continued from link, when link
// serves the version of the file the record holds; else the file is left
// as it is, and the user told why and how to start over.
int RunRefresh(Options& options, RunCookies& cookies, const std::string& given,
               const std::string& path) {
  const std::string link = UnwrapLink(given);
  if (!IsDownloadable(link)) {
    fprintf(stderr, Tr("tarndown: %s: not an http:// or https:// link\n"),
            Printable(WithoutUserinfo(given)).c_str());
    return kExitUsage;
  }
  const std::string save_path = Absolute(path);
  hostkit::FileVersion recorded;
  std::string old_link;
  const hostkit::PartialFile partial = hostkit::CheckPartialFile(std::string(), save_path);
  if (partial.kind == hostkit::PartialFile::kMissing ||
      !hostkit::FindRecordedVersion(save_path, &recorded, &old_link)) {
    fprintf(stderr, Tr("tarndown: %s: no partial download of tarndown's is there to continue\n"),
            Printable(save_path).c_str());
    return kExitLocalFile;
  }
  if (partial.in_use) {
    fprintf(stderr, Tr("tarndown: %s: another download writes it now\n"),
            Printable(save_path).c_str());
    return kExitLocalFile;
  }
  hostkit::DownloadOptionsStore store(UsableHistoryFolder());
  Job job;
  job.given = given;
  job.link = link;
  job.continue_path = save_path;
  job.save_path = save_path;
  ContinuationOptions(options, store, save_path, &job.options);
  // The new link's answer decides, never by emptying the file: another
  // version of it, or a whole file sent instead of the missing bytes,
  // refuses the start.
  job.options.keep_changed_partial = true;
  const bool validated = !recorded.etag.empty() || !recorded.last_modified.empty();
  if (!validated) {
    // Nothing but the length to hold the answer to: the missing bytes are
    // asked for without If-Range, and taken only in a file of that length.
    options.continue_partial = true;
    job.options.keep_partial = 2;
  }
  // The last answer head, to say why a refused link does not serve the file.
  struct Heads {
    std::mutex mutex;
    std::string last;  // GUARDED_BY(mutex)
  };
  auto heads = std::make_shared<Heads>();
  auto shown = job.options.on_head;
  job.options.on_head = [heads, shown](bool outgoing, const std::string& head) {
    if (!outgoing) {
      std::lock_guard<std::mutex> lock(heads->mutex);
      heads->last = head;
    }
    if (shown) shown(outgoing, head);
  };
  // The engine continues a file from the link its record names.
  if (!hostkit::RelinkRecord(save_path, link)) {
    fprintf(stderr, Tr("tarndown: %s: its record cannot be written\n"),
            Printable(save_path).c_str());
    return kExitLocalFile;
  }
  std::vector<Job> jobs{job};
  WarnIfInsecure(jobs);
  g_refreshing = true;
  const int code = RunJobs(options, jobs, store);
  g_refreshing = false;
  const JobView& view = jobs[0].view;
  if (view.started) return SaveRunCookies(options, cookies, code);
  // Nothing was appended: the record goes back to the link it had.
  hostkit::RelinkRecord(save_path, old_link);
  if (view.failure.cause == TARNEL_CAUSE_PARTIAL_KEPT) {
    std::string last;
    {
      std::lock_guard<std::mutex> lock(heads->mutex);
      last = heads->last;
    }
    hostkit::RefreshVerdict verdict = hostkit::JudgeRefresh(recorded, hostkit::VersionOfHead(last));
    if (verdict == hostkit::RefreshVerdict::kAgrees)
      verdict = hostkit::RefreshVerdict::kLengthDiffers;  // it did not send the missing bytes
    if (!options.quiet) {
      fprintf(stderr, "tarndown: %s\n", Tr(hostkit::RefreshVerdictText(verdict)));
      fprintf(stderr,
              Tr("tarndown: to start over, remove %s and run tarndown get -o with the new "
                 "link\n"),
              Printable(save_path).c_str());
    }
  }
  return SaveRunCookies(options, cookies, code);
}

}  // namespace

int RunResume(const Args& args) {
  Options options;
  std::string why;
  // --link NEW_LINK PATH: one partial file, from a new link.
  Args rest;
  std::string new_link;
  bool link_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--link" && i + 1 < args.size()) {
      new_link = args[++i];
      link_given = true;
    } else if (args[i].compare(0, 7, "--link=") == 0) {
      new_link = args[i].substr(7);
      link_given = true;
    } else if (args[i] == "--link") {
      UsageError("resume", Format("%s needs a value", "--link"));
      return kExitUsage;
    } else {
      rest.push_back(args[i]);
    }
  }
  std::string refresh_path;
  if (link_given) {
    if (rest.empty() || rest.back().empty() || rest.back()[0] == '-') {
      UsageError("resume", Tr("--link needs the partial file's path last"));
      return kExitUsage;
    }
    refresh_path = rest.back();
    rest.pop_back();
  }
  if (!ParseOptions(rest, options, &why, true)) {
    UsageError("resume", why);
    return kExitUsage;
  }
  if (options.help) {
    fputs(Tr(kResumeUsage), stdout);
    return kExitOk;
  }
  if (!CaReadable(options.cacert)) return kExitUsage;
  RunCookies cookies;
  if (!UseRunCookies(options, &cookies)) return kExitUsage;
  if (!FindNetrc(options)) return kExitUsage;
  ShowHeadsIfVerbose(options);
  if (link_given) return RunRefresh(options, cookies, new_link, refresh_path);
  // Every row whose partial file is there, once per file, started again
  // with the options it was started with; the engine removes the rows of a
  // file it continues, so they are read first.
  hostkit::DownloadOptionsStore store(UsableHistoryFolder());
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
    ContinuationOptions(options, store, row.save_path, &job.options);
    jobs.push_back(job);
  }
  if (jobs.empty()) {
    if (!options.quiet) fputs(Tr("nothing to resume\n"), stdout);
    return kExitOk;
  }
  WarnIfInsecure(jobs);
  return SaveRunCookies(options, cookies, RunJobs(options, jobs, store));
}

namespace {

// Why a download that started did not complete, in the user's language.
std::string StopText(bool interrupted, const TarnelFailure& how) {
  if (interrupted) return Tr("interrupted");
  if (g_timed_out && (how.cause == TARNEL_CAUSE_SHUT_DOWN || how.cause == 0))
    return Tr("timed out: --max-time ran out");
  if (how.cause == TARNEL_CAUSE_SHUT_DOWN) return Tr("interrupted");
  return how.text[0] != '\0' ? HostTexts::Failure(how)
                             : Tr("the download ended before it was complete");
}

int StopExitCode(bool interrupted, const TarnelFailure& how) {
  if (!interrupted && g_timed_out && (how.cause == TARNEL_CAUSE_SHUT_DOWN || how.cause == 0))
    return kExitFailed;
  return FinalExitCode(how);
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
    const JobView& view = job.view;
    if (view.state == JobState::kCompleted) {
      ++saved;
    } else if (view.started) {
      if (options.stream >= 0) continue;
      // What the file holds of the download: of one written over several
      // connections the ranges recorded, not its size.
      const hostkit::PartialFile partial = hostkit::CheckPartialFile(job.link, view.save_path);
      if (partial.kind == hostkit::PartialFile::kMissing) continue;
      ++kept;
      on_disk += static_cast<int64_t>(partial.held);
    } else if (view.state == JobState::kCancelled) {
      ++not_started;
      fprintf(stderr, Tr("tarndown: %s: not started\n"),
              Printable(WithoutUserinfo(job.given)).c_str());
    } else if (view.failure.cause == TARNEL_CAUSE_SHUT_DOWN) {
      ++not_started;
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

int RunJobs(Options& options, std::vector<Job>& jobs, hostkit::DownloadOptionsStore& store) {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  WpSetShellExecuteHandler(IgnoreShowInFolder);
  MultiTaskDown::SetEndCallback(RecordEnd, nullptr);

  hostkit::ListWindow window;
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
    RunListener listener(options, jobs);
    hostkit::StartQueue::Settings settings;
    settings.retries = options.retries;
    settings.parallel = static_cast<unsigned long>(options.parallel);
    settings.continue_any = options.continue_partial;
    // tarndown names itself, as other command-line tools do; -A, --referer
    // and -H add what a server must see beside.
    settings.user_agent = "tarndown/" TARNEL_VERSION;
    hostkit::StartQueue queue(manager, settings, &listener, &store);
    // The engine's ends reach the queue while it lasts.
    struct Attached {
      explicit Attached(hostkit::StartQueue* queue) {
        std::lock_guard<std::mutex> lock(g_queue_mutex);
        g_queue = queue;
      }
      ~Attached() {
        std::lock_guard<std::mutex> lock(g_queue_mutex);
        g_queue = nullptr;
      }
    } attached(&queue);
    // The queue numbers its jobs in the order added; the listener knows each
    // before the queue can tell of it.
    hostkit::JobId next_id = 1;
    for (size_t i = 0; i < jobs.size(); ++i)
      if (!jobs[i].skipped) listener.Map(next_id++, i);
    for (Job& job : jobs)
      if (!job.skipped) job.id = queue.Add(RequestOf(options, job));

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
        view.Show(EngineRows(), DownloadsOf(jobs, queue.Jobs()));
      return g_interrupted || queue.AllFinal();
    });
    interrupted = g_interrupted;
    queue.Close();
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
      return !queue.InEngine();
    });
    // Ends whatever still runs as a failed download would end: its row stays
    // in the running table and its partial file on disk.
    manager.MultiUnInitialize();
    pump_until([&] {
      note_waiting();
      return queue.AllFinal();
    });
    // Every download has ended and every start has returned: the figures are
    // final.
    const std::vector<JobView> views = queue.Jobs();
    for (Job& job : jobs)
      if (job.id != 0 && job.id <= views.size()) job.view = views[job.id - 1];
    if (g_resized.exchange(false)) view.Resized();
    view.Finish(EngineRows(), DownloadsOf(jobs, views));
  }
  g_view = nullptr;
  g_wake = nullptr;
  if (mode == ProgressView::kTable) sigaction(SIGWINCH, &old_resize, nullptr);
  WpSetShellExecuteHandler(nullptr);
  MultiTaskDown::SetEndCallback(nullptr, nullptr);

  // The exit code is that of the first link (in the order given) that failed.
  int exit_code = kExitOk;
  for (const auto& job : jobs) {
    const JobView& done = job.view;
    if (job.skipped || !done.started) {
      int code = job.skipped                          ? job.exit_code
                 : done.state == JobState::kCancelled ? kExitFailed
                                                      : RefusalExitCode(done);
      if (exit_code == kExitOk) exit_code = code;
      continue;
    }
    if (done.state == JobState::kCompleted) {
      // Said as it completed.
    } else if (options.stream >= 0) {
      // What reached the stream stays there; it is not continued.
      std::string why = StopText(interrupted, done.failure);
      fprintf(stderr, Tr("tarndown: %s: %s; %s cannot be rewound, so it is not continued\n"),
              Printable(WithoutUserinfo(job.given)).c_str(), Printable(why).c_str(),
              options.to_stdout ? Tr("standard output") : Printable(done.save_path).c_str());
      if (exit_code == kExitOk) exit_code = StopExitCode(interrupted, done.failure);
    } else {
      // The engine's cause text is shown as it is; tarndown's own in the
      // user's language.
      std::string why = StopText(interrupted, done.failure);
      fprintf(stderr, Tr("tarndown: %s: %s; partial file kept at %s\n"),
              Printable(WithoutUserinfo(job.given)).c_str(), Printable(why).c_str(),
              Printable(done.save_path).c_str());
      HintIfUntrusted(job, done.failure);
      if (exit_code == kExitOk) exit_code = StopExitCode(interrupted, done.failure);
    }
  }
  if (interrupted || g_timed_out) Summarise(options, jobs, interrupted);
  // The options of the downloads that ran are written before tarndown exits.
  store.Flush();
  fflush(stdout);
  if (interrupted) return kExitInterrupted;
  return exit_code;
}

}  // namespace
}  // namespace tarndown
