// TarnelPathParser: takes local file paths apart, proposes a default save path
// for a download, and states the two text limits of the whole system (256
// bytes for file names and paths, 65535 for links).
//
// The class has no data; construct an empty instance on the stack for the
// calls. No state is shared, so any number of threads may call at once. A
// separator in a path is either "/" or "\".
//
// Heap texts: the file-name, folder and extension results are allocated with
// malloc and released by the caller with free(). The one exception is the
// constant "null" that GetFileExtByFullPath may return: it does not begin with
// ".", as every allocated extension does, and must not be released.
#ifndef TARNEL_TARNELPATHPARSER_H
#define TARNEL_TARNELPATHPARSER_H

#include "tarnelparser_export.h"
#include "winport.h"

class TARNELPARSER_API TarnelPathParser {
 public:
  // A copy of what follows the last separator, or of the whole text when it
  // has none. Release with free(); null for a null text or without memory.
  const char* GetFileNameByFullPath(char* full_path);
  // A copy of what precedes the last separator (the separator excluded), or
  // of the whole text when it has none. Release with free().
  const char* GetFilePathByFullPath(char* full_path);
  // A copy of the text from its last "." (of the whole text, not only of the
  // last segment), the "." included; release with free(). When the last "."
  // is the first character: the constant "null", not to be released. Without
  // a ".": null.
  const char* GetFileExtByFullPath(char* full_path);
  // Fills out_path (out_size bytes, all of which are first zeroed) with the
  // default save path of name: the save root of this system, the folder
  // "Tarndown" and name (its control characters replaced by "_", as
  // TarnelSaveName::WithoutControls does), joined by the native separator.
  // The folder is created when missing (a failure to create it is ignored).
  // On Linux the root is the user's home directory ($HOME/Tarndown/name); on
  // Windows it is the drive root of the system directory (C:\Tarndown\name).
  // When the save root is unknown, or the whole path does not fit in out_size
  // bytes with its terminator, out_path is left empty: a cut path would name
  // another file.
  void GetDefaultSavePathByName(char* name, char* out_path, int out_size);

  unsigned long GetMaxPathLength() const;  // 256, terminator included
  unsigned long GetMaxUrlLength() const;   // 65535, terminator included
  // True when 1 <= length <= 256: the length lies within the path limit.
  bool IsMaxPathLength(unsigned long length) const;
  // True when 1 <= length <= 65535: the length lies within the link limit.
  bool IsMaxUrlLength(unsigned long length) const;
};

#endif  // TARNEL_TARNELPATHPARSER_H
