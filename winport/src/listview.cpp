// The report-style list-view control: rows of text cells and column headers,
// driven by the LVM_* messages as Windows documents them.
//
// The rows live in a model of the control's own, guarded by its own mutex, so
// an LVM_* message is handled on whichever thread sends it: a worker that
// writes a row never waits for the window's thread. The window's thread
// learns of changes from one coalesced notice, sent by a notifier thread of
// the control: a posted WP_LVN_ROWSCHANGED, or the host's notify callback.
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel.h"

namespace tarnel_winport {
namespace {

// The shortest gap between two notices: about 60 a second.
constexpr std::chrono::milliseconds kNoticeGap(16);

const char* TextOf(LPCSTR text) { return text != nullptr ? text : ""; }

// Copies at most max - 1 bytes and terminates, as LVM_GETITEMTEXT does.
int CopyText(const std::string& text, LPSTR out, int max) {
  if (out == nullptr || max <= 0) return 0;
  size_t n = text.size() < static_cast<size_t>(max - 1) ? text.size() : max - 1;
  memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<int>(n);
}

class ListViewData : public ControlData {
 public:
  ListViewData() : notifier_([this] { NotifyLoop(); }) {}
  ~ListViewData() override { Close(); }

  void SetHandle(HWND hwnd) override { hwnd_.store(hwnd); }

  bool HandlesOnSender(UINT msg) const override {
    return msg >= LVM_FIRST && msg < LVM_FIRST + 0x100;
  }

  LRESULT Handle(UINT msg, WPARAM wparam, LPARAM lparam) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bool changed = false;
    LRESULT result = HandleLocked(msg, wparam, lparam, &changed);
    if (changed) ChangedLocked();
    return result;
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      closed_ = true;
      notify_ = nullptr;
      context_ = nullptr;
    }
    wake_.notify_all();
    if (notifier_.get_id() == std::this_thread::get_id()) {
      notifier_.detach();  // a callback that ends its own control: the loop sees closed_
    } else {
      notifier_.join();  // a callback under way has returned
    }
  }

  void SetNotify(WpListViewNotify notify, void* context) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) return;
    notify_ = notify;
    context_ = context;
    // No callback may run once the caller has taken it away, unless the
    // caller is that callback.
    if (notify == nullptr && std::this_thread::get_id() != notifier_.get_id())
      delivered_.wait(lock, [this] { return !delivering_; });
  }

  ULONGLONG Revision() {
    std::lock_guard<std::mutex> lock(mutex_);
    return revision_;
  }

  ULONGLONG ReadRows(WpListViewRow row, void* context) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<const char*> texts;
    for (size_t r = 0; r < rows_.size(); ++r) {
      const auto& cells = rows_[r];
      texts.assign(cells.size() > columns_.size() ? cells.size() : columns_.size(), "");
      for (size_t c = 0; c < cells.size(); ++c) texts[c] = cells[c].c_str();
      row(context, static_cast<int>(r), static_cast<int>(texts.size()), texts.data());
    }
    return revision_;
  }

 private:
  LRESULT HandleLocked(UINT msg, WPARAM wparam, LPARAM lparam, bool* changed) {
    switch (msg) {
      case LVM_GETITEMCOUNT:
        return static_cast<LRESULT>(rows_.size());

      case LVM_INSERTITEMA: {
        auto* item = reinterpret_cast<const LVITEMA*>(lparam);
        if (item == nullptr || item->iItem < 0 || item->iSubItem != 0) return -1;
        // An index past the end appends; the answer is the row it became.
        size_t at = static_cast<size_t>(item->iItem) < rows_.size() ? item->iItem : rows_.size();
        std::vector<std::string> row(1);
        if (item->mask & LVIF_TEXT) row[0] = TextOf(item->pszText);
        rows_.insert(rows_.begin() + at, std::move(row));
        *changed = true;
        return static_cast<LRESULT>(at);
      }

      case LVM_SETITEMTEXTA: {
        auto* item = reinterpret_cast<const LVITEMA*>(lparam);
        if (item == nullptr || wparam >= rows_.size() || item->iSubItem < 0) return FALSE;
        auto& row = rows_[wparam];
        if (row.size() <= static_cast<size_t>(item->iSubItem)) {
          row.resize(item->iSubItem + 1);
          *changed = true;
        }
        const char* text = TextOf(item->pszText);
        if (row[item->iSubItem] != text) {
          row[item->iSubItem] = text;
          *changed = true;
        }
        return TRUE;
      }

      case LVM_GETITEMTEXTA: {
        auto* item = reinterpret_cast<LVITEMA*>(lparam);
        if (item == nullptr) return 0;
        static const std::string kEmpty;
        const std::string* text = &kEmpty;
        if (wparam < rows_.size() && item->iSubItem >= 0 &&
            static_cast<size_t>(item->iSubItem) < rows_[wparam].size())
          text = &rows_[wparam][item->iSubItem];
        return CopyText(*text, item->pszText, item->cchTextMax);
      }

      case LVM_DELETEITEM:
        if (wparam >= rows_.size()) return FALSE;
        rows_.erase(rows_.begin() + wparam);
        *changed = true;
        return TRUE;

      case LVM_DELETEALLITEMS:
        *changed = !rows_.empty();
        rows_.clear();
        return TRUE;

      case LVM_INSERTCOLUMNA: {
        auto* column = reinterpret_cast<const LVCOLUMNA*>(lparam);
        if (column == nullptr) return -1;
        size_t at = wparam < columns_.size() ? wparam : columns_.size();
        columns_.insert(columns_.begin() + at,
                        (column->mask & LVCF_TEXT) ? TextOf(column->pszText) : "");
        widths_.insert(widths_.begin() + at, (column->mask & LVCF_WIDTH) ? column->cx : 0);
        *changed = true;
        return static_cast<LRESULT>(at);
      }

      case LVM_GETCOLUMNA: {
        auto* column = reinterpret_cast<LVCOLUMNA*>(lparam);
        if (column == nullptr || wparam >= columns_.size()) return FALSE;
        if (column->mask & LVCF_TEXT)
          CopyText(columns_[wparam], column->pszText, column->cchTextMax);
        if (column->mask & LVCF_WIDTH) column->cx = widths_[wparam];
        return TRUE;
      }

      default:
        return 0;
    }
  }

  // REQUIRES: mutex_ held.
  void ChangedLocked() {
    ++revision_;
    if (pending_) return;
    pending_ = true;
    wake_.notify_all();
  }

  // The notifier: one notice for every change or run of changes, no two
  // closer together than kNoticeGap.
  void NotifyLoop() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    Clock::time_point last = Clock::now() - kNoticeGap;
    while (!closed_) {
      if (!pending_) {
        wake_.wait(lock);
        continue;
      }
      Clock::time_point due = last + kNoticeGap;
      if (Clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      pending_ = false;
      last = Clock::now();
      HWND hwnd = hwnd_.load();
      if (notify_ != nullptr) {
        WpListViewNotify notify = notify_;
        void* context = context_;
        delivering_ = true;
        lock.unlock();
        notify(hwnd, context);
        lock.lock();
        delivering_ = false;
        delivered_.notify_all();
      } else {
        lock.unlock();
        PostUnlessQueued(hwnd, WP_LVN_ROWSCHANGED);
        lock.lock();
      }
    }
  }

  std::mutex mutex_;                            // guards everything below
  std::condition_variable wake_;                // the notifier's: a change, or closing
  std::condition_variable delivered_;           // a callback has returned
  std::atomic<HWND> hwnd_{nullptr};             // set once, before any sender knows the control
  std::vector<std::vector<std::string>> rows_;  // rows_[i][sub-item]
  std::vector<std::string> columns_;            // header texts
  std::vector<int> widths_;
  ULONGLONG revision_ = 0;
  bool pending_ = false;  // a change that no notice has told of yet
  bool closed_ = false;
  bool delivering_ = false;
  WpListViewNotify notify_ = nullptr;
  void* context_ = nullptr;
  std::thread notifier_;  // last: starts once the members above exist
};

}  // namespace

std::shared_ptr<ControlData> NewListViewData() { return std::make_shared<ListViewData>(); }

LRESULT ListViewProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  std::shared_ptr<ControlData> data = GetControlData(hwnd);
  return data != nullptr ? data->Handle(msg, wparam, lparam) : 0;
}

}  // namespace tarnel_winport

extern "C" {

void WpListViewSetNotify(HWND list, WpListViewNotify notify, void* context) {
  std::shared_ptr<tarnel_winport::ControlData> data = tarnel_winport::GetControlData(list);
  if (auto* model = dynamic_cast<tarnel_winport::ListViewData*>(data.get()))
    model->SetNotify(notify, context);
}

ULONGLONG WpListViewRevision(HWND list) {
  std::shared_ptr<tarnel_winport::ControlData> data = tarnel_winport::GetControlData(list);
  auto* model = dynamic_cast<tarnel_winport::ListViewData*>(data.get());
  return model != nullptr ? model->Revision() : 0;
}

ULONGLONG WpListViewReadRows(HWND list, WpListViewRow row, void* context) {
  std::shared_ptr<tarnel_winport::ControlData> data = tarnel_winport::GetControlData(list);
  auto* model = dynamic_cast<tarnel_winport::ListViewData*>(data.get());
  if (model == nullptr || row == nullptr) return 0;
  return model->ReadRows(row, context);
}

}  // extern "C"
