// Internal: the request every transfer of the engine sends.
#ifndef TARNEL_READER_REQUEST_TEXT_H
#define TARNEL_READER_REQUEST_TEXT_H

#include <string>
#include <vector>

namespace tarnel_reader {

// A header field a host gives for its requests: it replaces the block's
// field of the same name (matched without regard to case), or is added
// before the empty line; drop removes the block's field instead.
struct HeaderField {
  std::string name;
  std::string value;
  bool drop = false;
};

// Fields a host may not set: the engine frames the message and the ranges
// itself.
bool ReservedFieldName(const std::string& name);
// A name that is a token (RFC 9110 section 5.6.2) and a value without
// control characters but the tab (RFC 9110 section 5.5): nothing a host
// gives can start another field, end the head or reach a server raw.
bool ValidField(const std::string& name, const std::string& value);
// The fixed block's fields that speak for a browser rather than for the
// host: dropped from the requests of a download with its own identity.
extern const char* const kBrowserFields[];
extern const size_t kBrowserFieldCount;

// The request line "METHOD /path HTTP/1.1", "Host: host:port", then
// extra_lines (header lines each ending in "\r\n", such as Authorization),
// the fixed header block and the empty line, however long path is. Null
// texts count as empty.
// fields are put into the block as HeaderField says.
std::string RequestText(const char* method, const char* host, int port, const char* path,
                        const std::string& extra_lines = std::string(),
                        const std::vector<HeaderField>& fields = {});

}  // namespace tarnel_reader

#endif  // TARNEL_READER_REQUEST_TEXT_H
