// The report-style list-view control: rows of text cells and column headers,
// driven by the LVM_* messages as Windows documents them.
#include <string.h>

#include <string>
#include <vector>

#include "kernel.h"

namespace tarnel_winport {
namespace {

struct ListViewData : ControlData {
  std::vector<std::vector<std::string>> rows;  // rows[i][sub-item]
  std::vector<std::string> columns;            // header texts
  std::vector<int> widths;
};

const char* TextOf(LPCSTR text) { return text != nullptr ? text : ""; }

// Copies at most max - 1 bytes and terminates, as LVM_GETITEMTEXT does.
int CopyText(const std::string& text, LPSTR out, int max) {
  if (out == nullptr || max <= 0) return 0;
  size_t n = text.size() < static_cast<size_t>(max - 1) ? text.size() : max - 1;
  memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

ControlData* NewListViewData() { return new ListViewData; }

LRESULT ListViewProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* data = static_cast<ListViewData*>(GetControlData(hwnd));
  if (data == nullptr) return 0;
  auto& rows = data->rows;
  switch (msg) {
    case LVM_GETITEMCOUNT:
      return static_cast<LRESULT>(rows.size());

    case LVM_INSERTITEMA: {
      auto* item = reinterpret_cast<const LVITEMA*>(lparam);
      if (item == nullptr || item->iItem < 0 || item->iSubItem != 0) return -1;
      // An index past the end appends; the answer is the row it became.
      size_t at = static_cast<size_t>(item->iItem) < rows.size() ? item->iItem : rows.size();
      std::vector<std::string> row(1);
      if (item->mask & LVIF_TEXT) row[0] = TextOf(item->pszText);
      rows.insert(rows.begin() + at, std::move(row));
      return static_cast<LRESULT>(at);
    }

    case LVM_SETITEMTEXTA: {
      auto* item = reinterpret_cast<const LVITEMA*>(lparam);
      if (item == nullptr || wparam >= rows.size() || item->iSubItem < 0) return FALSE;
      auto& row = rows[wparam];
      if (row.size() <= static_cast<size_t>(item->iSubItem)) row.resize(item->iSubItem + 1);
      row[item->iSubItem] = TextOf(item->pszText);
      return TRUE;
    }

    case LVM_GETITEMTEXTA: {
      auto* item = reinterpret_cast<LVITEMA*>(lparam);
      if (item == nullptr) return 0;
      static const std::string kEmpty;
      const std::string* text = &kEmpty;
      if (wparam < rows.size() && item->iSubItem >= 0 &&
          static_cast<size_t>(item->iSubItem) < rows[wparam].size())
        text = &rows[wparam][item->iSubItem];
      return CopyText(*text, item->pszText, item->cchTextMax);
    }

    case LVM_DELETEITEM:
      if (wparam >= rows.size()) return FALSE;
      rows.erase(rows.begin() + wparam);
      return TRUE;

    case LVM_DELETEALLITEMS:
      rows.clear();
      return TRUE;

    case LVM_INSERTCOLUMNA: {
      auto* column = reinterpret_cast<const LVCOLUMNA*>(lparam);
      if (column == nullptr) return -1;
      size_t at = wparam < data->columns.size() ? wparam : data->columns.size();
      data->columns.insert(data->columns.begin() + at,
                           (column->mask & LVCF_TEXT) ? TextOf(column->pszText) : "");
      data->widths.insert(data->widths.begin() + at, (column->mask & LVCF_WIDTH) ? column->cx : 0);
      return static_cast<LRESULT>(at);
    }

    case LVM_GETCOLUMNA: {
      auto* column = reinterpret_cast<LVCOLUMNA*>(lparam);
      if (column == nullptr || wparam >= data->columns.size()) return FALSE;
      if (column->mask & LVCF_TEXT)
        CopyText(data->columns[wparam], column->pszText, column->cchTextMax);
      if (column->mask & LVCF_WIDTH) column->cx = data->widths[wparam];
      return TRUE;
    }

    default:
      return 0;
  }
}

}  // namespace tarnel_winport
