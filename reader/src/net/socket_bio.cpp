#include "net/socket_bio.h"

#include <string.h>

#include <new>

namespace tarnel_reader {
namespace {

// What a BIO of ours holds: the socket, and whether it was switched to reads
// and writes that never wait.
struct SocketState {
  SOCKET s;
  bool nonblocking;
};

SocketState* State(BIO* bio) { return static_cast<SocketState*>(BIO_get_data(bio)); }

SOCKET Handle(BIO* bio) { return State(bio)->s; }

// On a socket that never waits, "nothing yet" asks the caller to try again
// later; on a blocking one the same code means the time-out passed, which is
// a failure for good, so no retry is signalled then.
bool WouldBlock(BIO* bio, int result) {
  return result < 0 && State(bio)->nonblocking && WSAGetLastError() == WSAEWOULDBLOCK;
}

int SocketWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  int n = WpSocketSend(Handle(bio), data, length, 0);
  if (WouldBlock(bio, n)) BIO_set_retry_write(bio);
  return n;
}

int SocketRead(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  int n = WpSocketReceive(Handle(bio), buffer, length, 0);
  if (WouldBlock(bio, n)) BIO_set_retry_read(bio);
  return n < 0 ? -1 : n;
}

int SocketPuts(BIO* bio, const char* text) {
  return SocketWrite(bio, text, static_cast<int>(strlen(text)));
}

long SocketCtrl(BIO*, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int SocketDestroy(BIO* bio) {
  if (BIO_get_init(bio)) {
    closesocket(Handle(bio));
    delete State(bio);
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
  }
  return 1;
}

BIO_METHOD* Method() {
  // Made once and kept for the process: BIOs of any thread share it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "winport socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, SocketWrite);
      BIO_meth_set_read(m, SocketRead);
      BIO_meth_set_puts(m, SocketPuts);
      BIO_meth_set_ctrl(m, SocketCtrl);
      BIO_meth_set_destroy(m, SocketDestroy);
    }
    return m;
  }();
  return method;
}

}  // namespace

SOCKET SocketBioHandle(BIO* bio) { return Handle(bio); }

bool SetSocketBioNonBlocking(BIO* bio, bool nonblocking) {
  unsigned long mode = nonblocking ? 1 : 0;
  if (ioctlsocket(Handle(bio), FIONBIO, &mode) == SOCKET_ERROR) return false;
  State(bio)->nonblocking = nonblocking;
  return true;
}

BIO* NewSocketBio(SOCKET s) {
  BIO_METHOD* method = Method();
  if (method == nullptr) return nullptr;
  SocketState* state = new (std::nothrow) SocketState{s, false};
  if (state == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    delete state;
    return nullptr;
  }
  BIO_set_data(bio, state);
  BIO_set_init(bio, 1);
  return bio;
}

}  // namespace tarnel_reader
