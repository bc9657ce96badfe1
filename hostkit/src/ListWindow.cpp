/*
 * Owns the list window that the engine's UI layer is given, and runs its message queue when Pump
 * is called, noting row changes on the way.
 */
#include "ListWindow.h"

#include "UiInterface.h"

namespace hostkit {

ListWindow::ListWindow()
    : hwnd_(CreateWindowExA(0, WC_LISTVIEWA, "tasks", 0, 0, 0, 800, 600, nullptr, nullptr, nullptr,
                            nullptr)) {
  UiInterface::InitDownloadHwnd(hwnd_);
}

ListWindow::~ListWindow() {
  // Withdrawn before the window is destroyed, so the UI layer is not left with a dead handle.
  UiInterface::InitDownloadHwnd(nullptr);
  DestroyWindow(hwnd_);
}

void ListWindow::Handle(const MSG& msg) {
  if (msg.message == WP_LVN_ROWSCHANGED && msg.hwnd == hwnd_) rows_changed_ = true;
  DispatchMessageA(&msg);
}

void ListWindow::Pump(DWORD milliseconds) {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) Handle(msg);
  if (MsgWaitForMultipleObjects(0, nullptr, FALSE, milliseconds, QS_ALLINPUT) != WAIT_TIMEOUT)
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) Handle(msg);
}

}  // namespace hostkit
