// Critical sections, events and the waits on them.
#include <time.h>

#include <atomic>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "kernel.h"

namespace tarnel_winport {
namespace {

// Implements events and the waits on them under one process-wide mutex, with critical sections as
// thin wrappers over recursive pthread mutexes. Events live in a table keyed by handle. A waiting
// thread registers its own condition variable, polls its handles and sleeps until SetEvent or
// CloseHandle notifies the registered threads, then polls again. Since polling, consuming a signal
// and going to sleep happen under that mutex, no signal is lost between a poll and the sleep after
// it.
struct Event {
  bool manual_reset;
  bool signaled;
};

// Live events by handle; a handle is valid while it is in here.
std::unordered_map<HANDLE, std::unique_ptr<Event>>& Events() {
  static auto* events = new std::unordered_map<HANDLE, std::unique_ptr<Event>>;
  return *events;
}

// Needs KernelMutex() held; the pointer is good only until the mutex is released, as CloseHandle
// may then free the event.
Event* FindEvent(HANDLE handle) {
  auto it = Events().find(handle);
  return it == Events().end() ? nullptr : it->second.get();
}

}  // namespace

std::mutex& KernelMutex() {
  static auto* mutex = new std::mutex;  // never destroyed: threads may outlive statics
  return *mutex;
}

// Threads inside a HandleWaitScope; guarded by KernelMutex().
// A thread is in it once per scope it is in: waits nest when a procedure run
// from one wait waits again.
std::unordered_multiset<std::condition_variable*>& HandleWaiters() {
  static auto* waiters = new std::unordered_multiset<std::condition_variable*>;
  return *waiters;
}

// Construction and destruction both change the shared set, so KernelMutex() must be held at each.
HandleWaitScope::HandleWaitScope() : cond_(&ThisThreadCond()) { HandleWaiters().insert(cond_); }

// Erases a single entry through its iterator; erasing by key would also drop the entries of outer
// waits on this thread.
HandleWaitScope::~HandleWaitScope() { HandleWaiters().erase(HandleWaiters().find(cond_)); }

void WakeHandleWaiters() {
  for (std::condition_variable* cond : HandleWaiters()) cond->notify_all();
}

std::chrono::steady_clock::time_point DeadlineAfter(DWORD milliseconds) {
  if (milliseconds == INFINITE) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

// True means poll again, not that something was signaled, since wake-ups can be spurious or meant
// for other handles. False means the deadline has passed. The lock is released while sleeping and
// held again on return.
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    ThisThreadCond().wait(lock);
    return true;
  }
  return ThisThreadCond().wait_until(lock, deadline) == std::cv_status::no_timeout ||
         std::chrono::steady_clock::now() < deadline;
}

// Needs KernelMutex() held. When waiting for any, the lowest signaled index wins and later handles
// are not looked at: if only the third is signaled, the result is WAIT_OBJECT_0 + 2. WAIT_TIMEOUT
// here just means not yet.
DWORD PollHandles(DWORD count, const HANDLE* handles, bool wait_all) {
  if (count == 0) return WAIT_TIMEOUT;
  DWORD signaled = 0;
  for (DWORD i = 0; i < count; ++i) {
    Event* event = FindEvent(handles[i]);
    if (event == nullptr) return WAIT_FAILED;
    if (event->signaled) {
      if (!wait_all) {
        if (!event->manual_reset) event->signaled = false;
        return WAIT_OBJECT_0 + i;
      }
      ++signaled;
    }
  }
  if (!wait_all || signaled < count) return WAIT_TIMEOUT;
  // Auto-reset events are consumed only once all are signaled. If the first of two is set and the
  // second is not, the first keeps its signal for other waiters.
  for (DWORD i = 0; i < count; ++i) {
    Event* event = FindEvent(handles[i]);
    if (!event->manual_reset) event->signaled = false;
  }
  return WAIT_OBJECT_0;
}

}  // namespace tarnel_winport

using tarnel_winport::KernelMutex;

extern "C" {

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursive, so the owning thread can enter again; it must leave as many times as it entered.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(&cs->mutex); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  return pthread_mutex_trylock(&cs->mutex) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(&cs->mutex); }

void DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(&cs->mutex); }

HANDLE CreateEventA(void* /*security*/, BOOL manual_reset, BOOL initial_state, LPCSTR /*name*/) {
  auto event = std::make_unique<tarnel_winport::Event>();
  event->manual_reset = manual_reset != FALSE;
  event->signaled = initial_state != FALSE;
  // The event's address serves as its handle, and is read before the move below empties the
  // pointer.
  HANDLE handle = event.get();
  std::lock_guard<std::mutex> lock(KernelMutex());
  tarnel_winport::Events().emplace(handle, std::move(event));
  return handle;
}

BOOL SetEvent(HANDLE handle) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  tarnel_winport::Event* event = tarnel_winport::FindEvent(handle);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A manual-reset event stays signaled until ResetEvent; an auto-reset one until the first wait
  // that takes it.
  event->signaled = true;
  tarnel_winport::WakeHandleWaiters();
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  tarnel_winport::Event* event = tarnel_winport::FindEvent(handle);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->signaled = false;
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  // Declared before the lock, so it is destroyed after it: the event is freed once the mutex has
  // been released.
  std::unique_ptr<tarnel_winport::Event> doomed;
  std::lock_guard<std::mutex> lock(KernelMutex());
  auto it = tarnel_winport::Events().find(handle);
  if (it == tarnel_winport::Events().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  doomed = std::move(it->second);
  tarnel_winport::Events().erase(it);
  tarnel_winport::WakeHandleWaiters();  // waiters on it fail now
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds) {
  if (count == 0 || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Fixed once, before the mutex is taken, so time spent on the lock or on wake-ups for other
  // events counts against the limit.
  auto deadline = tarnel_winport::DeadlineAfter(milliseconds);
  std::unique_lock<std::mutex> lock(KernelMutex());
  // Declared after the lock, so it leaves the waiter set while the mutex is still held.
  tarnel_winport::HandleWaitScope waiting;
  for (;;) {
    DWORD result = tarnel_winport::PollHandles(count, handles, wait_all != FALSE);
    if (result == WAIT_FAILED) SetLastError(ERROR_INVALID_HANDLE);
    if (result != WAIT_TIMEOUT) return result;
    if (!tarnel_winport::WaitUntil(lock, deadline)) return WAIT_TIMEOUT;
  }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

void Sleep(DWORD milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetTickCount(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 5 s and 250000000 ns give 5250. The cast wraps to 0 after 2^32 ms, about 49.7 days, so
  // intervals should be taken as unsigned differences.
  return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                            static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

DWORD GetCurrentThreadId(void) {
  // Ids are never reused within a process, unlike kernel thread ids.
  static std::atomic<DWORD> next{1};
  // Drawn at a thread's first call, so ids follow the order of first calls, not of thread
  // creation.
  thread_local DWORD id = next.fetch_add(1);
  return id;
}

}  // extern "C"
