// UiInterface: the engine's writes into the host's one report-style list-view
// control, which shows either the running downloads (the downloading view) or
// the finished ones (the finished view).
//
// All members are static. Every row operation belongs to one view and does
// nothing (counts answer 0, the query false) while that view is inactive. Any
// thread may call them, and each message has been handled when the call
// returns. winport's own list-view handles them on the calling thread, so a
// worker never waits for the control's thread, which hears of the changes
// from the control's notice (WP_LVN_ROWSCHANGED); a control with a window
// procedure of the host's own handles them on its thread, so a caller on
// another thread waits for it, and that thread must keep handling messages
// while downloads run. The window
// handle and the two view flags are each read and written whole; a sequence
// of calls is not atomic, so a view switch may interleave with a refill.
#ifndef TARNEL_UIINTERFACE_H
#define TARNEL_UIINTERFACE_H

#include <atomic>

#include "tarnelreader_export.h"
#include "winport.h"

class TARNELREADER_API UiInterface {
 public:
  // The host's list control; every row operation goes to it.
  static void InitDownloadHwnd(HWND hwnd);

  static void StartShowDown();  // downloading view active, finished view inactive
  static void StartShowDone();  // finished view active, downloading view inactive
  static void StopShowDown();   // downloading view inactive
  static void StopShowDone();   // finished view inactive
  static int IsStopShowDown();  // 1 while the downloading view is active, else 0
  static int IsStopShowDone();  // 1 while the finished view is active, else 0

  // Downloading view. Columns: file name, size, speed, progress, link. The
  // texts are lent for the call.
  static void InitDownloadUi(char* col0, char* col1, char* col2, char* col3, char* col4, int index);
  static void UpdateDownloadUi(char* speed, char* progress, int index);
  // True when the column 0 of some row begins with text, compared without
  // regard to letter case over the length of text. An empty text matches any
  // first row; a null text matches nothing.
  static bool QueryDownloadUi(char* text);
  static void RemoveDownloadUi(int index);
  static void RemoveAllDownloadUi();
  static int GetDownloadCountUi();

  // Finished view. Columns: file name, size, extension, save path, completion time.
  static void InitDownDoneUi(char* col0, char* col1, char* col2, char* col3, char* col4, int index);
  static void RemoveDownDoneUi(int index);
  static void RemoveAllDownDoneUi();
  static int GetDownDoneCountUi();

  // Shows hwnd in its normal state and makes it topmost, keeping its position
  // and size. Works on hwnd, not on the list control.
  static void ShowWindowAndTopMost(HWND hwnd);

 private:
  static void InsertRow(char* col0, char* col1, char* col2, char* col3, char* col4, int index);
  static void SetItemText(int index, int sub_item, char* text);
  static int CountRows();

  // Process-wide, zero at load. No lock: each is one word, read and written whole.
  static std::atomic<HWND> download_hwnd;
  static std::atomic<int> show_down;
  static std::atomic<int> show_done;
};

#endif  // TARNEL_UIINTERFACE_H
