#include <string.h>

#include <algorithm>

#include "http/response_head.h"

namespace tarnel_reader {

HeadFacts FactsOf(const ResponseHead& head) {
  HeadFacts facts;
  facts.status = head.status();
  facts.reason = head.reason();
  facts.version = head.version();
  const ResponseHead::Error error = head.error();
  // A status line that is not one leaves no status: the head is refused.
  if (error == ResponseHead::Error::kBadStatusLine) {
    facts.status = 0;
    facts.version.clear();
  }
  facts.has_length = head.has_content_length();
  facts.length = head.content_length();
  facts.transfer_encoding = head.transfer_encoding();
  facts.chunked = head.chunked();
  facts.other_coding = !facts.transfer_encoding.empty() && !facts.chunked;
  facts.bad_length =
      error == ResponseHead::Error::kBadLength || error == ResponseHead::Error::kConflictingLength;
  if (facts.bad_length) facts.has_length = false;
  facts.malformed = error == ResponseHead::Error::kBadHeaderLine;
  facts.too_long = error == ResponseHead::Error::kTooLong;
  facts.location = head.location();
  // Every redirect that names where to go is followed; 303 asks for a GET,
  // the only method the engine sends (RFC 9110 section 15.4).
  const int s = facts.status;
  facts.redirect = head.has_location() && !head.location().empty() &&
                   (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
  facts.file_name = head.file_name();
  facts.content_range = head.content_range();
  facts.etag = head.etag();
  facts.last_modified = head.last_modified();
  facts.retry_after = head.retry_after();
  return facts;
}

HeadFacts ReadHeadFacts(const std::string& head) {
  ResponseHead reading;
  reading.Parse(head.data(), head.size());
  return FactsOf(reading);
}

BodyFraming FramingOf(const HeadFacts& facts) {
  if ((facts.status >= 100 && facts.status < 200) || facts.status == 204 || facts.status == 304) {
    return BodyFraming::kNone;
  }
  if (facts.chunked) return BodyFraming::kChunked;
  if (facts.other_coding) return BodyFraming::kUntilClose;
  if (facts.has_length) return BodyFraming::kLength;
  return BodyFraming::kUntilClose;
}

}  // namespace tarnel_reader

namespace tarnel_reader {
namespace {

void CopyField(const std::string& text, char* field, size_t size) {
  if (field == nullptr) return;
  const size_t length = std::min(text.size(), size - 1);
  memcpy(field, text.data(), length);
  field[length] = '\0';
}

}  // namespace

void FillResponseRecord(const HeadFacts& facts, ParseServerResp* resp) {
  if (resp == nullptr || facts.status == 0) return;
  CopyField(facts.version, resp->version, ParseServerResp::kVersionSize);
  const int s = facts.status;
  resp->status = s == 200 || s == 301 || s == 302 || s == 307 ? s : -1;
  // The record keeps a Location for its own redirect codes alone.
  if (facts.redirect && !facts.too_long && resp->status != 200 && resp->status != -1) {
    CopyField(facts.location, resp->location, ParseServerResp::kTextSize);
  }
  if (facts.has_length) {
    resp->content_length = static_cast<int64_t>(std::min<uint64_t>(facts.length, INT64_MAX));
  }
  if (!facts.file_name.empty()) {
    CopyField(facts.file_name, resp->file_name, ParseServerResp::kTextSize);
  }
}

}  // namespace tarnel_reader
