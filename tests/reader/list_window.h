// The host's list-view control for tests: reading its texts back, and a
// control owned by a thread of its own that handles messages.
#ifndef TARNEL_TESTS_READER_LIST_WINDOW_H
#define TARNEL_TESTS_READER_LIST_WINDOW_H

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "winport.h"

namespace tarnel_test {

// Columns 0 to 4 of every row of hwnd; a cell never set reads as empty.
// From another thread than the control's, the owner must be pumping.
inline std::vector<std::vector<std::string>> ReadListRows(HWND hwnd) {
  std::vector<std::vector<std::string>> rows;
  int count = static_cast<int>(SendMessageA(hwnd, LVM_GETITEMCOUNT, 0, 0));
  for (int r = 0; r < count; ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < 5; ++c) {
      char text[1024] = {};
      LVITEMA item{};
      item.mask = LVIF_TEXT;
      item.iSubItem = c;
      item.pszText = text;
      item.cchTextMax = sizeof text;
      SendMessageA(hwnd, LVM_GETITEMTEXTA, r, reinterpret_cast<LPARAM>(&item));
      row.push_back(text);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A list-view control owned by a thread of its own that handles messages, as
// the host's window thread does. The test's threads reach it only through
// sent messages.
class ListWindow {
 public:
  // between_messages, when given, is the host's other work: it runs on the
  // window's thread whenever no message is waiting.
  explicit ListWindow(std::function<void()> between_messages = nullptr)
      : between_messages_(std::move(between_messages)) {
    std::promise<HWND> made;
    std::future<HWND> ready = made.get_future();
    thread_ = std::thread([this, &made] {
      HWND hwnd = CreateWindowExA(0, WC_LISTVIEWA, "tasks", 0, 10, 20, 300, 200, nullptr, nullptr,
                                  nullptr, nullptr);
      thread_id_ = GetCurrentThreadId();
      made.set_value(hwnd);
      // The host's loop: wait for input, handling sent messages meanwhile.
      for (;;) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, between_messages_ ? 0 : INFINITE, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
          if (msg.message == WM_QUIT) return;
          if (msg.message == WM_APP) DestroyWindow(hwnd);
          DispatchMessageA(&msg);
        }
        if (between_messages_) between_messages_();
      }
    });
    hwnd_ = ready.get();
  }
  ~ListWindow() {
    PostThreadMessageA(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  ListWindow(const ListWindow&) = delete;
  ListWindow& operator=(const ListWindow&) = delete;

  HWND hwnd() const { return hwnd_; }

  // Destroys the control on its own thread, as a host closing its dialog does.
  void Destroy() {
    PostThreadMessageA(thread_id_, WM_APP, 0, 0);
    while (IsWindow(hwnd_)) std::this_thread::yield();
  }

  // Columns 0 to 4 of every row; a cell never set reads as empty.
  std::vector<std::vector<std::string>> Read() const { return ReadListRows(hwnd_); }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& row : Read()) names.push_back(row[0]);
    return names;
  }

  // Appends a row behind the bridges' back, to see whether an operation
  // touches or empties the list.
  void Append(std::string name) {
    LVITEMA item{};
    item.mask = LVIF_TEXT;
    item.iItem = 1 << 20;
    item.pszText = name.data();
    SendMessageA(hwnd_, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
  }

 private:
  std::function<void()> between_messages_;
  std::thread thread_;
  DWORD thread_id_ = 0;
  HWND hwnd_ = nullptr;
};

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_READER_LIST_WINDOW_H
