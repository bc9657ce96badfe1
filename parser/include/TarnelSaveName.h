// TarnelSaveName: where a download goes when the server names its file.
//
// A name that a server offers is not trusted: only a plain name inside the
// chosen folder is kept, and an existing file is not overwritten unless
// asked. The engine's start into a folder and tarndown use these rules; the
// operations are static, keep no state and may be called from any thread.
#ifndef TARNEL_TARNELSAVENAME_H
#define TARNEL_TARNELSAVENAME_H

#include <set>
#include <string>

#include "tarnelparser_export.h"

class TARNELPARSER_API TarnelSaveName {
 public:
  // A name that is safe to create inside a folder: the last path segment of
  // offered (either separator), its control characters replaced (as
  // WithoutControls does), without leading
  // dots and spaces or trailing dots and spaces, at most 255 bytes (cut at a
  // UTF-8 character boundary). When nothing usable is left, the same for
  // fallback, and "download" when that is unusable too.
  static std::string SafeFileName(const std::string& offered, const std::string& fallback);

  // The path of name inside folder ("" is the current folder). Unless
  // overwrite, an existing file gives "name (1).ext", "name (2).ext", ... for
  // the first that does not exist. Every path in taken counts as existing
  // even with overwrite (paths already being written, whose files may not be
  // on disk yet), and so do the task database files (IsTaskDatabase).
  static std::string FreePath(const std::string& folder, const std::string& name, bool overwrite,
                              const std::set<std::string>& taken = std::set<std::string>());

  // The file-name part of a link's path, or of a relative reference such as
  // a "Location:" value: after the last "/", before "?" or "#",
  // percent-decoded. Empty for a link that ends in "/" or has no path.
  static std::string NameFromLink(const std::string& link);

  // name with each control character replaced by "_": the C0 controls, DEL,
  // the C1 controls U+0080 to U+009F (two bytes in UTF-8), and the bytes
  // 0x80 to 0x9F that are not part of a UTF-8 character (C1 controls to a
  // terminal that reads 8-bit text). Every other byte stays, so a name keeps
  // its letters in any script and its bidirectional marks (which only
  // printing must not show raw).
  static std::string WithoutControls(const std::string& name);

  // True when path names one of the task database files of the current
  // folder (VXDownload.db, VXDownDone.db), however it is spelled.
  static bool IsTaskDatabase(const std::string& path);
};

#endif  // TARNEL_TARNELSAVENAME_H
