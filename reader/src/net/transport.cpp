#include "net/transport.h"

#include <algorithm>
#include <new>
#include <utility>

#include "NetSocketEx.h"
#include "TlsChannel.h"
#include "base/clock.h"
#include "base/task_failure.h"
#include "net/address_resolve.h"
#include "net/connection_chain.h"

namespace tarnel_reader {
namespace {

NetSocketEx* Sock(void* conn) { return static_cast<NetSocketEx*>(conn); }
TlsChannel* Tls(void* conn) { return static_cast<TlsChannel*>(conn); }

// Waits up to timeout_ms (at least 1) for the socket to become readable (or
// to end or fail: the next read tells); 1 when it did.
int WaitReady(SOCKET s, int timeout_ms) {
  return WaitReadyUnlessStopped(s, POLLIN, static_cast<DWORD>(std::max(timeout_ms, 1)));
}

// A wait that ended without bytes: the time-out, or a failed wait.
ReadResult NotReady() {
  int code = WSAGetLastError();
  if (code == WSAETIMEDOUT) return {ReadStatus::kNothing, 0, 0};
  return {ReadStatus::kFailed, 0, code};
}

class HttpTransport final : public Transport {
 public:
  TaskKind kind() const override { return TaskKind::kHttp; }

  void* Connect(const char* host, int port, const ConnectOptions& options,
                TarnelFailure* why) const override {
    return OpenChain(Endpoint{host, port}, options, why).release();
  }

  bool SendAll(void* conn, const char* data, int length) const override {
    while (length > 0) {
      int sent = Sock(conn)->Send(data, length, 0);
      if (sent <= 0) return false;
      data += sent;
      length -= sent;
    }
    return true;
  }

  int ReceiveByte(void* conn, char* byte) const override { return Sock(conn)->Receive(byte, 1, 0); }

  // Once the socket is readable a receive returns at once with what is there.
  ReadResult PeekWithin(void* conn, char* buffer, int length, int timeout_ms) const override {
    NetSocketEx* sock = Sock(conn);
    if (WaitReady(sock->GetSocketHandle(), timeout_ms) != 1) return NotReady();
    int received = sock->Receive(buffer, length, MSG_PEEK);
    if (received > 0) return {ReadStatus::kData, received, 0};
    if (received == 0) return {ReadStatus::kClosed, 0, 0};
    return {ReadStatus::kFailed, 0, NetSocketEx::GetLastError()};
  }

  bool Drop(void* conn, int length) const override {
    char scratch[4096];
    while (length > 0) {
      int received = Sock(conn)->Receive(scratch, std::min(length, 4096), 0);
      if (received <= 0) return false;
      length -= received;
    }
    return true;
  }

  bool BeginTurns(void* conn) const override {
    unsigned long nonblocking = 1;
    return Sock(conn)->IOCtl(FIONBIO, &nonblocking) != 0;
  }

  ReadResult ReceiveAvailable(void* conn, char* buffer, int length) const override {
    int received = Sock(conn)->Receive(buffer, length, 0);
    if (received > 0) return {ReadStatus::kData, received, 0};
    if (received == 0) return {ReadStatus::kClosed, 0, 0};
    int code = NetSocketEx::GetLastError();
    if (code == WSAEWOULDBLOCK) return {ReadStatus::kNothing, 0, 0};
    return {ReadStatus::kFailed, 0, code};
  }

  SOCKET Handle(void* conn) const override { return Sock(conn)->GetSocketHandle(); }

  bool HasBuffered(void*) const override { return false; }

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
    ChainSocket socket = OpenChain(Endpoint{host, port}, options, why);
    if (!socket) return nullptr;
    return TlsLink::Open(std::move(socket), host, options, why);
  }

  // One TLS write takes the whole text.
  bool SendAll(void* conn, const char* data, int length) const override {
    return Tls(conn)->Send(data, length) == length;
  }

  int ReceiveByte(void* conn, char* byte) const override { return Tls(conn)->ReceiveAll(byte, 1); }

  // Without waiting: a readable socket may hold only part of a record, and a
  // blocking read of the rest would wait the receive time-out once more for
  // every piece a slow server sends.
  ReadResult PeekWithin(void* conn, char* buffer, int length, int timeout_ms) const override {
    TlsChannel* channel = Tls(conn);
    if (!channel->SetNonBlocking(true)) return {ReadStatus::kFailed, 0, 0};
    const int64_t deadline = NowMs() + timeout_ms;
    ReadResult result{ReadStatus::kNothing, 0, 0};
    for (;;) {
      bool would_block = false;
      bool truncated = false;
      int received = channel->PeekAvailable(buffer, length, &would_block, &truncated);
      if (received > 0) {
        result = {ReadStatus::kData, received, 0};
      } else if (received == 0) {
        result = {ReadStatus::kClosed, 0, 0};
      } else if (!would_block) {
        result = {truncated ? ReadStatus::kTruncated : ReadStatus::kFailed, 0, 0};
      } else {
        const int64_t left = deadline - NowMs();
        if (left > 0 && WaitReady(channel->GetSocketHandle(), static_cast<int>(left)) == 1) {
          continue;
        }
        result = NotReady();
      }
      break;
    }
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
    if (would_block) return {ReadStatus::kNothing, 0, 0};
    return {truncated ? ReadStatus::kTruncated : ReadStatus::kFailed, 0, 0};
  }

  SOCKET Handle(void* conn) const override { return Tls(conn)->GetSocketHandle(); }

  bool HasBuffered(void* conn) const override { return Tls(conn)->HasBuffered(); }

  void Interrupt(void* conn) const override { Tls(conn)->Interrupt(); }

  void Close(void* conn) const override {
    TlsChannel* channel = Tls(conn);
    if (channel == nullptr) return;
    channel->Release();
    delete channel;
  }
};

const HttpTransport kHttpTransport;
const HttpsTransport kHttpsTransport;

}  // namespace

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
