// Internal: a connection as a chain of links, each small. The first link,
// the socket's, reaches an address of the far end; every link after it
// takes the socket the links before it left and leaves it carrying bytes
// to the far end (a proxy's tunnel is such a link). A transport then puts
// its top on the chain: nothing for http, TLS for https. Every link is
// handed the connection's options by value.
#ifndef TARNEL_READER_CONNECTION_CHAIN_H
#define TARNEL_READER_CONNECTION_CHAIN_H

#include <memory>

#include "MultiTaskDown.h"
#include "NetSocketEx.h"
#include "TlsChannel.h"
#include "net/connect_options.h"

namespace tarnel_reader {

// Where a connection leads.
struct Endpoint {
  const char* host;
  int port;
  // For an https:// link: picks the https proxy, and a tunnel through an
  // HTTP proxy.
  bool secure = false;
};

// Shuts down, closes and deletes the socket of a chain.
struct ChainSocketClose {
  void operator()(NetSocketEx* sock) const;
};
// The socket of a chain: a connected NetSocketEx with the connection's
// send and receive time-outs, closed when it goes unless released.
using ChainSocket = std::unique_ptr<NetSocketEx, ChainSocketClose>;

class ConnectLink {
 public:
  virtual ~ConnectLink() = default;
  // Makes this link's part of the connection to `to` on *socket, which the
  // first link finds empty and fills. False, with *why, when it cannot; the
  // chain then closes *socket.
  virtual bool Open(ChainSocket* socket, const Endpoint& to, const ConnectOptions& options,
                    TarnelFailure* why) const = 0;
};

// A connection to `to` through every link options call for: the socket's
// alone when it goes direct; through a proxy (RouteFor), the socket's to
// the proxy, then the proxy's tunnel to `to` (none when the proxy forwards
// the request itself, see Forwards). Empty, with *why, when a link failed:
// a proxy's failure is TARNEL_CAUSE_PROXY_FAILED or TARNEL_CAUSE_PROXY_AUTH,
// its text naming the proxy, and nothing goes direct instead.
ChainSocket OpenChain(const Endpoint& to, const ConnectOptions& options, TarnelFailure* why);

// TLS to proxy (an https:// proxy) over *socket, connected to it, its
// certificate verified against the proxy's name whatever options.insecure
// says: from then on *socket carries plain bytes to the proxy (through a
// relay of its own, which ends when *socket is shut down or closed). False,
// with *why, when the handshake failed.
bool OpenTlsToProxy(ChainSocket* socket, const ProxyServer& proxy, const ConnectOptions& options,
                    TarnelFailure* why);

// The proxy's tunnel to `to` over *socket, connected to proxy (an HTTP
// proxy's CONNECT, SOCKS5's handshake). False, with *why, when the proxy
// refused or did not answer as it should.
bool OpenProxyTunnel(ChainSocket* socket, const ProxyServer& proxy, const Endpoint& to,
                     const ConnectOptions& options, TarnelFailure* why);

// The top of an https chain.
class TlsLink {
 public:
  // A channel over socket (owned from now on) to host with its handshake
  // done under options (verified unless insecure), owned by the caller, who
  // releases and deletes it; null, with *why, when it fails.
  static TlsChannel* Open(ChainSocket socket, const char* host, const ConnectOptions& options,
                          TarnelFailure* why);
  // Open in steps, for a caller that waits for the socket itself (the
  // split's connections): Start begins the handshake over s (owned from now
  // on) and returns the channel, owned by the caller, or null with *why;
  // Continue goes as far as it can without waiting (kFailed with *why);
  // TimedOut gives the cause of a handshake whose server did not answer in
  // time. The channel's calls never wait once it is done.
  enum class Step { kDone, kWantRead, kWantWrite, kFailed };
  static TlsChannel* Start(SOCKET s, const char* host, const ConnectOptions& options,
                           TarnelFailure* why);
  static Step Continue(TlsChannel* channel, TarnelFailure* why);
  static TarnelFailure TimedOut(TlsChannel* channel);
};

}  // namespace tarnel_reader

#endif  // TARNEL_READER_CONNECTION_CHAIN_H
