/*
 * Turns the folder and file name asked for a download into absolute paths with links followed, and
 * refuses those outside a list of root folders or inside a few protected ones. The constructor
 * stores the roots in canonical form, because Inside compares paths as plain text. ResolveDir
 * settles and makes the folder; ResolveOut settles a name below a given folder. Both check a path
 * before creating it and again afterwards, and on refusal they return false with the reason in why
 * and the output path untouched.
 */
#include "DownloadRoots.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace tarnel_rpc {
namespace fs = std::filesystem;
namespace {

bool HasDotDot(const std::string& path) {
  for (const fs::path& part : fs::path(path))
    if (part == "..") return true;
  return false;
}

// Whether inner is folder or lies below it (both canonical).
bool Below(const std::string& inner, const std::string& folder) {
  if (inner == folder) return true;
  // "/" already ends in the slash that the last test looks for after the folder, so it needs its
  // own case.
  if (folder == "/") return true;
  // The character after the prefix must be a slash: "/data/dl2" starts with "/data/dl", but its
  // character at index 8 is '2', so it is not below it.
  return inner.size() > folder.size() && inner.compare(0, folder.size(), folder) == 0 &&
         inner[folder.size()] == '/';
}

std::string Home() {
  const char* home = getenv("HOME");
  return home != nullptr && home[0] == '/' ? home : "";
}

// The path with links followed as far as it exists; "" when it cannot be
// made out.
std::string Canonical(const std::string& path) {
  // weakly_canonical accepts a path whose tail does not exist yet, so a folder can be judged
  // before it is made. The error_code form lets a failure become "" instead of an exception.
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(fs::path(path), error);
  if (error) return "";
  std::string text = canonical.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

DownloadRoots::DownloadRoots(std::vector<std::string> roots) {
  for (const std::string& root : roots) {
    if (root.empty() || root[0] != '/') continue;
    std::error_code error;
    // A failure here is not fatal: the root is still kept if Canonical can make it out.
    fs::create_directories(root, error);
    std::string canonical = Canonical(root);
    if (!canonical.empty()) roots_.push_back(canonical);
  }
}

std::string DownloadRoots::DefaultDownloadFolder() {
  const char* xdg = getenv("XDG_DOWNLOAD_DIR");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const std::string home = Home();
  if (home.empty()) return "";
  const char* config = getenv("XDG_CONFIG_HOME");
  std::string dirs =
      (config != nullptr && config[0] == '/' ? std::string(config) : home + "/.config") +
      "/user-dirs.dirs";
  std::ifstream in(dirs);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    // The key is compared first, so back() is not reached on an empty line.
    if (line.compare(0, key.size(), key) != 0 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // With HOME as /home/u, the value "$HOME/Load" becomes "/home/u/Load". A value that still
    // holds a '$' is passed over below, since no other variable is expanded.
    if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
    if (!value.empty() && value[0] == '/' && value.find('$') == std::string::npos) return value;
  }
  return home + "/Downloads";
}

bool DownloadRoots::Forbidden(const std::string& canonical) {
  if (Below(canonical, "/etc")) return true;
  const std::string home = Home();
  if (home.empty()) return false;
  for (const char* folder : {"/.config/autostart", "/.config/systemd", "/.ssh"}) {
    // Canonicalised like the path under test, so a protected folder that is itself a link is
    // matched by its target.
    std::string forbidden = Canonical(home + folder);
    if (!forbidden.empty() && Below(canonical, forbidden)) return true;
  }
  return false;
}

bool DownloadRoots::Inside(const std::string& canonical) const {
  // An empty path means Canonical failed, and it is refused. The protected folders win even when a
  // root contains them.
  if (canonical.empty() || Forbidden(canonical)) return false;
  for (const std::string& root : roots_)
    if (Below(canonical, root)) return true;
  return false;
}

bool DownloadRoots::ResolveDir(const std::string& dir, const std::string& base, std::string* folder,
                               std::string* why) const {
  if (dir.empty() || dir.find('\0') != std::string::npos) {
    *why = "dir is empty";
    return false;
  }
  if (HasDotDot(dir)) {
    *why = "dir " + dir + " is refused: \"..\" is not allowed";
    return false;
  }
  const std::string asked = dir[0] == '/' ? dir : base + "/" + dir;
  const std::string canonical = Canonical(asked);
  // Checked before create_directories, so that a refused dir leaves no folder behind.
  if (!Inside(canonical)) {
    *why = "dir " + dir + " is refused: it is outside the allowed download folders";
    return false;
  }
  std::error_code error;
  fs::create_directories(canonical, error);
  // Made now: a link put in place meanwhile is followed once more.
  const std::string made = Canonical(canonical);
  if (!Inside(made) || !fs::is_directory(made, error)) {
    *why = "dir " + dir + " is refused: it is not a folder inside the allowed download folders";
    return false;
  }
  *folder = made;
  return true;
}

bool DownloadRoots::ResolveOut(const std::string& out, const std::string& folder, std::string* path,
                               std::string* why) const {
  // A leading slash must be refused here, because joining an absolute path with fs::path would
  // drop folder altogether.
  if (out.empty() || out[0] == '/' || out.find('\0') != std::string::npos) {
    *why = "out " + out + " is refused: it must be a name inside dir";
    return false;
  }
  for (const fs::path& part : fs::path(out)) {
    if (part == ".." || part == "." || part.empty()) {
      *why = "out " + out + " is refused: \"..\" and \".\" are not allowed";
      return false;
    }
  }
  if (out.back() == '/') {
    *why = "out " + out + " names a folder";
    return false;
  }
  // For folder "/data/dl" and out "a/b.iso", the parent is "/data/dl/a" and the result
  // "/data/dl/a/b.iso". Only the parent is canonicalised; the file name is put back on unchanged.
  const fs::path joined = fs::path(folder) / out;
  const std::string parent = Canonical(joined.parent_path().string());
  if (!Inside(parent)) {
    *why = "out " + out + " is refused: it is outside the allowed download folders";
    return false;
  }
  std::error_code error;
  fs::create_directories(parent, error);
  if (!Inside(Canonical(parent))) {
    *why = "out " + out + " is refused: it is outside the allowed download folders";
    return false;
  }
  const fs::path file = fs::path(parent) / joined.filename();
  // symlink_status looks at the link itself rather than its target. A file that does not exist yet
  // is no link and passes.
  if (fs::is_symlink(fs::symlink_status(file, error))) {
    *why = "out " + out + " is refused: it is a symbolic link";
    return false;
  }
  *path = file.string();
  return true;
}

}  // namespace tarnel_rpc
