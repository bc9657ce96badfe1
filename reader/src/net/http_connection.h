// Internal: the engine's plain HTTP connections.
#ifndef TARNEL_READER_HTTP_CONNECTION_H
#define TARNEL_READER_HTTP_CONNECTION_H

#include "NetSocketEx.h"

namespace tarnel_reader {

// A TCP connection to host and port with send and receive time-outs of
// GetNetTimeout(), owned by the caller, or null with the Windows Sockets code
// of the failure kept. host is connected to as RawConnect connects (every
// address in turn, IPv4 first, within GetNetTimeout() as a whole, the same
// code on failure); the socket is of the family of the address that
// answered and left unbound until its connect.
NetSocketEx* OpenHttpConnection(const char* host, int port);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_HTTP_CONNECTION_H
