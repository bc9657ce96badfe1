// The top of an https chain: TLS over the chain's socket.
#include <openssl/x509.h>

#include <new>
#include <string>

#include "base/task_failure.h"
#include "net/connection_chain.h"

namespace tarnel_reader {
namespace {

// The cause of a TLS connection that failed: its handshake, its certificate
// or its socket.
TarnelFailure TlsFailure(const TlsChannel& channel, int socket_code) {
  // The caller's socket code counts only when the channel reports no failed handshake; otherwise
  // the cause comes from the channel itself.
  if (!channel.HandshakeFailed()) return SocketFailure(socket_code);
  // Asked before the general case: a refused certificate also ends the handshake and would
  // otherwise be reported as TARNEL_CAUSE_TLS_HANDSHAKE.
  long verify = channel.GetVerifyResult();
  if (verify != X509_V_OK) {
    return MakeFailure(TARNEL_CAUSE_TLS_CERTIFICATE, static_cast<int32_t>(verify),
                       std::string("certificate verify failed: ") + channel.GetFailureText());
  }
  return MakeFailure(TARNEL_CAUSE_TLS_HANDSHAKE, 0,
                     std::string("TLS handshake failed: ") + channel.GetFailureText());
}

}  // namespace

TlsChannel* TlsLink::Open(ChainSocket socket, const char* host, const ConnectOptions& options,
                          TarnelFailure* why) {
  TlsChannel* channel = new (std::nothrow) TlsChannel();
  if (channel == nullptr) {
    if (why != nullptr) *why = SocketFailure(WSAENOBUFS);
    return nullptr;
  }
  // The channel takes the handle; the object that held it only forgets it.
  const SOCKET s = socket->GetSocketHandle();
  delete socket.release();
  if (!channel->Handshake(s, host, options)) {
    // The last error is read before Release, whose own calls could replace it.
    if (why != nullptr) *why = TlsFailure(*channel, WSAGetLastError());
    channel->Release();
    delete channel;
    return nullptr;
  }
  return channel;
}

TlsChannel* TlsLink::Start(SOCKET s, const char* host, const ConnectOptions& options,
                           TarnelFailure* why) {
  TlsChannel* channel = new (std::nothrow) TlsChannel();
  if (channel == nullptr) {
    // No channel exists to take s, so it is closed here: once Start is called the caller must not
    // close s, even after a null answer.
    closesocket(s);
    *why = SocketFailure(WSAENOBUFS);
    return nullptr;
  }
  if (!channel->StartHandshake(s, host, options)) {
    *why = TlsFailure(*channel, WSAENOBUFS);
    channel->Release();
    delete channel;
    return nullptr;
  }
  return channel;
}

// Leaves the channel allocated whatever the outcome, kFailed included, so the caller still has to
// close it. Start differs: it deletes its channel before it answers null.
TlsLink::Step TlsLink::Continue(TlsChannel* channel, TarnelFailure* why) {
  switch (channel->ContinueHandshake()) {
    case TlsChannel::HandshakeStep::kDone:
      return Step::kDone;
    case TlsChannel::HandshakeStep::kWantRead:
      return Step::kWantRead;
    case TlsChannel::HandshakeStep::kWantWrite:
      return Step::kWantWrite;
    case TlsChannel::HandshakeStep::kFailed:
      break;
  }
  *why = TlsFailure(*channel, WSAECONNRESET);
  return Step::kFailed;
}

// The channel is marked before TlsFailure questions it, since the cause is chosen from the
// channel's state. The channel stays the caller's to close.
TarnelFailure TlsLink::TimedOut(TlsChannel* channel) {
  channel->MarkHandshakeTimedOut();
  return TlsFailure(*channel, WSAETIMEDOUT);
}

}  // namespace tarnel_reader
