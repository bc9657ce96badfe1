// A listener for tests of connects that are never answered. IPv4 only; the
// IPv6 tests keep one of their own for both families.
#ifndef TARNEL_TESTS_SUPPORT_FULL_LISTENER_H
#define TARNEL_TESTS_SUPPORT_FULL_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "loopback_listener.h"

namespace tarnel_test {

// The local addresses ("0100007F:9C40") of the connects to port on this
// machine still waiting for the answer to their SYN.
inline std::vector<std::string> PendingConnects(int port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[8];
  snprintf(wanted, sizeof wanted, ":%04X", port);
  std::vector<std::string> pending;
  std::string sl, local, remote, state, rest;
  std::getline(table, rest);  // the heading
  while (table >> sl >> local >> remote >> state && std::getline(table, rest)) {
    if (state == "02" && remote.size() > 5 && remote.substr(remote.size() - 5) == wanted) {
      pending.push_back(local);
    }
  }
  return pending;
}

// A loopback listener whose accept queue is full, so that the SYN of a
// further connect to it is dropped and the connect stays pending until it
// is given up. full() is false when the system queued every connect tried.
class FullListener {
 public:
  FullListener() {
    listener_ = ListenOnLoopback(0, &port_);
    if (listener_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    // Connects that complete fill the queue; the first that does not shows
    // it is full (on loopback an answered one completes at once).
    for (int tries = 0; tries < 16 && !full_; ++tries) {
      int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (client < 0) return;
      connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd ready{client, POLLOUT, 0};
      if (poll(&ready, 1, 300) == 1) {
        fillers_.push_back(client);
      } else {
        close(client);
        full_ = true;
      }
    }
  }
  ~FullListener() {
    for (int client : fillers_) close(client);
    if (listener_ >= 0) close(listener_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  bool full() const { return full_; }
  int port() const { return port_; }
  std::string Url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/never";
  }
  // Connects to the listener still waiting for the answer to their SYN.
  int Pending() const { return static_cast<int>(PendingConnects(port_).size()); }

 private:
  int listener_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SUPPORT_FULL_LISTENER_H
