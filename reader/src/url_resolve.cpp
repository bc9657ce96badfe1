/*
 * Turns a redirect-style reference into a full URL by resolving it against the URL it came from.
 * The cases run from most to least complete: an absolute link, one naming only a host, a bare
 * query or fragment, then a path. Only that last case merges with the base's directory and has its
 * dot segments removed.
 */
#include "url_resolve.h"

#include <ctype.h>

#include <vector>

namespace tarnel {
namespace {

// Length of "scheme://" at the start of link, or 0 when it has none.
size_t SchemePrefix(const std::string& link) {
  if (link.empty() || !isalpha(static_cast<unsigned char>(link[0]))) return 0;
  size_t i = 1;
  while (i < link.size() && (isalnum(static_cast<unsigned char>(link[i])) || link[i] == '+' ||
                             link[i] == '-' || link[i] == '.')) {
    ++i;
  }
  return link.compare(i, 3, "://") == 0 ? i + 3 : 0;
}

// RFC 3986 section 5.2.4, for a path that starts with "/".
std::string RemoveDotSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t pos = 1;
  bool trailing_slash = false;
  // The bound includes the size so that "/a/" yields a final empty segment, which keeps its
  // closing slash.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string segment = path.substr(pos, end - pos);
    bool last = end == path.size();
    if (segment == ".") {
      trailing_slash = last;
    } else if (segment == "..") {
      // A ".." above the root is dropped: "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(segment);
      trailing_slash = false;
    }
    pos = end + 1;
  }
  std::string result;
  for (const std::string& segment : out) result += "/" + segment;
  // A final dot segment names a directory: "/a/b/.." gives "/a/".
  if (trailing_slash || result.empty()) result += "/";
  return result;
}

// Splits reference into its path and what follows it ("?..." or "#...").
void SplitPath(const std::string& reference, std::string* path, std::string* rest) {
  size_t cut = reference.find_first_of("?#");
  *path = reference.substr(0, cut);
  *rest = cut == std::string::npos ? std::string() : reference.substr(cut);
}

}  // namespace

std::string ResolveLocation(const std::string& base, const std::string& location) {
  if (location.empty()) return base;
  if (SchemePrefix(location) != 0) return location;

  size_t authority_start = SchemePrefix(base);
  std::string scheme = authority_start != 0 ? base.substr(0, authority_start - 2) : "http:";
  if (location.compare(0, 2, "//") == 0) return scheme + location;

  size_t authority_end = base.find_first_of("/?#", authority_start);
  std::string origin = base.substr(0, authority_end);
  std::string base_path, base_rest;
  if (authority_end != std::string::npos) SplitPath(base.substr(authority_end), &base_path, &base_rest);
  if (base_path.empty()) base_path = "/";

  if (location[0] == '?') return origin + base_path + location;
  // The base's query stays; only its old fragment is replaced.
  if (location[0] == '#') return origin + base_path + base_rest.substr(0, base_rest.find('#')) + location;

  std::string path, rest;
  SplitPath(location, &path, &rest);
  // path is not empty here, as the cases above took a leading "?" or "#". With base path "/a/b",
  // "c" becomes "/a/c".
  if (path[0] != '/') path = base_path.substr(0, base_path.rfind('/') + 1) + path;
  return origin + RemoveDotSegments(path) + rest;
}

}  // namespace tarnel
