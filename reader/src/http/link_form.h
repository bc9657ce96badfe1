// Internal: a link as people paste it, read with uriparser (RFC 3986) into
// the forms the engine needs: what it shows and stores, what it requests,
// and whose credentials it carries.
#ifndef TARNEL_READER_LINK_FORM_H
#define TARNEL_READER_LINK_FORM_H

#include <uriparser/Uri.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace tarnel_reader {

struct LinkForm {
  // The link as given, less its userinfo ("user:password@"): what the rows,
  // the list and the probe show and store.
  std::string shown;
  // What TarnelHttpParser::ParseUrl is given for the request: the scheme in
  // lower case (RFC 3986 section 3.1), no userinfo, no fragment (RFC 9110
  // section 7.1: it is never sent), and in the path and query every blank,
  // control, byte of 0x80 and above, and "%" that starts no escape, written
  // as %XX (RFC 3986 section 2.1; RFC 9112 section 3.2). Escapes already
  // there stay as they are, and so does the host; an empty port is left out
  // and an empty path is "/" (RFC 9112 section 3.2.1).
  std::string request;
  // request before its path and query are encoded: the text the file name
  // is taken from, so that "a b.bin" is named as it was pasted.
  std::string named;
  // "scheme://host:port" with scheme and host in lower case and the
  // scheme's default port written out: the origin credentials belong to
  // (RFC 6454 section 4). Empty for a link without scheme and host.
  std::string origin;
  // The userinfo's user and password, percent-decoded, joined by ":" for
  // Basic authentication (RFC 7617 section 2). has_credentials is false
  // without a userinfo and with an empty one.
  bool has_credentials = false;
  std::string credentials;
};

// Reads link through UriText. A link that does not parse even with its
// stray characters escaped, or one without scheme and host (the probes take
// "host/path"), keeps its text:
// it loses only its fragment and anything up to an "@" in its authority,
// has its path and query encoded as above, and carries no credentials.
LinkForm ReadLink(const std::string& link);

// The header line "Authorization: Basic <base64 of credentials>\r\n" (RFC
// 7617 section 2).
std::string BasicAuthorizationLine(const std::string& credentials);

// A link's text and uriparser's parse of it. Characters that a pasted link
// holds but RFC 3986 does not allow where they stand (blanks, controls,
// bytes of 0x80 and above, a "%" that starts no escape, "[" or "]" outside
// the host, a second "#", every "@" of the authority but its last) are
// escaped as %XX in the text that is parsed; Given maps the parse's ranges
// back to the link's own text. With opaque_authority, an authority that
// still does not parse (an IPv6 address with a zone, which uriparser does
// not take) is parsed as a one-letter host whose given text is the whole
// authority: enough to resolve a reference against it.
class UriText {
 public:
  explicit UriText(const std::string& link, bool opaque_authority = false);
  ~UriText();
  UriText(const UriText&) = delete;
  UriText& operator=(const UriText&) = delete;

  bool parsed() const { return parsed_; }
  const UriUriA& uri() const { return uri_; }
  // True when range points into this link's parsed text.
  bool Holds(const UriTextRangeA& range) const;
  // The link's own text of range (which Holds).
  std::string Given(const UriTextRangeA& range) const;
  // The parsed (escaped) text of range.
  static std::string Parsed(const UriTextRangeA& range);

 private:
  bool Parse(const std::string& link, bool opaque_authority);

  std::string given_;
  std::string parsed_text_;
  std::vector<size_t> from_;  // offset in given_ of each byte of parsed_text_, and of its end
  UriUriA uri_{};
  bool parsed_ = false;
};

struct ComposeOptions {
  bool userinfo = true;
  bool fragment = true;
  bool lower_scheme = false;
  // As LinkForm::request says: the path and query encoded, a "/" for an
  // empty path, an empty port left out.
  bool request = false;
};

// Writes uri as RFC 3986 section 5.3 recomposes it, from the given text of
// its ranges as found in sources (a range no source holds is written as it
// stands). uriToStringA is not used: it writes an IPv4 or IPv6 host from its
// parsed bytes ("[::1]" becomes "[0000:...:0001]"), not as it was given.
std::string ComposeLink(const UriUriA& uri, std::initializer_list<const UriText*> sources,
                        const ComposeOptions& options);

// True when link starts with "scheme://" (RFC 3986 section 3).
bool HasSchemeAndAuthority(const std::string& link);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_LINK_FORM_H
