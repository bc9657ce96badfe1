// Reading the texts of a list-view control back, as a host would.
#ifndef TARNEL_TESTS_READER_LIST_ROWS_H
#define TARNEL_TESTS_READER_LIST_ROWS_H

#include <string>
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

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_READER_LIST_ROWS_H
