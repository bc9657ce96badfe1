// tarndown's names for the rules of TarnelSaveName (the parsing library),
// which the engine's start into a folder follows too.
#ifndef TARNDOWN_SAVE_NAME_H
#define TARNDOWN_SAVE_NAME_H

#include <set>
#include <string>

#include "TarnelSaveName.h"

namespace tarndown {

inline std::string SafeFileName(const std::string& offered, const std::string& fallback) {
  return TarnelSaveName::SafeFileName(offered, fallback);
}
inline std::string FreePath(const std::string& folder, const std::string& name, bool overwrite,
                            const std::set<std::string>& taken = std::set<std::string>()) {
  return TarnelSaveName::FreePath(folder, name, overwrite, taken);
}
inline std::string NameFromLink(const std::string& link) {
  return TarnelSaveName::NameFromLink(link);
}

}  // namespace tarndown

#endif  // TARNDOWN_SAVE_NAME_H
