// Internal: the request every transfer of the engine sends.
#ifndef TARNEL_READER_REQUEST_TEXT_H
#define TARNEL_READER_REQUEST_TEXT_H

#include <string>

namespace tarnel_reader {

// The request line "METHOD /path HTTP/1.1", "Host: host:port", the fixed
// header block and the empty line, however long path is. Null texts count
// as empty.
std::string RequestText(const char* method, const char* host, int port, const char* path);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_REQUEST_TEXT_H
