// winport's header must sit beside the system headers without clashes.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <string>

#include "winport.h"

// Pins the widths of the Windows types and the numeric values of constants, with the system
// headers included first. A wrong width stops the build, a wrong value fails the test at run time.
TEST(WinportHeader, TypesHaveTheirWindowsSizes) {
  static_assert(sizeof(DWORD) == 4, "DWORD is 32 bits");
  static_assert(sizeof(WORD) == 2, "WORD is 16 bits");
  static_assert(sizeof(LANGID) == 2, "LANGID is 16 bits");
  // Messages carry addresses in these types, such as an LVITEMA in lparam, so a narrower type
  // would cut the pointer.
  static_assert(sizeof(WPARAM) == sizeof(void*), "WPARAM is pointer-sized");
  static_assert(sizeof(LPARAM) == sizeof(void*), "LPARAM is pointer-sized");
  static_assert(sizeof(LRESULT) == sizeof(void*), "LRESULT is pointer-sized");
  EXPECT_EQ(MB_ICONERROR, 0x10u);
  EXPECT_EQ(SW_SHOWNORMAL, 1);
  EXPECT_EQ(LVM_INSERTITEMA, 0x1007u);
  EXPECT_EQ(LVM_SETITEMTEXTA, 0x102Eu);
  EXPECT_EQ(LVM_GETITEMTEXTA, 0x102Du);
  EXPECT_EQ(LVM_DELETEITEM, 0x1008u);
  EXPECT_EQ(LVM_DELETEALLITEMS, 0x1009u);
  EXPECT_EQ(LVM_GETITEMCOUNT, 0x1004u);
  EXPECT_EQ(CP_UTF8, 65001u);
}
