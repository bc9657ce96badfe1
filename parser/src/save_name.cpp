#include <errno.h>
#include <sys/stat.h>

#include <filesystem>

#include "TarnelSaveName.h"
#include "char_scan.h"

namespace {

using tarnel_parser::HexValue;

constexpr size_t kMaxName = 255;  // bytes in a name on Linux file systems

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string Clean(const std::string& offered) {
  std::string name = offered;
  size_t sep = name.find_last_of("/\\");
  if (sep != std::string::npos) name = name.substr(sep + 1);
  std::string out = TarnelSaveName::WithoutControls(name);
  size_t begin = out.find_first_not_of(". ");
  if (begin == std::string::npos) return std::string();
  out.erase(0, begin);
  if (out.size() > kMaxName) {
    size_t cut = kMaxName;
    // Do not leave half a UTF-8 character at the end.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  // Trimmed after the cut, which may leave a "." or a blank at the end.
  out.erase(out.find_last_not_of(". ") + 1);
  return out;
}

}  // namespace

std::string TarnelSaveName::WithoutControls(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const size_t length = tarnel_parser::Utf8CharLength(name, i);
    if (length == 0) {
      out += c >= 0x80 && c <= 0x9F ? '_' : static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F ||
               (c == 0xC2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F)) {
      out += '_';
      i += length;
    } else {
      out.append(name, i, length);
      i += length;
    }
  }
  return out;
}

std::string TarnelSaveName::SafeFileName(const std::string& offered, const std::string& fallback) {
  std::string name = Clean(offered);
  if (name.empty()) name = Clean(fallback);
  if (name.empty()) name = "download";
  return name;
}

bool TarnelSaveName::IsTaskDatabase(const std::string& path) {
  // A path that is not there and whose last part is an ordinary name other
  // than the files' keeps that name however its folders are spelled: it
  // cannot be one of them, and the folders need not be made canonical.
  const std::string name = std::filesystem::path(path).filename().string();
  struct stat st;
  if (!name.empty() && name != "." && name != ".." && name != "VXDownload.db" &&
      name != "VXDownDone.db" && lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return false;
  }
  std::error_code error;
  std::filesystem::path target = std::filesystem::weakly_canonical(path, error);
  if (error) return false;
  for (const char* file : {"VXDownload.db", "VXDownDone.db"}) {
    std::filesystem::path db =
        std::filesystem::weakly_canonical(std::filesystem::current_path(error) / file, error);
    if (!error && db == target) return true;
  }
  return false;
}

std::string TarnelSaveName::FreePath(const std::string& folder, const std::string& name,
                                     bool overwrite, const std::set<std::string>& taken) {
  std::string prefix = folder;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  auto usable = [&](const std::string& path) {
    // The task database files are never a download's target, whatever the
    // server names its file and even with overwrite.
    if (IsTaskDatabase(path)) return false;
    return taken.count(path) == 0 && (overwrite || !Exists(path));
  };
  std::string path = prefix + name;
  if (usable(path)) return path;
  size_t dot = name.find_last_of('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int n = 1;; ++n) {
    path = prefix + stem + " (" + std::to_string(n) + ")" + ext;
    if (usable(path)) return path;
  }
}

std::string TarnelSaveName::NameFromLink(const std::string& link) {
  std::string rest = link.substr(0, link.find_first_of("?#"));
  size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    // Skip the host: a link without a path names no file.
    size_t slash = rest.find('/', scheme + 3);
    if (slash == std::string::npos) return std::string();
    rest = rest.substr(slash);
  } else if (rest.compare(0, 2, "//") == 0) {
    size_t slash = rest.find('/', 2);
    if (slash == std::string::npos) return std::string();
    rest = rest.substr(slash);
  }
  rest = rest.substr(rest.find_last_of('/') + 1);
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && HexValue(rest[i + 1]) >= 0 &&
        HexValue(rest[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2]));
      i += 2;
    } else {
      out += rest[i];
    }
  }
  return out;
}
