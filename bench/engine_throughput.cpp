// Throughput of MultiTaskDown on loopback: one large download, and 50 at
// once, over HTTP and over HTTPS, driven as a host drives the engine (a list
// control on this thread, handling messages until the table is empty).
//
//   engine_throughput [large MiB (512)] [MiB of each of the 50 (16)]
//
// Prints MB/s (10^6 bytes per second) of the bodies, from the return of the
// last TarnelFileReader to the end of the last download, and from the first
// TarnelFileReader call (connection, request and header included).
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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

HINSTANCE NoExplorer(HWND, LPCSTR, LPCSTR, LPCSTR, LPCSTR, int) { return WpShellExecuteDone(); }

std::string Body(size_t size) {
  std::string body(size, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    body[i] = static_cast<char>(x >> 24);
  }
  return body;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Downloads count copies of target from server into dir; false when a file
// came out short.
bool Run(const char* label, TestServer& http, TestServer& https, const std::string& target,
         size_t body_size, int count, const std::string& dir) {
  MultiTaskDown manager;
  manager.MultiInitialize();
  Clock::time_point begin = Clock::now();
  for (int i = 0; i < count; ++i) {
    // The 50 at once are split between the two servers when both are asked for.
    TestServer& server = (i % 2 == 0) ? http : https;
    std::string url = server.Url(target);
    std::string save = dir + "/" + label + std::to_string(i);
    if (manager.TarnelFileReader(url.data(), save.data()) != 0) {
      fprintf(stderr, "%s: start %d failed\n", label, i);
    }
  }
  Clock::time_point started = Clock::now();
  while (manager.GetAllTaskCount() != 0) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  }
  Clock::time_point end = Clock::now();
  manager.MultiUnInitialize();

  bool whole = true;
  for (int i = 0; i < count; ++i) {
    std::string save = dir + "/" + label + std::to_string(i);
    std::error_code error;
    if (std::filesystem::file_size(save, error) != body_size) whole = false;
    std::filesystem::remove(save, error);
  }
  double bytes = static_cast<double>(body_size) * count;
  printf("%-28s %3d x %6.1f MiB  %8.1f MB/s (bodies)  %8.1f MB/s (from the first start)%s\n", label,
         count, body_size / 1048576.0, bytes / 1e6 / Seconds(end - started),
         bytes / 1e6 / Seconds(end - begin), whole ? "" : "  INCOMPLETE");
  return whole;
}

}  // namespace

int main(int argc, char** argv) {
  size_t large = (argc > 1 ? strtoul(argv[1], nullptr, 10) : 512) << 20;
  size_t each = (argc > 2 ? strtoul(argv[2], nullptr, 10) : 16) << 20;

  tarnel_test::EngineScratch scratch;
  if (!scratch.Enter()) return 1;
  const std::string& dir = scratch.path();
  WpSetShellExecuteHandler(NoExplorer);
  tarnel_test::TestPki::Get().TrustTestCa();

  HWND list = CreateWindowExA(0, WC_LISTVIEWA, "tasks", 0, 0, 0, 300, 200, nullptr, nullptr,
                              nullptr, nullptr);
  UiInterface::InitDownloadHwnd(list);
  UiInterface::StartShowDown();

  TestServer http;
  TestServer https(tarnel_test::TlsOptions{});
  http.Set("/large.bin", Response::Ok(Body(large)));
  https.Set("/large.bin", Response::Ok(Body(large)));
  http.Set("/each.bin", Response::Ok(Body(each)));
  https.Set("/each.bin", Response::Ok(Body(each)));

  bool ok = true;
  ok &= Run("one large, http", http, http, "/large.bin", large, 1, dir);
  ok &= Run("one large, https", https, https, "/large.bin", large, 1, dir);
  ok &= Run("50 at once, http", http, http, "/each.bin", each, 50, dir);
  ok &= Run("50 at once, https", https, https, "/each.bin", each, 50, dir);
  ok &= Run("50 at once, half https", http, https, "/each.bin", each, 50, dir);

  UiInterface::InitDownloadHwnd(nullptr);
  DestroyWindow(list);
  scratch.Leave();
  return ok ? 0 : 1;
}
