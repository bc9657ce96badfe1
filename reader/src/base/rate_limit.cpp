/*
 * Keeps a token bucket in which tokens_ counts the bytes that may be read now. No timer fills it:
 * SetRate and Take credit the time since last_us_ whenever they run. Take spends tokens or tells
 * how long to wait, and Return puts unread ones back, up to the bucket's capacity.
 */
#include "base/rate_limit.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tarnel_reader {
namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The bucket holds a tenth of a second's bytes, and at least one full read.
double Capacity(uint64_t rate) { return std::max(static_cast<double>(rate) / 10, 4096.0); }

}  // namespace

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void RateLimiter::SetRate(uint64_t bytes_per_second) {
  MutexLock lock(mutex_);
  // Credits the time gone by at the old rate before the rate changes.
  if (rate_ != 0) RefillLocked(NowUs());
  if (rate_ == 0 && bytes_per_second != 0) {
    // A new limit starts with a full bucket.
    tokens_ = Capacity(bytes_per_second);
    last_us_ = NowUs();
  }
  rate_ = bytes_per_second;
  if (rate_ != 0) tokens_ = std::min(tokens_, Capacity(rate_));
  limited_.store(rate_ != 0, std::memory_order_release);
}

uint64_t RateLimiter::rate() {
  MutexLock lock(mutex_);
  return rate_;
}

void RateLimiter::RefillLocked(int64_t now_us) {
  if (now_us > last_us_) {
    tokens_ =
        std::min(Capacity(rate_), tokens_ + static_cast<double>(rate_) * (now_us - last_us_) / 1e6);
  }
  last_us_ = now_us;
}

int RateLimiter::Take(int want, int* wait_ms) {
  *wait_ms = 0;
  if (want <= 0) return 0;
  if (!limited_.load(std::memory_order_acquire)) return want;
  MutexLock lock(mutex_);
  // The limit may have been lifted between the check without the lock and this one.
  if (rate_ == 0) return want;
  RefillLocked(NowUs());
  if (tokens_ >= want) {
    tokens_ -= want;
    return want;
  }
  // At 100000 bytes per second with 1095 tokens, a want of 4095 misses 3000 and waits 30 + 1 ms;
  // the extra one covers the fraction the cast drops.
  const double missing = want - tokens_;
  *wait_ms = static_cast<int>(missing * 1000 / static_cast<double>(rate_)) + 1;
  return 0;
}

void RateLimiter::Return(int unused) {
  if (unused <= 0 || !limited_.load(std::memory_order_acquire)) return;
  MutexLock lock(mutex_);
  if (rate_ == 0) return;
  tokens_ = std::min(Capacity(rate_), tokens_ + unused);
}

RateLimiter& EngineRate() {
  static RateLimiter* limiter = new RateLimiter();  // lives as long as the process
  return *limiter;
}

}  // namespace tarnel_reader
