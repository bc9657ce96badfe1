// Taking local paths apart, the default save path, and the text limits.
#include <cstdlib>
#include <cstring>
#include <string>

#include "TarnelPathParser.h"
#include "TarnelSaveName.h"

namespace {

constexpr unsigned long kMaxPathLength = 256;
constexpr unsigned long kMaxUrlLength = 65535;
constexpr char kSaveFolder[] = "Tarndown";
constexpr char kNoExtension[] = "null";

// The last "/" or "\" of text, or null.
const char* LastSeparator(const char* text) {
  const char* slash = strrchr(text, '/');
  const char* backslash = strrchr(text, '\\');
  if (slash == nullptr) return backslash;
  if (backslash == nullptr) return slash;
  return slash > backslash ? slash : backslash;
}

// A malloc'd copy of len bytes of text, terminated; null without memory.
char* CopyOut(const char* text, size_t len) {
  char* copy = static_cast<char*>(malloc(len + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

}  // namespace

const char* TarnelPathParser::GetFileNameByFullPath(char* full_path) {
  if (full_path == nullptr) return nullptr;
  const char* sep = LastSeparator(full_path);
  const char* name = sep != nullptr ? sep + 1 : full_path;
  return CopyOut(name, strlen(name));
}

const char* TarnelPathParser::GetFilePathByFullPath(char* full_path) {
  if (full_path == nullptr) return nullptr;
  const char* sep = LastSeparator(full_path);
  size_t len = sep != nullptr ? static_cast<size_t>(sep - full_path) : strlen(full_path);
  return CopyOut(full_path, len);
}

const char* TarnelPathParser::GetFileExtByFullPath(char* full_path) {
  if (full_path == nullptr) return nullptr;
  const char* dot = strrchr(full_path, '.');
  if (dot == nullptr) return nullptr;
  if (dot == full_path) return kNoExtension;
  return CopyOut(dot, strlen(dot));
}

void TarnelPathParser::GetDefaultSavePathByName(char* name, char* out_path, int out_size) {
  if (out_path == nullptr || out_size <= 0) return;
  memset(out_path, 0, static_cast<size_t>(out_size));
  try {
    // winport knows where downloads go on this system and which separator
    // joins the parts; an unknown root leaves the output empty.
    DWORD needed = WpGetSaveRoot(0, nullptr);
    if (needed <= 1) return;
    std::string root(needed, '\0');
    DWORD len = WpGetSaveRoot(needed, &root[0]);
    if (len == 0 || len >= needed) return;
    root.resize(len);

    std::string folder = root + kSaveFolder + WpPathSeparator();
    if (!PathFileExistsA(folder.c_str())) CreateDirectoryA(folder.c_str(), nullptr);

    // The name may be a server's: no control character goes into the path.
    std::string path = folder + TarnelSaveName::WithoutControls(name != nullptr ? name : "");
    if (path.size() >= static_cast<size_t>(out_size)) return;
    memcpy(out_path, path.c_str(), path.size() + 1);
  } catch (...) {
    // Out of memory: the output stays empty.
  }
}

unsigned long TarnelPathParser::GetMaxPathLength() const { return kMaxPathLength; }

unsigned long TarnelPathParser::GetMaxUrlLength() const { return kMaxUrlLength; }

bool TarnelPathParser::IsMaxPathLength(unsigned long length) const {
  return length >= 1 && length <= kMaxPathLength;
}

bool TarnelPathParser::IsMaxUrlLength(unsigned long length) const {
  return length >= 1 && length <= kMaxUrlLength;
}
