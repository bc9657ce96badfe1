// Handing tarndown's std::string texts to the libraries' C-like interface.
#ifndef TARNDOWN_ENGINE_CALLS_H
#define TARNDOWN_ENGINE_CALLS_H

#include <memory>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "TarnelHttpParser.h"
#include "parse_owners.h"

namespace tarndown {

// A writable, NUL-terminated copy of text, for calls that take char* (and
// may change what they are given).
std::vector<char> Writable(const std::string& text);

using Response = tarnel_parser::RespPtr;

// The engine's probe of link, over TLS from the start for an https link:
// the final response after redirects, or null when no connection was made.
Response ProbeLink(MultiTaskDown& manager, const std::string& link);

}  // namespace tarndown

#endif  // TARNDOWN_ENGINE_CALLS_H
