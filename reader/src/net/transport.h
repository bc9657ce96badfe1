// Internal: the two kinds of connection a task can have, and everything in
// which they differ.
//
// A task's conn is a NetSocketEx for HTTP and a TlsChannel for HTTPS. Every
// place that connects, sends, reads a head, reads what has arrived, waits
// for readiness, interrupts or closes a connection goes through the
// Transport of its kind, chosen once from TASK_INFO::kind or a link's scheme.
#ifndef TARNEL_READER_TRANSPORT_H
#define TARNEL_READER_TRANSPORT_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "MultiTaskDown.h"
#include "net/address_resolve.h"
#include "net/connect_options.h"
#include "winport.h"

namespace tarnel_reader {

// The values of TASK_INFO::kind.
enum class TaskKind : uint32_t { kHttp = 1, kHttps = 2 };

// What one read that never waits gave.
enum class ReadStatus {
  kData,       // count bytes
  kNothing,    // nothing has arrived yet (or only part of a TLS record)
  kClosed,     // the stream ended cleanly (TLS: with the close notification)
  kTruncated,  // the TLS stream ended without its close notification
  kFailed,     // the connection failed; code: its Windows Sockets code, if any
};

struct ReadResult {
  ReadStatus status;
  int count;
  int code;
};

// A connection being made without waiting (StartConnect), for the split's
// connections, which the engine's readiness set drives: each Advance goes
// as far as it can and says what to wait for. One thread at a time; the
// socket may be shut down from another (an interrupt), which its next
// Advance finds failed.
class Connecting {
 public:
  enum class Step {
    kMade,       // the connection is made (HTTPS: handshake and verification passed)
    kWaitRead,   // call again once Handle() is readable, or at DeadlineMs()
    kWaitWrite,  // the same for writable
    kFailed,     // no connection: *why says why
  };
  virtual ~Connecting() = default;
  virtual Step Advance(TarnelFailure* why) = 0;
  // The socket to wait on; INVALID_SOCKET when there is none (failed).
  virtual SOCKET Handle() const = 0;
  // When the step waited for gives up (NowMs's clock); 0: never.
  virtual int64_t DeadlineMs() const = 0;
  // After kMade: the connection, made by the transport and closed through
  // it, with reads and sends that never wait (as after BeginTurns).
  virtual void* Release() = 0;
};

// The operations of one kind on a connection made by its Connect. One thread
// uses a connection at a time, except Interrupt.
class Transport {
 public:
  virtual ~Transport() = default;

  virtual TaskKind kind() const = 0;
  // A connection to host and port made as options say (see ConnectOptions;
  // HTTPS: the handshake done and the certificate verified unless
  // options.insecure), owned by the caller, who releases it with Close; null
  // when none can be made, *why then telling the cause (when why is not
  // null).
  virtual void* Connect(const char* host, int port, const ConnectOptions& options,
                        TarnelFailure* why) const = 0;
  // Starts a connection to host at one of addresses (host's, resolved
  // already), in turn as Connect tries them, made as options say, without
  // waiting: options.stop is not asked (the caller gives the connection up
  // itself). Null when memory runs out.
  virtual std::unique_ptr<Connecting> StartConnect(const char* host,
                                                   std::vector<SocketAddress> addresses,
                                                   const ConnectOptions& options) const = 0;
  // Sends all of data; false when the connection failed or closed first.
  virtual bool SendAll(void* conn, const char* data, int length) const = 0;
  // On a connection whose calls never wait: sends what it can of data. The
  // bytes sent; 0 when none could be, to be tried again (the same bytes)
  // once the socket is writable, or readable with *want_read; -1 when the
  // connection failed.
  virtual int SendAvailable(void* conn, const char* data, int length, bool* want_read) const = 0;
  // Reads one byte, waiting up to the receive time-out: 1 for a byte, 0 or
  // less at the end of the stream, on failure or after the time-out.
  virtual int ReceiveByte(void* conn, char* byte) const = 0;
  // Waits up to timeout_ms (at least 1) for bytes, then reads at most length
  // of those that have arrived into buffer. kNothing when none came in time.
  virtual ReadResult ReceiveWithin(void* conn, char* buffer, int length, int timeout_ms) const = 0;
  // Reads and drops length bytes that have arrived (a look at them through
  // the socket left them there); false when the connection failed meanwhile.
  virtual bool Drop(void* conn, int length) const = 0;
  // Switches the connection to the reads of the turns, which never wait.
  virtual bool BeginTurns(void* conn) const = 0;
  // After BeginTurns: at most length bytes of what has arrived.
  virtual ReadResult ReceiveAvailable(void* conn, char* buffer, int length) const = 0;
  // The socket whose readiness shows that bytes have arrived.
  virtual SOCKET Handle(void* conn) const = 0;
  // True when bytes have arrived that the socket's readiness no longer
  // shows (decrypted TLS bytes held by the channel).
  virtual bool HasBuffered(void* conn) const = 0;
  // Makes a read or send blocked on another thread return at once, and
  // later ones fail; the connection stays allocated. Any thread.
  virtual void Interrupt(void* conn) const = 0;
  // Shuts the connection down, closes and deletes it. Null is ignored.
  virtual void Close(void* conn) const = 0;

  // The transport of a kind.
  static const Transport& Of(TaskKind kind);
  // The transport of a record's kind value; null for a kind never served.
  static const Transport* ForKind(uint32_t kind);
};

// A connection to host and port through the proxy options route it to
// (RouteFor): made whole, its tunnel and TLS included, by its first
// Advance, whose reads wait up to the connection's time-outs. The far end's
// name is not looked up here unless the proxy needs it so (socks5). Null
// when memory runs out.
std::unique_ptr<Connecting> StartChainConnect(const Transport& transport, const char* host,
                                              int port, const ConnectOptions& options);

// Closes a connection through the transport that made it.
class ConnectionClose {
 public:
  ConnectionClose() = default;
  explicit ConnectionClose(const Transport& transport) : transport_(&transport) {}
  void operator()(void* conn) const { transport_->Close(conn); }
  // The transport of the connection; null for an empty Connection made
  // without one.
  const Transport* transport() const { return transport_; }

 private:
  const Transport* transport_ = nullptr;
};

// A connection that owns itself: closed by its own transport when it goes,
// unless released (into a record's conn, say).
using Connection = std::unique_ptr<void, ConnectionClose>;

// conn, made by transport's Connect, owned from now on.
inline Connection OwnConnection(const Transport& transport, void* conn) {
  return Connection(conn, ConnectionClose(transport));
}

// The transport of a connection that is not empty.
inline const Transport& TransportOf(const Connection& conn) {
  return *conn.get_deleter().transport();
}

}  // namespace tarnel_reader

#endif  // TARNEL_READER_TRANSPORT_H
