#include "socket_bio.h"

#include <string.h>

namespace tarnel {
namespace {

SOCKET Handle(BIO* bio) {
  return static_cast<SOCKET>(reinterpret_cast<uintptr_t>(BIO_get_data(bio)));
}

int SocketWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  int n = WpSocketSend(Handle(bio), data, length, 0);
  // A blocking socket only fails for good; an expired send time-out is a
  // failure too, so no retry is signalled.
  return n;
}

int SocketRead(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  int n = WpSocketReceive(Handle(bio), buffer, length, 0);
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

BIO* NewSocketBio(SOCKET s) {
  BIO_METHOD* method = Method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<uintptr_t>(s)));
  BIO_set_init(bio, 1);
  return bio;
}

}  // namespace tarnel
