// Handing tarndown's std::string texts to the libraries' C-like interface.
#ifndef TARNDOWN_ENGINE_CALLS_H
#define TARNDOWN_ENGINE_CALLS_H

#include <memory>
#include <string>
#include <vector>

#include "DownloadOptions.h"
#include "MultiTaskDown.h"
#include "TarnelHttpParser.h"
#include "parse_owners.h"
#include "progress_view.h"

namespace tarndown {

// A writable, NUL-terminated copy of text, for calls that take char* (and
// may change what they are given).
std::vector<char> Writable(const std::string& text);

using Response = tarnel_parser::RespPtr;

// The engine's probe of link, over TLS from the start for an https link:
// the final response after redirects, or null when no connection was made.
// Every hop goes through the proxies of options, if it names any.
Response ProbeLink(MultiTaskDown& manager, const std::string& link,
                   const hostkit::DownloadOptions& options = hostkit::DownloadOptions());

// The engine's snapshot of this process's downloads, in the order their
// starts began, with its figures: the bytes written (of a split download
// its ranges together), the length and the speed over every connection.
// The name is the save path's.
std::vector<ViewRow> EngineRows();

}  // namespace tarndown

#endif  // TARNDOWN_ENGINE_CALLS_H
