#include "engine_list.h"

#include <string.h>

#include <chrono>
#include <condition_variable>

namespace tarnel_desktop {
namespace {

constexpr int kColumns = 5;
// Snapshots follow changes at most this often (about 60 a second).
constexpr DWORD kFrameMs = 16;
// How long the rows must stand still before a change is published, and how
// often that is waited for before the rows are published as they are.
constexpr DWORD kSettleMs = 8;
constexpr int kSettleTries = 8;

}  // namespace

EngineList::EngineList(std::function<void()> changed)
    : changed_(std::move(changed)), stop_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  std::mutex made_mutex;
  std::condition_variable made;
  bool ready = false;
  thread_ = std::thread([&] {
    HWND hwnd = CreateWindowExA(0, WC_LISTVIEWA, "tarnel-desktop", 0, 0, 0, 800, 600, nullptr,
                                nullptr, nullptr, nullptr);
    {
      // Signalled under the lock: the constructor's waiting objects live on
      // its stack and go once it sees ready.
      std::lock_guard<std::mutex> lock(made_mutex);
      hwnd_ = hwnd;
      ready = true;
      made.notify_one();
    }
    Run();
    DestroyWindow(hwnd);
  });
  std::unique_lock<std::mutex> lock(made_mutex);
  made.wait(lock, [&] { return ready; });
}

EngineList::~EngineList() {
  SetEvent(stop_);
  thread_.join();
  CloseHandle(stop_);
}

uint64_t EngineList::Read(std::vector<ListRow>* rows) const {
  std::lock_guard<std::mutex> lock(mutex_);
  *rows = rows_;
  return revision_;
}

uint64_t EngineList::Revision() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return revision_;
}

std::vector<ListRow> EngineList::Snapshot() const {
  std::vector<ListRow> rows;
  int count = static_cast<int>(SendMessageA(hwnd_, LVM_GETITEMCOUNT, 0, 0));
  rows.resize(count > 0 ? count : 0);
  // A link can be long; the texts of a row are read into one buffer that
  // grows when a text fills it.
  std::vector<char> buffer(4096);
  for (int i = 0; i < count; ++i) {
    rows[i].resize(kColumns);
    for (int column = 0; column < kColumns; ++column) {
      for (;;) {
        LVITEMA item;
        memset(&item, 0, sizeof item);
        item.mask = LVIF_TEXT;
        item.iSubItem = column;
        item.pszText = buffer.data();
        item.cchTextMax = static_cast<int>(buffer.size());
        int length = static_cast<int>(
            SendMessageA(hwnd_, LVM_GETITEMTEXTA, i, reinterpret_cast<LPARAM>(&item)));
        if (length + 1 < static_cast<int>(buffer.size()) || buffer.size() > (1u << 20)) {
          rows[i][column].assign(buffer.data(), length);
          break;
        }
        buffer.resize(buffer.size() * 2);
      }
    }
  }
  return rows;
}

void EngineList::Run() {
  for (;;) {
    // Messages sent by the engine are handled inside this wait as they come.
    DWORD woke = MsgWaitForMultipleObjects(1, &stop_, FALSE, kFrameMs, QS_ALLINPUT);
    if (woke == WAIT_OBJECT_0) return;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    // Nothing else runs on this thread, so the rows cannot change while they
    // are read. The engine refills the list with a run of messages (empty it,
    // then one row after another): a change is published once the rows have
    // stood still for a moment, so a half-made refill is never shown.
    std::vector<ListRow> rows = Snapshot();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (rows == rows_) continue;
    }
    for (int settle = 0; settle < kSettleTries; ++settle) {
      if (MsgWaitForMultipleObjects(1, &stop_, FALSE, kSettleMs, QS_ALLINPUT) == WAIT_OBJECT_0)
        return;
      std::vector<ListRow> again = Snapshot();
      if (again == rows) break;
      rows.swap(again);
    }
    bool changed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      changed = rows != rows_;
      if (changed) {
        rows_.swap(rows);
        ++revision_;
      }
    }
    if (changed && changed_) changed_();
  }
}

}  // namespace tarnel_desktop
