// DownloadRoots: the folders a remote request may save into. A request's
// dir and out are taken only when the file they name lies inside one of
// them once every symbolic link on the way is followed; a ".." anywhere, a
// relative out that climbs out, and the folders that start programs or
// hold settings (/etc, ~/.config/autostart, ~/.config/systemd, ~/.ssh) are
// refused whatever the roots say.
#ifndef TARNEL_RPC_DOWNLOAD_ROOTS_H
#define TARNEL_RPC_DOWNLOAD_ROOTS_H

#include <string>
#include <vector>

namespace tarnel_rpc {

class DownloadRoots {
 public:
  // roots: absolute folders, made when missing; relative ones are dropped.
  explicit DownloadRoots(std::vector<std::string> roots);

  // The user's download folder: $XDG_DOWNLOAD_DIR, else the one
  // ~/.config/user-dirs.dirs names, else ~/Downloads.
  static std::string DefaultDownloadFolder();

  // dir as a request gives it (absolute, or relative to base) as the
  // folder it names once links are followed, into *folder, made when
  // missing; false with why in English when it is outside every root.
  bool ResolveDir(const std::string& dir, const std::string& base, std::string* folder,
                  std::string* why) const;
  // The file out names in folder (a folder ResolveDir gave), into *path:
  // a relative name whose parts are neither "" nor "." nor "..", whose
  // folders stay inside a root. False with why otherwise.
  bool ResolveOut(const std::string& out, const std::string& folder, std::string* path,
                  std::string* why) const;

  const std::vector<std::string>& roots() const { return roots_; }

 private:
  bool Inside(const std::string& canonical) const;
  static bool Forbidden(const std::string& canonical);

  std::vector<std::string> roots_;  // canonical
};

}  // namespace tarnel_rpc

#endif  // TARNEL_RPC_DOWNLOAD_ROOTS_H
