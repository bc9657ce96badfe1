// Opening and dropping the engine's plain HTTP connections.
#include "MultiTaskDown.h"

NetSocketEx* MultiTaskDown::NewNetSocketEx(char* host, int port) {
  NetSocketEx* sock = new NetSocketEx();
  DWORD timeout = GetNetTimeout();
  if (!sock->Create(0, SOCK_STREAM, nullptr) ||
      WpSetSocketTimeout(sock->GetSocketHandle(), SO_SNDTIMEO, timeout) == SOCKET_ERROR ||
      WpSetSocketTimeout(sock->GetSocketHandle(), SO_RCVTIMEO, timeout) == SOCKET_ERROR ||
      !sock->Connect(host, static_cast<unsigned>(port))) {
    int code = NetSocketEx::GetLastError();
    sock->Close();
    delete sock;
    WSASetLastError(code);
    return nullptr;
  }
  return sock;
}

void MultiTaskDown::DeleteFailedNetSocketEx(NetSocketEx* sock) {
  if (sock == nullptr) return;
  sock->ShutDown(SD_BOTH);
  sock->Close();
  delete sock;
}
