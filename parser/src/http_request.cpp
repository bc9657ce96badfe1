// Composing a request header, reading a length from a raw header, and reading
// the host and target of a client's request.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "TarnelHttpParser.h"
#include "text_scan.h"

using tarnel_parser::CopyBounded;
using tarnel_parser::NewZeroedText;
using tarnel_parser::ReadDecimal64;

namespace {

constexpr char kFixedHeaderBlock[] =
    "User-Agent: Mozilla/5.0 (Windows NT 5.1; rv:26.0) Gecko/20100101 Firefox/26.0\r\n"
    "Cache-Control: max-age=0\r\n"
    "Accept-Charset: ISO-8859-1,UTF-8;q=0.7,*;q=0.7\r\n"
    "Accept-Language: de,en;q=0.7,en-us;q=0.3\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

constexpr char kContentLength[] = "Content-Length:";
constexpr size_t kMaxLengthDigits = 20;

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

char* TarnelHttpParser::GetReqHeader(const char* method, const char* host, int port,
                                     const char* path) {
  try {
    // Composed without a size limit: a request line cut short would be sent
    // as a broken request.
    std::string request;
    request.append(OrEmpty(method)).append(" /").append(OrEmpty(path)).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(OrEmpty(host)).append(":").append(std::to_string(port));
    request.append("\r\n").append(kFixedHeaderBlock);
    char* copy = static_cast<char*>(malloc(request.size() + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, request.c_str(), request.size() + 1);
    return copy;
  } catch (...) {
    return nullptr;
  }
}

unsigned long TarnelHttpParser::GetReceiveLength(char* header_text) {
  if (header_text == nullptr) return 0;
  const char* name = strstr(header_text, kContentLength);
  if (name == nullptr) return 0;
  // The character after the colon is skipped whatever it is (normally the
  // blank), but never the terminator: a name at the very end gives 0.
  const char* value = name + sizeof kContentLength - 1;
  if (*value != '\0') ++value;
  size_t len = strcspn(value, "\r\n");
  if (len > kMaxLengthDigits) len = kMaxLengthDigits;
  return static_cast<unsigned long>(ReadDecimal64(value, len));
}

ParseHttpProto* TarnelHttpParser::AllocParseHttpProto() {
  std::unique_ptr<ParseHttpProto> proto(new (std::nothrow) ParseHttpProto());
  auto host = NewZeroedText(ParseHttpProto::kTextSize);
  auto url = NewZeroedText(ParseHttpProto::kTextSize);
  if (!proto || !host || !url) return nullptr;
  proto->host = host.release();
  proto->url = url.release();
  return proto.release();
}

void TarnelHttpParser::FreeParseHttpProto(ParseHttpProto* proto) {
  if (proto == nullptr) return;
  delete[] proto->host;
  delete[] proto->url;
  delete proto;
}

bool TarnelHttpParser::ParseHttpClientProto(char* request, ParseHttpProto* proto) {
  if (request == nullptr || proto == nullptr) return false;
  char* end = strstr(request, "\r\n\r\n");
  if (end == nullptr) return false;
  // Cut the text after the empty line so that the search below sees only the
  // header, not a body that might hold "Host:".
  end[4] = '\0';

  const char* name = strstr(request, "Host:");
  if (name == nullptr) return false;
  const char* value = name + 5;
  if (*value == ' ') ++value;
  size_t value_len = strcspn(value, "\r");

  // The target starts at the fifth character, right after a three-letter
  // method and its blank; a longer method leaves it empty.
  size_t request_len = strlen(request);
  const char* target = request_len > 4 ? request + 4 : request + request_len;
  size_t target_len = strcspn(target, " ");

  try {
    std::string url = "http://";
    url.append(value, value_len).append(target, target_len);
    CopyBounded(proto->host, ParseHttpProto::kTextSize, value, value_len);
    CopyBounded(proto->url, ParseHttpProto::kTextSize, url.data(), url.size());
  } catch (...) {
    return false;
  }
  return true;
}
