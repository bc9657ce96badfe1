#include <array>
#include <cstring>
#include <string>

#include "TarnelUrlsParser.h"
#include "result_buffers.h"
#include "text_match.h"

using tarnel_parser::FailureValue;
using tarnel_parser::ResultBuffer;
using tarnel_parser::WriteResult;

namespace {

enum class KivoShape { kSame, kRenamed, kWrapped, kFields, kMagnet };

struct SchemeKeyword {
  const char* word;
  KivoShape shape;
};

// Tried in this order; the first keyword the scheme word begins with wins, so
// "https" is taken as "http".
constexpr SchemeKeyword kKeywords[] = {
    {"kivo", KivoShape::kSame},       {"bubu", KivoShape::kRenamed},
    {"http", KivoShape::kWrapped},    {"ftp", KivoShape::kWrapped},
    {"thunder", KivoShape::kWrapped}, {"flashget", KivoShape::kWrapped},
    {"ed2k", KivoShape::kFields},     {"poco", KivoShape::kFields},
    {"vagaa", KivoShape::kFields},    {"magnet", KivoShape::kMagnet},
};

// Content-identifier kinds of a magnet link's "xt", most wanted first.
constexpr const char* kMagnetKinds[] = {
    "urn:sha1", "urn:ed2k", "urn:bitprint", "urn:tree:tiger", "urn:btih", "urn:md5",
};

constexpr char kWrappedPrefix[] = "kivo://download?xs=";
constexpr char kContentFormat[] = "kivo://download?xt=%s&fs=%s&dn=%s";

// Content links are formatted in an area of this size: at most 4095
// characters, longer ones cut there.
constexpr size_t kWorkArea = 4096;

// The text from value up to, not including, the next "&" or the end.
std::string ValueUntilAmp(const char* value) {
  return std::string(value, std::strcspn(value, "&"));
}

// The value of the parameter found at `found`: after its name and the one
// separator character; empty when the text ends right after the name.
std::string ParamValue(const char* found, size_t name_length) {
  const char* after_name = found + name_length;
  if (*after_name == '\0') return std::string();
  return ValueUntilAmp(after_name + 1);
}

}  // namespace

const char* TarnelUrlsParser::dup_to_kivo_link(char* link) {
  if (link == nullptr) return FailureValue();
  const int colon = strchr(link, ':');
  if (colon < 0) return FailureValue();
  // The link may be an earlier result of this class, living in a buffer that
  // is rewritten below: it is read from a copy of its own from here on.
  const std::string own(link);
  const std::string scheme(own, 0, static_cast<size_t>(colon));
  const SchemeKeyword* keyword = nullptr;
  for (const SchemeKeyword& candidate : kKeywords) {
    if (tarnel_parser::StartsWithNoCase(scheme.c_str(), candidate.word)) {
      keyword = &candidate;
      break;
    }
  }
  // The scheme word goes to the cut buffer, unless the link itself lives
  // there and is to be handed back as it is ("kivo").
  const bool returns_link = keyword != nullptr && keyword->shape == KivoShape::kSame;
  if (!(returns_link && tarnel_parser::Holds(ResultBuffer::kCut, link)) &&
      dup_sub_str(own.c_str(), static_cast<unsigned long>(colon)) == nullptr) {
    return nullptr;
  }
  if (keyword == nullptr) return FailureValue();

  std::string xt, fs, dn;
  switch (keyword->shape) {
    case KivoShape::kSame:
      return link;
    case KivoShape::kRenamed:
      return add_str_dup("kivo", own.c_str() + 4);
    case KivoShape::kWrapped:
      return add_str_dup(kWrappedPrefix, own.c_str());
    case KivoShape::kFields: {
      // "ed2k://|file|name|size|hash|/": field 0 is "ed2k://", 1 is "file".
      // Each field is copied out before the next one replaces the copy buffer.
      char* fields = const_cast<char*>(own.c_str());
      const char* field = dup_split_array(fields, 2, '|');
      if (field == nullptr) return FailureValue();
      dn = field;
      field = dup_split_array(fields, 3, '|');
      if (field == nullptr) return FailureValue();
      fs = field;
      field = dup_split_array(fields, 4, '|');
      if (field == nullptr) return FailureValue();
      const std::string hash(field);
      const char* urn = add_str_dup("urn:ed2k:", hash.c_str());
      if (urn == nullptr) return nullptr;
      xt = urn;
      break;
    }
    case KivoShape::kMagnet: {
      const char* question = std::strchr(own.c_str() + colon, '?');
      if (question == nullptr) return FailureValue();
      char* query = const_cast<char*>(question + 1);
      for (const char* kind : kMagnetKinds) {
        char* found = get_hash(query, const_cast<char*>("xt"), const_cast<char*>(kind));
        if (found == nullptr) return nullptr;
        if (found != FailureValue()) {
          xt = ValueUntilAmp(found);
          break;
        }
      }
      if (const char* found = tarnel_parser::FindNoCase(query, "xl")) fs = ParamValue(found, 2);
      if (const char* found = tarnel_parser::FindNoCase(query, "dn")) dn = ParamValue(found, 2);
      break;
    }
  }

  std::array<char, kWorkArea> area{};
  snprintf(area.data(), static_cast<unsigned int>(area.size()), kContentFormat, xt.c_str(),
           fs.c_str(), dn.c_str());
  return strdup(area.data());
}

const char* TarnelUrlsParser::skip_white_space(char* text) {
  if (text == nullptr || *text == '\0') return strdup("");
  auto is_space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  const size_t length = std::strlen(text);
  size_t begin = 0;
  while (begin < length && is_space(text[begin])) ++begin;
  size_t end = length;
  while (end > begin && is_space(text[end - 1])) --end;
  // Written directly, so that white space alone gives an empty text in the
  // cut buffer like every other trimmed result.
  return WriteResult(ResultBuffer::kCut, text + begin, end - begin);
}

char* TarnelUrlsParser::get_param(char* text, char* name) {
  if (text == nullptr || name == nullptr) return FailureValue();
  const char* found = tarnel_parser::FindNoCase(text, name);
  return found != nullptr ? text + (found - text) : FailureValue();
}

char* TarnelUrlsParser::get_hash(char* text, char* name, char* kind) {
  if (text == nullptr || name == nullptr || kind == nullptr) return FailureValue();
  const size_t name_length = std::strlen(name);
  const size_t kind_length = std::strlen(kind);
  const size_t text_length = std::strlen(text);
  for (size_t i = 0; i < text_length; ++i) {
    // The candidate begins after the name and one separator (normally "="),
    // and must hold kind_length characters; both must lie inside the text.
    if (text_length - i < name_length + 1 + kind_length) break;
    if (strnicmp(text + i, name, name_length) != 0) continue;
    char* candidate = text + i + name_length + 1;
    const char* head = dup_sub_str(candidate, kind_length);
    if (head == nullptr) return nullptr;
    if (strnicmp(head, kind, kind_length) == 0) return candidate;
  }
  return FailureValue();
}
