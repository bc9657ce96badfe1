// Internal: the engine's plain HTTP connections.
#ifndef TARNEL_READER_HTTP_CONNECTION_H
#define TARNEL_READER_HTTP_CONNECTION_H

#include "NetSocketEx.h"

namespace tarnel_reader {

// A TCP connection to host and port with send and receive time-outs of
// GetNetTimeout(), owned by the caller, or null with the Windows Sockets code
// of the failure kept.
NetSocketEx* OpenHttpConnection(const char* host, int port);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_HTTP_CONNECTION_H
