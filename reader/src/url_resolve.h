// Internal: resolving the "Location:" of a redirect against the current link.
#ifndef TARNEL_READER_URL_RESOLVE_H
#define TARNEL_READER_URL_RESOLVE_H

#include <string>

namespace tarnel {

// The absolute link that location names when read relative to base
// (RFC 3986 section 5.2, for the forms servers send): a link with its own
// "scheme://" stands as it is; "//host/x" takes the scheme of base; "/x" the
// scheme and authority of base; "?q" the path of base; "x" and "../x" are
// resolved against the folder of base's path, dot segments removed. An empty
// location gives base.
std::string ResolveLocation(const std::string& base, const std::string& location);

}  // namespace tarnel

#endif  // TARNEL_READER_URL_RESOLVE_H
