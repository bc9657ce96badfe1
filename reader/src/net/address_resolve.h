// Internal: name resolution and connecting for NetSocketEx, RawConnect and the
// engine's HTTP connections, for IPv4 and IPv6.
//
// A host is a name, a dotted IPv4 address, or an IPv6 address with or without
// the brackets a link writes around it (RFC 3986 section 3.2.2: "[::1]"). An
// address is used as it stands, without any look-up. A host that starts with
// "[" or holds a ":" is taken for an IPv6 address and never looked up as a
// name: when it is none ("[::1", "[name]"), it does not resolve.
#ifndef TARNEL_READER_ADDRESS_RESOLVE_H
#define TARNEL_READER_ADDRESS_RESOLVE_H

#include <functional>
#include <string>
#include <vector>

#include "winport.h"

namespace tarnel_reader {

// One socket address of either family, with its port.
struct SocketAddress {
  sockaddr_storage storage{};
  int length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// host without the brackets of an IPv6 address: "[::1]" gives "::1". Any other
// text, "[::1" among them, comes back as it stands; null gives "".
std::string UnbracketHost(const char* host);

// The addresses of host for a stream socket to port, in the order they are to
// be tried: the IPv4 ones first, then the IPv6 ones, each family in the order
// getaddrinfo gave them. family AF_INET or AF_INET6 keeps only that family's
// addresses (and asks getaddrinfo for nothing else); AF_UNSPEC keeps both.
// A name is looked up with getaddrinfo, which is safe on any number of
// threads. False, with the Windows Sockets code set, for a null host
// (WSAEFAULT), a name that does not resolve (the look-up's code,
// WSAHOST_NOT_FOUND for most), text that looks like an IPv6 address and is
// none (WSAHOST_NOT_FOUND), or an address of a family other than the one
// asked for (WSAEAFNOSUPPORT).
bool ResolveStream(const char* host, unsigned port, int family, std::vector<SocketAddress>* out);

// Makes a fresh socket for an address of family, with whatever options the
// caller wants on it (time-outs); INVALID_SOCKET, with the code set, when it
// cannot.
using OpenSocket = std::function<SOCKET(int family)>;
// Releases a socket that OpenSocket made, after its connect failed.
using DropSocket = std::function<void(SOCKET)>;

// Connects to the addresses in turn, each over a socket of its own, until one
// connects; returns that socket, or INVALID_SOCKET with the Windows Sockets
// code set, every socket made having been dropped.
//
// timeout_ms bounds the whole attempt (0: no bound). The k-th of n addresses
// may take what is left of it divided by the n - k + 1 addresses still to be
// tried, so an address that does not answer cannot starve the others, and the
// time an address that fails at once (refused) leaves goes to those after
// it. An address whose connect is still pending when its share ends fails
// with WSAETIMEDOUT.
//
// The code on failure is the first address's, which for a name is that of an
// IPv4 address whenever the name has one; except that a failure saying only
// that the address cannot be reached from this machine (WSAENETUNREACH,
// WSAEHOSTUNREACH, WSAEAFNOSUPPORT, WSAEADDRNOTAVAIL: an IPv6 address on a
// machine without IPv6, say) gives way to the first failure of another kind.
// So all addresses refused gives WSAECONNREFUSED, and an address that does
// not answer before any that refuses gives WSAETIMEDOUT.
//
// stop, when not empty, ends the attempt early: it is asked before each
// address and at least every 50 ms while a connect is pending, and once it
// says so the socket is dropped and the result is INVALID_SOCKET with
// WSAEINTR.
SOCKET ConnectInTurn(const std::vector<SocketAddress>& addresses, DWORD timeout_ms,
                     const OpenSocket& open, const DropSocket& drop,
                     const std::function<bool()>& stop = nullptr);

// ConnectInTurn without waiting: the same addresses in turn, the same shares
// of timeout_ms (0: no bound) and the same code on failure, for a caller
// that waits for the socket itself (a readiness set) and calls Advance again
// once it is writable, or once DeadlineMs has passed. Sockets are made by
// open, switched to calls that never wait, and those that fail are released
// by drop; the one that connects stays the caller's to Take. One thread at a
// time.
class ConnectAttempt {
 public:
  enum class Step {
    kConnected,  // socket() is connected
    kWaitWrite,  // its connect goes on: wait for socket() to be writable
    kFailed,     // every address failed; the code is kept (code())
  };

  ConnectAttempt(std::vector<SocketAddress> addresses, DWORD timeout_ms, OpenSocket open,
                 DropSocket drop);
  // Drops a socket that was not taken.
  ~ConnectAttempt();
  ConnectAttempt(const ConnectAttempt&) = delete;
  ConnectAttempt& operator=(const ConnectAttempt&) = delete;

  // Goes as far as it can without waiting.
  Step Advance();
  SOCKET socket() const { return socket_; }
  // When the pending address's share ends (NowMs's clock); 0 when none is
  // pending.
  int64_t DeadlineMs() const { return socket_ != INVALID_SOCKET ? share_end_ms_ : 0; }
  int code() const { return code_; }
  // The connected socket, the caller's from now on.
  SOCKET Take();

 private:
  // Notes a failure's code as ConnectInTurn does and drops the socket.
  void Fail(int code);

  const std::vector<SocketAddress> addresses_;
  const DWORD timeout_ms_;
  const OpenSocket open_;
  const DropSocket drop_;
  int64_t start_ms_ = 0;
  size_t next_ = 0;  // the address to try next
  SOCKET socket_ = INVALID_SOCKET;
  int64_t share_end_ms_ = 0;
  int code_ = 0;
};

// Waits until s is ready for events (POLLIN, POLLOUT), at most timeout_ms
// (0: no limit), asking stop (when not empty) at least every 50 ms. Returns
// 1 when it is (or has failed or ended: the next call on it tells), else
// SOCKET_ERROR with WSAETIMEDOUT after the time-out, WSAEINTR once stop said
// so, or the wait's own code.
int WaitReadyUnlessStopped(SOCKET s, short events, DWORD timeout_ms,
                           const std::function<bool()>& stop = nullptr);

// The IPv4 part, kept for binding and for NetSocketEx::GetHostAddr: a dotted
// address is read as it stands, anything else is looked up for IPv4 and its
// first address taken. False, with the code set, for a null host or a name
// that does not resolve.
bool ResolveIpv4(const char* host, in_addr* address);

// An IPv4 socket address for address and port, its length being 16.
sockaddr_in MakeSockaddr(in_addr address, unsigned port);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_ADDRESS_RESOLVE_H
