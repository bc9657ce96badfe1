// VXLanguage: the captions of the host's dialogs in the system's language.
//
// The language is read once, when the object is made: Chinese for the
// identifier 0x0804, English for every other. The tables are constant arrays
// owned by the library, valid while it is loaded, with no end marker; their
// entry counts are 4, 4, 6, 5 and 5 in the order of the getters below. Any
// thread may use an object; nothing but constant data is shared.
#ifndef TARNEL_VXLANGUAGE_H
#define TARNEL_VXLANGUAGE_H

#include "tarnellanguage_export.h"
#include "winport.h"

class TARNELLANGUAGE_API VXLanguage {
 public:
  VXLanguage();   // lang_id from GetSystemDefaultLangID
  ~VXLanguage();  // lang_id = 0, which selects English
  VXLanguage(const VXLanguage& other) = default;
  VXLanguage& operator=(const VXLanguage& other);

  wchar_t** GetMainDialogButtonStringTable();  // 4 entries
  wchar_t** GetNewTaskDilogStringTable();      // 4 entries
  wchar_t** GetAllTaskDilogStringTable();      // 6 entries
  wchar_t** GetDownloadingDilogStringTable();  // 5 entries
  wchar_t** GetDownloadOKDilogStringTable();   // 5 entries

 private:
  bool IsEnglishLanguage() const;

  LANGID lang_id;
};

#endif  // TARNEL_VXLANGUAGE_H
