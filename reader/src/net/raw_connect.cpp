// RawConnect and the engine's connection time-out.
#include <atomic>
#include <vector>

#include "NetSocketEx.h"
#include "net/address_resolve.h"

namespace {

constexpr DWORD kDefaultNetTimeoutMs = 60000;

std::atomic<DWORD> g_net_timeout_ms{kDefaultNetTimeoutMs};

}  // namespace

DWORD GetNetTimeout() { return g_net_timeout_ms.load(std::memory_order_relaxed); }

// Zero brings the default back: after SetNetTimeoutForTesting(0), GetNetTimeout answers 60000, not
// 0.
void SetNetTimeoutForTesting(DWORD milliseconds) {
  g_net_timeout_ms.store(milliseconds == 0 ? kDefaultNetTimeoutMs : milliseconds,
                         std::memory_order_relaxed);
}

SOCKET RawConnect(const char* host, int port) {
  std::vector<tarnel_reader::SocketAddress> addresses;
  if (!tarnel_reader::ResolveStream(host, static_cast<unsigned>(port), AF_UNSPEC, &addresses)) {
    return INVALID_SOCKET;
  }
  // Read once, so a change made on another thread meanwhile cannot give the sockets' own time-outs
  // a different value from the connect's.
  const DWORD timeout = GetNetTimeout();
  auto open = [timeout](int family) {
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) return INVALID_SOCKET;
    SOCKET s = static_cast<SOCKET>(fd);
    if (WpSetSocketTimeout(s, SO_SNDTIMEO, timeout) == SOCKET_ERROR ||
        WpSetSocketTimeout(s, SO_RCVTIMEO, timeout) == SOCKET_ERROR) {
      // closesocket may replace the thread's last error, so the code of the refused option is kept
      // across it for whoever asks why the connect failed.
      int code = WSAGetLastError();
      closesocket(s);
      WSASetLastError(code);
      return INVALID_SOCKET;
    }
    return s;
  };
  return tarnel_reader::ConnectInTurn(addresses, timeout, open, [](SOCKET s) { closesocket(s); });
}
