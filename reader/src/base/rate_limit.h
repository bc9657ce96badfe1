// Internal: the engine's speed limit, shared by every connection of every
// download: a token bucket that holds at most a tenth of a second's bytes,
// so that over any few seconds the rate stays within a few percent of the
// limit. Readers that find it empty sleep until it refills; nothing spins.
#ifndef TARNEL_READER_RATE_LIMIT_H
#define TARNEL_READER_RATE_LIMIT_H

#include <stdint.h>

#include <atomic>

#include "base/thread_annotations.h"

namespace tarnel_reader {

class RateLimiter {
 public:
  // Bytes per second; 0 lifts the limit. Takes effect at once, also for the
  // readers waiting.
  void SetRate(uint64_t bytes_per_second) TARNEL_EXCLUDES(mutex_);
  uint64_t rate() TARNEL_EXCLUDES(mutex_);
  // Waits, when the limit is reached, until want bytes may be read, in
  // sleeps of at most max_sleep_ms; returns the bytes granted (want, or 0
  // once max_sleep_ms has passed without them, or stop() turned true).
  template <typename Stop>
  int Acquire(int want, int max_sleep_ms, Stop stop);
  // Gives back bytes granted but not read.
  void Return(int unused) TARNEL_EXCLUDES(mutex_);

  // One try: the bytes granted now (want or 0), else *wait_ms the time
  // until they would be.
  int Take(int want, int* wait_ms) TARNEL_EXCLUDES(mutex_);
  // True while a limit is set.
  bool limited() const { return limited_.load(std::memory_order_acquire); }

 private:
  void RefillLocked(int64_t now_us) TARNEL_REQUIRES(mutex_);

  // Read without the lock, so that an engine without a limit never takes it.
  std::atomic<bool> limited_{false};
  Mutex mutex_;  // a leaf: nothing else is taken while it is held
  uint64_t rate_ TARNEL_GUARDED_BY(mutex_) = 0;
  double tokens_ TARNEL_GUARDED_BY(mutex_) = 0;
  int64_t last_us_ TARNEL_GUARDED_BY(mutex_) = 0;
};

// Sleeps ms milliseconds (the one place a limited reader waits).
void SleepMs(int ms);

template <typename Stop>
int RateLimiter::Acquire(int want, int max_sleep_ms, Stop stop) {
  int waited = 0;
  for (;;) {
    int wait_ms = 0;
    int granted = Take(want, &wait_ms);
    if (granted > 0) return granted;
    if (stop() || waited >= max_sleep_ms) return 0;
    int nap = wait_ms < 1 ? 1 : wait_ms;
    if (nap > max_sleep_ms - waited) nap = max_sleep_ms - waited;
    if (nap > 50) nap = 50;  // a lifted limit is noticed soon
    SleepMs(nap);
    waited += nap;
  }
}

// The engine's limit (MultiTaskDown::SetRateLimit).
RateLimiter& EngineRate();

// want bytes from a download's own limit (null: none) and then from the
// engine's, as RateLimiter::Acquire grants them; what the engine's limit
// refuses goes back to the download's.
template <typename Stop>
int AcquireRates(RateLimiter* own, int want, int max_sleep_ms, Stop stop) {
  if (own != nullptr && own->Acquire(want, max_sleep_ms, stop) == 0) return 0;
  int granted = EngineRate().Acquire(want, max_sleep_ms, stop);
  if (granted == 0 && own != nullptr) own->Return(want);
  return granted;
}
// AcquireRates without waiting: want bytes, or 0 with *wait_ms the time
// until they might be granted.
inline int TakeRates(RateLimiter* own, int want, int* wait_ms) {
  *wait_ms = 0;
  if (own != nullptr && own->Take(want, wait_ms) == 0) return 0;
  if (EngineRate().Take(want, wait_ms) > 0) return want;
  if (own != nullptr) own->Return(want);
  return 0;
}
// True when either limit holds its readers to reads of a bucket's size.
inline bool RatesLimited(RateLimiter* own) {
  return (own != nullptr && own->limited()) || EngineRate().limited();
}
// Gives bytes granted by AcquireRates but not read back to both limits.
inline void ReturnRates(RateLimiter* own, int unused) {
  if (own != nullptr) own->Return(unused);
  EngineRate().Return(unused);
}

}  // namespace tarnel_reader

#endif  // TARNEL_READER_RATE_LIMIT_H
