// Internal: how one connection is made, handed by value to every connect:
// its time-outs, whom its TLS trusts, and what gives it up early.
#ifndef TARNEL_READER_CONNECT_OPTIONS_H
#define TARNEL_READER_CONNECT_OPTIONS_H

#include <functional>
#include <string>

#include "NetSocketEx.h"
#include "net/proxy_route.h"
#include "winport.h"

namespace tarnel_reader {

struct ConnectOptions {
  // The connect, every address tried included, and each step of a TLS
  // handshake; 0: GetNetTimeout().
  DWORD connect_timeout_ms = 0;
  // The socket's send and receive time-outs, which bound its blocking reads
  // and writes; 0: GetNetTimeout().
  DWORD receive_timeout_ms = 0;
  // TLS: any certificate is taken, its chain and names unchecked (the host
  // still goes out by SNI).
  bool insecure = false;
  // TLS: a PEM file of CA certificates trusted beside the default roots;
  // empty: none. A file that cannot be read fails the handshake.
  std::string ca_file;
  // The proxies: each connection takes the one of its link's scheme unless
  // its host is on the no-proxy list (see RouteFor).
  ProxySettings proxy;
  // Asked before a connect and at least every 50 ms while a connect or a
  // handshake waits, on the connecting thread: true gives it up, as a
  // socket failure with WSAEINTR. Empty: never.
  std::function<bool()> stop;

  DWORD ConnectMs() const { return connect_timeout_ms != 0 ? connect_timeout_ms : GetNetTimeout(); }
  DWORD ReceiveMs() const { return receive_timeout_ms != 0 ? receive_timeout_ms : GetNetTimeout(); }
  bool Stopped() const { return stop && stop(); }
};

}  // namespace tarnel_reader

#endif  // TARNEL_READER_CONNECT_OPTIONS_H
