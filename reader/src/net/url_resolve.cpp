#include "net/url_resolve.h"

#include <uriparser/Uri.h>

#include "http/link_form.h"

namespace tarnel_reader {

std::string ResolveLocation(const std::string& base, const std::string& location) {
  using tarnel_reader::UriText;
  if (location.empty()) return base;
  // An authority uriparser does not take (an IPv6 address with a zone) is
  // copied into the result as a whole; resolution never looks inside it.
  UriText reference(location, true);
  if (!reference.parsed()) return location;

  static const char kBareScheme[] = "http://";
  bool bare = !tarnel_reader::HasSchemeAndAuthority(base);
  UriText absolute(bare ? kBareScheme + base : base, true);
  if (!absolute.parsed() || absolute.uri().scheme.first == nullptr) return location;

  UriUriA resolved;
  if (uriAddBaseUriExA(&resolved, &reference.uri(), &absolute.uri(),
                       URI_RESOLVE_IDENTICAL_SCHEME_COMPAT) != URI_SUCCESS) {
    return location;
  }
  if (resolved.fragment.first == nullptr) resolved.fragment = absolute.uri().fragment;
  std::string text = tarnel_reader::ComposeLink(resolved, {&absolute, &reference},
                                                tarnel_reader::ComposeOptions{});
  uriFreeUriMembersA(&resolved);
  if (bare && reference.uri().scheme.first == nullptr) text.erase(0, sizeof kBareScheme - 1);
  return text;
}

}  // namespace tarnel_reader
