// The list-view control's index and text rules.
#include <gtest/gtest.h>

#include <string>

#include "winport.h"

namespace {

class ListView : public ::testing::Test {
 protected:
  void SetUp() override {
    hwnd_ =
        CreateWindowExA(0, WC_LISTVIEWA, "", 0, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd_, nullptr);
  }
  void TearDown() override { DestroyWindow(hwnd_); }

  LRESULT Insert(int index, const char* text) {
    LVITEMA item{};
    item.mask = LVIF_TEXT;
    item.iItem = index;
    item.pszText = const_cast<char*>(text);
    return SendMessageA(hwnd_, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
  }
  LRESULT SetText(int row, int sub, const char* text) {
    LVITEMA item{};
    item.mask = LVIF_TEXT;
    item.iSubItem = sub;
    item.pszText = const_cast<char*>(text);
    return SendMessageA(hwnd_, LVM_SETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
  }
  std::string Text(int row, int sub, int max = 256) {
    std::string buf(max > 0 ? max : 1, 'X');
    LVITEMA item{};
    item.iSubItem = sub;
    item.pszText = &buf[0];
    item.cchTextMax = max;
    LRESULT n = SendMessageA(hwnd_, LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
    if (max <= 0) return buf;
    EXPECT_EQ(static_cast<size_t>(n), strlen(buf.c_str()));
    return buf.c_str();
  }
  LRESULT Count() { return SendMessageA(hwnd_, LVM_GETITEMCOUNT, 0, 0); }

  HWND hwnd_ = nullptr;
};

TEST_F(ListView, InsertPlacesRowsAndAppendsPastTheEnd) {
  EXPECT_EQ(Insert(0, "b"), 0);
  EXPECT_EQ(Insert(0, "a"), 0);   // index 0 inserts at the top
  EXPECT_EQ(Insert(99, "d"), 2);  // past the end appends and answers the new row
  EXPECT_EQ(Insert(2, "c"), 2);
  EXPECT_EQ(Insert(-1, "x"), -1);
  ASSERT_EQ(Count(), 4);
  EXPECT_EQ(Text(0, 0), "a");
  EXPECT_EQ(Text(1, 0), "b");
  EXPECT_EQ(Text(2, 0), "c");
  EXPECT_EQ(Text(3, 0), "d");
}

TEST_F(ListView, SubItemTextsAndMissingRows) {
  Insert(0, "name");
  EXPECT_TRUE(SetText(0, 1, "10.0KB\n"));
  EXPECT_TRUE(SetText(0, 4, "http://x/"));
  EXPECT_FALSE(SetText(1, 1, "nowhere"));  // no such row
  EXPECT_EQ(Text(0, 1), "10.0KB\n");
  EXPECT_EQ(Text(0, 2), "");  // never set
  EXPECT_EQ(Text(0, 4), "http://x/");
  EXPECT_EQ(Text(5, 0), "");
  EXPECT_TRUE(SetText(0, 2, nullptr));  // a null text reads as empty
  EXPECT_EQ(Text(0, 2), "");
  Insert(0, nullptr);
  EXPECT_EQ(Text(0, 0), "");
}

TEST_F(ListView, GetTextCopiesAtMostMaxMinusOneAndTerminates) {
  Insert(0, "abcdef");
  EXPECT_EQ(Text(0, 0, 4), "abc");
  EXPECT_EQ(Text(0, 0, 1), "");
  std::string untouched = Text(0, 0, 0);
  EXPECT_EQ(untouched, "X");  // no room at all: nothing written
}

TEST_F(ListView, DeleteOneAndAll) {
  Insert(0, "a");
  Insert(1, "b");
  Insert(2, "c");
  EXPECT_TRUE(SendMessageA(hwnd_, LVM_DELETEITEM, 1, 0));
  EXPECT_FALSE(SendMessageA(hwnd_, LVM_DELETEITEM, 7, 0));
  ASSERT_EQ(Count(), 2);
  EXPECT_EQ(Text(1, 0), "c");
  EXPECT_TRUE(SendMessageA(hwnd_, LVM_DELETEALLITEMS, 0, 0));
  EXPECT_EQ(Count(), 0);
}

TEST_F(ListView, ColumnsKeepTheirHeaders) {
  char name[] = "FileName";
  LVCOLUMNA column{};
  column.mask = LVCF_TEXT | LVCF_WIDTH;
  column.pszText = name;
  column.cx = 120;
  EXPECT_EQ(SendMessageA(hwnd_, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column)), 0);
  char buf[16] = {};
  LVCOLUMNA out{};
  out.mask = LVCF_TEXT | LVCF_WIDTH;
  out.pszText = buf;
  out.cchTextMax = sizeof buf;
  ASSERT_TRUE(SendMessageA(hwnd_, LVM_GETCOLUMNA, 0, reinterpret_cast<LPARAM>(&out)));
  EXPECT_STREQ(buf, "FileName");
  EXPECT_EQ(out.cx, 120);
  EXPECT_FALSE(SendMessageA(hwnd_, LVM_GETCOLUMNA, 1, reinterpret_cast<LPARAM>(&out)));
}

}  // namespace
