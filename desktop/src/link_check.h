// The new-task dialog's checks of what the user typed, with the language
// library's error box for each failure, and the unwrapping of other download
// tools' links.
#ifndef TARNEL_DESKTOP_LINK_CHECK_H
#define TARNEL_DESKTOP_LINK_CHECK_H

#include <QString>
#include <QStringList>

namespace tarnel_desktop {

// The plain link a thunder://, Flashget://, qqdl:// or fs2you:// link
// carries (nested forms too), or link itself when it is not wrapped. Empty
// when a wrapped link does not decode. Call it on the window's thread only
// (the parser keeps its results in buffers of its own).
QString UnwrapLink(const QString& link);

// The links of a text: one per line, blanks around them and empty lines
// dropped.
QStringList LinksOf(const QString& text);

// True for a link the engine downloads: http:// or https:// and more.
bool IsDownloadable(const QString& link);

// A file name proposed for link: the last part of its path, percent-decoded,
// or "index.html" when the path has none.
QString ProposedName(const QString& link);

enum class CheckFailure {
  kNone,
  kLinkEmpty,
  kLinkTooLong,
  kSavePathEmpty,
  kSavePathTooLong,
  kInvalidLink,
};

struct CheckedTask {
  QStringList links;  // unwrapped, in the order given
  QString folder;     // the save folder
  QString save_path;  // folder/name for one link with a name, else empty
  // Into the folder: an existing file of the answer's name is replaced
  // (else the download takes "name (1).ext").
  bool overwrite = false;
};

// The dialog's checks, in the order the dialog reads its fields: the links
// (empty, too long), the save path (empty, too long for the engine's record
// with the file name), each link (invalid once unwrapped). Shows the
// language library's box of the first failure (through MessageBoxW) and
// returns it; on kNone *out holds what to start.
CheckFailure CheckTask(const QString& links_text, const QString& name, const QString& folder,
                       CheckedTask* out);

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_LINK_CHECK_H
