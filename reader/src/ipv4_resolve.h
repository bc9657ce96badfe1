// Internal: IPv4 name resolution shared by NetSocketEx and RawConnect.
#ifndef TARNEL_READER_IPV4_RESOLVE_H
#define TARNEL_READER_IPV4_RESOLVE_H

#include "winport.h"

namespace tarnel {

// A dotted address is read as it stands, with no look-up; anything else is
// looked up with getaddrinfo for IPv4 (which, unlike gethostbyname, is safe
// on any number of threads) and its first address taken. False, with the
// Windows Sockets code set, for a null host or a name that does not resolve.
bool ResolveIpv4(const char* host, in_addr* address);

// An IPv4 socket address for address and port, its length being 16.
sockaddr_in MakeSockaddr(in_addr address, unsigned port);

}  // namespace tarnel

#endif  // TARNEL_READER_IPV4_RESOLVE_H
