// EngineList: the engine's list-view control, and the rows the engine writes
// into it, for a window that draws them itself.
//
// The engine writes rows with messages sent to the control from its worker
// threads, which hold the engine's lock meanwhile. The control is made by a
// thread of this class's own, so that no worker ever waits for the window's
// thread. Where winport's list-view answers messages on the sender's thread
// (WP_LVN_ROWSCHANGED is defined), that thread waits for the control's
// change notices and reads one consistent snapshot of the rows with
// WpListViewReadRows; otherwise it handles the engine's messages itself and
// reads the rows directly, as the control's owner, between them. Either way
// it publishes a snapshot once the rows have stood still for a moment and
// then calls the change callback, at most about 60 times a second. The
// window then reads the last snapshot with Read, on its own thread.
//
// Thread safety: Read and Revision may be called from any thread; the
// callback runs on the list's thread and must only hand the news on (post an
// event), never block.
#ifndef TARNEL_DESKTOP_ENGINE_LIST_H
#define TARNEL_DESKTOP_ENGINE_LIST_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "winport.h"

namespace tarnel_desktop {

using ListRow = std::vector<std::string>;  // the texts of columns 0 to 4

class EngineList {
 public:
  // Makes the control (its thread starts and runs until destruction).
  explicit EngineList(std::function<void()> changed);
  // Ends the thread, which destroys the control. Take the handle back from
  // the engine first.
  ~EngineList();
  EngineList(const EngineList&) = delete;
  EngineList& operator=(const EngineList&) = delete;

  HWND hwnd() const { return hwnd_; }

  // The last snapshot into rows; returns its revision, which grows with
  // every change seen.
  uint64_t Read(std::vector<ListRow>* rows) const;
  uint64_t Revision() const;

 private:
  void Run();
  // Takes rows as the last snapshot and tells of it if it differs.
  void Publish(std::vector<ListRow> rows);
#ifdef WP_LVN_ROWSCHANGED
  static void Notify(HWND list, void* context);
  // One consistent snapshot of the control; its revision.
  uint64_t ReadControl(std::vector<ListRow>* rows) const;
  // Waits up to milliseconds (for a notice too, with any_change); false
  // once the list is ending.
  bool WaitWake(DWORD milliseconds, bool any_change);
#else
  // Rows as the control holds them now. REQUIRES: on the list's thread.
  std::vector<ListRow> Snapshot() const;
#endif

  std::function<void()> changed_;
  HWND hwnd_ = nullptr;
  HANDLE stop_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<ListRow> rows_;  // guarded by mutex_
  uint64_t revision_ = 0;      // guarded by mutex_
  // Notices of changes, and the end of the list's thread.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool woken_ = false;     // guarded by wake_mutex_
  bool stopping_ = false;  // guarded by wake_mutex_
  std::thread thread_;
};

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_ENGINE_LIST_H
