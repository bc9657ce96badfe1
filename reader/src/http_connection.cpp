// Opening and dropping the engine's plain HTTP connections.
#include "http_connection.h"

#include <new>

#include "MultiTaskDown.h"
#include "transport.h"

namespace tarnel_reader {

NetSocketEx* OpenHttpConnection(const char* host, int port) {
  NetSocketEx* sock = new (std::nothrow) NetSocketEx();
  if (sock == nullptr) return nullptr;
  DWORD timeout = GetNetTimeout();
  // Stops at the first step that fails. The time-outs need the socket that Create makes, and both
  // are set before the connect.
  if (!sock->Create(0, SOCK_STREAM, nullptr) ||
      WpSetSocketTimeout(sock->GetSocketHandle(), SO_SNDTIMEO, timeout) == SOCKET_ERROR ||
      WpSetSocketTimeout(sock->GetSocketHandle(), SO_RCVTIMEO, timeout) == SOCKET_ERROR ||
      !sock->Connect(host, static_cast<unsigned>(port))) {
    // Read before the clean-up, which could replace the thread's error code, and put back
    // afterwards for the caller.
    int code = NetSocketEx::GetLastError();
    sock->Close();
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

// Leaves the closing to the plain-HTTP transport.
void MultiTaskDown::DeleteFailedNetSocketEx(NetSocketEx* sock) {
  tarnel_reader::Transport::Of(tarnel_reader::TaskKind::kHttp).Close(sock);
}
