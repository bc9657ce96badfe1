// The chain's links below TLS: the socket's, which connects to an address of
// the far end.
#include "net/connection_chain.h"

#include <new>
#include <vector>

#include "base/task_failure.h"
#include "net/address_resolve.h"

namespace tarnel_reader {
namespace {

// Every address of the far end in turn (see ConnectInTurn), each over a
// socket of its family with the connection's send and receive time-outs.
class SocketLink final : public ConnectLink {
 public:
  bool Open(ChainSocket* socket, const Endpoint& to, const ConnectOptions& options,
            TarnelFailure* why) const override {
    std::vector<SocketAddress> addresses;
    if (!ResolveStream(to.host, static_cast<unsigned>(to.port), AF_UNSPEC, &addresses)) {
      *why = SocketFailure(WSAGetLastError());
      return false;
    }
    socket->reset(new (std::nothrow) NetSocketEx());
    NetSocketEx* sock = socket->get();
    if (sock == nullptr) {
      *why = SocketFailure(WSAENOBUFS);
      return false;
    }
    // One object for every address tried: each attempt opens a socket of
    // the address's family in it, and a failed one is closed before the next.
    const DWORD timeout = options.ReceiveMs();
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
    if (ConnectInTurn(
            addresses, options.ConnectMs(), open, [sock](SOCKET) { sock->Close(); },
            options.stop) == INVALID_SOCKET) {
      *why = SocketFailure(WSAGetLastError());
      return false;
    }
    return true;
  }
};

const SocketLink kSocketLink;

}  // namespace

void ChainSocketClose::operator()(NetSocketEx* sock) const {
  if (sock == nullptr) return;
  if (sock->GetSocketHandle() != INVALID_SOCKET) sock->ShutDown(SD_BOTH);
  sock->Close();
  delete sock;
}

ChainSocket OpenChain(const Endpoint& to, const ConnectOptions& options, TarnelFailure* why) {
  const ProxyServer* proxy = RouteFor(options.proxy, to.secure, to.host);
  ChainSocket socket;
  TarnelFailure failed = MakeFailure(TARNEL_CAUSE_CONNECT_FAILED);
  auto fail = [&socket, why](const TarnelFailure& failure) {
    // The code of the failure outlives the socket's close.
    const int code = WSAGetLastError();
    socket.reset();
    WSASetLastError(code);
    if (why != nullptr) *why = failure;
    return ChainSocket();
  };
  if (proxy == nullptr) {
    if (!kSocketLink.Open(&socket, to, options, &failed)) return fail(failed);
    return socket;
  }
  const Endpoint hop{proxy->host.c_str(), proxy->port, false};
  if (!kSocketLink.Open(&socket, hop, options, &failed)) {
    // A stop is the caller's, not the proxy's fault.
    if (options.Stopped()) return fail(failed);
    return fail(MakeFailure(TARNEL_CAUSE_PROXY_FAILED, failed.detail,
                            "cannot reach the proxy " + proxy->Shown() + ": " + failed.text));
  }
  if (proxy->kind == ProxyKind::kHttps && !OpenTlsToProxy(&socket, *proxy, options, &failed)) {
    return fail(failed);
  }
  if (Forwards(*proxy, to.secure)) return socket;
  if (!OpenProxyTunnel(&socket, *proxy, to, options, &failed)) return fail(failed);
  return socket;
}

}  // namespace tarnel_reader
