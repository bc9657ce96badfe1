/*
 * Makes a list-view control, lends it to the engine, and turns its change notices into a flag that
 * callers poll between pumps.
 */
#include "host_window.h"

#include "UiInterface.h"

namespace tarndown {

HostWindow::HostWindow()
    : hwnd_(CreateWindowExA(0, WC_LISTVIEWA, "tarndown", 0, 0, 0, 800, 600, nullptr, nullptr,
                            nullptr, nullptr)) {
  UiInterface::InitDownloadHwnd(hwnd_);
}

HostWindow::~HostWindow() {
  // Detach first, so the engine isn't left holding a destroyed window's handle.
  UiInterface::InitDownloadHwnd(nullptr);
  DestroyWindow(hwnd_);
}

void HostWindow::Handle(const MSG& msg) {
  // Several notices before the next TakeRowsChanged merge into one.
  if (msg.message == WP_LVN_ROWSCHANGED && msg.hwnd == hwnd_) rows_changed_ = true;
  DispatchMessageA(&msg);
}

void HostWindow::Pump(DWORD milliseconds) {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) Handle(msg);
  // With no handles given, only queue input or the time-out ends this wait.
  if (MsgWaitForMultipleObjects(0, nullptr, FALSE, milliseconds, QS_ALLINPUT) != WAIT_TIMEOUT)
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) Handle(msg);
}

}  // namespace tarndown
