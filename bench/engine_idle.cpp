// The engine's cost while its downloads trickle: 256 downloads (half over
// HTTPS) from servers that send one body byte per second, and the CPU time
// the engine's process (reader jobs, reports, list refills and the host's
// pumping) uses over a window of that, as a share of one core.
//
//   engine_idle [window seconds (10)]
//
// The servers run in a child process, so their own CPU is not counted.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "MultiTaskDown.h"
#include "UiInterface.h"
#include "VXDownloadDb.h"
#include "engine_scratch.h"
#include "test_pki.h"
#include "test_server.h"
#include "winport.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarnel_test::Response;
using tarnel_test::TestServer;

constexpr int kTasks = 256;

HINSTANCE NoExplorer(HWND, LPCSTR, LPCSTR, LPCSTR, LPCSTR, int) { return WpShellExecuteDone(); }

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The host's message loop: it handles what arrives and otherwise sleeps until
// the time is up, as a window's loop sleeps until its next message.
void Pump(Clock::duration how_long) {
  Clock::time_point end = Clock::now() + how_long;
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left), QS_ALLINPUT);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int window = argc > 1 ? atoi(argv[1]) : 10;
  tarnel_test::TestPki::Get().TrustTestCa();

  // The trickling servers, in a child that reports their ports and serves
  // until it is killed.
  int ports[2];
  if (pipe(ports) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    TestServer http;
    TestServer https(tarnel_test::TlsOptions{});
    Response trickle = Response::Ok(std::string(3600, 't'));
    trickle.pieces = {1};
    trickle.piece_delay_ms = 1000;
    http.Set("/trickle.bin", trickle);
    https.Set("/trickle.bin", trickle);
    int found[2] = {http.port(), https.port()};
    if (write(ports[1], found, sizeof(found)) != sizeof(found)) _exit(1);
    pause();
    _exit(0);
  }
  int found[2];
  if (read(ports[0], found, sizeof(found)) != sizeof(found)) return 1;

  tarnel_test::EngineScratch scratch;
  if (!scratch.Enter()) return 1;
  const std::string& dir = scratch.path();
  WpSetShellExecuteHandler(NoExplorer);
  HWND list = CreateWindowExA(0, WC_LISTVIEWA, "tasks", 0, 0, 0, 300, 200, nullptr, nullptr,
                              nullptr, nullptr);
  UiInterface::InitDownloadHwnd(list);
  UiInterface::StartShowDown();

  MultiTaskDown manager;
  manager.MultiInitialize();
  int started = 0;
  for (int i = 0; i < kTasks; ++i) {
    std::string url = (i % 2 == 0 ? "http://127.0.0.1:" + std::to_string(found[0])
                                  : "https://127.0.0.1:" + std::to_string(found[1])) +
                      "/trickle.bin";
    std::string save = dir + "/t" + std::to_string(i);
    if (manager.TarnelFileReader(url.data(), save.data()) == 0) ++started;
    Pump(std::chrono::milliseconds(0));
  }
  Pump(std::chrono::seconds(2));  // settle: every task has had its first turns
  double cpu_before = CpuSeconds();
  Clock::time_point begin = Clock::now();
  Pump(std::chrono::seconds(window));
  double cpu = CpuSeconds() - cpu_before;
  double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  unsigned long running = manager.GetAllTaskCount();
  manager.MultiUnInitialize();
  printf(
      "%d trickling downloads (%lu still running): %.3f CPU s over %.1f s = %.1f %% of one core\n",
      started, running, cpu, wall, 100.0 * cpu / wall);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  UiInterface::InitDownloadHwnd(nullptr);
  DestroyWindow(list);
  scratch.Leave();
  return started == kTasks && running == kTasks ? 0 : 1;
}
