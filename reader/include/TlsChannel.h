// TlsChannel: one TLS client connection over a RawConnect socket.
//
// The channel offers TLS 1.2 and later only. The server's chain must verify
// against OpenSSL's default trusted roots (which honour SSL_CERT_FILE and
// SSL_CERT_DIR) and its certificate must be issued for the host name, or IP
// address, given to Connect; the host name is also sent by SNI. Each channel
// has its own context; a channel may be connected and released again and
// again. One thread uses a channel at a time. Writes never raise SIGPIPE.
#ifndef TARNEL_TLSCHANNEL_H
#define TARNEL_TLSCHANNEL_H

#include <memory>
#include <string>

#include "tarnelreader_export.h"
#include "winport.h"

typedef struct ssl_method_st SSL_METHOD;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tarnel_reader {
struct ConnectOptions;
class TlsLink;
}  // namespace tarnel_reader

class TARNELREADER_API TlsChannel {
 public:
  TlsChannel();   // initialises the library once and makes the context
  ~TlsChannel();  // releases the connection if any, frees the context
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Connects to host and port and runs the client handshake, verification
  // included. True only when both succeeded; after a false the caller calls
  // Release. A connection still held is released first. Each step of the
  // handshake waits for the server up to the receive time-out
  // (GetNetTimeout()).
  bool Connect(const char* host, int port);
  // One TLS write of the whole text: the bytes written, or 0 or less on
  // failure (also when not connected).
  int Send(const char* data, int length);
  // After SetNonBlocking(true) (or a handshake in steps): one TLS write of
  // the whole text without waiting. The bytes written; 0 when it must be
  // made again, with the same text, once the socket is writable (or, with
  // *want_read, readable); -1 on failure.
  int SendAvailable(const char* data, int length, bool* want_read);
  // Reads until length bytes arrived, the stream ended, the receive time-out
  // expired or an error occurred; returns the bytes placed in buffer.
  int ReceiveAll(char* buffer, int length);
  // After a Connect that failed: true when the handshake failed (else the
  // socket did, its Windows Sockets code left by RawConnect), the
  // certificate check's result (X509_V_OK when it passed or did not run) and
  // OpenSSL's reason as a text.
  bool HandshakeFailed() const;
  long GetVerifyResult() const;
  const char* GetFailureText() const;
  // Switches the connection to reads that never wait (true) or back to
  // waiting ones; false when not connected or the socket refused.
  bool SetNonBlocking(bool nonblocking);
  // After SetNonBlocking(true): at most length bytes of what has arrived,
  // without waiting. Returns the bytes placed in buffer; 0 when the stream
  // ended with the server's close notification; -1 on failure, with
  // *would_block set when nothing (or only part of a TLS record) has arrived
  // yet, or *truncated when the stream ended without close notification.
  int ReceiveAvailable(char* buffer, int length, bool* would_block, bool* truncated);
  // The same, leaving the bytes unread (SSL_peek): the next read gets them.
  int PeekAvailable(char* buffer, int length, bool* would_block, bool* truncated);
  // True when decrypted bytes wait inside the channel: the socket's readiness
  // does not show them, so a reader must not wait for it before reading.
  bool HasBuffered() const;
  // The connection's socket, for waiting on it; INVALID_SOCKET without one.
  SOCKET GetSocketHandle() const;
  // Sends the close notification once (when the handshake completed, without
  // waiting for the server's), frees the connection and closes its socket.
  // Without a connection it does nothing.
  void Release();
  // Shuts the socket down both ways without freeing anything, so that a
  // ReceiveAll or Send blocked on another thread returns at once and later
  // ones fail. May be called from another thread while the channel is in use,
  // but not while it connects or releases.
  void Interrupt();

 private:
  struct CtxFree {
    void operator()(SSL_CTX* ctx) const;
  };
  struct SslFree {
    void operator()(SSL* ssl) const;
  };

  // The engine's own connections: the handshake over s, connected already
  // and owned by the channel from now on, with the time-outs, trust and stop
  // of options (a stop gives it up as a socket failure, WSAEINTR). As
  // Connect after its RawConnect.
  friend class tarnel_reader::TlsLink;
  bool Handshake(SOCKET s, const char* host, const tarnel_reader::ConnectOptions& options);
  // The same in steps, for a caller that waits for the socket itself.
  // StartHandshake takes s as Handshake does and readies the connection,
  // its socket switched to calls that never wait; false when it cannot be
  // (memory, the CA file, a host name that cannot be checked). Each
  // ContinueHandshake goes as far as it can without waiting: kDone once the
  // handshake and the verification passed (the socket still never waits:
  // ReceiveAvailable and SendAvailable read and write it), kWantRead or
  // kWantWrite for the socket's readiness to wait for before the next call,
  // kFailed as a failed Connect (HandshakeFailed and the rest tell why).
  // MarkHandshakeTimedOut records that no answer came in time.
  enum class HandshakeStep { kDone, kWantRead, kWantWrite, kFailed };
  bool StartHandshake(SOCKET s, const char* host, const tarnel_reader::ConnectOptions& options);
  HandshakeStep ContinueHandshake();
  void MarkHandshakeTimedOut();

  // ReceiveAvailable, or PeekAvailable with peek.
  int ReadAvailable(char* buffer, int length, bool peek, bool* would_block, bool* truncated);

  const SSL_METHOD* method;
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;  // owns the socket through its BIO
  // What the last Connect found, when it failed.
  bool handshake_failed = false;
  long verify_result = 0;
  std::string failure_text;
};

#endif  // TARNEL_TLSCHANNEL_H
