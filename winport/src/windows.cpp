// Windows, their owner threads' message queues, and sent and posted messages.
//
// Every window belongs to the thread that created it, and only that thread runs
// its procedure. A message sent from another thread is queued on the owner's
// queue and the sender sleeps until the owner handles it in one of its waits
// (GetMessageA, PeekMessageA, MsgWaitForMultipleObjects, or its own
// SendMessageA to another thread). The built-in list-view is the exception:
// its LVM_* messages are handled on the sending thread against the control's
// own model (listview.cpp), so a worker that writes a row never waits for the
// host's window thread.
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel.h"

namespace tarnel_winport {
namespace {

// One message in flight between two threads. The record lives in the sender's SendMessageA frame
// and the owner's queue holds only a pointer, so the sender may not return until done is set.
// After queuing, result and done are read and written under KernelMutex().
struct SentMessage {
  HWND hwnd;
  UINT msg;
  WPARAM wparam;
  LPARAM lparam;
  LRESULT result = 0;
  bool done = false;
  std::condition_variable* reply = nullptr;  // the sender's, woken when done
};

struct ThreadQueue {
  DWORD thread_id = 0;
  std::deque<SentMessage*> sent;  // borrowed: each sender owns its record
  std::deque<MSG> posted;
  // The last window this thread made active through SetActiveWindow. DestroyWindowLocked clears
  // it, so it does not keep the handle of a destroyed window.
  HWND active = nullptr;
  // The owner's condition variable while it waits for input, else null.
  std::condition_variable* waiter = nullptr;
};

struct Window {
  DWORD owner = 0;
  WNDPROC proc = nullptr;
  // Set for a list-view, null for registered classes. It is shared so that a thread which copied
  // it under the lock can go on using the control after the window is destroyed.
  std::shared_ptr<ControlData> control;
  // Placement, changed only under KernelMutex().
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool topmost = false;
  RECT rect{0, 0, 0, 0};
};

// Orders class names without regard to case, so "Panel" and "PANEL" are one key in the class map.
struct ClassNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

// All guarded by KernelMutex(). Never destroyed, since threads that end
// after main returns still clean up through them.
struct Registry {
  std::map<std::string, WNDPROC, ClassNameLess> classes;
  std::unordered_map<HWND, std::unique_ptr<Window>> windows;
  std::unordered_map<DWORD, ThreadQueue*> queues;
  // Next handle to give out, raised by 0x10 for each window and never lowered. A stale handle
  // therefore fails its lookup instead of naming a newer window.
  uintptr_t next_handle = 0x10000;
};

Registry& Reg() {
  static auto* registry = new Registry;
  return *registry;
}

// REQUIRES: KernelMutex() held. The pointer is good only until the lock is next released, since
// the owner may then destroy the window. Look the handle up again after any unlock.
Window* FindWindowLocked(HWND hwnd) {
  auto it = Reg().windows.find(hwnd);
  return it == Reg().windows.end() ? nullptr : it->second.get();
}

void ReleaseSendersLocked(HWND hwnd);
void DestroyWindowLocked(std::unique_lock<std::mutex>& lock, HWND hwnd);

// REQUIRES: KernelMutex() held. A null waiter means the owner is not in an input wait. Nothing is
// lost then, because the waits check the queues under the same lock before they sleep.
void WakeOwner(ThreadQueue* queue) {
  if (queue != nullptr && queue->waiter != nullptr) queue->waiter->notify_all();
}

// Hands a sent message's result back and wakes its sender.
void Finish(SentMessage* message, LRESULT result) {
  message->result = result;
  message->done = true;
  // Once the lock is released the sender may return and its record is gone, so callers drop the
  // pointer after this call.
  if (message->reply != nullptr) message->reply->notify_all();
}

// Marks the calling thread as waiting for input on its queue for the scope.
// Waits nest (a procedure run from a wait may wait again), so the mark that
// was there before is put back. REQUIRES: KernelMutex() held at both ends.
class QueueWaitScope {
 public:
  explicit QueueWaitScope(ThreadQueue* queue) : queue_(queue), previous_(queue->waiter) {
    queue_->waiter = &ThisThreadCond();
  }
  ~QueueWaitScope() { queue_->waiter = previous_; }
  QueueWaitScope(const QueueWaitScope&) = delete;
  QueueWaitScope& operator=(const QueueWaitScope&) = delete;

 private:
  ThreadQueue* queue_;
  std::condition_variable* previous_;
};

// The calling thread's queue, made on first use. When the thread ends, its
// remaining windows are destroyed and the senders waiting on them released.
class QueueHolder {
 public:
  // Takes KernelMutex() itself on first use, and that mutex is not recursive. Call it before
  // locking, never while holding the lock.
  ThreadQueue* Get() {
    if (!queue_) {
      queue_ = std::make_unique<ThreadQueue>();
      queue_->thread_id = GetCurrentThreadId();
      std::lock_guard<std::mutex> lock(KernelMutex());
      Reg().queues[queue_->thread_id] = queue_.get();
    }
    return queue_.get();
  }
  // Returns null if this thread has no queue yet. It neither creates one nor locks, so it can be
  // used with KernelMutex() held.
  ThreadQueue* Peek() const { return queue_.get(); }
  std::condition_variable& cond() { return cond_; }
  ~QueueHolder() {
    if (!queue_) return;
    std::unique_lock<std::mutex> lock(KernelMutex());
    // The handles are collected first because DestroyWindowLocked erases from the map and releases
    // the lock, either of which could invalidate an iterator over it.
    std::vector<HWND> owned;
    for (auto& entry : Reg().windows)
      if (entry.second->owner == queue_->thread_id) owned.push_back(entry.first);
    for (HWND hwnd : owned) DestroyWindowLocked(lock, hwnd);
    // Draining the queue and unregistering it happen in one hold of the lock, so no sender can add
    // a record in between and be left waiting.
    for (SentMessage* pending : queue_->sent) Finish(pending, 0);
    queue_->sent.clear();
    Reg().queues.erase(queue_->thread_id);
  }

 private:
  std::condition_variable cond_;  // outlives queue_: members go after the body
  std::unique_ptr<ThreadQueue> queue_;
};

thread_local QueueHolder t_queue;

// Returns null for a thread that has not made a queue or has already removed it on ending.
// REQUIRES: KernelMutex() held.
ThreadQueue* QueueOf(DWORD thread_id) {
  auto it = Reg().queues.find(thread_id);
  return it == Reg().queues.end() ? nullptr : it->second;
}

// Answers 0 to every sender still queued for hwnd. A message whose procedure is already running
// has left the queue, so HandleOneSentMessage finishes that one.
void ReleaseSendersLocked(HWND hwnd) {
  for (auto& entry : Reg().queues) {
    auto& sent = entry.second->sent;
    for (auto it = sent.begin(); it != sent.end();) {
      if ((*it)->hwnd == hwnd) {
        Finish(*it, 0);
        it = sent.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Calls the procedure of hwnd with the lock released. The window may be
// destroyed by the procedure itself; nothing of it is touched afterwards.
LRESULT CallProcUnlocked(std::unique_lock<std::mutex>& lock, HWND hwnd, UINT msg, WPARAM wparam,
                         LPARAM lparam) {
  Window* window = FindWindowLocked(hwnd);
  if (window == nullptr) return 0;
  // Copied before unlocking, since the Window may be freed once the lock is open. The lock has to
  // be open during the call because the procedure may use the functions below, which take the same
  // mutex.
  WNDPROC proc = window->proc;
  lock.unlock();
  LRESULT result = proc(hwnd, msg, wparam, lparam);
  lock.lock();
  return result;
}

// Enter and leave with the lock held, but expect it to be released in between. Callers must not
// carry Window pointers or map iterators across this call.
void DestroyWindowLocked(std::unique_lock<std::mutex>& lock, HWND hwnd) {
  CallProcUnlocked(lock, hwnd, WM_DESTROY, 0, 0);
  // WM_DESTROY ran while the handle was still valid and with the lock open, so the window may
  // already be gone. The lookup is repeated for that reason.
  auto it = Reg().windows.find(hwnd);
  if (it == Reg().windows.end()) return;
  // Ownership moves out of the map first. From the erase on, other threads can no longer find the
  // window, while its control stays alive for the cleanup below.
  std::unique_ptr<Window> doomed = std::move(it->second);
  Reg().windows.erase(it);
  for (auto& entry : Reg().queues) {
    ThreadQueue* queue = entry.second;
    if (queue->active == hwnd) queue->active = nullptr;
    // Drops posted messages still addressed to the window. Erasing returns the next position, so
    // the step to p + 1 is taken only when nothing was removed.
    for (auto p = queue->posted.begin(); p != queue->posted.end();)
      p = p->hwnd == hwnd ? queue->posted.erase(p) : p + 1;
  }
  ReleaseSendersLocked(hwnd);
  lock.unlock();
  if (doomed->control) doomed->control->Close();
  doomed.reset();  // control state may be large; free it outside the lock
  lock.lock();
}

// A null hwnd accepts every message, while a given hwnd also rules out thread messages, whose hwnd
// is null. Both limits at zero mean no range. Otherwise both ends count: 10 to 20 accepts 10 and
// 20 but not 21.
bool MatchesFilter(const MSG& msg, HWND hwnd, UINT filter_min, UINT filter_max) {
  if (hwnd != nullptr && msg.hwnd != hwnd) return false;
  if (filter_min == 0 && filter_max == 0) return true;
  return msg.message >= filter_min && msg.message <= filter_max;
}

// Takes the oldest match and leaves skipped messages in their order. Without remove the message
// stays, so the same call would find it again.
bool TakePostedLocked(ThreadQueue* queue, LPMSG out, HWND hwnd, UINT filter_min, UINT filter_max,
                      bool remove) {
  for (auto it = queue->posted.begin(); it != queue->posted.end(); ++it) {
    // WM_QUIT is delivered whatever the filter, as on Windows.
    if (it->message == WM_QUIT || MatchesFilter(*it, hwnd, filter_min, filter_max)) {
      *out = *it;
      // The erase invalidates the iterator, which is harmless only because the loop is left at
      // once and the message has already been copied out.
      if (remove) queue->posted.erase(it);
      return true;
    }
  }
  return false;
}

// Fails when the target thread has no queue, and sets no last error itself. REQUIRES:
// KernelMutex() held, which also keeps the wake from slipping between the owner's check and its
// sleep.
BOOL PostLocked(DWORD thread_id, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  ThreadQueue* queue = QueueOf(thread_id);
  if (queue == nullptr) return FALSE;
  MSG m{};
  m.hwnd = hwnd;
  m.message = msg;
  m.wParam = wparam;
  m.lParam = lparam;
  m.time = GetTickCount();
  queue->posted.push_back(m);
  WakeOwner(queue);
  return TRUE;
}

}  // namespace

// Runs the oldest message sent to this thread and returns true if there was one. The lock is open
// while the procedure runs, so after true a caller must check its own conditions again before
// sleeping.
bool HandleOneSentMessage(std::unique_lock<std::mutex>& lock) {
  ThreadQueue* queue = t_queue.Peek();
  if (queue == nullptr || queue->sent.empty()) return false;
  SentMessage* message = queue->sent.front();
  // Removed before the procedure runs, so that a nested wait inside it does not run the message
  // twice. The record stays valid meanwhile, because its sender sleeps until Finish sets done.
  queue->sent.pop_front();
  LRESULT result =
      CallProcUnlocked(lock, message->hwnd, message->msg, message->wparam, message->lparam);
  Finish(message, result);
  return true;
}

// A thread has one condition variable for both replies and new input. A wake does not say which
// came, so waiters test their conditions in a loop.
std::condition_variable& ThisThreadCond() { return t_queue.cond(); }

// Only posted messages count here, and a mask without either posted-message bit gives false. Sent
// messages are handled separately by the wait loops. REQUIRES: KernelMutex() held.
bool HasPostedInput(DWORD wake_mask) {
  if ((wake_mask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) == 0) return false;
  ThreadQueue* queue = t_queue.Peek();
  return queue != nullptr && !queue->posted.empty();
}

// Returns null for an unknown handle or a window without a control. The pointer is copied under
// the lock, so the control outlives the window for as long as the caller holds it.
std::shared_ptr<ControlData> GetControlData(HWND hwnd) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  Window* window = FindWindowLocked(hwnd);
  return window == nullptr ? nullptr : window->control;
}

// Keeps at most one queued copy through this path: three calls before the owner takes the message
// leave one. Only hwnd and msg are compared, not the parameters. The search and the post share one
// hold of the lock, so two threads cannot both add it.
void PostUnlessQueued(HWND hwnd, UINT msg) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  Window* window = FindWindowLocked(hwnd);
  if (window == nullptr) return;
  ThreadQueue* queue = QueueOf(window->owner);
  if (queue == nullptr) return;
  for (const MSG& queued : queue->posted)
    if (queued.hwnd == hwnd && queued.message == msg) return;
  PostLocked(window->owner, hwnd, msg, 0, 0);
}

}  // namespace tarnel_winport

using tarnel_winport::KernelMutex;
using tarnel_winport::Reg;

extern "C" {

WORD RegisterClassA(const WNDCLASSA* window_class) {
  if (window_class == nullptr || window_class->lpszClassName == nullptr ||
      window_class->lpfnWndProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> lock(KernelMutex());
  auto& classes = Reg().classes;
  // The list-view name is reserved because CreateWindowExA tests for it before searching this map,
  // and a class registered under it could never be reached.
  if (classes.count(window_class->lpszClassName) != 0 ||
      strcasecmp(window_class->lpszClassName, WC_LISTVIEWA) == 0) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return 0;
  }
  classes[window_class->lpszClassName] = window_class->lpfnWndProc;
  // The size is taken after the insert, so the first class gets 0xC001 and the second 0xC002. Zero
  // is left to mean failure.
  return static_cast<WORD>(0xC000 + classes.size());
}

HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR /*window_name*/, DWORD style, int x,
                     int y, int width, int height, HWND /*parent*/, HMENU /*menu*/,
                     HINSTANCE /*instance*/, LPVOID /*param*/) {
  if (class_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Filled in without the lock, since no other thread can reach the window until it enters the
  // map. No message is sent to the procedure during creation.
  auto window = std::make_unique<tarnel_winport::Window>();
  if (strcasecmp(class_name, WC_LISTVIEWA) == 0) {
    window->proc = tarnel_winport::ListViewProc;
    window->control = tarnel_winport::NewListViewData();
  }
  window->owner = GetCurrentThreadId();
  window->visible = (style & WS_VISIBLE) != 0;
  window->topmost = (ex_style & WS_EX_TOPMOST) != 0;
  // Stored as edges, not as a size: x 10, y 20, width 300 and height 200 give {10, 20, 310, 220}.
  window->rect = RECT{x, y, x + width, y + height};
  // Must come before the lock, which Get may take itself. It also ensures that messages for the
  // new window find a queue on its owner.
  tarnel_winport::t_queue.Get();
  std::lock_guard<std::mutex> lock(KernelMutex());
  if (window->proc == nullptr) {
    auto it = Reg().classes.find(class_name);
    if (it == Reg().classes.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    window->proc = it->second;
  }
  HWND hwnd = reinterpret_cast<HWND>(Reg().next_handle);
  Reg().next_handle += 0x10;
  // The control learns its handle before the window can be found, so no other thread reaches it
  // without one. This runs under KernelMutex(), so SetHandle must not take that lock.
  if (window->control) window->control->SetHandle(hwnd);
  Reg().windows.emplace(hwnd, std::move(window));
  return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
  std::unique_lock<std::mutex> lock(KernelMutex());
  tarnel_winport::Window* window = tarnel_winport::FindWindowLocked(hwnd);
  if (window == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Only the owner may destroy a window, because WM_DESTROY is run directly on the calling thread.
  if (window->owner != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  tarnel_winport::DestroyWindowLocked(lock, hwnd);
  return TRUE;
}

BOOL IsWindow(HWND hwnd) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  return tarnel_winport::FindWindowLocked(hwnd) != nullptr ? TRUE : FALSE;
}

// An unknown handle gives 0 and leaves process_id untouched. Every window here belongs to this
// process, so the process id is our own.
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* process_id) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  tarnel_winport::Window* window = tarnel_winport::FindWindowLocked(hwnd);
  if (window == nullptr) return 0;
  if (process_id != nullptr) *process_id = static_cast<DWORD>(getpid());
  return window->owner;
}

LRESULT DefWindowProcA(HWND /*hwnd*/, UINT /*msg*/, WPARAM /*wparam*/, LPARAM /*lparam*/) {
  return 0;
}

LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  std::unique_lock<std::mutex> lock(KernelMutex());
  tarnel_winport::Window* window = tarnel_winport::FindWindowLocked(hwnd);
  if (window == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (window->control && window->control->HandlesOnSender(msg)) {
    // Holding a reference keeps the control alive if the owner destroys the window while Handle
    // runs without the lock.
    std::shared_ptr<tarnel_winport::ControlData> control = window->control;
    lock.unlock();
    return control->Handle(msg, wparam, lparam);
  }
  const DWORD owner = window->owner;
  // A message to our own window runs at once, ahead of those other threads have already queued for
  // us.
  if (owner == GetCurrentThreadId())
    return tarnel_winport::CallProcUnlocked(lock, hwnd, msg, wparam, lparam);

  if (tarnel_winport::t_queue.Peek() == nullptr) {
    // Make our queue first, so that messages sent to us while we wait get handled.
    lock.unlock();
    tarnel_winport::t_queue.Get();
    lock.lock();
    // The lock was open, so the window may have been destroyed and the earlier pointer may be
    // stale. Only the copied owner is used from here on.
    if (tarnel_winport::FindWindowLocked(hwnd) == nullptr) return 0;
  }
  tarnel_winport::ThreadQueue* target = tarnel_winport::QueueOf(owner);
  if (target == nullptr) return 0;

  tarnel_winport::SentMessage message{hwnd, msg, wparam, lparam};
  // Set before the record is queued, since Finish needs it to wake us. From the push on, other
  // threads may reach the record whenever the lock is open.
  message.reply = &tarnel_winport::ThisThreadCond();
  target->sent.push_back(&message);
  tarnel_winport::WakeOwner(target);
  // Keep serving our own windows meanwhile, or two threads sending to each
  // other would wait for ever.
  tarnel_winport::QueueWaitScope waiting(tarnel_winport::t_queue.Peek());
  while (!message.done) {
    // Back to the test of done after each message, because our reply may have come while the
    // procedure ran unlocked. Sleeping straight away could miss that wake. Posted messages stay
    // queued during this wait.
    if (tarnel_winport::HandleOneSentMessage(lock)) continue;
    tarnel_winport::ThisThreadCond().wait(lock);
  }
  return message.result;
}

BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  if (hwnd == nullptr) {
    // A null hwnd posts to the calling thread itself. Peek is used because the lock is already
    // held, so a thread without a queue gets FALSE.
    tarnel_winport::ThreadQueue* own = tarnel_winport::t_queue.Peek();
    return own != nullptr ? tarnel_winport::PostLocked(own->thread_id, nullptr, msg, wparam, lparam)
                          : FALSE;
  }
  tarnel_winport::Window* window = tarnel_winport::FindWindowLocked(hwnd);
  if (window == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return tarnel_winport::PostLocked(window->owner, hwnd, msg, wparam, lparam);
}

// The target thread must already have a queue, made for instance by creating a window or by
// calling PeekMessageA.
BOOL PostThreadMessageA(DWORD thread_id, UINT msg, WPARAM wparam, LPARAM lparam) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  if (!tarnel_winport::PostLocked(thread_id, nullptr, msg, wparam, lparam)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

// Queues WM_QUIT behind the messages already posted, with the exit code in wParam. Earlier ones
// are taken first unless a filter skips them.
void PostQuitMessage(int exit_code) {
  tarnel_winport::ThreadQueue* queue = tarnel_winport::t_queue.Get();
  std::lock_guard<std::mutex> lock(KernelMutex());
  tarnel_winport::PostLocked(queue->thread_id, nullptr, WM_QUIT, static_cast<WPARAM>(exit_code), 0);
}

BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove) {
  if (msg == nullptr) return FALSE;
  tarnel_winport::ThreadQueue* queue = tarnel_winport::t_queue.Get();
  std::unique_lock<std::mutex> lock(KernelMutex());
  // Every waiting sent message is handled first, whatever the filter, even if no posted message is
  // then found. This function never sleeps, so it does not mark the thread as waiting.
  while (tarnel_winport::HandleOneSentMessage(lock)) {
  }
  return tarnel_winport::TakePostedLocked(queue, msg, hwnd, filter_min, filter_max,
                                          (remove & PM_REMOVE) != 0)
             ? TRUE
             : FALSE;
}

BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    // An error is -1, which also counts as true, so a message loop should test for a result above
    // zero.
    return -1;
  }
  tarnel_winport::ThreadQueue* queue = tarnel_winport::t_queue.Get();
  std::unique_lock<std::mutex> lock(KernelMutex());
  // The mark covers the whole loop and is put back under the lock, since this object is destroyed
  // before the lock is.
  tarnel_winport::QueueWaitScope waiting(queue);
  for (;;) {
    if (tarnel_winport::HandleOneSentMessage(lock)) continue;
    if (tarnel_winport::TakePostedLocked(queue, msg, hwnd, filter_min, filter_max, true))
      return msg->message == WM_QUIT ? FALSE : TRUE;
    // The wait releases the lock and sleeps in one step. Senders and posters need that lock, so
    // nothing can arrive unnoticed between the checks above and the sleep.
    tarnel_winport::ThisThreadCond().wait(lock);
  }
}

BOOL TranslateMessage(const MSG* /*msg*/) { return FALSE; }

LRESULT DispatchMessageA(const MSG* msg) {
  // Thread messages, WM_QUIT from PostQuitMessage among them, have no window and are dropped here.
  // The message loop must deal with them itself.
  if (msg == nullptr || msg->hwnd == nullptr) return 0;
  std::unique_lock<std::mutex> lock(KernelMutex());
  tarnel_winport::Window* window = tarnel_winport::FindWindowLocked(msg->hwnd);
  // Procedures run only on their owner's thread, so a message for another thread's window is
  // ignored, as is one for a window destroyed since it was taken.
  if (window == nullptr || window->owner != GetCurrentThreadId()) return 0;
  return tarnel_winport::CallProcUnlocked(lock, msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                DWORD milliseconds, DWORD wake_mask) {
  if (count > 0 && handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  tarnel_winport::ThreadQueue* queue = tarnel_winport::t_queue.Get();
  // Fixed once before the loop, so handling sent messages or waking early does not lengthen the
  // total wait.
  auto deadline = tarnel_winport::DeadlineAfter(milliseconds);
  std::unique_lock<std::mutex> lock(KernelMutex());
  tarnel_winport::QueueWaitScope waiting_for_input(queue);
  tarnel_winport::HandleWaitScope waiting_for_handles;
  for (;;) {
    if (tarnel_winport::HandleOneSentMessage(lock)) continue;
    DWORD result = tarnel_winport::PollHandles(count, handles, wait_all != FALSE);
    if (result == WAIT_FAILED) SetLastError(ERROR_INVALID_HANDLE);
    if (result != WAIT_TIMEOUT) return result;
    // Posted input is reported one past the last handle: with count 2 the result is WAIT_OBJECT_0
    // + 2. It ends the wait even under wait_all. The message stays queued, so the caller must take
    // it or the next such wait can return at once.
    if (tarnel_winport::HasPostedInput(wake_mask)) return WAIT_OBJECT_0 + count;
    if (!tarnel_winport::WaitUntil(lock, deadline)) return WAIT_TIMEOUT;
  }
}

// The result tells whether the window was visible before, not whether the call worked. An unknown
// handle also gives FALSE.
BOOL ShowWindow(HWND hwnd, int cmd_show) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  tarnel_winport::Window* window = tarnel_winport::FindWindowLocked(hwnd);
  if (window == nullptr) return FALSE;
  BOOL was_visible = window->visible ? TRUE : FALSE;
  switch (cmd_show) {
    case SW_HIDE:
      // The minimized and maximized flags are kept, so a later SW_SHOW brings the window back in
      // the same state.
      window->visible = false;
      break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
      window->visible = true;
      window->minimized = false;
      window->maximized = false;
      break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
      // SW_SHOWMINIMIZED also shows the window, while SW_MINIMIZE leaves a hidden one hidden. The
      // cases here never leave a window both minimized and maximized.
      window->visible = cmd_show == SW_SHOWMINIMIZED || window->visible;
      window->minimized = true;
      window->maximized = false;
      break;
    case SW_SHOWMAXIMIZED:
      window->visible = true;
      window->minimized = false;
      window->maximized = true;
      break;
    default:  // SW_SHOW and the rest keep the state and show the window
      window->visible = true;
      break;
  }
  return was_visible;
}

BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  tarnel_winport::Window* window = tarnel_winport::FindWindowLocked(hwnd);
  if (window == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Only the topmost flag is tracked, so any other insert_after value changes nothing.
  if ((flags & SWP_NOZORDER) == 0) {
    if (insert_after == HWND_TOPMOST) window->topmost = true;
    if (insert_after == HWND_NOTOPMOST) window->topmost = false;
  }
  RECT& r = window->rect;
  if ((flags & SWP_NOMOVE) == 0) {
    // The size is read before the edges are overwritten, so a move keeps it: {10, 20, 310, 220}
    // moved to 50, 60 becomes {50, 60, 350, 260}.
    LONG w = r.right - r.left, h = r.bottom - r.top;
    r = RECT{x, y, x + w, y + h};
  }
  if ((flags & SWP_NOSIZE) == 0) {
    // Runs after the move and measures from the new corner. With cx 100 and cy 80 the rectangle
    // above becomes {50, 60, 150, 140}.
    r.right = r.left + cx;
    r.bottom = r.top + cy;
  }
  if (flags & SWP_SHOWWINDOW) window->visible = true;
  // Tested last, so hiding wins when both flags are given.
  if (flags & SWP_HIDEWINDOW) window->visible = false;
  return TRUE;
}

BOOL IsWindowVisible(HWND hwnd) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  tarnel_winport::Window* window = tarnel_winport::FindWindowLocked(hwnd);
  return window != nullptr && window->visible ? TRUE : FALSE;
}

BOOL IsIconic(HWND hwnd) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  tarnel_winport::Window* window = tarnel_winport::FindWindowLocked(hwnd);
  return window != nullptr && window->minimized ? TRUE : FALSE;
}

BOOL IsZoomed(HWND hwnd) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  tarnel_winport::Window* window = tarnel_winport::FindWindowLocked(hwnd);
  return window != nullptr && window->maximized ? TRUE : FALSE;
}

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  tarnel_winport::Window* window = tarnel_winport::FindWindowLocked(hwnd);
  if (window == nullptr || rect == nullptr) return FALSE;
  *rect = window->rect;
  return TRUE;
}

// Styles are rebuilt from the stored flags. Other style bits passed to CreateWindowExA are not
// kept and do not appear here. A result of 0 can be a real value or an error.
LONG GetWindowLongA(HWND hwnd, int index) {
  std::lock_guard<std::mutex> lock(KernelMutex());
  tarnel_winport::Window* window = tarnel_winport::FindWindowLocked(hwnd);
  if (window == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (index == GWL_EXSTYLE) return window->topmost ? WS_EX_TOPMOST : 0;
  if (index == GWL_STYLE) {
    LONG style = 0;
    if (window->visible) style |= WS_VISIBLE;
    if (window->minimized) style |= WS_MINIMIZE;
    if (window->maximized) style |= WS_MAXIMIZE;
    return style;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

// The active window is kept per thread, so this answers only for the caller. A thread without a
// queue has none.
HWND GetActiveWindow(void) {
  tarnel_winport::ThreadQueue* queue = tarnel_winport::t_queue.Peek();
  if (queue == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(KernelMutex());
  return queue->active;
}

HWND SetActiveWindow(HWND hwnd) {
  tarnel_winport::ThreadQueue* queue = tarnel_winport::t_queue.Get();
  std::lock_guard<std::mutex> lock(KernelMutex());
  tarnel_winport::Window* window = tarnel_winport::FindWindowLocked(hwnd);
  // A null hwnd is allowed and clears the active window. Any other must belong to the calling
  // thread.
  if (hwnd != nullptr && (window == nullptr || window->owner != queue->thread_id)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  HWND previous = queue->active;
  queue->active = hwnd;
  // Null here means that nothing was active before. The failure above also returns null, but sets
  // the last error.
  return previous;
}

}  // extern "C"
