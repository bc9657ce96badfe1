// Choosing where a download goes: the file name that a server offers is not
// trusted, and an existing file is not overwritten unless asked.
#ifndef TARNDOWN_SAVE_NAME_H
#define TARNDOWN_SAVE_NAME_H

#include <set>
#include <string>

namespace tarndown {

// A name that is safe to create inside a folder: the last path segment of
// offered (either separator), without control characters, without leading
// dots and spaces or trailing dots and spaces, at most 255 bytes (cut at a
// UTF-8 character boundary). When nothing usable is left, the same for
// fallback, and "download" when that is unusable too.
std::string SafeFileName(const std::string& offered, const std::string& fallback);

// The path of name inside folder ("" is the current folder). Unless
// overwrite, an existing file gives "name (1).ext", "name (2).ext", ... for
// the first that does not exist.
std::string FreePath(const std::string& folder, const std::string& name, bool overwrite);
// The same, where every path in taken counts as existing even with overwrite:
// taken holds the paths that this run already writes to, whose files may not
// be on disk yet.
std::string FreePath(const std::string& folder, const std::string& name, bool overwrite,
                     const std::set<std::string>& taken);

// True when path names one of the task database files of the current
// folder (VXDownload.db, VXDownDone.db), however it is spelled.
bool IsTaskDatabase(const std::string& path);

// The file-name part of a link's path, or of a relative reference such as a
// "Location:" value: after the last "/", before "?" or "#", percent-decoded.
// Empty for a link that ends in "/" or has no path.
std::string NameFromLink(const std::string& link);

}  // namespace tarndown

#endif  // TARNDOWN_SAVE_NAME_H
