// RawConnect and the engine's connection time-out.
#include <atomic>

#include "NetSocketEx.h"
#include "ipv4_resolve.h"

namespace {

constexpr DWORD kDefaultNetTimeoutMs = 60000;

std::atomic<DWORD> g_net_timeout_ms{kDefaultNetTimeoutMs};

}  // namespace

DWORD GetNetTimeout() { return g_net_timeout_ms.load(std::memory_order_relaxed); }

void SetNetTimeoutForTesting(DWORD milliseconds) {
  // Zero brings back the default of 60000 ms rather than setting a time-out of zero.
  g_net_timeout_ms.store(milliseconds == 0 ? kDefaultNetTimeoutMs : milliseconds,
                         std::memory_order_relaxed);
}

SOCKET RawConnect(const char* host, int port) {
  in_addr resolved{};
  // Resolving comes before the socket is made, so a failed lookup leaves nothing to close.
  if (!tarnel::ResolveIpv4(host, &resolved)) return INVALID_SOCKET;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return INVALID_SOCKET;
  SOCKET s = static_cast<SOCKET>(fd);
  DWORD timeout = GetNetTimeout();
  sockaddr_in addr = tarnel::MakeSockaddr(resolved, static_cast<unsigned>(port));
  // The time-outs are set before connecting, so the socket handed back already has them. The first
  // step that fails skips the rest and shares one cleanup.
  if (WpSetSocketTimeout(s, SO_SNDTIMEO, timeout) == SOCKET_ERROR ||
      WpSetSocketTimeout(s, SO_RCVTIMEO, timeout) == SOCKET_ERROR ||
      WpSocketConnect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == SOCKET_ERROR) {
    // Saved first, because closesocket may overwrite the code the caller reads.
    int code = WSAGetLastError();
    closesocket(s);
    WSASetLastError(code);
    return INVALID_SOCKET;
  }
  return s;
}
