// Internal: the process-wide state behind handles, windows and message queues.
//
// One mutex guards every handle, window registry entry and thread queue. Each
// waiting thread sleeps on a condition variable of its own, and a change wakes
// only the threads it concerns: the owner of a queue that got a message, the
// sender whose message was handled, the threads waiting on handles when an
// event changes. A wait can therefore watch events and its thread's queue at
// once without every list message waking every thread.
#ifndef TARNEL_WINPORT_KERNEL_H
#define TARNEL_WINPORT_KERNEL_H

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "winport.h"

namespace tarnel_winport {

std::mutex& KernelMutex();

// The calling thread's own condition variable; it lives as long as the thread.
std::condition_variable& ThisThreadCond();

// While one exists, the calling thread is woken by WakeHandleWaiters.
// REQUIRES: KernelMutex() held at construction and destruction.
class HandleWaitScope {
 public:
  HandleWaitScope();
  ~HandleWaitScope();
  HandleWaitScope(const HandleWaitScope&) = delete;
  HandleWaitScope& operator=(const HandleWaitScope&) = delete;

 private:
  std::condition_variable* cond_;
};
// Wakes every thread inside a HandleWaitScope. REQUIRES: KernelMutex() held.
void WakeHandleWaiters();

// Deadline of a wait given in milliseconds; INFINITE gives time_point::max().
std::chrono::steady_clock::time_point DeadlineAfter(DWORD milliseconds);

// Waits on ThisThreadCond() until the deadline; returns false when it passed.
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);

// Checks handles for a wait and consumes what an auto-reset event gives.
// Returns WAIT_OBJECT_0 + i, WAIT_FAILED for an invalid handle, or
// WAIT_TIMEOUT when nothing is signalled yet. REQUIRES: KernelMutex() held.
DWORD PollHandles(DWORD count, const HANDLE* handles, bool wait_all);

// Messages sent to windows of the calling thread by other threads.
// Handles one if any is queued; returns whether it did. REQUIRES: lock held
// on entry; it is released while the window procedure runs.
bool HandleOneSentMessage(std::unique_lock<std::mutex>& lock);
// Whether the calling thread has posted input that wake_mask asks for.
// REQUIRES: KernelMutex() held.
bool HasPostedInput(DWORD wake_mask);

// Built-in window classes keep their state here; the window owns it, and a
// thread handling a message on it keeps it alive meanwhile.
struct ControlData {
  virtual ~ControlData() = default;
  // Told the window's handle once it has one.
  virtual void SetHandle(HWND /*hwnd*/) {}
  // Whether msg is handled on the thread that sends it rather than by the
  // window's owner.
  virtual bool HandlesOnSender(UINT /*msg*/) const { return false; }
  // Handles msg on the calling thread. Needs no lock of the caller's.
  virtual LRESULT Handle(UINT /*msg*/, WPARAM /*wparam*/, LPARAM /*lparam*/) { return 0; }
  // The window is destroyed: nothing of the control may reach its host any
  // more once this returns. Called once, without KernelMutex().
  virtual void Close() {}
};
// The procedure and state of the list-view class (listview.cpp).
LRESULT ListViewProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
std::shared_ptr<ControlData> NewListViewData();
// The state of a window of a built-in class, or null.
std::shared_ptr<ControlData> GetControlData(HWND hwnd);
// Posts msg to the owner of hwnd unless one such message for hwnd is still
// queued there. Takes KernelMutex().
void PostUnlessQueued(HWND hwnd, UINT msg);

}  // namespace tarnel_winport

#endif  // TARNEL_WINPORT_KERNEL_H
