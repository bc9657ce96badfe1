#include "UiInterface.h"

#include <string.h>

#include "history/list_rows.h"

namespace {

// Room for a column-0 text when a row is queried: twice the 256-byte file
// name of a task. A longer text is cut, and a query longer than the cut text
// then fails for that row.
constexpr int kQueryTextSize = 512;

LVITEMA TextItem(int index, int sub_item, char* text) {
  LVITEMA item{};
  item.mask = LVIF_TEXT;
  item.iItem = index;
  item.iSubItem = sub_item;
  item.pszText = text;
  return item;
}

struct Comparison {
  const std::vector<tarnel_reader::ListRow>* rows;
  bool same;
  size_t shown;
};

void CompareRow(void* context, int index, int columns, const char* const* texts) {
  auto* comparison = static_cast<Comparison*>(context);
  const auto& rows = *comparison->rows;
  ++comparison->shown;
  if (!comparison->same) return;
  if (static_cast<size_t>(index) >= rows.size() || columns != 5) {
    comparison->same = false;
    return;
  }
  for (int c = 0; c < 5; ++c) comparison->same &= rows[index][c] == texts[c];
}

struct RowSearch {
  const char* name;
  const char* link;
  int found;
  int matches;
};

void MatchRow(void* context, int index, int columns, const char* const* texts) {
  auto* search = static_cast<RowSearch*>(context);
  if (columns < 5 || strcmp(texts[0], search->name) != 0 || strcmp(texts[4], search->link) != 0)
    return;
  search->found = index;
  ++search->matches;
}

// The control that InitDownloadHwnd last set, for reads without a message.
std::atomic<HWND> list_window{nullptr};

}  // namespace

namespace tarnel_reader {

bool ListShows(const std::vector<ListRow>& rows) {
  HWND hwnd = list_window.load();
  if (hwnd == nullptr) return false;
  Comparison comparison{&rows, true, 0};
  // Revision 0: not winport's list-view, or one never written.
  if (WpListViewReadRows(hwnd, CompareRow, &comparison) == 0) return false;
  return comparison.same && comparison.shown == rows.size();
}

bool HasListWindow() { return list_window.load() != nullptr; }

int ListRowOf(const char* name, const char* link, int index) {
  HWND hwnd = list_window.load();
  if (hwnd == nullptr) return index;
  RowSearch search{name != nullptr ? name : "", link != nullptr ? link : "", -1, 0};
  if (WpListViewReadRows(hwnd, MatchRow, &search) == 0) return index;
  return search.matches == 1 ? search.found : -1;
}

}  // namespace tarnel_reader

std::atomic<HWND> UiInterface::download_hwnd{nullptr};
std::atomic<int> UiInterface::show_down{0};
std::atomic<int> UiInterface::show_done{0};

void UiInterface::InitDownloadHwnd(HWND hwnd) {
  download_hwnd = hwnd;
  list_window = hwnd;
}

void UiInterface::StartShowDown() {
  show_down = 1;
  show_done = 0;
}

void UiInterface::StartShowDone() {
  show_down = 0;
  show_done = 1;
}

void UiInterface::StopShowDown() { show_down = 0; }

void UiInterface::StopShowDone() { show_done = 0; }

int UiInterface::IsStopShowDown() { return show_down; }

int UiInterface::IsStopShowDone() { return show_done; }

void UiInterface::InsertRow(char* col0, char* col1, char* col2, char* col3, char* col4, int index) {
  LVITEMA item = TextItem(index, 0, col0);
  // The control may place the row elsewhere (at the end, for an index past
  // it); the other columns still go to index as passed.
  SendMessageA(download_hwnd, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
  SetItemText(index, 1, col1);
  SetItemText(index, 2, col2);
  SetItemText(index, 3, col3);
  SetItemText(index, 4, col4);
}

void UiInterface::SetItemText(int index, int sub_item, char* text) {
  LVITEMA item = TextItem(0, sub_item, text);
  SendMessageA(download_hwnd, LVM_SETITEMTEXTA, static_cast<WPARAM>(index),
               reinterpret_cast<LPARAM>(&item));
}

int UiInterface::CountRows() {
  // An invalid or destroyed window answers 0.
  return static_cast<int>(SendMessageA(download_hwnd, LVM_GETITEMCOUNT, 0, 0));
}

void UiInterface::InitDownloadUi(char* col0, char* col1, char* col2, char* col3, char* col4,
                                 int index) {
  if (show_down != 1) return;
  InsertRow(col0, col1, col2, col3, col4, index);
}

void UiInterface::UpdateDownloadUi(char* speed, char* progress, int index) {
  if (show_down != 1) return;
  SetItemText(index, 2, speed);
  SetItemText(index, 3, progress);
}

bool UiInterface::QueryDownloadUi(char* text) {
  if (text == nullptr) return false;
  const int rows = GetDownloadCountUi();
  const size_t length = strlen(text);
  for (int row = 0; row < rows; ++row) {
    char name[kQueryTextSize] = {};
    LVITEMA item = TextItem(0, 0, name);
    item.cchTextMax = kQueryTextSize;
    SendMessageA(download_hwnd, LVM_GETITEMTEXTA, static_cast<WPARAM>(row),
                 reinterpret_cast<LPARAM>(&item));
    if (_strnicmp(name, text, length) == 0) return true;
  }
  return false;
}

void UiInterface::RemoveDownloadUi(int index) {
  if (show_down != 1) return;
  SendMessageA(download_hwnd, LVM_DELETEITEM, static_cast<WPARAM>(index), 0);
}

void UiInterface::RemoveAllDownloadUi() {
  if (show_down != 1) return;
  SendMessageA(download_hwnd, LVM_DELETEALLITEMS, 0, 0);
}

int UiInterface::GetDownloadCountUi() { return show_down == 1 ? CountRows() : 0; }

void UiInterface::InitDownDoneUi(char* col0, char* col1, char* col2, char* col3, char* col4,
                                 int index) {
  if (show_done != 1) return;
  InsertRow(col0, col1, col2, col3, col4, index);
}

void UiInterface::RemoveDownDoneUi(int index) {
  if (show_done != 1) return;
  SendMessageA(download_hwnd, LVM_DELETEITEM, static_cast<WPARAM>(index), 0);
}

void UiInterface::RemoveAllDownDoneUi() {
  if (show_done != 1) return;
  SendMessageA(download_hwnd, LVM_DELETEALLITEMS, 0, 0);
}

int UiInterface::GetDownDoneCountUi() { return show_done == 1 ? CountRows() : 0; }

void UiInterface::ShowWindowAndTopMost(HWND hwnd) {
  ShowWindow(hwnd, SW_SHOWNORMAL);
  SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}
