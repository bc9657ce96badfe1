#include "host_window.h"

#include "UiInterface.h"

namespace tarndown {

HostWindow::HostWindow()
    : hwnd_(CreateWindowExA(0, WC_LISTVIEWA, "tarndown", 0, 0, 0, 800, 600, nullptr, nullptr,
                            nullptr, nullptr)) {
  UiInterface::InitDownloadHwnd(hwnd_);
}

HostWindow::~HostWindow() {
  UiInterface::InitDownloadHwnd(nullptr);
  DestroyWindow(hwnd_);
}

void HostWindow::Pump(DWORD milliseconds) {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  if (MsgWaitForMultipleObjects(0, nullptr, FALSE, milliseconds, QS_ALLINPUT) != WAIT_TIMEOUT)
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

}  // namespace tarndown
