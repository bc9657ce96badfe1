// Response heads from servers, read the way the engine reads them. Beyond not
// crashing, a parse must keep its contract: a head that parses ends within the
// text, its bytes alone give the same result, every cut of it is incomplete,
// and the same head with LF or CR LF line ends reads the same. A reused object
// reports what a fresh one does.
//
// Input: the received bytes, as they are.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "ResponseHead.h"
#include "fuzz_input.h"

namespace {

using Error = ResponseHead::Error;

bool IsUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t more = c < 0x80                 ? 0
                  : c >= 0xC2 && c <= 0xDF ? 1
                  : c >= 0xE0 && c <= 0xEF ? 2
                  : c >= 0xF0 && c <= 0xF4 ? 3
                                           : 4;
    if (more == 4 || text.size() - i - 1 < more) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += more + 1;
  }
  return true;
}

// The fields of a parse, head_size and error left out.
std::string Fields(const ResponseHead& h) {
  std::string out = h.version() + '\n' + std::to_string(h.status()) + '\n' + h.reason() + '\n';
  out += std::to_string(h.has_location()) + h.location() + '\n';
  out += std::to_string(h.has_content_length()) + std::to_string(h.content_length()) + '\n';
  out += h.transfer_encoding() + '\n' + std::to_string(h.chunked()) + '\n';
  out += h.content_range() + '\n' + h.etag() + '\n' + h.last_modified() + '\n' + h.file_name();
  return out;
}

// Parses a heap copy of exactly n bytes, so that AddressSanitizer sees any
// read past them, and checks what holds for every parse.
bool ParseCopy(ResponseHead* head, const char* text, size_t n) {
  std::unique_ptr<char[]> copy(new char[n]);
  if (n > 0) std::memcpy(copy.get(), text, n);
  const bool ok = head->Parse(copy.get(), n);
  FUZZ_CHECK(ok == (head->error() == Error::kNone));
  FUZZ_CHECK(ok == (head->head_size() > 0));
  FUZZ_CHECK(head->head_size() <= n);
  FUZZ_CHECK(head->head_size() <= ResponseHead::kMaxHead + 2);
  FUZZ_CHECK(head->error() != Error::kTooLong || n > ResponseHead::kMaxHead);
  FUZZ_CHECK(head->error() != Error::kIncomplete || n <= ResponseHead::kMaxHead + 1);
  FUZZ_CHECK(head->status() >= 0 && head->status() <= 999);
  FUZZ_CHECK(head->version().empty() || head->version() == "HTTP/1.0" ||
             head->version() == "HTTP/1.1");
  FUZZ_CHECK(std::memchr(head->file_name().data(), '\0', head->file_name().size()) == nullptr);
  FUZZ_CHECK(head->file_name().size() <= ResponseHead::kMaxFileName);
  FUZZ_CHECK(IsUtf8(head->file_name()));
  return ok;
}

// The head with its line ends changed: to_crlf makes every bare LF a CR LF,
// otherwise every CR LF becomes a bare LF.
std::string WithLineEnds(const std::string& head, bool to_crlf) {
  std::string out;
  for (size_t i = 0; i < head.size(); ++i) {
    const bool crlf = head[i] == '\r' && i + 1 < head.size() && head[i + 1] == '\n';
    if (!to_crlf && crlf) continue;
    if (to_crlf && head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out += '\r';
    out += head[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  ResponseHead head;
  const bool ok = ParseCopy(&head, text, size);
  const Error error = head.error();
  const std::string fields = Fields(head);

  // A reused object: every field is reset first.
  static const char kFull[] =
      "HTTP/1.1 200 OK\r\nLocation: /a\r\nContent-Length: 7\r\nTransfer-Encoding: chunked\r\n"
      "ETag: x\r\nContent-Disposition: attachment; filename=a.bin\r\n\r\n";
  ResponseHead reused;
  FUZZ_CHECK(ParseCopy(&reused, kFull, sizeof kFull - 1));
  FUZZ_CHECK(ParseCopy(&reused, text, size) == ok);
  FUZZ_CHECK(reused.error() == error && reused.head_size() == head.head_size());
  FUZZ_CHECK(Fields(reused) == fields);
  if (!ok) return 0;

  const size_t head_size = head.head_size();
  // Nothing behind the head is read.
  ResponseHead alone;
  FUZZ_CHECK(ParseCopy(&alone, text, head_size));
  FUZZ_CHECK(alone.head_size() == head_size && Fields(alone) == fields);

  // A cut head is incomplete, and what it reports is not a part of a value.
  for (size_t cut : {head_size - 1, head_size / 2}) {
    ResponseHead part;
    FUZZ_CHECK(!ParseCopy(&part, text, cut));
    FUZZ_CHECK(part.error() == Error::kIncomplete);
    FUZZ_CHECK(!part.has_content_length() || part.content_length() == head.content_length());
    FUZZ_CHECK(!part.has_location() || part.location() == head.location());
  }

  // The same head with other line ends.
  const std::string bytes(text, head_size);
  for (bool to_crlf : {false, true}) {
    const std::string other = WithLineEnds(bytes, to_crlf);
    if (other.size() > ResponseHead::kMaxHead) continue;
    ResponseHead same;
    FUZZ_CHECK(ParseCopy(&same, other.data(), other.size()));
    FUZZ_CHECK(same.head_size() == other.size());
    FUZZ_CHECK(Fields(same) == fields);
  }
  return 0;
}
