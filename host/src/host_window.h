// The host's list-view control, owned by the thread that makes it (the main
// thread), which must keep handling messages while downloads run.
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

 private:
  HWND hwnd_;
};

}  // namespace tarndown

#endif  // TARNDOWN_HOST_WINDOW_H
