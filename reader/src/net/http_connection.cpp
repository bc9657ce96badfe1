// Opening and dropping the engine's plain HTTP connections.
#include "net/http_connection.h"

#include <new>
#include <vector>

#include "MultiTaskDown.h"
#include "net/address_resolve.h"
#include "net/start_limits.h"
#include "net/transport.h"

namespace tarnel_reader {

NetSocketEx* OpenHttpConnection(const char* host, int port) {
  std::vector<tarnel_reader::SocketAddress> addresses;
  if (!tarnel_reader::ResolveStream(host, static_cast<unsigned>(port), AF_UNSPEC, &addresses)) {
    return nullptr;
  }
  NetSocketEx* sock = new (std::nothrow) NetSocketEx();
  if (sock == nullptr) {
    WSASetLastError(WSAENOBUFS);
    return nullptr;
  }
  // One object for every address tried: each attempt opens a socket of the
  // address's family in it, and a failed one is closed before the next.
  const DWORD timeout = tarnel_reader::ConnectTimeoutMs();
  auto open = [sock, timeout](int family) {
    if (!sock->Open(family, SOCK_STREAM) ||
        WpSetSocketTimeout(sock->GetSocketHandle(), SO_SNDTIMEO, timeout) == SOCKET_ERROR ||
        WpSetSocketTimeout(sock->GetSocketHandle(), SO_RCVTIMEO, timeout) == SOCKET_ERROR) {
      int code = NetSocketEx::GetLastError();
      sock->Close();
      WSASetLastError(code);
      return INVALID_SOCKET;
    }
    return sock->GetSocketHandle();
  };
  if (tarnel_reader::ConnectInTurn(addresses, timeout, open, [sock](SOCKET) { sock->Close(); }) ==
      INVALID_SOCKET) {
    int code = NetSocketEx::GetLastError();
    delete sock;
    WSASetLastError(code);
    return nullptr;
  }
  return sock;
}

}  // namespace tarnel_reader

NetSocketEx* MultiTaskDown::NewNetSocketEx(char* host, int port) {
  return tarnel_reader::OpenHttpConnection(host, port);
}

void MultiTaskDown::DeleteFailedNetSocketEx(NetSocketEx* sock) {
  tarnel_reader::Transport::Of(tarnel_reader::TaskKind::kHttp).Close(sock);
}
