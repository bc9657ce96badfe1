// ListWindow: the list-view control that a host without windows of its own
// (tarndown, a daemon) gives the engine, owned by the thread that makes it.
// The engine's workers write its rows without waiting for that thread; the
// thread hears of their changes from the control's notice and handles the
// messages the engine sends it (Pump), as the engine requires of a host.
#ifndef TARNEL_HOSTKIT_LIST_WINDOW_H
#define TARNEL_HOSTKIT_LIST_WINDOW_H

#include "winport.h"

namespace hostkit {

class ListWindow {
 public:
  // Makes the control and hands it to the engine's list bridge.
  ListWindow();
  // Takes the control back from the engine and destroys it.
  ~ListWindow();
  ListWindow(const ListWindow&) = delete;
  ListWindow& operator=(const ListWindow&) = delete;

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

}  // namespace hostkit

#endif  // TARNEL_HOSTKIT_LIST_WINDOW_H
