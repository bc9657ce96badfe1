// Opening and dropping the engine's plain HTTP connections.
#include "net/http_connection.h"

#include "MultiTaskDown.h"
#include "net/connection_chain.h"
#include "net/transport.h"

namespace tarnel_reader {

// Takes the socket out of its ChainSocket, which would otherwise close it on return; an empty
// chain gives null.
NetSocketEx* OpenHttpConnection(const char* host, int port) {
  return OpenChain(Endpoint{host, port}, ConnectOptions(), nullptr).release();
}

}  // namespace tarnel_reader

NetSocketEx* MultiTaskDown::NewNetSocketEx(char* host, int port) {
  return tarnel_reader::OpenHttpConnection(host, port);
}

// Goes through the http transport's Close, whichever connection the socket came from.
void MultiTaskDown::DeleteFailedNetSocketEx(NetSocketEx* sock) {
  tarnel_reader::Transport::Of(tarnel_reader::TaskKind::kHttp).Close(sock);
}
