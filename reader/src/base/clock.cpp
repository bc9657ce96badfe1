/*
 * Reads the steady clock, which setting the system time does not move, and keeps the process-wide
 * shut-down flag, whose release store pairs with the acquire load.
 */
#include "base/clock.h"

#include <atomic>
#include <chrono>

namespace tarnel_reader {
namespace {

std::atomic<bool> shutdown_requested{false};

}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ShutdownRequested() { return shutdown_requested.load(std::memory_order_acquire); }

void SetShutdownRequested(bool requested) {
  shutdown_requested.store(requested, std::memory_order_release);
}

}  // namespace tarnel_reader
