// Reading a server's response header into a ParseServerResp record.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "TarnelHttpParser.h"
#include "text_match.h"
#include "text_scan.h"

using tarnel_parser::CopyBounded;
using tarnel_parser::NewZeroedText;
using tarnel_parser::ReadDecimal64;
using tarnel_parser::StartsWithNoCase;

namespace {

constexpr char kLocation[] = "Location:";
constexpr char kContentLength[] = "Content-Length:";
constexpr char kContentDisposition[] = "Content-Disposition:";
constexpr char kFileNameParam[] = "filename=\"";
constexpr char kHeaderEnd[] = "\r\n\r\n";

// The start of a header value: right after the name, one blank skipped.
const char* ValueStart(const char* after_name) {
  return *after_name == ' ' ? after_name + 1 : after_name;
}

bool IsRedirect(int32_t status) { return status == 301 || status == 302 || status == 307; }

}  // namespace

ParseServerResp* TarnelHttpParser::AllocParseServerResp() {
  std::unique_ptr<ParseServerResp> resp(new (std::nothrow) ParseServerResp());
  auto version = NewZeroedText(ParseServerResp::kVersionSize);
  auto location = NewZeroedText(ParseServerResp::kTextSize);
  auto file_name = NewZeroedText(ParseServerResp::kTextSize);
  if (!resp || !version || !location || !file_name) return nullptr;
  resp->status = 0;
  resp->content_length = 0;
  resp->version = version.release();
  resp->location = location.release();
  resp->file_name = file_name.release();
  return resp.release();
}

void TarnelHttpParser::FreeParseServerResp(ParseServerResp* resp) {
  if (resp == nullptr) return;
  delete[] resp->version;
  delete[] resp->location;
  delete[] resp->file_name;
  delete resp;
}

bool TarnelHttpParser::IsMovedOrginalUrl(ParseServerResp* resp) {
  return resp != nullptr && IsRedirect(resp->status);
}

ParseServerResp* TarnelHttpParser::ParseRespFromServer(char* header_text, ParseServerResp* resp) {
  if (resp == nullptr || header_text == nullptr) return resp;
  const char* text = header_text;

  if (StartsWithNoCase(text, "HTTP/1.0")) {
    CopyBounded(resp->version, ParseServerResp::kVersionSize, "HTTP/1.0");
  } else if (StartsWithNoCase(text, "HTTP/1.1")) {
    CopyBounded(resp->version, ParseServerResp::kVersionSize, "HTTP/1.1");
  } else {
    return resp;
  }

  // One blank at most between version and code; only three characters of the
  // code are compared, so "2000" counts as 200.
  const char* p = text + 8;
  if (*p == ' ') ++p;
  if (strncmp(p, "200", 3) == 0) {
    resp->status = 200;
  } else if (strncmp(p, "301", 3) == 0) {
    resp->status = 301;
  } else if (strncmp(p, "302", 3) == 0) {
    resp->status = 302;
  } else if (strncmp(p, "307", 3) == 0) {
    resp->status = 307;
  } else {
    resp->status = -1;
    return resp;
  }
  const bool redirect = IsRedirect(resp->status);

  // The names are tested at every position, not only at line starts, and a
  // later match replaces an earlier one. Only the last match of each name
  // matters, so the scan notes where the values start and the values are
  // stored once at the end; that keeps the scan linear on hostile input.
  const char* location = nullptr;
  const char* content_length = nullptr;
  const char* file_name = nullptr;  // first byte after filename="
  // The file-name search runs from a Content-Disposition name to the end of
  // the whole text. The first match after one name is also the first after
  // any later name that precedes it, so one search result serves them all.
  const char* param_found = nullptr;
  const char* param_searched_from = nullptr;  // null: not searched yet
  for (const char* q = p; *q != '\0' && strncmp(q, kHeaderEnd, 4) != 0; ++q) {
    if (redirect && StartsWithNoCase(q, kLocation)) {
      location = ValueStart(q + sizeof kLocation - 1);
    }
    if (StartsWithNoCase(q, kContentLength)) {
      content_length = ValueStart(q + sizeof kContentLength - 1);
    }
    if (StartsWithNoCase(q, kContentDisposition)) {
      const char* from = q + sizeof kContentDisposition - 1;
      bool reuse =
          param_searched_from != nullptr && (param_found == nullptr || param_found >= from);
      if (!reuse) {
        param_found = strstr(from, kFileNameParam);
        param_searched_from = from;
      }
      if (param_found != nullptr) file_name = param_found + sizeof kFileNameParam - 1;
    }
  }

  if (location != nullptr) {
    // Only CR ends the value; a bare LF is kept.
    CopyBounded(resp->location, ParseServerResp::kTextSize, location, strcspn(location, "\r"));
  }
  if (content_length != nullptr) resp->content_length = ReadDecimal64(content_length);
  if (file_name != nullptr) {
    try {
      std::string utf8(file_name, strcspn(file_name, "\"\r"));
      std::string ansi = UnicodeDecodeToAnsi(Utf8DeocdeToString(std::move(utf8)));
      CopyBounded(resp->file_name, ParseServerResp::kTextSize, ansi.data(), ansi.size());
    } catch (...) {
      // Out of memory: the field keeps its earlier value.
    }
  }
  return resp;
}
