/*
 * Recognises download links by their scheme, undoes the base64 wrapping of some of them, and cuts
 * a link out of surrounding text. A decoder checks the prefix, decodes the payload into a local
 * string, strips its markers and stores the result through WriteResult. Results live in three
 * process-wide buffers, so a text stays valid only until a later call, on any instance, replaces
 * the same buffer. Link operations report a failed match with the constant empty text, while the
 * string helpers return null for null input.
 */
#include <array>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "TarnelUrlsParser.h"
#include "base64.h"
#include "result_buffers.h"
#include "text_match.h"

using tarnel_parser::FailureValue;
using tarnel_parser::ResultBuffer;
using tarnel_parser::WriteResult;

namespace {

// Each decoder works in an area of this size, so a decoded payload has at
// most kWorkArea - 1 bytes; a longer one is cut there.
constexpr size_t kWorkArea = 4096;

// The base64 payload decoded and taken up to its first zero byte.
std::string DecodePayload(const char* payload) {
  // Starts zero-filled because the string below is built up to the first zero byte; the decoder's
  // returned length is not used.
  std::array<unsigned char, kWorkArea> area{};
  const size_t length = std::strlen(payload);
  const long len = length > LONG_MAX ? LONG_MAX : static_cast<long>(length);
  tarnel_parser::DecodeBase64(area.data(), area.size(),
                              reinterpret_cast<const unsigned char*>(payload), len);
  return std::string(reinterpret_cast<const char*>(area.data()));
}

bool StartsWith(const std::string& text, const char* marker) {
  return text.compare(0, std::strlen(marker), marker) == 0;
}

bool EndsWith(const std::string& text, const char* marker) {
  const size_t n = std::strlen(marker);
  // The size test comes first: without it text.size() - n would wrap for a text shorter than the
  // marker.
  return text.size() >= n && text.compare(text.size() - n, n, marker) == 0;
}

struct KnownPrefix {
  const char* text;
  size_t length;
};

// Indexed by protocol_sig, so the order must follow that enum. Each length must equal its text's
// length, since the decoders skip that many bytes to reach the payload.
constexpr KnownPrefix kSignaturePrefixes[] = {
    {"thunder://", 10}, {"Flashget://", 11}, {"qqdl://", 7},
    {"fs2you://", 9},   {"http://", 7},      {"https://", 8},
};

// The schemes dup_protocol_link recognises, in their order of priority.
constexpr const char* kKnownSchemes[] = {
    "foxy://",     "bubu://", "http://",  "ftp://",    "thunder://",
    "flashget://", "ed2k://", "vagaa://", "magnet://", "mxie://",
};

}  // namespace

TarnelUrlsParser& TarnelUrlsParser::operator=(const TarnelUrlsParser&) { return *this; }

const char* TarnelUrlsParser::DupThunderLink(char* link) {
  if (link == nullptr || !IsKnownProtocol(link, sig_thunder)) return FailureValue();
  const std::string decoded = DecodePayload(link + kSignaturePrefixes[sig_thunder].length);
  if (decoded.size() < 4 || !StartsWith(decoded, "AA") || !EndsWith(decoded, "ZZ")) {
    return FailureValue();
  }
  return WriteResult(ResultBuffer::kCut, decoded.data() + 2, decoded.size() - 4);
}

const char* TarnelUrlsParser::DupFlashgetLink(char* link) {
  static const char kMarker[] = "[FLASHGET]";
  constexpr size_t kMarkerLength = sizeof(kMarker) - 1;
  if (link == nullptr || !IsKnownProtocol(link, sig_flashget)) return FailureValue();
  char* payload = link + kSignaturePrefixes[sig_flashget].length;
  // Flashget appends its own parameters after "&"; the caller's link is
  // ended there for good.
  if (char* amp = std::strchr(payload, '&')) *amp = '\0';
  const std::string decoded = DecodePayload(payload);
  // A lone "[FLASHGET]" both starts and ends with the marker, so 20 bytes are required to make
  // sure there are two separate ones.
  if (decoded.size() < 2 * kMarkerLength || !StartsWith(decoded, kMarker) ||
      !EndsWith(decoded, kMarker)) {
    return FailureValue();
  }
  return WriteResult(ResultBuffer::kCut, decoded.data() + kMarkerLength,
                     decoded.size() - 2 * kMarkerLength);
}

// There are no markers to check here, so whatever the payload decodes to is the result, even an
// empty text.
const char* TarnelUrlsParser::DupQqdlLink(char* link) {
  if (link == nullptr || !IsKnownProtocol(link, sig_qqdl)) return FailureValue();
  const std::string decoded = DecodePayload(link + kSignaturePrefixes[sig_qqdl].length);
  return WriteResult(ResultBuffer::kCopy, decoded.data(), decoded.size());
}

const char* TarnelUrlsParser::DupRayfileLink(char* link) {
  if (link == nullptr || !IsKnownProtocol(link, sig_rayfile)) return FailureValue();
  std::string decoded = DecodePayload(link + kSignaturePrefixes[sig_rayfile].length);
  const size_t bar = decoded.find('|');
  if (bar != std::string::npos) decoded.resize(bar);
  return add_str_dup("http://", decoded.c_str());
}

const char* TarnelUrlsParser::dup_protocol_link(char* text) {
  // This lower-cases text in place, so both the caller's buffer and the returned link lose their
  // capitals.
  const int pos = first_protocol_of_pos(text);
  if (pos < 0) return FailureValue();
  const char* link = text + pos;

  // What stands before the link decides how it is closed: the nearest quote,
  // "(", "," or letter or digit, passing over spaces, "=", "<" and the like.
  char opener = '\0';
  for (int i = pos - 1; i >= 0; --i) {
    const char ch = text[i];
    if (first_prefix_of_chr(ch) != -1 || isalnum(static_cast<unsigned char>(ch))) {
      opener = ch;
      break;
    }
  }

  const char* end = nullptr;
  if (opener == '\'' || opener == '"') {
    end = std::strchr(link, opener);
  } else {
    end = std::strchr(link, ')');
    if (end == nullptr) end = std::strchr(link, ',');
  }
  // Spaces never end a link; tab, CR and LF do, searched in that order.
  if (end == nullptr) end = std::strchr(link, '\t');
  if (end == nullptr) end = std::strchr(link, '\r');
  if (end == nullptr) end = std::strchr(link, '\n');
  if (end != nullptr) return WriteResult(ResultBuffer::kCut, link, static_cast<size_t>(end - link));
  return strdup(link);
}

// Matches at the start of text only, ignoring case. The range check keeps a bad sig from indexing
// outside the prefix table.
bool TarnelUrlsParser::IsKnownProtocol(char* text, protocol_sig sig) {
  const int index = static_cast<int>(sig);
  if (text == nullptr || index < 0 || index > static_cast<int>(sig_https)) return false;
  return tarnel_parser::StartsWithNoCase(text, kSignaturePrefixes[index].text);
}

int TarnelUrlsParser::first_protocol_of_pos(char* text) {
  if (text == nullptr) return -1;
  to_lower_case(text);
  for (const char* scheme : kKnownSchemes) {
    const char* found = std::strstr(text, scheme);
    if (found != nullptr) {
      const ptrdiff_t pos = found - text;
      return pos > INT_MAX ? -1 : static_cast<int>(pos);
    }
  }
  return -1;
}

int TarnelUrlsParser::first_prefix_of_chr(char ch) {
  return (ch == '\'' || ch == '"' || ch == '(' || ch == ',') ? ch : -1;
}

int TarnelUrlsParser::un_base64(unsigned char* dst, const unsigned char* src, int len) {
  if (dst == nullptr) return 0;
  // No real limit is passed for dst, so the caller must provide room for the whole decoded result.
  return static_cast<int>(tarnel_parser::DecodeBase64(dst, static_cast<size_t>(-1), src, len));
}

bool TarnelUrlsParser::isbase64(char ch) {
  return ch != '\0' && tarnel_parser::Base64Value(static_cast<unsigned char>(ch)) >= 0;
}

char TarnelUrlsParser::value(char ch) {
  return static_cast<char>(tarnel_parser::Base64Value(static_cast<unsigned char>(ch)));
}

// Unlike the C function of this name, the result belongs to the library and must not be freed.
const char* TarnelUrlsParser::strdup(const char* s) {
  if (s == nullptr) return nullptr;
  return WriteResult(ResultBuffer::kCopy, s, std::strlen(s));
}

const char* TarnelUrlsParser::add_str_dup(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return nullptr;
  // Joined locally first, so a or b may point into the join buffer that is about to be replaced.
  std::string joined(a);
  joined += b;
  return WriteResult(ResultBuffer::kJoin, joined.data(), joined.size());
}

const char* TarnelUrlsParser::dup_sub_str(const char* s, unsigned long n) {
  if (s == nullptr) return nullptr;
  // Zero means the whole text, which then lands in the copy buffer instead of the cut buffer.
  if (n == 0) return strdup(s);
  // n is meant never to pass the end of s; it is held to it all the same.
  size_t length = 0;
  while (length < n && s[length] != '\0') ++length;
  return WriteResult(ResultBuffer::kCut, s, length);
}

// Fields count from 0, and only leading delimiters are skipped: ",a,,b" split at "," gives "a",
// "", "b", then null. Working on a copy leaves text intact, but the saved position is shared with
// strtok, so a walk in progress there is lost.
const char* TarnelUrlsParser::dup_split_array(char* text, int index, int delim) {
  if (text == nullptr) return nullptr;
  char* copy = WriteResult(ResultBuffer::kCopy, text, std::strlen(text));
  if (copy == nullptr || index < 0) return nullptr;
  const char delimiters[2] = {static_cast<char>(delim), '\0'};
  char* field = tarnel_parser::NextToken(copy, delimiters);
  for (int i = 0; i < index && field != nullptr; ++i) {
    field = tarnel_parser::NextToken(nullptr, delimiters);
  }
  return field;
}

// Returns an index, not a pointer, which is why the link code calls std::strchr explicitly.
// Searching for the zero byte gives -1.
int TarnelUrlsParser::strchr(char* s, int ch) {
  if (s == nullptr) return -1;
  const char wanted = static_cast<char>(ch);
  for (size_t i = 0; s[i] != '\0'; ++i) {
    if (s[i] == wanted) return i > INT_MAX ? -1 : static_cast<int>(i);
  }
  return -1;
}

int TarnelUrlsParser::strnicmp(const char* a, const char* b, unsigned long n) {
  if (n == 0) return 0;
  // Null compares as an empty text, so null against "a" gives -97.
  return tarnel_parser::CompareNoCase(a != nullptr ? a : "", b != nullptr ? b : "", n);
}

int TarnelUrlsParser::snprintf(char* buf, unsigned int size, const char* format, ...) {
  if (buf == nullptr || size == 0 || format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buf, size, format, args);
  va_end(args);
  if (written < 0) {
    buf[0] = '\0';
    return -1;
  }
  // vsnprintf has already cut the text to size - 1 characters and ended it.
  if (static_cast<unsigned int>(written) >= size) return -1;
  return written;
}

char* TarnelUrlsParser::strtok(char* s, const char* delimiters) {
  return tarnel_parser::NextToken(s, delimiters);
}

bool TarnelUrlsParser::isdigit(int ch) { return ch >= '0' && ch <= '9'; }

bool TarnelUrlsParser::isalpha(int ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

bool TarnelUrlsParser::isalnum(int ch) { return isdigit(ch) || isalpha(ch); }

// Bytes outside A-Z stay as they are, so multi-byte UTF-8 characters survive.
void TarnelUrlsParser::to_lower_case(char* s) {
  if (s == nullptr) return;
  for (; *s != '\0'; ++s)
    *s = static_cast<char>(tarnel_parser::LowerAscii(static_cast<unsigned char>(*s)));
}
