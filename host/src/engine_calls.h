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

// The engine's snapshot of its downloads as the rows of its list show them
// (name, size, speed, progress, link; the engine's own texts without their
// line feeds): every download in the table, and those that ended without
// completing, as their rows stay in the running table. The name is the save
// path's.
std::vector<std::vector<std::string>> EngineRows();

}  // namespace tarndown

#endif  // TARNDOWN_ENGINE_CALLS_H
