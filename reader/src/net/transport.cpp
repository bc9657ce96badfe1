/*
 * Carries a task's network calls over plain sockets or TLS channels, with the connection passed as
 * an untyped pointer. The transports keep no state; what changes lives in the connection. Connect
 * makes one in a single waiting call, while a Connecting object makes one through Advance, called
 * until it answers kMade or kFailed, with waits on Handle until DeadlineMs in between. Release
 * then hands the connection over; a Connecting destroyed before that closes what it holds. After
 * BeginTurns, SendAvailable and ReceiveAvailable replace the calls that wait.
 */
#include "net/transport.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "NetSocketEx.h"
#include "TlsChannel.h"
#include "base/clock.h"
#include "base/task_failure.h"
#include "net/address_resolve.h"
#include "net/connection_chain.h"

namespace tarnel_reader {
namespace {

// The cast is unchecked: a conn handed to the other kind's transport is undefined behaviour, so a
// conn has to travel with its kind.
NetSocketEx* Sock(void* conn) { return static_cast<NetSocketEx*>(conn); }
TlsChannel* Tls(void* conn) { return static_cast<TlsChannel*>(conn); }

// Waits up to timeout_ms (at least 1) for the socket to become readable (or
// to end or fail: the next read tells); 1 when it did.
int WaitReady(SOCKET s, int timeout_ms) {
  // The clamp comes before the cast, or a time-out of -1 would become a DWORD of 4294967295 ms.
  return WaitReadyUnlessStopped(s, POLLIN, static_cast<DWORD>(std::max(timeout_ms, 1)));
}

// A wait that ended without bytes: the time-out, or a failed wait.
ReadResult NotReady() {
  // Has to run directly after the wait, before another socket call replaces the last error. A
  // time-out is no failure and gives kNothing; other codes give kFailed and are passed on.
  int code = WSAGetLastError();
  if (code == WSAETIMEDOUT) return {ReadStatus::kNothing, 0, 0};
  return {ReadStatus::kFailed, 0, code};
}

class HttpTransport final : public Transport {
 public:
  TaskKind kind() const override { return TaskKind::kHttp; }

  void* Connect(const char* host, int port, const ConnectOptions& options,
                TarnelFailure* why) const override {
    // An empty chain releases as null, which is Connect's answer for failure; otherwise the caller
    // owns the NetSocketEx and ends it with Close.
    return OpenChain(Endpoint{host, port}, options, why).release();
  }

  bool SendAll(void* conn, const char* data, int length) const override {
    // A send may take only part of the text: if 400 of 1000 bytes go, the next round sends 600
    // from data + 400. A length of 0 sends nothing and succeeds.
    while (length > 0) {
      int sent = Sock(conn)->Send(data, length, 0);
      if (sent <= 0) return false;
      data += sent;
      length -= sent;
    }
    return true;
  }

  std::unique_ptr<Connecting> StartConnect(const char* host, std::vector<SocketAddress> addresses,
                                           const ConnectOptions& options) const override;

  int SendAvailable(void* conn, const char* data, int length, bool* want_read) const override {
    *want_read = false;
    int sent = Sock(conn)->Send(data, length, 0);
    if (sent > 0) return sent;
    // Only the would-block code means "try again". A Send that answers 0 gives -1 here, not 0.
    return sent == SOCKET_ERROR && NetSocketEx::GetLastError() == WSAEWOULDBLOCK ? 0 : -1;
  }

  int ReceiveByte(void* conn, char* byte) const override { return Sock(conn)->Receive(byte, 1, 0); }

  // Once the socket is readable a receive returns at once with what is there.
  ReadResult ReceiveWithin(void* conn, char* buffer, int length, int timeout_ms) const override {
    NetSocketEx* sock = Sock(conn);
    if (WaitReady(sock->GetSocketHandle(), timeout_ms) != 1) return NotReady();
    int received = sock->Receive(buffer, length, 0);
    if (received > 0) return {ReadStatus::kData, received, 0};
    if (received == 0) return {ReadStatus::kClosed, 0, 0};
    return {ReadStatus::kFailed, 0, NetSocketEx::GetLastError()};
  }

  bool Drop(void* conn, int length) const override {
    char scratch[4096];
    while (length > 0) {
      // Asks for no more than is left, so the bytes after the dropped ones stay in the stream.
      // Dropping 10000 bytes takes reads of 4096, 4096 and 1808 when each comes back full; a short
      // read only adds rounds.
      int received = Sock(conn)->Receive(scratch, std::min(length, 4096), 0);
      if (received <= 0) return false;
      length -= received;
    }
    return true;
  }

  bool BeginTurns(void* conn) const override {
    unsigned long nonblocking = 1;
    // IOCtl answers nonzero for success, the reverse of ioctlsocket.
    return Sock(conn)->IOCtl(FIONBIO, &nonblocking) != 0;
  }

  ReadResult ReceiveAvailable(void* conn, char* buffer, int length) const override {
    int received = Sock(conn)->Receive(buffer, length, 0);
    if (received > 0) return {ReadStatus::kData, received, 0};
    if (received == 0) return {ReadStatus::kClosed, 0, 0};
    int code = NetSocketEx::GetLastError();
    // On a socket that never waits this code means the connection lives but has no bytes yet;
    // other codes end it.
    if (code == WSAEWOULDBLOCK) return {ReadStatus::kNothing, 0, 0};
    return {ReadStatus::kFailed, 0, code};
  }

  SOCKET Handle(void* conn) const override { return Sock(conn)->GetSocketHandle(); }

  bool HasBuffered(void*) const override { return false; }

  // The handle is shut down but not closed, so its number cannot pass to a new connection while
  // another thread is still inside a call on it.
  void Interrupt(void* conn) const override { Sock(conn)->ShutDown(SD_BOTH); }

  void Close(void* conn) const override {
    NetSocketEx* sock = Sock(conn);
    if (sock == nullptr) return;
    sock->ShutDown(SD_BOTH);
    sock->Close();
    delete sock;
  }
};

class HttpsTransport final : public Transport {
 public:
  TaskKind kind() const override { return TaskKind::kHttps; }

  void* Connect(const char* host, int port, const ConnectOptions& options,
                TarnelFailure* why) const override {
    ChainSocket socket = OpenChain(Endpoint{host, port, true}, options, why);
    if (!socket) return nullptr;
    // Open takes the socket over whether the handshake succeeds or not, so nothing is left to
    // close here after a null answer.
    return TlsLink::Open(std::move(socket), host, options, why);
  }

  // One TLS write takes the whole text.
  bool SendAll(void* conn, const char* data, int length) const override {
    return Tls(conn)->Send(data, length) == length;
  }

  std::unique_ptr<Connecting> StartConnect(const char* host, std::vector<SocketAddress> addresses,
                                           const ConnectOptions& options) const override;

  int SendAvailable(void* conn, const char* data, int length, bool* want_read) const override {
    return Tls(conn)->SendAvailable(data, length, want_read);
  }

  int ReceiveByte(void* conn, char* byte) const override { return Tls(conn)->ReceiveAll(byte, 1); }

  // Without waiting: a readable socket may hold only part of a record, and a
  // blocking read of the rest would wait the receive time-out once more for
  // every piece a slow server sends.
  ReadResult ReceiveWithin(void* conn, char* buffer, int length, int timeout_ms) const override {
    TlsChannel* channel = Tls(conn);
    // If the switch is refused no read is tried, since it could wait past timeout_ms.
    if (!channel->SetNonBlocking(true)) return {ReadStatus::kFailed, 0, 0};
    // Fixed once for the whole call: with timeout_ms 5000 and part of a record arriving after 3000
    // ms, the next wait gets 2000 ms, not 5000 again.
    const int64_t deadline = NowMs() + timeout_ms;
    ReadResult result{ReadStatus::kNothing, 0, 0};
    for (;;) {
      // Read first, wait after: bytes the channel has already decrypted do not make the socket
      // readable, so waiting first could sit out the time-out with data at hand.
      result = ReceiveAvailable(conn, buffer, length);
      if (result.status != ReadStatus::kNothing) break;
      const int64_t left = deadline - NowMs();
      if (left > 0 && WaitReady(channel->GetSocketHandle(), static_cast<int>(left)) == 1) continue;
      result = NotReady();
      break;
    }
    // Later calls such as ReceiveByte expect a channel that waits, so bytes just read are given up
    // as kFailed when the mode cannot be set back. A result without data keeps its own status.
    if (!channel->SetNonBlocking(false) && result.status == ReadStatus::kData) {
      result = {ReadStatus::kFailed, 0, 0};
    }
    return result;
  }

  // The bytes are decrypted in the channel already: the read does not wait.
  bool Drop(void* conn, int length) const override {
    char scratch[4096];
    while (length > 0) {
      int chunk = std::min(length, 4096);
      // A count below chunk means the stream ended or failed within the drop. For 5000 bytes the
      // chunks are 4096 and 904.
      if (Tls(conn)->ReceiveAll(scratch, chunk) != chunk) return false;
      length -= chunk;
    }
    return true;
  }

  bool BeginTurns(void* conn) const override { return Tls(conn)->SetNonBlocking(true); }

  ReadResult ReceiveAvailable(void* conn, char* buffer, int length) const override {
    bool would_block = false;
    bool truncated = false;
    int received = Tls(conn)->ReceiveAvailable(buffer, length, &would_block, &truncated);
    if (received > 0) return {ReadStatus::kData, received, 0};
    if (received == 0) return {ReadStatus::kClosed, 0, 0};
    // A negative count has three meanings, told apart by the two flags: nothing yet, an end
    // without the close notification, or a failure. No socket code is passed on for the last two.
    if (would_block) return {ReadStatus::kNothing, 0, 0};
    return {truncated ? ReadStatus::kTruncated : ReadStatus::kFailed, 0, 0};
  }

  SOCKET Handle(void* conn) const override { return Tls(conn)->GetSocketHandle(); }

  // A loop that waits on readiness has to ask this first, or it can stall while decrypted bytes
  // lie in the channel.
  bool HasBuffered(void* conn) const override { return Tls(conn)->HasBuffered(); }

  void Interrupt(void* conn) const override { Tls(conn)->Interrupt(); }

  void Close(void* conn) const override {
    TlsChannel* channel = Tls(conn);
    if (channel == nullptr) return;
    channel->Release();
    delete channel;
  }
};

// Both objects are constant and without members, so threads can share them and pointers to them
// stay valid while the program runs.
const HttpTransport kHttpTransport;
const HttpsTransport kHttpsTransport;

// A plain connection being made: its NetSocketEx holds each address's
// socket in turn.
class HttpConnecting final : public Connecting {
 public:
  HttpConnecting(std::unique_ptr<NetSocketEx> sock, std::vector<SocketAddress> addresses,
                 const ConnectOptions& options)
      : sock_(std::move(sock)),
        attempt_(
            std::move(addresses), options.ConnectMs(),
            [this](int family) {
              // The attempt works on a handle that sock_ still owns. Closing therefore goes
              // through sock_->Close; a bare closesocket would leave sock_ holding a dead handle
              // that the next address's Open would meet.
              if (!sock_->Open(family, SOCK_STREAM)) return INVALID_SOCKET;
              return sock_->GetSocketHandle();
            },
            [this](SOCKET) { sock_->Close(); }) {}
  ~HttpConnecting() override {
    // The attempt gives its socket up first, leaving the transport's Close to end it. By the time
    // attempt_ is destroyed sock_ is null, so its close callback must have nothing left to do.
    if (attempt_.socket() != INVALID_SOCKET) attempt_.Take();
    if (sock_) kHttpTransport.Close(sock_.release());
  }

  Step Advance(TarnelFailure* why) override {
    switch (attempt_.Advance()) {
      case ConnectAttempt::Step::kConnected:
        return Step::kMade;
      case ConnectAttempt::Step::kWaitWrite:
        return Step::kWaitWrite;
      case ConnectAttempt::Step::kFailed:
        break;
    }
    *why = SocketFailure(attempt_.code());
    return Step::kFailed;
  }
  SOCKET Handle() const override { return attempt_.socket(); }
  int64_t DeadlineMs() const override { return attempt_.DeadlineMs(); }
  void* Release() override {
    // The attempt lets go of the handle before its owner leaves, as the socket is the caller's
    // from here on. The destructor then finds sock_ null and closes nothing.
    attempt_.Take();
    return sock_.release();
  }

 private:
  // Has to stay declared before attempt_, whose callbacks use it through this: members are built
  // in this order and destroyed in reverse.
  std::unique_ptr<NetSocketEx> sock_;
  ConnectAttempt attempt_;
};

// A TLS connection being made: the socket's connect, then the handshake,
// each step of it bounded by the connect time-out.
class HttpsConnecting final : public Connecting {
 public:
  HttpsConnecting(std::string host, std::vector<SocketAddress> addresses,
                  const ConnectOptions& options)
      : host_(std::move(host)),
        options_(options),
        attempt_(
            std::move(addresses), options.ConnectMs(),
            [](int family) {
              // A bare handle and no NetSocketEx, because TlsLink::Start takes over a handle.
              int fd = socket(family, SOCK_STREAM, 0);
              return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(fd);
            },
            [](SOCKET s) { closesocket(s); }) {
    // The caller gives the connection up itself; no stop is asked here.
    options_.stop = nullptr;
  }
  ~HttpsConnecting() override {
    // While channel_ is null the socket, if there is one, still belongs to attempt_.
    if (channel_ != nullptr) kHttpsTransport.Close(channel_);
  }

  Step Advance(TarnelFailure* why) override {
    // A null channel_ marks the connect phase. The call that finds the socket connected goes
    // straight on into the handshake, without another round of waiting in between.
    if (channel_ == nullptr) {
      switch (attempt_.Advance()) {
        case ConnectAttempt::Step::kWaitWrite:
          return Step::kWaitWrite;
        case ConnectAttempt::Step::kFailed:
          *why = SocketFailure(attempt_.code());
          return Step::kFailed;
        case ConnectAttempt::Step::kConnected:
          break;
      }
      // The channel owns the socket from here on, whatever it answers.
      channel_ = TlsLink::Start(attempt_.Take(), host_.c_str(), options_, why);
      if (channel_ == nullptr) return Step::kFailed;
      // The handshake starts with a full time-out, not with what the connect left: if ConnectMs is
      // 10000 and the connect took 9000, its first step still has 10000.
      step_deadline_ms_ = NowMs() + options_.ConnectMs();
    }
    // Tried before the clock is looked at, so a handshake that completes just as its time runs out
    // still counts as made.
    const TlsLink::Step step = TlsLink::Continue(channel_, why);
    if (step == TlsLink::Step::kDone) return Step::kMade;
    if (step == TlsLink::Step::kFailed) return Step::kFailed;
    // A step waits for its server up to the time-out, as Connect's waits do;
    // the time runs from the step's start.
    if (NowMs() >= step_deadline_ms_) {
      *why = TlsLink::TimedOut(channel_);
      return Step::kFailed;
    }
    const bool read = step == TlsLink::Step::kWantRead;
    // Renewed only at the first wait and when the direction turns. With ConnectMs 10000 and a read
    // wait begun at 0, a wake at 4000 that still wants to read keeps the deadline of 10000, so a
    // server sending in small pieces cannot stretch it; one that now wants to write moves it to
    // 14000.
    if (read != waiting_read_ || !waiting_) step_deadline_ms_ = NowMs() + options_.ConnectMs();
    waiting_ = true;
    waiting_read_ = read;
    return read ? Step::kWaitRead : Step::kWaitWrite;
  }
  SOCKET Handle() const override {
    return channel_ != nullptr ? channel_->GetSocketHandle() : attempt_.socket();
  }
  int64_t DeadlineMs() const override {
    return channel_ != nullptr ? step_deadline_ms_ : attempt_.DeadlineMs();
  }
  void* Release() override {
    TlsChannel* channel = channel_;
    // Forgotten here, or the destructor would close a channel the caller now owns.
    channel_ = nullptr;
    return channel;
  }

 private:
  const std::string host_;
  ConnectOptions options_;
  ConnectAttempt attempt_;
  TlsChannel* channel_ = nullptr;  // owned, closed through the transport
  int64_t step_deadline_ms_ = 0;
  // Without this flag a first wait for writing would look like no change of direction, as
  // waiting_read_ also starts false.
  bool waiting_ = false;
  bool waiting_read_ = false;
};

// A connection through a proxy, made whole by the first Advance: the
// proxy's tunnel is asked for with reads that wait, each bounded by the
// connection's time-outs (a split's loop waits meanwhile).
class ChainConnecting final : public Connecting {
 public:
  ChainConnecting(const Transport& transport, std::string host, int port,
                  const ConnectOptions& options)
      : transport_(transport), host_(std::move(host)), port_(port), options_(options) {
    options_.stop = nullptr;
  }
  ~ChainConnecting() override {
    if (conn_ != nullptr) transport_.Close(conn_);
  }
  // Answers kMade or kFailed, never a wait, so it is to be called once: a second call would
  // overwrite conn_ and lose the first connection.
  Step Advance(TarnelFailure* why) override {
    conn_ = transport_.Connect(host_.c_str(), port_, options_, why);
    if (conn_ == nullptr) return Step::kFailed;
    // Made as Connect makes it, it is handed on as a connection made
    // without waiting is: its reads and sends never wait.
    if (!transport_.BeginTurns(conn_)) {
      transport_.Close(conn_);
      conn_ = nullptr;
      *why = SocketFailure(WSAGetLastError());
      return Step::kFailed;
    }
    return Step::kMade;
  }
  SOCKET Handle() const override {
    return conn_ != nullptr ? transport_.Handle(conn_) : INVALID_SOCKET;
  }
  // No deadline is needed, since Advance never asks to be called again; the time-outs apply inside
  // Connect.
  int64_t DeadlineMs() const override { return 0; }
  void* Release() override {
    void* conn = conn_;
    conn_ = nullptr;
    return conn;
  }

 private:
  // Held by reference, so the transport has to outlive this object; those that Transport::Of gives
  // do.
  const Transport& transport_;
  const std::string host_;
  const int port_;
  ConnectOptions options_;
  void* conn_ = nullptr;
};

// The host goes unused: its addresses are resolved already, and a plain connection has no
// certificate to check against the name.
std::unique_ptr<Connecting> HttpTransport::StartConnect(const char*,
                                                        std::vector<SocketAddress> addresses,
                                                        const ConnectOptions& options) const {
  std::unique_ptr<NetSocketEx> sock(new (std::nothrow) NetSocketEx());
  if (!sock) return nullptr;
  return std::unique_ptr<Connecting>(
      new (std::nothrow) HttpConnecting(std::move(sock), std::move(addresses), options));
}

std::unique_ptr<Connecting> HttpsTransport::StartConnect(const char* host,
                                                         std::vector<SocketAddress> addresses,
                                                         const ConnectOptions& options) const {
  // The name is copied, as the handshake needs it after this call has returned. Null becomes ""
  // because a std::string cannot be built from a null pointer.
  return std::unique_ptr<Connecting>(new (std::nothrow) HttpsConnecting(
      host != nullptr ? host : "", std::move(addresses), options));
}

}  // namespace

std::unique_ptr<Connecting> StartChainConnect(const Transport& transport, const char* host,
                                              int port, const ConnectOptions& options) {
  return std::unique_ptr<Connecting>(
      new (std::nothrow) ChainConnecting(transport, host != nullptr ? host : "", port, options));
}

// Whatever is not kHttps gets the plain transport. A number read from a record belongs in ForKind
// instead: 3 gives kHttpTransport here but null there.
const Transport& Transport::Of(TaskKind kind) {
  if (kind == TaskKind::kHttps) return kHttpsTransport;
  return kHttpTransport;
}

const Transport* Transport::ForKind(uint32_t kind) {
  if (kind == static_cast<uint32_t>(TaskKind::kHttp)) return &kHttpTransport;
  if (kind == static_cast<uint32_t>(TaskKind::kHttps)) return &kHttpsTransport;
  return nullptr;
}

}  // namespace tarnel_reader
