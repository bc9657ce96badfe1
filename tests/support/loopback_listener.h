// A listening IPv4 socket on 127.0.0.1 with a port of its own, for tests
// whose server misbehaves below what the test server can be told to do.
#ifndef TARNEL_TESTS_SUPPORT_LOOPBACK_LISTENER_H
#define TARNEL_TESTS_SUPPORT_LOOPBACK_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnel_test {

// The listener's descriptor, its port into *port; -1 when it cannot be made.
inline int ListenOnLoopback(int backlog, int* port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener, backlog) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener >= 0) close(listener);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return listener;
}

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SUPPORT_LOOPBACK_LISTENER_H
