// Internal: resolving the "Location:" of a redirect against the current link.
#ifndef TARNEL_READER_URL_RESOLVE_H
#define TARNEL_READER_URL_RESOLVE_H

#include <string>

namespace tarnel_reader {

// The absolute link that location names when read relative to base, as
// uriparser resolves a reference (RFC 3986 section 5.2, with the
// compatibility reading of section 5.2.2 that takes "http:x" against an
// http base as relative): a link with its own scheme stands for itself,
// "//host/x" takes the scheme of base, "/x" its scheme and authority, "?q"
// its path, "x" and "../x" are read against the folder of its path; dot
// segments are removed. A location without a fragment takes the one of base
// (RFC 9110 section 10.2.2). Both are read as pasted links are (see
// tarnel_reader::UriText): the result keeps their own text, blanks and all,
// and the scheme as written. A base without "scheme://" ("host/path", as
// the probes take) reads as http and the result then has no scheme either,
// unless location brings one. An empty location gives base; a location or
// base that cannot be read gives location as it stands.
std::string ResolveLocation(const std::string& base, const std::string& location);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_URL_RESOLVE_H
