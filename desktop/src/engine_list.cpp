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
#ifdef WP_LVN_ROWSCHANGED
    WpListViewSetNotify(hwnd, &EngineList::Notify, this);
#endif
    {
      // Signalled under the lock: the constructor's waiting objects live on
      // its stack and go once it sees ready.
      std::lock_guard<std::mutex> lock(made_mutex);
      hwnd_ = hwnd;
      ready = true;
      made.notify_one();
    }
    Run();
#ifdef WP_LVN_ROWSCHANGED
    WpListViewSetNotify(hwnd, nullptr, nullptr);
#endif
    DestroyWindow(hwnd);
  });
  std::unique_lock<std::mutex> lock(made_mutex);
  made.wait(lock, [&] { return ready; });
}

EngineList::~EngineList() {
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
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

#ifdef WP_LVN_ROWSCHANGED

// winport's list-view keeps its rows under a lock of its own and answers the
// engine's messages on the engine's threads; it tells of changes through
// Notify (from a thread of winport's), and gives a consistent snapshot.

void EngineList::Notify(HWND, void* context) {
  auto* self = static_cast<EngineList*>(context);
  {
    std::lock_guard<std::mutex> lock(self->wake_mutex_);
    self->woken_ = true;
  }
  self->wake_.notify_one();
}

namespace {

void KeepRow(void* context, int, int columns, const char* const* texts) {
  auto* rows = static_cast<std::vector<ListRow>*>(context);
  ListRow row(kColumns);
  for (int c = 0; c < kColumns && c < columns; ++c)
    if (texts[c] != nullptr) row[c] = texts[c];
  rows->push_back(std::move(row));
}

}  // namespace

uint64_t EngineList::ReadControl(std::vector<ListRow>* rows) const {
  rows->clear();
  return WpListViewReadRows(hwnd_, KeepRow, rows);
}

bool EngineList::WaitWake(DWORD milliseconds, bool any_change) {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  wake_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                 [&] { return stopping_ || (any_change && woken_); });
  woken_ = false;
  return !stopping_;
}

void EngineList::Run() {
  uint64_t published = 0;
  for (;;) {
    // A notice, or a look now and then in case one was missed.
    if (!WaitWake(250, true)) return;
    if (WpListViewRevision(hwnd_) == published) continue;
    // The engine refills the list with a run of messages (empty it, then one
    // row after another): a change is published once the rows have stood
    // still for a moment, so a half-made refill is never shown.
    std::vector<ListRow> rows;
    uint64_t read = ReadControl(&rows);
    for (int settle = 0; settle < kSettleTries; ++settle) {
      if (!WaitWake(kSettleMs, false)) return;
      if (WpListViewRevision(hwnd_) == read) break;
      read = ReadControl(&rows);
    }
    published = read;
    Publish(std::move(rows));
  }
}

#else  // winport without WpListViewReadRows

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
    Publish(std::move(rows));
  }
}

#endif  // WP_LVN_ROWSCHANGED

void EngineList::Publish(std::vector<ListRow> rows) {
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

}  // namespace tarnel_desktop
