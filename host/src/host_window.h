// The host's list-view control, owned by the thread that makes it (the main
// thread). The engine's workers write its rows without waiting for that
// thread; the thread hears of their changes from the control's notice and
// reads the rows itself (ReadRows).
#ifndef TARNDOWN_HOST_WINDOW_H
#define TARNDOWN_HOST_WINDOW_H

#include "winport.h"

namespace tarndown {

class HostWindow {
 public:
  // Makes the control and hands it to the engine's list bridge.
  HostWindow();
  // Takes the control back from the engine and destroys it.
  ~HostWindow();
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  HWND hwnd() const { return hwnd_; }

  // Handles every message waiting for this thread, then waits up to
  // milliseconds for more (messages sent to the control meanwhile are
  // handled as they come).
  void Pump(DWORD milliseconds);

  // Whether the control's rows changed since the last call, as its notices
  // (WP_LVN_ROWSCHANGED) handled by Pump told.
  bool TakeRowsChanged() {
    bool changed = rows_changed_;
    rows_changed_ = false;
    return changed;
  }

 private:
  void Handle(const MSG& msg);

  HWND hwnd_;
  bool rows_changed_ = false;
};

}  // namespace tarndown

#endif  // TARNDOWN_HOST_WINDOW_H
