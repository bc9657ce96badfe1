/*
 * Turns the text of a response head into the few facts needed to read the body, then picks how
 * that body is delimited. ReadHeadFacts walks the text once, taking the first line as the status
 * line and the rest as headers, and FramingOf decides from the result alone. Conflicting lengths
 * are noted during the walk and settled after it, so the order of headers does not matter to that
 * check.
 */
#include <ctype.h>
#include <strings.h>

#include "response_head.h"

namespace tarnel_reader {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trimmed(const char* begin, const char* end) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && (IsBlank(end[-1]) || end[-1] == '\r')) --end;
  return std::string(begin, end);
}

// The decimal value of text, false when it is not all digits or too large.
bool ParseLength(const std::string& text, uint64_t* value) {
  // Nineteen digits at most, leading zeros included: 9999999999999999999 still fits in 64 bits, so
  // the sum below cannot overflow.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// The last coding of a Transfer-Encoding value, lower case.
std::string LastCoding(const std::string& value) {
  // For "gzip, Chunked" the text after the last comma is " Chunked", which becomes "chunked".
  size_t comma = value.rfind(',');
  std::string last = comma == std::string::npos ? value : value.substr(comma + 1);
  std::string out = Trimmed(last.data(), last.data() + last.size());
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

HeadFacts ReadHeadFacts(const char* head) {
  HeadFacts facts;
  if (head == nullptr) return facts;
  const char* line = head;
  bool first = true;
  bool length_conflict = false;
  while (*line != '\0') {
    const char* end = strchr(line, '\n');
    if (end == nullptr) end = line + strlen(line);
    if (first) {
      // "HTTP/1.x NNN reason"
      if (end - line >= 12 && strncmp(line, "HTTP/1.", 7) == 0 && isdigit(line[7]) &&
          line[8] == ' ' && isdigit(line[9]) && isdigit(line[10]) && isdigit(line[11]) &&
          (end - line == 12 || !isdigit(static_cast<unsigned char>(line[12])))) {
        facts.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
        facts.reason = Trimmed(line + 12, end);
      }
      // The first line is used up even when it is no valid status line; status then stays 0 and
      // the headers are still read.
      first = false;
    } else {
      const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(end - line)));
      if (colon != nullptr) {
        std::string name(line, colon);
        std::string value = Trimmed(colon + 1, end);
        if (strcasecmp(name.c_str(), "Content-Length") == 0) {
          uint64_t length = 0;
          // A repeated equal length is accepted, so 10 and 10 give 10, while 10 and 12 conflict.
          // Once set, the conflict stays whatever follows.
          if (!ParseLength(value, &length) || (facts.has_length && facts.length != length)) {
            length_conflict = true;
          } else {
            facts.has_length = true;
            facts.length = length;
          }
        } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
          bool chunked = LastCoding(value) == "chunked";
          // Both flags are overwritten together, so with several such headers the last one
          // decides.
          facts.chunked = chunked;
          facts.other_coding = !chunked;
        }
      }
    }
    if (*end == '\0') break;
    line = end + 1;
  }
  // A length that cannot be trusted makes the framing invalid (RFC 9112
  // section 6.3), unless chunked encoding overrides it.
  if (length_conflict) {
    facts.has_length = false;
    facts.length = 0;
    // FramingOf does not look at this flag, so a caller that wants to refuse such a head has to
    // test it.
    facts.bad_length = true;
  }
  return facts;
}

BodyFraming FramingOf(const HeadFacts& facts) {
  if ((facts.status >= 100 && facts.status < 200) || facts.status == 204 || facts.status == 304) {
    return BodyFraming::kNone;
  }
  // Tested before the length, so chunked wins when a head carries both.
  if (facts.chunked) return BodyFraming::kChunked;
  if (facts.other_coding) return BodyFraming::kUntilClose;
  if (facts.has_length) return BodyFraming::kLength;
  return BodyFraming::kUntilClose;
}

}  // namespace tarnel_reader
