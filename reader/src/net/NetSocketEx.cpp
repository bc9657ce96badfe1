/*
 * Wraps one socket handle in calls that mostly return TRUE or FALSE and leave the reason for a
 * failure in the Windows Sockets error code. Create or Open fills the handle, the calls after them
 * work on it, and Close releases it. Host texts go through the address_resolve functions first,
 * and the result is then handed to the Bind or Connect overload that takes a raw address.
 */
#include "NetSocketEx.h"

#include <string.h>

#include <vector>

#include "net/address_resolve.h"

namespace {

int Fd(SOCKET s) { return static_cast<int>(s); }

}  // namespace

NetSocketEx::NetSocketEx() : handle(INVALID_SOCKET), reserved(-1) {}

// A copy shares the handle; nothing is duplicated or counted, so one Close ends the socket for
// every copy.
NetSocketEx::NetSocketEx(const NetSocketEx& other)
    : handle(other.handle), reserved(other.reserved) {}

NetSocketEx& NetSocketEx::operator=(const NetSocketEx& other) {
  handle = other.handle;
  reserved = other.reserved;
  return *this;
}

// Only forgets the handle and leaves the socket open, so a copy can go out of scope while another
// object still uses the connection. Releasing it takes an explicit Close.
NetSocketEx::~NetSocketEx() { handle = INVALID_SOCKET; }

BOOL NetSocketEx::Create(unsigned port, int type, const char* address) {
  // A second Create would overwrite the handle of a socket that is still open, so the object must
  // be empty or closed first.
  if (handle != INVALID_SOCKET) {
    WSASetLastError(WSAEALREADY);
    return FALSE;
  }
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return FALSE;
  handle = static_cast<SOCKET>(fd);
  if (Bind(port, address)) return TRUE;
  // Closing may change the error code, so the code of the failed bind is saved and put back for
  // the caller.
  int code = WSAGetLastError();
  Close();
  WSASetLastError(code);
  return FALSE;
}

BOOL NetSocketEx::Open(int family, int type) {
  if (handle != INVALID_SOCKET) {
    WSASetLastError(WSAEALREADY);
    return FALSE;
  }
  int fd = socket(family, type, 0);
  if (fd < 0) return FALSE;
  handle = static_cast<SOCKET>(fd);
  return TRUE;
}

BOOL NetSocketEx::Bind(unsigned port, const char* address) {
  in_addr resolved{};
  if (address == nullptr) {
    resolved.s_addr = htonl(INADDR_ANY);
  } else if (!tarnel_reader::ResolveIpv4(address, &resolved)) {
    return FALSE;
  }
  sockaddr_in addr = tarnel_reader::MakeSockaddr(resolved, port);
  return Bind(reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
}

BOOL NetSocketEx::Bind(const sockaddr* addr, int len) {
  return bind(Fd(handle), addr, static_cast<socklen_t>(len)) == 0;
}

BOOL NetSocketEx::Accept(NetSocketEx& connected, sockaddr* addr, int* len) {
  socklen_t size = len != nullptr ? static_cast<socklen_t>(*len) : 0;
  int fd = accept(Fd(handle), addr, len != nullptr ? &size : nullptr);
  if (fd < 0) return FALSE;
  if (len != nullptr) *len = static_cast<int>(size);
  // Written only on success, so a failed accept leaves connected as it was. Its old handle is
  // replaced, not closed, so pass an empty object.
  connected.handle = static_cast<SOCKET>(fd);
  return TRUE;
}

void NetSocketEx::Close() {
  // Makes a repeated Close harmless, since the handle is reset after the first one.
  if (handle == INVALID_SOCKET) return;
  closesocket(handle);
  handle = INVALID_SOCKET;
}

BOOL NetSocketEx::Connect(const sockaddr* addr, int len) {
  return WpSocketConnect(handle, addr, len) != SOCKET_ERROR;
}

BOOL NetSocketEx::Connect(const char* host, unsigned port) {
  // The look-up asks only for addresses of the socket's family, so an IPv4
  // socket resolves names exactly as before. An empty object resolves as an
  // IPv4 one and then fails to connect.
  int family = handle != INVALID_SOCKET ? WpSocketFamily(handle) : AF_INET;
  if (family == SOCKET_ERROR) family = AF_INET;
  std::vector<tarnel_reader::SocketAddress> found;
  if (!tarnel_reader::ResolveStream(host, port, family, &found)) return FALSE;
  // Only the first address is tried: this object has a single socket, and the list is never empty
  // after a successful look-up.
  return Connect(found[0].get(), found[0].length);
}

int NetSocketEx::Receive(void* buf, int len, int flags) {
  return WpSocketReceive(handle, buf, len, flags);
}

int NetSocketEx::Send(const void* buf, int len, int flags) {
  return WpSocketSend(handle, buf, len, flags);
}

BOOL NetSocketEx::GetPeerName(sockaddr* addr, int* len) {
  // On entry len holds the room in addr, on success the size of the address; a failed call leaves
  // it unchanged. It must not be null.
  socklen_t size = static_cast<socklen_t>(*len);
  if (getpeername(Fd(handle), addr, &size) != 0) return FALSE;
  *len = static_cast<int>(size);
  return TRUE;
}

BOOL NetSocketEx::GetSockName(sockaddr* addr, int* len) {
  socklen_t size = static_cast<socklen_t>(*len);
  if (getsockname(Fd(handle), addr, &size) != 0) return FALSE;
  *len = static_cast<int>(size);
  return TRUE;
}

BOOL NetSocketEx::ShutDown(int how) { return shutdown(Fd(handle), how) == 0; }

BOOL NetSocketEx::Listen(int backlog) { return listen(Fd(handle), backlog) == 0; }

BOOL NetSocketEx::IOCtl(long command, unsigned long* argument) {
  return ioctlsocket(handle, command, argument) != SOCKET_ERROR;
}

BOOL NetSocketEx::GetSockOpt(int option, void* value, int* len, int level) {
  socklen_t size = static_cast<socklen_t>(*len);
  if (getsockopt(Fd(handle), level, option, value, &size) == SOCKET_ERROR) return FALSE;
  *len = static_cast<int>(size);
  return TRUE;
}

BOOL NetSocketEx::SetSockOpt(int option, const void* value, int len, int level) {
  return setsockopt(Fd(handle), level, option, value, static_cast<socklen_t>(len)) != SOCKET_ERROR;
}

int NetSocketEx::GetLastError() { return WSAGetLastError(); }

SOCKET NetSocketEx::GetSocketHandle() { return handle; }

const char* NetSocketEx::GetHostAddr(char* name) {
  // One buffer per thread: the returned text lasts until the next call on the same thread, so copy
  // it to keep it longer.
  thread_local char text[INET_ADDRSTRLEN];
  in_addr resolved{};
  if (!tarnel_reader::ResolveIpv4(name, &resolved)) return nullptr;
  if (inet_ntop(AF_INET, &resolved, text, sizeof(text)) == nullptr) return nullptr;
  return text;
}
