// Reading pasted links with uriparser: the shown, requested and named forms,
// the origin and the credentials of a link.
#include "http/link_form.h"

#include <openssl/evp.h>
#include <string.h>

#include <algorithm>

namespace tarnel_reader {
namespace {

constexpr size_t kNone = std::string::npos;
const char kHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// RFC 3986 section 2.3 and 2.2.
bool IsUnreserved(unsigned char c) {
  return IsAlnum(c) || (c != '\0' && strchr("-._~", c) != nullptr);
}
bool IsSubDelim(unsigned char c) { return c != '\0' && strchr("!$&'()*+,;=", c) != nullptr; }
// A "%" followed by two hex digits (RFC 3986 section 2.1).
bool StartsEscape(const std::string& text, size_t at) {
  return text[at] == '%' && at + 2 < text.size() && IsHex(text[at + 1]) && IsHex(text[at + 2]);
}
// Bytes a link may hold nowhere as they are.
bool NeverAllowed(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || strchr("\"<>\\^`{|}", c) != nullptr;
}
// Bytes that cannot stand in a request target as they are.
bool NotInTarget(unsigned char c) { return c <= 0x20 || c >= 0x7F; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), Lower);
  return text;
}

// A link split as RFC 3986 appendix B splits any text: offsets of the ":"
// behind the scheme, of the authority behind "//" (its userinfo ending at
// its last "@", so that an "@" of a password stays in it), of the path and
// of the "#" before the fragment.
struct Split {
  size_t scheme_end = kNone;
  size_t authority_begin = kNone;
  size_t authority_end = kNone;
  size_t at = kNone;
  size_t path_begin = 0;
  size_t hash = kNone;
};

Split SplitText(const std::string& text) {
  Split split;
  size_t pos = 0;
  size_t delimiter = text.find_first_of(":/?#");
  if (delimiter != kNone && delimiter > 0 && text[delimiter] == ':') {
    split.scheme_end = delimiter;
    pos = delimiter + 1;
  }
  split.hash = text.find('#', pos);
  split.path_begin = pos;
  if (text.compare(pos, 2, "//") == 0) {
    split.authority_begin = pos + 2;
    split.authority_end = text.find_first_of("/?#", split.authority_begin);
    if (split.authority_end == kNone) split.authority_end = text.size();
    for (size_t i = split.authority_begin; i < split.authority_end; ++i) {
      if (text[i] == '@') split.at = i;
    }
    split.path_begin = split.authority_end;
  }
  return split;
}

// Appends text with the bytes that cannot stand in a request target, and
// each "%" that starts no escape, written as %XX.
void AppendTarget(const std::string& text, std::string* out) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (NotInTarget(c) || (c == '%' && !StartsEscape(text, i))) {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

// The forms of a link uriparser could not read, or without scheme and host.
LinkForm TextForms(const std::string& link) {
  Split split = SplitText(link);
  LinkForm form;
  form.shown = link;
  if (split.at != kNone) {
    form.shown.erase(split.authority_begin, split.at + 1 - split.authority_begin);
  }
  // The shown text split again: its offsets lack the userinfo.
  split = SplitText(form.shown);
  std::string named = form.shown.substr(0, split.hash);
  if (split.scheme_end != kNone && split.authority_begin != kNone) {
    std::transform(named.begin(), named.begin() + static_cast<std::ptrdiff_t>(split.scheme_end),
                   named.begin(), Lower);
  }
  form.named = named;
  size_t target = std::min(split.path_begin, named.size());
  form.request = named.substr(0, target);
  AppendTarget(named.substr(target), &form.request);
  return form;
}

bool HasHost(const UriUriA& uri) {
  return uri.hostText.first != nullptr || uri.hostData.ip4 != nullptr ||
         uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr;
}

bool Bracketed(const UriUriA& uri) {
  return uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr;
}

// The percent-decoded text of an escaped range.
std::string Decoded(const UriTextRangeA& range) {
  std::vector<char> text(range.first, range.afterLast);
  text.push_back('\0');
  const char* end = uriUnescapeInPlaceExA(text.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  return std::string(text.data(), static_cast<size_t>(end - text.data()));
}

}  // namespace

UriText::UriText(const std::string& link, bool opaque_authority) : given_(link) {
  parsed_ = Parse(link, false) || (opaque_authority && Parse(link, true));
}

UriText::~UriText() {
  if (parsed_) uriFreeUriMembersA(&uri_);
}

bool UriText::Parse(const std::string& link, bool opaque_authority) {
  Split split = SplitText(link);
  if (opaque_authority && split.authority_begin == kNone) return false;
  parsed_text_.clear();
  from_.clear();
  auto keep = [&](size_t at) {
    parsed_text_.push_back(link[at]);
    from_.push_back(at);
  };
  auto escape = [&](size_t at) {
    unsigned char c = static_cast<unsigned char>(link[at]);
    parsed_text_.push_back('%');
    parsed_text_.push_back(kHex[c >> 4]);
    parsed_text_.push_back(kHex[c & 15]);
    from_.insert(from_.end(), 3, at);
  };
  for (size_t i = 0; i < link.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(link[i]);
    bool escape_start = c == '%' && StartsEscape(link, i);
    if (split.scheme_end != kNone && i <= split.scheme_end) {
      keep(i);  // the scheme and its ":" are left to the parser to judge
    } else if (split.authority_begin != kNone && i >= split.authority_begin &&
               i < split.authority_end) {
      if (opaque_authority) {
        if (i == split.authority_begin) {
          parsed_text_.push_back('x');
          from_.push_back(i);
        }
        continue;
      }
      bool userinfo = split.at != kNone && i < split.at;
      bool allowed = userinfo ? IsUnreserved(c) || IsSubDelim(c) || c == ':' || escape_start
                              : !NeverAllowed(c) && (c != '%' || escape_start);
      if (allowed) {
        keep(i);
      } else {
        escape(i);
      }
    } else if (i == split.hash) {
      keep(i);
    } else {
      // Path, query and fragment: pchar, "/" and "?" (RFC 3986 section 3.3).
      bool allowed = IsUnreserved(c) || IsSubDelim(c) ||
                     (c != '\0' && strchr(":@/?", c) != nullptr) || escape_start;
      if (allowed) {
        keep(i);
      } else {
        escape(i);
      }
    }
  }
  from_.push_back(link.size());

  const char* error = nullptr;
  const char* first = parsed_text_.c_str();
  // On an error uriparser frees what it had made of the link itself.
  return uriParseSingleUriExA(&uri_, first, first + parsed_text_.size(), &error) == URI_SUCCESS;
}

bool UriText::Holds(const UriTextRangeA& range) const {
  const char* begin = parsed_text_.c_str();
  return range.first != nullptr && range.first >= begin &&
         range.afterLast <= begin + parsed_text_.size() && range.first <= range.afterLast;
}

std::string UriText::Given(const UriTextRangeA& range) const {
  // uriparser points an empty part that is present (a ":" with no port
  // behind it) at a text of its own: there is nothing to map back then.
  if (!Holds(range)) return Parsed(range);
  size_t first = static_cast<size_t>(range.first - parsed_text_.c_str());
  size_t after = static_cast<size_t>(range.afterLast - parsed_text_.c_str());
  return given_.substr(from_[first], from_[after] - from_[first]);
}

std::string UriText::Parsed(const UriTextRangeA& range) {
  if (range.first == nullptr) return std::string();
  return std::string(range.first, range.afterLast);
}

std::string ComposeLink(const UriUriA& uri, std::initializer_list<const UriText*> sources,
                        const ComposeOptions& options) {
  auto given = [&](const UriTextRangeA& range) {
    for (const UriText* source : sources) {
      if (source->Holds(range)) return source->Given(range);
    }
    return UriText::Parsed(range);
  };
  std::string out;
  if (uri.scheme.first != nullptr) {
    out += options.lower_scheme ? Lowered(given(uri.scheme)) : given(uri.scheme);
    out += ':';
  }
  if (HasHost(uri)) {
    out += "//";
    if (options.userinfo && uri.userInfo.first != nullptr) out += given(uri.userInfo) + "@";
    out += Bracketed(uri) ? "[" + given(uri.hostText) + "]" : given(uri.hostText);
    // An empty port is the scheme's default (RFC 3986 section 3.2.3); the
    // request leaves it out rather than have it read as port 0.
    bool empty_port = uri.portText.first == uri.portText.afterLast;
    if (uri.portText.first != nullptr && !(options.request && empty_port)) {
      out += ":" + given(uri.portText);
    }
  }
  std::string target;
  if (uri.absolutePath || (uri.pathHead != nullptr && HasHost(uri))) target += '/';
  for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr; segment = segment->next) {
    target += given(segment->text);
    if (segment->next != nullptr) target += '/';
  }
  if (uri.query.first != nullptr) target += "?" + given(uri.query);
  // A request's path is never empty (RFC 9112 section 3.2.1).
  if (options.request && HasHost(uri) && (target.empty() || target[0] == '?')) {
    target.insert(0, "/");
  }
  if (options.request) {
    AppendTarget(target, &out);
  } else {
    out += target;
  }
  if (options.fragment && uri.fragment.first != nullptr) out += "#" + given(uri.fragment);
  return out;
}

bool HasSchemeAndAuthority(const std::string& link) {
  Split split = SplitText(link);
  return split.scheme_end != kNone && split.authority_begin != kNone;
}

LinkForm ReadLink(const std::string& link) {
  UriText text(link);
  const UriUriA& uri = text.uri();
  if (!text.parsed() || uri.scheme.first == nullptr || !HasHost(uri)) return TextForms(link);

  ComposeOptions shown;
  shown.userinfo = false;
  ComposeOptions named = shown;
  named.fragment = false;
  named.lower_scheme = true;
  ComposeOptions request = named;
  request.request = true;
  LinkForm form;
  form.shown = ComposeLink(uri, {&text}, shown);
  form.named = ComposeLink(uri, {&text}, named);
  form.request = ComposeLink(uri, {&text}, request);

  std::string scheme = Lowered(text.Given(uri.scheme));
  std::string port = uri.portText.first != nullptr ? text.Given(uri.portText) : "";
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  std::string host = Lowered(text.Given(uri.hostText));
  form.origin = scheme + "://" + (Bracketed(uri) ? "[" + host + "]" : host) + ":" + port;

  if (uri.userInfo.first != nullptr && uri.userInfo.first != uri.userInfo.afterLast) {
    // The user ends at the first ":" (RFC 7617 section 2: it cannot hold
    // one); each side is decoded on its own, so an escaped ":" stays data.
    const char* colon = std::find(uri.userInfo.first, uri.userInfo.afterLast, ':');
    form.credentials = Decoded(UriTextRangeA{uri.userInfo.first, colon}) + ":";
    if (colon != uri.userInfo.afterLast) {
      form.credentials += Decoded(UriTextRangeA{colon + 1, uri.userInfo.afterLast});
    }
    form.has_credentials = form.credentials != ":";
  }
  return form;
}

std::string BasicAuthorizationLine(const std::string& credentials) {
  std::vector<unsigned char> encoded(4 * ((credentials.size() + 2) / 3) + 1);
  int length =
      EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(credentials.data()),
                      static_cast<int>(credentials.size()));
  return "Authorization: Basic " +
         std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<size_t>(length)) +
         "\r\n";
}

}  // namespace tarnel_reader
