// Internal: the request every transfer of the engine sends.
#ifndef TARNEL_READER_REQUEST_TEXT_H
#define TARNEL_READER_REQUEST_TEXT_H

#include <string>

namespace tarnel_reader {

// The request line "METHOD /path HTTP/1.1", "Host: host:port", then
// extra_lines (header lines each ending in "\r\n", such as Authorization),
// the fixed header block and the empty line, however long path is. Null
// texts count as empty.
std::string RequestText(const char* method, const char* host, int port, const char* path,
                        const std::string& extra_lines = std::string());

}  // namespace tarnel_reader

#endif  // TARNEL_READER_REQUEST_TEXT_H
