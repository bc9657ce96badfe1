#include "TlsChannel.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "NetSocketEx.h"
#include "net/address_resolve.h"
#include "net/connect_options.h"
#include "net/socket_bio.h"

namespace {

// What the outcome of one TLS call means for the caller.
enum class TlsOutcome {
  kDone,    // the call succeeded
  kRetry,   // the library asks for the same call again (want read/write)
  kClosed,  // the peer ended the stream, with or without close notification
  kFailed,  // time-out, socket error or protocol error
};

// The one mapping of SSL_get_error for the channel.
TlsOutcome Classify(SSL* ssl, int result) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_NONE:
      return TlsOutcome::kDone;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return TlsOutcome::kRetry;
    case SSL_ERROR_ZERO_RETURN:
      return TlsOutcome::kClosed;
    case SSL_ERROR_SYSCALL:
      return result == 0 ? TlsOutcome::kClosed : TlsOutcome::kFailed;
    default:
      return TlsOutcome::kFailed;
  }
}

bool IsIpAddress(const char* host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host, &v4) == 1 || inet_pton(AF_INET6, host, &v6) == 1;
}

// The client context of every channel made while the CA settings are these.
// Loading the trusted CA certificates is most of what a context costs (about
// a megabyte and some milliseconds for a distribution's bundle), so channels
// share one context per value of SSL_CERT_FILE and SSL_CERT_DIR, the
// settings OpenSSL reads when it loads them, and of the CA file a download
// trusts beside them (extra_ca, empty for none): no channel trusts another
// download's CA. The contexts live as long as the process; each channel
// holds a reference of its own. Null when none can be made, or extra_ca
// cannot be read.
SSL_CTX* SharedClientContext(const std::string& extra_ca = std::string()) {
  static std::mutex& mutex = *new std::mutex;
  // Never destroyed: channels of threads still running at exit may use them.
  static auto* contexts = new std::map<std::tuple<std::string, std::string, std::string>,
                                       SSL_CTX*>();  // guarded by mutex
  const char* file = getenv("SSL_CERT_FILE");
  const char* dir = getenv("SSL_CERT_DIR");
  std::tuple<std::string, std::string, std::string> key(file != nullptr ? file : "",
                                                        dir != nullptr ? dir : "", extra_ca);
  std::lock_guard<std::mutex> lock(mutex);
  SSL_CTX*& ctx = (*contexts)[key];
  if (ctx == nullptr) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
      contexts->erase(key);
      return nullptr;
    }
    // SSL 3.0 and TLS 1.0/1.1 are broken; nothing below TLS 1.2 is offered.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    if (!extra_ca.empty() && SSL_CTX_load_verify_locations(ctx, extra_ca.c_str(), nullptr) != 1) {
      ERR_clear_error();
      SSL_CTX_free(ctx);
      contexts->erase(key);
      return nullptr;
    }
    // A certificate works out its extensions at its first check, then marks
    // them done without a barrier another thread's check would meet. The
    // trusted certificates are the ones every channel's checks share, so
    // they are worked out here, before any channel uses the context.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (cert != nullptr) X509_check_purpose(cert, -1, 0);
    }
  }
  SSL_CTX_up_ref(ctx);
  return ctx;
}

}  // namespace

void TlsChannel::CtxFree::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }

void TlsChannel::SslFree::operator()(SSL* s) const { SSL_free(s); }

TlsChannel::TlsChannel() : method(nullptr) {
  // Thread-safe and idempotent; it also sets the library up for many threads.
  OPENSSL_init_ssl(0, nullptr);
  method = TLS_client_method();
  ctx.reset(SharedClientContext());
}

TlsChannel::~TlsChannel() { Release(); }

bool TlsChannel::Connect(const char* host, int port) {
  Release();
  handshake_failed = false;
  verify_result = X509_V_OK;
  failure_text.clear();
  if (!ctx || host == nullptr) return false;
  SOCKET s = RawConnect(host, port);
  if (s == INVALID_SOCKET) return false;
  return Handshake(s, host, tarnel_reader::ConnectOptions());
}

bool TlsChannel::Handshake(SOCKET s, const char* host,
                           const tarnel_reader::ConnectOptions& options) {
  if (!StartHandshake(s, host, options)) return false;
  // The handshake runs on a socket that never waits, and waits for it
  // between its steps, each wait bounded by the receive time-out as a
  // blocking read would be: so the options' stop (an interrupted start)
  // ends a handshake that the server never answers, as it ends a connect.
  // The connection waits again from here on.
  for (;;) {
    const HandshakeStep step = ContinueHandshake();
    if (step == HandshakeStep::kDone) return SetNonBlocking(false);
    if (step == HandshakeStep::kFailed) return false;
    short events = step == HandshakeStep::kWantRead ? POLLIN : POLLOUT;
    if (tarnel_reader::WaitReadyUnlessStopped(s, events, options.ConnectMs(), options.stop) == 1)
      continue;
    // No answer in time fails the handshake; a stop (WSAEINTR) or a wait
    // that failed is a socket failure, its code kept for the caller.
    int code = WSAGetLastError();
    if (code == WSAETIMEDOUT) MarkHandshakeTimedOut();
    WSASetLastError(code);
    return false;
  }
}

bool TlsChannel::StartHandshake(SOCKET s, const char* host,
                                const tarnel_reader::ConnectOptions& options) {
  Release();
  handshake_failed = false;
  verify_result = X509_V_OK;
  failure_text.clear();
  if (!ctx || host == nullptr) {
    closesocket(s);
    return false;
  }
  // A CA the connection also trusts, beside the default roots: the context
  // of that setting.
  if (!options.ca_file.empty()) {
    ctx.reset(SharedClientContext(options.ca_file));
    if (!ctx) {
      closesocket(s);
      handshake_failed = true;
      failure_text = "cannot read the CA file " + options.ca_file;
      return false;
    }
  }
  BIO* bio = tarnel_reader::NewSocketBio(s);
  if (bio == nullptr) {
    closesocket(s);
    return false;
  }
  ERR_clear_error();
  ssl.reset(SSL_new(ctx.get()));
  if (!ssl) {
    BIO_free(bio);
    return false;
  }
  SSL_set_bio(ssl.get(), bio, bio);  // the connection owns the BIO and so the socket

  // The certificate must name the link's host: an IP address is matched
  // against the IP entries, a name against the DNS names (RFC 6125). SNI
  // carries names only (RFC 6066 section 3), so none goes out for an address;
  // an IPv6 address is checked without the brackets of its link ("[::1]").
  // A host that asked for it (a download's insecure option) takes any
  // certificate; the host is still sent by SNI.
  if (options.insecure) SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  const std::string address = tarnel_reader::UnbracketHost(host);
  if (IsIpAddress(address.c_str())) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, address.c_str()) != 1) return false;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl.get(), host) != 1 || SSL_set_tlsext_host_name(ssl.get(), host) != 1) {
      return false;
    }
  }
  return tarnel_reader::SetSocketBioNonBlocking(bio, true);
}

TlsChannel::HandshakeStep TlsChannel::ContinueHandshake() {
  if (!ssl) return HandshakeStep::kFailed;
  ERR_clear_error();
  int result = SSL_connect(ssl.get());
  if (result == 1) return HandshakeStep::kDone;
  int error = SSL_get_error(ssl.get(), result);
  if (error == SSL_ERROR_WANT_READ) return HandshakeStep::kWantRead;
  if (error == SSL_ERROR_WANT_WRITE) return HandshakeStep::kWantWrite;
  // Kept for the caller, who tells a certificate that did not verify from
  // other handshake failures.
  handshake_failed = true;
  verify_result = SSL_get_verify_result(ssl.get());
  unsigned long failure = ERR_peek_last_error();
  if (verify_result != X509_V_OK) {
    failure_text = X509_verify_cert_error_string(verify_result);
  } else if (failure != 0) {
    const char* reason = ERR_reason_error_string(failure);
    failure_text = reason != nullptr ? reason : "protocol error";
  } else {
    failure_text = "the server ended the handshake";
  }
  return HandshakeStep::kFailed;
}

void TlsChannel::MarkHandshakeTimedOut() {
  handshake_failed = true;
  failure_text = "the server did not answer in time";
}

bool TlsChannel::HandshakeFailed() const { return handshake_failed; }

long TlsChannel::GetVerifyResult() const { return verify_result; }

const char* TlsChannel::GetFailureText() const { return failure_text.c_str(); }

int TlsChannel::Send(const char* data, int length) {
  if (!ssl || data == nullptr || length <= 0) return 0;
  ERR_clear_error();
  return SSL_write(ssl.get(), data, length);
}

int TlsChannel::SendAvailable(const char* data, int length, bool* want_read) {
  *want_read = false;
  if (!ssl || data == nullptr || length <= 0) return -1;
  ERR_clear_error();
  int result = SSL_write(ssl.get(), data, length);
  if (result > 0) return result;
  switch (SSL_get_error(ssl.get(), result)) {
    case SSL_ERROR_WANT_READ:
      *want_read = true;
      return 0;
    case SSL_ERROR_WANT_WRITE:
      return 0;
    default:
      return -1;
  }
}

int TlsChannel::ReceiveAll(char* buffer, int length) {
  if (!ssl || buffer == nullptr) return 0;
  int count = 0;
  while (count < length) {
    ERR_clear_error();
    int result = SSL_read(ssl.get(), buffer + count, length - count);
    TlsOutcome outcome = Classify(ssl.get(), result);
    if (outcome == TlsOutcome::kDone) {
      count += result;
    } else if (outcome != TlsOutcome::kRetry) {
      break;
    }
  }
  return count;
}

bool TlsChannel::SetNonBlocking(bool nonblocking) {
  if (!ssl) return false;
  BIO* bio = SSL_get_rbio(ssl.get());
  return bio != nullptr && tarnel_reader::SetSocketBioNonBlocking(bio, nonblocking);
}

int TlsChannel::ReceiveAvailable(char* buffer, int length, bool* would_block, bool* truncated) {
  return ReadAvailable(buffer, length, false, would_block, truncated);
}

int TlsChannel::PeekAvailable(char* buffer, int length, bool* would_block, bool* truncated) {
  return ReadAvailable(buffer, length, true, would_block, truncated);
}

int TlsChannel::ReadAvailable(char* buffer, int length, bool peek, bool* would_block,
                              bool* truncated) {
  if (would_block != nullptr) *would_block = false;
  if (truncated != nullptr) *truncated = false;
  if (!ssl || buffer == nullptr || length <= 0) return -1;
  ERR_clear_error();
  int result = peek ? SSL_peek(ssl.get(), buffer, length) : SSL_read(ssl.get(), buffer, length);
  if (result > 0) return result;
  switch (SSL_get_error(ssl.get(), result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      if (would_block != nullptr) *would_block = true;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;  // the peer's close notification: a clean end
    case SSL_ERROR_SYSCALL:
    case SSL_ERROR_SSL:
      // OpenSSL 3 reports a stream that ends without close notification as
      // an unexpected EOF; before that as SYSCALL with nothing in errno.
      if (truncated != nullptr &&
          (result == 0 || ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        *truncated = true;
      }
      return -1;
    default:
      return -1;
  }
}

bool TlsChannel::HasBuffered() const { return ssl && SSL_pending(ssl.get()) > 0; }

SOCKET TlsChannel::GetSocketHandle() const {
  if (!ssl) return INVALID_SOCKET;
  BIO* bio = SSL_get_rbio(ssl.get());
  return bio != nullptr ? tarnel_reader::SocketBioHandle(bio) : INVALID_SOCKET;
}

void TlsChannel::Release() {
  if (!ssl) return;
  if (SSL_is_init_finished(ssl.get())) {
    ERR_clear_error();
    SSL_shutdown(ssl.get());
  }
  ssl.reset();
  ERR_clear_error();
}

void TlsChannel::Interrupt() {
  if (!ssl) return;
  BIO* bio = SSL_get_rbio(ssl.get());
  if (bio != nullptr) shutdown(static_cast<int>(tarnel_reader::SocketBioHandle(bio)), SD_BOTH);
}
