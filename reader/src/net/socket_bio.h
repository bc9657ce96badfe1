// Internal: an OpenSSL BIO over a socket handle whose writes never raise
// SIGPIPE (OpenSSL's own socket BIO writes with write(2)).
#ifndef TARNEL_READER_SOCKET_BIO_H
#define TARNEL_READER_SOCKET_BIO_H

#include <openssl/bio.h>

#include "winport.h"

namespace tarnel_reader {

// A BIO that reads with recv and writes with WpSocketSend on s and closes s
// when it is freed. Null when memory runs out (s is then left open).
BIO* NewSocketBio(SOCKET s);
// The socket handle of a BIO made by NewSocketBio.
SOCKET SocketBioHandle(BIO* bio);
// Switches the socket of a BIO made by NewSocketBio to calls that never wait
// (nonblocking) or back; reads and writes that find nothing to do then ask
// OpenSSL to retry later. False when the socket refused the change.
bool SetSocketBioNonBlocking(BIO* bio, bool nonblocking);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_SOCKET_BIO_H
