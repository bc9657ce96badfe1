// The new-task dialog's own checks beside the language library's boxes: why
// a link cannot be downloaded, why a file name is refused, and the name a
// download takes when its file exists already. Each gives the reason in the
// user's language (empty when there is none), for a label beside the field.
// Call them on the window's thread (the link parser keeps buffers of its
// own).
#ifndef TARNEL_DESKTOP_TASK_CHECKS_H
#define TARNEL_DESKTOP_TASK_CHECKS_H

#include <QString>
#include <QStringList>

namespace tarnel_desktop {

// Why link (as typed; a wrapped link is unwrapped first) cannot be
// downloaded: a wrapped link that does not decode, a scheme other than
// http:// and https://, a missing or malformed host, a port that is not a
// number from 1 to 65535. Empty for a link the engine takes.
QString LinkProblem(const QString& link);

// Why name cannot be the file's name: empty, "." or "..", a "/" in it, a
// control character, longer than 255 bytes, or one of the download
// history's own file names. Empty when it is fine.
QString NameProblem(const QString& name);

// What happens when the file a download would write exists already.
enum class ExistingFile {
  kRename,   // "name (1).ext", the first free one (the default)
  kReplace,  // the file is written anew
  kSkip,     // the link is not started
};

// The path of name in folder that no file takes yet, nor any of taken:
// folder/name itself, else "name (1).ext", "name (2).ext", ...
QString FreeName(const QString& folder, const QString& name,
                 const QStringList& taken = QStringList());

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_TASK_CHECKS_H
