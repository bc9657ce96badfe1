// The line-based reader of HTTP/1.x response heads; see ResponseHead.h.
#include <algorithm>
#include <cstring>
#include <utility>

#include "ResponseHead.h"
#include "field_text.h"

using tarnel_parser::DispositionFileName;
using tarnel_parser::EqualsNoCase;
using tarnel_parser::IsBlank;
using tarnel_parser::IsDigit;
using tarnel_parser::IsTchar;
using tarnel_parser::kOpenQuote;
using tarnel_parser::SkipBlanks;
using tarnel_parser::SkipQuoted;
using tarnel_parser::TrimBlanksEnd;

namespace {

constexpr uint64_t kMaxLength = 0x7FFFFFFFFFFFFFFFull;  // the largest file offset

// True while s[0..n) can begin a status line; with ended (the line end came
// right after it), true only when it is a whole one.
bool StatusLineOk(const char* s, size_t n, bool ended) {
  static const char kName[] = "HTTP/1.";
  for (size_t i = 0; i < n; ++i) {
    const char c = s[i];
    const unsigned char u = static_cast<unsigned char>(c);
    bool ok;
    if (i < 7) {
      ok = c == kName[i];
    } else if (i == 7) {
      ok = c == '0' || c == '1';
    } else if (i == 8 || i == 12) {
      ok = c == ' ';
    } else if (i < 12) {
      ok = IsDigit(c);
    } else {
      ok = c == '\t' || (u >= 0x20 && u != 0x7F);  // reason-phrase bytes
    }
    if (!ok) return false;
  }
  return !ended || n >= 12;
}

// A Content-Length value: decimal numbers separated by commas, all equal.
ResponseHead::Error ReadLength(const std::string& value, uint64_t* length) {
  const char* text = value.data();
  const size_t n = value.size();
  size_t i = 0;
  for (bool first = true;; first = false) {
    i = SkipBlanks(text, i, n);
    const size_t digits = i;
    uint64_t number = 0;
    for (; i < n && IsDigit(text[i]); ++i) {
      const unsigned digit = static_cast<unsigned>(text[i] - '0');
      if (number > (kMaxLength - digit) / 10) return ResponseHead::Error::kBadLength;
      number = number * 10 + digit;
    }
    if (i == digits) return ResponseHead::Error::kBadLength;
    if (!first && number != *length) return ResponseHead::Error::kConflictingLength;
    *length = number;
    i = SkipBlanks(text, i, n);
    if (i == n) return ResponseHead::Error::kNone;
    if (text[i] != ',') return ResponseHead::Error::kBadLength;
    ++i;
  }
}

// Looks at the elements of one Transfer-Encoding value (commas inside quoted
// parameter values do not split). When one has a coding name, *chunked tells
// whether the last such is "chunked"; otherwise *chunked is left as it was.
void ReadLastCoding(const std::string& value, bool* chunked) {
  const char* text = value.data();
  const size_t n = value.size();
  size_t i = 0;
  while (i <= n) {
    const size_t begin = SkipBlanks(text, i, n);
    size_t end = begin;
    while (end < n && IsTchar(text[end])) ++end;
    if (end > begin) *chunked = EqualsNoCase(text + begin, end - begin, "chunked");
    // On to the comma that ends this element.
    i = end;
    while (i < n && text[i] != ',') {
      if (text[i] == '"') {
        i = SkipQuoted(text, i, n, nullptr);
        if (i == kOpenQuote) return;
      } else {
        ++i;
      }
    }
    ++i;
  }
}

}  // namespace

ResponseHead::ResponseHead() { Reset(); }

void ResponseHead::Reset() {
  error_ = Error::kNone;
  head_size_ = 0;
  status_ = 0;
  reason_.clear();
  version_.clear();
  has_location_ = false;
  location_.clear();
  has_content_length_ = false;
  content_length_ = 0;
  transfer_encoding_.clear();
  chunked_ = false;
  has_content_range_ = false;
  content_range_.clear();
  has_etag_ = false;
  etag_.clear();
  has_last_modified_ = false;
  last_modified_.clear();
  has_retry_after_ = false;
  retry_after_.clear();
  has_content_disposition_ = false;
  file_name_.clear();
}

bool ResponseHead::EndField(Field field, std::string* value) {
  value->resize(TrimBlanksEnd(value->data(), 0, value->size()));
  switch (field) {
    case Field::kOther:
      break;
    case Field::kLocation:
      has_location_ = true;
      location_ = std::move(*value);
      break;
    case Field::kContentLength: {
      uint64_t length = 0;
      Error error = ReadLength(*value, &length);
      if (error == Error::kNone && has_content_length_ && length != content_length_)
        error = Error::kConflictingLength;
      if (error != Error::kNone) {
        error_ = error;
        return false;
      }
      has_content_length_ = true;
      content_length_ = length;
      break;
    }
    case Field::kTransferEncoding:
      if (value->empty()) break;
      if (!transfer_encoding_.empty()) transfer_encoding_ += ", ";
      transfer_encoding_ += *value;
      ReadLastCoding(*value, &chunked_);
      break;
    case Field::kContentRange:
      has_content_range_ = true;
      content_range_ = std::move(*value);
      break;
    case Field::kETag:
      has_etag_ = true;
      etag_ = std::move(*value);
      break;
    case Field::kLastModified:
      has_last_modified_ = true;
      last_modified_ = std::move(*value);
      break;
    case Field::kRetryAfter:
      has_retry_after_ = true;
      retry_after_ = std::move(*value);
      break;
    case Field::kContentDisposition:
      has_content_disposition_ = true;
      file_name_ = DispositionFileName(*value, kMaxFileName);
      break;
  }
  return true;
}

bool ResponseHead::Parse(const char* text, size_t length) {
  Reset();
  auto fail = [this](Error error) {
    error_ = error;
    return false;
  };
  // Every byte before the empty line lies below limit.
  const size_t limit = std::min(length, kMaxHead);
  // Finds the end of the line that starts at pos. True when its LF lies below
  // limit: *content_end is then where the line's bytes end (before its CR LF
  // or LF) and *next where the next line starts. False when it runs to limit:
  // *content_end is limit, less a CR at the end that an LF may yet follow.
  auto find_line = [&](size_t pos, size_t* content_end, size_t* next) {
    const void* lf = pos < limit ? std::memchr(text + pos, '\n', limit - pos) : nullptr;
    size_t end = limit;
    if (lf != nullptr) end = static_cast<size_t>(static_cast<const char*>(lf) - text);
    const bool ended = lf != nullptr;
    if (end > pos && text[end - 1] == '\r' && (ended || end == length || text[end] == '\n')) --end;
    *content_end = end;
    *next = ended ? static_cast<size_t>(static_cast<const char*>(lf) - text) + 1 : limit;
    return ended;
  };
  // A line that has not ended below limit: more text may end it, or it is
  // longer than a head may be.
  auto cut_off = [&]() { return fail(limit < length ? Error::kTooLong : Error::kIncomplete); };

  size_t content_end = 0;
  size_t next = 0;
  const bool status_ended = find_line(0, &content_end, &next);
  if (!StatusLineOk(text, content_end, status_ended)) return fail(Error::kBadStatusLine);
  if (!status_ended) return cut_off();
  version_.assign(text, 8);
  status_ = (text[9] - '0') * 100 + (text[10] - '0') * 10 + (text[11] - '0');
  if (content_end > 13) reason_.assign(text + 13, content_end - 13);

  // The field line that is still open (a folded line may continue it), and
  // its value so far: kept only for the fields that are read.
  Field open = Field::kOther;
  std::string value;
  for (size_t pos = next;; pos = next) {
    if (pos == length) return fail(Error::kIncomplete);
    if (text[pos] == '\r' || text[pos] == '\n') {  // the empty line?
      size_t end = pos + 1;
      if (text[pos] == '\r') {
        if (end == length) return fail(Error::kIncomplete);
        if (text[end] != '\n') return fail(Error::kBadHeaderLine);
        ++end;
      }
      if (!EndField(open, &value)) return false;
      head_size_ = end;
      return true;
    }

    const bool ended = find_line(pos, &content_end, &next);
    for (size_t i = pos; i < content_end; ++i) {
      if (text[i] == '\0' || text[i] == '\r') return fail(Error::kBadHeaderLine);
    }
    if (!ended) return cut_off();

    if (IsBlank(text[pos])) {
      // Obsolete line folding: one SP in place of the line end and the blanks
      // around it.
      if (open == Field::kOther) continue;
      value.resize(TrimBlanksEnd(value.data(), 0, value.size()));
      const size_t begin = SkipBlanks(text, pos, content_end);
      const size_t end = TrimBlanksEnd(text, begin, content_end);
      if (begin < end) {
        if (!value.empty()) value += ' ';
        value.append(text + begin, end - begin);
      }
      continue;
    }

    if (!EndField(open, &value)) return false;
    open = Field::kOther;
    value.clear();
    size_t colon = pos;
    while (colon < content_end && IsTchar(text[colon])) ++colon;
    if (colon == pos || colon == content_end || text[colon] != ':') continue;  // ignored

    const char* name = text + pos;
    const size_t name_length = colon - pos;
    if (EqualsNoCase(name, name_length, "content-length")) {
      open = Field::kContentLength;
    } else if (EqualsNoCase(name, name_length, "transfer-encoding")) {
      open = Field::kTransferEncoding;
    } else if (EqualsNoCase(name, name_length, "location")) {
      if (!has_location_) open = Field::kLocation;
    } else if (EqualsNoCase(name, name_length, "content-disposition")) {
      if (!has_content_disposition_) open = Field::kContentDisposition;
    } else if (EqualsNoCase(name, name_length, "content-range")) {
      if (!has_content_range_) open = Field::kContentRange;
    } else if (EqualsNoCase(name, name_length, "etag")) {
      if (!has_etag_) open = Field::kETag;
    } else if (EqualsNoCase(name, name_length, "last-modified")) {
      if (!has_last_modified_) open = Field::kLastModified;
    } else if (EqualsNoCase(name, name_length, "retry-after")) {
      if (!has_retry_after_) open = Field::kRetryAfter;
    }
    if (open != Field::kOther) {
      const size_t begin = SkipBlanks(text, colon + 1, content_end);
      value.assign(text + begin, content_end - begin);
    }
  }
}

ResponseHead::Error ResponseHead::error() const { return error_; }
size_t ResponseHead::head_size() const { return head_size_; }
int ResponseHead::status() const { return status_; }
const std::string& ResponseHead::reason() const { return reason_; }
const std::string& ResponseHead::version() const { return version_; }
bool ResponseHead::has_location() const { return has_location_; }
const std::string& ResponseHead::location() const { return location_; }
bool ResponseHead::has_content_length() const { return has_content_length_; }
uint64_t ResponseHead::content_length() const { return content_length_; }
const std::string& ResponseHead::transfer_encoding() const { return transfer_encoding_; }
bool ResponseHead::chunked() const { return chunked_; }
const std::string& ResponseHead::content_range() const { return content_range_; }
const std::string& ResponseHead::etag() const { return etag_; }
const std::string& ResponseHead::last_modified() const { return last_modified_; }
const std::string& ResponseHead::retry_after() const { return retry_after_; }
const std::string& ResponseHead::file_name() const { return file_name_; }
