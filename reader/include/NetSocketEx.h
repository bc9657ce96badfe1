// NetSocketEx: a thin wrapper over one Windows Sockets stream or datagram
// socket, and RawConnect, the plain connect the TLS channel is built on.
//
// Each operation is one socket call on the wrapped handle; BOOL results are 1
// for success and 0 for failure, with the Windows Sockets code available from
// GetLastError. A host is a name, a dotted IPv4 address or an IPv6 address,
// bracketed as in a link ("[::1]") or not; an address is used as it stands,
// a name goes through getaddrinfo. Create makes IPv4 sockets, Open sockets of
// either family; Connect(host, port) reaches the addresses of its socket's
// family, RawConnect those of both. Copies name the same
// socket; Close releases it (closesocket), the destructor only forgets it, so
// destroying a copy never closes the original's socket. The class has no lock:
// one object is used by one thread at a time.
#ifndef TARNEL_NETSOCKETEX_H
#define TARNEL_NETSOCKETEX_H

#include <stdint.h>

#include "tarnelreader_export.h"
#include "winport.h"

class TARNELREADER_API NetSocketEx {
 public:
  NetSocketEx();  // no socket: handle INVALID_SOCKET, reserved -1
  NetSocketEx(const NetSocketEx& other);
  NetSocketEx& operator=(const NetSocketEx& other);
  virtual ~NetSocketEx();  // forgets the handle without closing it

  // Creates a socket of family AF_INET and type (SOCK_STREAM, SOCK_DGRAM) and
  // binds it to port and address (null: any local address). 0 with the code
  // WSAEALREADY when the object holds a socket already (which stays); 0 when
  // socket or bind fails, the new socket then being closed again.
  BOOL Create(unsigned port, int type, const char* address);
  // Creates an unbound socket of family (AF_INET, AF_INET6) and type, the
  // way to an IPv6 socket. 0 with the code WSAEALREADY when the object holds
  // a socket already (which stays); 0 when socket fails (WSAEAFNOSUPPORT for a
  // family the system lacks).
  BOOL Open(int family, int type);
  BOOL Bind(unsigned port, const char* address);  // null address: INADDR_ANY
  BOOL Bind(const sockaddr* addr, int len);

  virtual BOOL Accept(NetSocketEx& connected, sockaddr* addr, int* len);
  // Releases the socket (closesocket) and empties the object; an empty
  // object is left as it is.
  virtual void Close();
  virtual BOOL Connect(const sockaddr* addr, int len);
  // host: an address or a name, connected to at its first address of the
  // socket's family (IPv4 for a socket of Create). Null fails with WSAEFAULT,
  // a name that does not resolve with the look-up's code and an address of the
  // other family with WSAEAFNOSUPPORT, connecting nowhere.
  virtual BOOL Connect(const char* host, unsigned port);
  // recv and send; the count, 0 on orderly close (Receive), or SOCKET_ERROR.
  // Send never raises SIGPIPE.
  virtual int Receive(void* buf, int len, int flags);
  virtual int Send(const void* buf, int len, int flags);

  BOOL GetPeerName(sockaddr* addr, int* len);
  BOOL GetSockName(sockaddr* addr, int* len);
  BOOL ShutDown(int how);  // SD_RECEIVE, SD_SEND or SD_BOTH
  BOOL Listen(int backlog);
  BOOL IOCtl(long command, unsigned long* argument);  // ioctlsocket
  // Note the order: the option first, the level last.
  BOOL GetSockOpt(int option, void* value, int* len, int level);
  BOOL SetSockOpt(int option, const void* value, int len, int level);

  static int GetLastError();  // WSAGetLastError
  SOCKET GetSocketHandle();

  // The dotted text of the first IPv4 address of name, or null when it does
  // not resolve. The text lives in storage of the calling thread and stays
  // valid until that thread's next call.
  const char* GetHostAddr(char* name);

 private:
  SOCKET handle;
  int32_t reserved;
};

// Connects a stream socket to host and port, with send and receive time-outs
// of GetNetTimeout() milliseconds. Every address of the host, IPv4 and IPv6,
// is tried in turn, the IPv4 ones first, until one connects; GetNetTimeout()
// bounds the connecting as a whole, each address taking at most an equal
// share of the time left for those not yet tried, so that one that does not
// answer leaves time for the others. Returns the connected handle, owned by
// the caller (release it with closesocket), or INVALID_SOCKET (-1) when the
// socket cannot be made, the host does not resolve or no address connects; no
// handle is left open then. The Windows Sockets code is then the look-up's
// (WSAHOST_NOT_FOUND for most), or the first address's failure
// (WSAECONNREFUSED, WSAETIMEDOUT, ...), unless that failure only says the
// address cannot be reached from this machine (WSAENETUNREACH,
// WSAEHOSTUNREACH, WSAEAFNOSUPPORT, WSAEADDRNOTAVAIL) and a later one says
// more.
TARNELREADER_API SOCKET RawConnect(const char* host, int port);

// The send and receive time-out, in milliseconds, of the engine's connections
// (RawConnect and its HTTP connections): 60000.
TARNELREADER_API DWORD GetNetTimeout();
// Test seam: replaces that time-out for connections made afterwards, so tests
// of blocked reads need not wait a minute. 0 restores 60000.
TARNELREADER_API void SetNetTimeoutForTesting(DWORD milliseconds);

#endif  // TARNEL_NETSOCKETEX_H
