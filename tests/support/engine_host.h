// The host of every engine test of MultiTaskDown: a list window owned by the
// test's thread, which pumps messages while downloads run, the database files
// in a fresh current directory, the Explorer calls and message boxes
// recorded, and checks that every test leaves the descriptors and threads it
// found. Needs the engine's objects and internals (TarnelReader_internal).
#ifndef TARNEL_TESTS_SUPPORT_ENGINE_HOST_H
#define TARNEL_TESTS_SUPPORT_ENGINE_HOST_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MultiTaskDown.h"
#include "NetSocketEx.h"
#include "UiInterface.h"
#include "VXDownDoneDb.h"
#include "VXDownloadDb.h"
#include "engine_scratch.h"
#include "history/history_writer.h"
#include "history/running_table.h"
#include "test_pki.h"
#include "test_server.h"
#include "winport.h"

namespace tarnel_test {

using Rows = std::vector<std::vector<std::string>>;

// Entries of a /proc/self folder, "." and ".." left out.
inline int CountEntries(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - (std::string(folder) == "/proc/self/fd" ? 1 : 0);  // opendir's own
}
inline int OpenDescriptors() { return CountEntries("/proc/self/fd"); }
inline int Threads() { return CountEntries("/proc/self/task"); }
// The threads of the process once those that have been joined are gone:
// pthread_join returns when a thread has ended for the program, and the
// system drops it from /proc/self/task only as it finishes exiting, a moment
// later (longer on a busy machine). Waits until the count is at most
// expected, or up to 30 s for a thread that was not joined; the count then.
inline int ThreadsOnceJoinedAreGone(int expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int count = Threads();
  while (count > expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = Threads();
  }
  return count;
}

// Bytes that differ from file to file and from position to position.
inline std::string Body(size_t size, unsigned seed) {
  std::string body(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    body[i] = static_cast<char>(x >> 24);
  }
  return body;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline Rows& CollectedRows() {
  static Rows rows;
  return rows;
}
inline int CollectRow(void*, int count, char** values, char**) {
  std::vector<std::string> row;
  for (int i = 0; i < count; ++i) row.push_back(values[i] != nullptr ? values[i] : "<null>");
  CollectedRows().push_back(row);
  return 0;
}
// Columns: filename, filesize, speed, progress, downurl, save_path, doneday.
inline Rows RunningRows() {
  CollectedRows().clear();
  VXDownloadDb().Queue(CollectRow);
  return CollectedRows();
}
// Columns: filename, filesize, file_ext, savepath, doneday. Read over the
// engine's own connection: SQLite keeps the descriptor of a second
// connection to a file open until the first closes too.
inline Rows DoneRows() {
  CollectedRows().clear();
  tarnel_reader::FinishedTable().Queue(CollectRow);
  return CollectedRows();
}
// Waits until the engine's history writer has written every row posted so
// far (the rows follow the starts and turns, in order); false when it has
// not within 30 s.
inline bool HistoryWritten() { return tarnel_reader::History().Flush(30000); }
// The running row of a link, empty when there is none.
inline std::vector<std::string> RunningRowOf(const std::string& url) {
  for (const auto& row : RunningRows()) {
    if (row.size() > 4 && row[4] == url) return row;
  }
  return {};
}

// Shell calls, from whichever worker completed a task.
struct ShellCall {
  std::string verb, file, parameters;
  int show;
};
inline std::mutex& ShellMutex() {
  static std::mutex mutex;
  return mutex;
}
inline std::vector<ShellCall>& ShellCalls() {  // guarded by ShellMutex()
  static std::vector<ShellCall> calls;
  return calls;
}
inline HINSTANCE RecordShell(HWND, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR, int show) {
  std::lock_guard<std::mutex> lock(ShellMutex());
  ShellCalls().push_back({verb != nullptr ? verb : "", file != nullptr ? file : "",
                          parameters != nullptr ? parameters : "", show});
  return WpShellExecuteDone();
}
// Every shell call as "verb|file|parameters|show".
inline std::vector<std::string> ExplorerCalls() {
  std::lock_guard<std::mutex> lock(ShellMutex());
  std::vector<std::string> calls;
  for (const ShellCall& c : ShellCalls()) {
    calls.push_back(c.verb + "|" + c.file + "|" + c.parameters + "|" + std::to_string(c.show));
  }
  return calls;
}
// The call the engine makes to show a finished file, as ExplorerCalls gives it.
inline std::string ExplorerCall(const std::string& path) {
  return "open|explorer.exe|/select," + path + "|" + std::to_string(SW_SHOWNORMAL);
}
// The files Explorer was asked to show.
inline std::vector<std::string> ShownFiles() {
  std::lock_guard<std::mutex> lock(ShellMutex());
  std::vector<std::string> files;
  for (const ShellCall& c : ShellCalls()) {
    if (LPCSTR path = WpExplorerSelectPath(c.file.c_str(), c.parameters.c_str())) {
      files.push_back(path);
    }
  }
  return files;
}

// Message boxes shown since the host's SetUp, from any thread.
inline std::atomic<int>& BoxCount() {
  static std::atomic<int> count{0};
  return count;
}
inline int CountBox(HWND, LPCWSTR, LPCWSTR, UINT) {
  ++BoxCount();
  return IDOK;
}

// Starts a download the way a host does, from texts of its own.
inline int StartDownload(MultiTaskDown& manager, const std::string& url,
                         const std::string& save_path) {
  std::vector<char> u(url.begin(), url.end()), p(save_path.begin(), save_path.end());
  u.push_back('\0');
  p.push_back('\0');
  return manager.TarnelFileReader(u.data(), p.data());
}

// A connection time-out longer than ctest lets a test run (TIMEOUT 300 s):
// a test that sets it waits for an event that only the behaviour under test
// brings (an interrupt, a download's own time-out), and a wait the engine's
// time-out would have ended shows as a test that never ends.
constexpr DWORD kNoNetTimeOutMs = 10 * 60 * 1000;

// The host's message loop, until done() holds or ms pass; done() is tested
// after every message and at least every slice_ms.
inline bool PumpUntil(const std::function<bool()>& done, int ms = 30000, int slice_ms = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, slice_ms, QS_ALLINPUT);
  }
}

// Runs call on a thread of its own while the host's loop runs, and joins it:
// false when it had not returned within hang_ms, a bound against a hang that
// must be far longer than what the test waits for, never a measure of it.
inline bool ReturnsWithin(int hang_ms, const std::function<void()>& call) {
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    call();
    returned = true;
  });
  const bool in_time = PumpUntil([&] { return returned.load(); }, hang_ms);
  runner.join();
  return in_time;
}

// The host: list window, hooks for Explorer and message boxes, the manager
// started in SetUp. TearDown shuts the manager down (unless a test did) and
// expects the descriptors and threads counted before MultiInitialize; test
// servers are locals of the test body, so they are gone by then. Boxes are
// counted, not expected: a fault test may cause one.
class EngineHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestPki::Get().TrustTestCa();
    // The first TLS connection of the process loads what OpenSSL keeps for
    // good; it is not a descriptor a test leaves behind.
    TestServer warm(TlsOptions{});
    warm.Set("/", Response::Ok("x"));
    MultiTaskDown probe;
    std::string url = warm.Url("/");
    TarnelHttpParser::FreeParseServerResp(probe.RespAutoAllocStructHTTPS(&url[0]));
  }

  void SetUp() override {
    SetNetTimeoutForTesting(NetTimeoutMs());
    ASSERT_TRUE(scratch_.Enter(ScratchParent())) << ScratchParent();
    {
      std::lock_guard<std::mutex> lock(ShellMutex());
      ShellCalls().clear();
    }
    BoxCount() = 0;
    previous_shell_ = WpSetShellExecuteHandler(RecordShell);
    previous_box_ = WpSetMessageBoxHandler(CountBox);
    hwnd_ = CreateWindowExA(0, WC_LISTVIEWA, "tasks", 0, 0, 0, 300, 200, nullptr, nullptr, nullptr,
                            nullptr);
    ASSERT_NE(hwnd_, nullptr);
    UiInterface::InitDownloadHwnd(hwnd_);
    UiInterface::StopShowDone();
    UiInterface::StartShowDown();
    descriptors_before_ = OpenDescriptors();
    threads_before_ = Threads();
    manager_.MultiInitialize();
    running_ = true;
  }

  void TearDown() override {
    ShutDown();
    EXPECT_EQ(OpenDescriptors(), descriptors_before_) << "descriptors left behind";
    EXPECT_EQ(ThreadsOnceJoinedAreGone(threads_before_), threads_before_) << "threads left behind";
    UiInterface::StopShowDown();
    UiInterface::InitDownloadHwnd(nullptr);
    DestroyWindow(hwnd_);
    WpSetMessageBoxHandler(previous_box_);
    WpSetShellExecuteHandler(previous_shell_);
    scratch_.Leave();
    SetNetTimeoutForTesting(0);
  }

  // The receive time-out of the engine's connections in this fixture.
  virtual DWORD NetTimeoutMs() const { return 1000; }
  // Where the scratch folder (database files, downloads) is made.
  virtual std::filesystem::path ScratchParent() const {
    return std::filesystem::temp_directory_path();
  }

  std::string SavePath(const std::string& name) const { return scratch_.path() + "/" + name; }
  int Start(const std::string& url, const std::string& save_path) {
    return StartDownload(manager_, url, save_path);
  }
  // A start with a host's request options.
  int StartWith(const std::string& url, const std::string& save_path,
                const TarnelRequestOptions& options) {
    std::vector<char> u(url.begin(), url.end()), p(save_path.begin(), save_path.end());
    u.push_back('\0');
    p.push_back('\0');
    TarnelStartRequest start{TARNEL_START_FILE, u.data(), p.data(), 0, -1, nullptr, 0};
    return manager_.TarnelFileReaderWithOptions(&start, &options);
  }

  // Pumps until the table is empty, then shuts the manager down, so that
  // every effect of the last turns has happened.
  void Finish(int ms = 30000) {
    EXPECT_TRUE(PumpUntil([this] { return manager_.GetAllTaskCount() == 0; }, ms));
    ShutDown();
  }
  void ShutDown() {
    if (!running_) return;
    manager_.MultiUnInitialize();
    running_ = false;
  }

  MultiTaskDown manager_;
  bool running_ = false;
  HWND hwnd_ = nullptr;
  EngineScratch scratch_;

 private:
  int descriptors_before_ = 0;
  int threads_before_ = 0;
  WpShellExecuteHandler previous_shell_ = nullptr;
  WpMessageBoxHandler previous_box_ = nullptr;
};

// A child process for faults that must not touch the test process (a
// file-size limit, a kill, a lock held by another process): this test
// binary again, running only the disabled test named by filter, with
// TARNEL_FAULT_CHILD set to child_arg. A file-size limit above 0 is set in
// the child with SIGXFSZ ignored, so that writes past it fail with EFBIG.
// keep_fds stay open in the child (make the others close-on-exec). Returns
// the child's id, or -1.
inline pid_t SpawnChild(const std::string& filter, const std::string& child_arg,
                        long file_size_limit = 0, std::vector<int> keep_fds = {}) {
  // Everything the child needs is built before fork: in between only
  // async-signal-safe calls are made.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter_arg = "--gtest_filter=" + filter;
  std::string env_arg = "TARNEL_FAULT_CHILD=" + child_arg;
  std::vector<char*> argv = {&exe[0], &filter_arg[0],
                             const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(&env_arg[0]);
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (int fd : keep_fds) {
    int flags = fcntl(fd, F_GETFD);
    fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  if (file_size_limit > 0) {
    signal(SIGXFSZ, SIG_IGN);  // an ignored signal stays ignored across exec
    rlimit limit{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  execve(exe.c_str(), argv.data(), envp.data());
  _exit(127);
}

// Waits for the child; its wait status, or -1 when it did not end within ms
// (it is then killed).
inline int WaitChild(pid_t pid, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(20 * 1000);
  }
}

// The argument of a child started by SpawnChild, null in the test process.
inline const char* ChildArg() { return getenv("TARNEL_FAULT_CHILD"); }

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SUPPORT_ENGINE_HOST_H
