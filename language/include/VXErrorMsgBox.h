// VXErrorMsgBox: the host's seven error message boxes.
//
// Each call reads the system's language at that moment, shows its text with
// the caption "Error" (or "提示" in Chinese) and MB_ICONERROR, owned by the
// calling thread's active window if it has one, and blocks until the box is
// closed. Callable from any thread.
#ifndef TARNEL_VXERRORMSGBOX_H
#define TARNEL_VXERRORMSGBOX_H

#include "tarnellanguage_export.h"

class TARNELLANGUAGE_API VXErrorMsgBox {
 public:
  static void ShowDownUrlEmptyErrorMsg();
  static void ShowDownUrlTooLongErrorMsg();
  static void ShowSavePathEmptyErrorMsg();
  static void ShowSavePathTooLongErrorMsg();
  static void ShowWareInternalErrorMsg();
  static void ShowInvalidUrlErrorMsg();
  static void ShowFileCorruptionErrorMsg();
};

#endif  // TARNEL_VXERRORMSGBOX_H
