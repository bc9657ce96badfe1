// A listener for tests of connects that are never answered (IPv4; the IPv6
// tests keep one of their own for both families), and the filling of a
// listener's queue that both use.
#ifndef TARNEL_TESTS_SUPPORT_FULL_LISTENER_H
#define TARNEL_TESTS_SUPPORT_FULL_LISTENER_H

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"

namespace tarnel_test {

// PendingConnects from the text of /proc/net/tcp.
inline std::vector<std::string> PendingConnectsFromTable(int port) {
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

// The local addresses ("0100007F:9C40") of the connects to port on
// 127.0.0.1 on this machine still waiting for the answer to their SYN. Asked
// of the system by sock_diag for connects in SYN_SENT alone: /proc/net/tcp
// lists every socket, tens of thousands on a machine that runs several test
// suites at once (closed connections wait out TIME_WAIT there), and takes
// longer to read than a connect with a short time-out stays pending. The
// table is read where sock_diag cannot be used.
inline std::vector<std::string> PendingConnects(int port) {
  const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return PendingConnectsFromTable(port);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_SYN_SENT;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    close(diag);
    return PendingConnectsFromTable(port);
  }
  std::vector<std::string> pending;
  alignas(nlmsghdr) char buffer[32768];
  for (bool done = false; !done;) {
    ssize_t got = recv(diag, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    int left = static_cast<int>(got);
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        close(diag);
        return PendingConnectsFromTable(port);
      }
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(found->id.idiag_dport) != port ||
          found->id.idiag_dst[0] != htonl(INADDR_LOOPBACK)) {
        continue;
      }
      char local[16];
      snprintf(local, sizeof local, "%08X:%04X", found->id.idiag_src[0],
               ntohs(found->id.idiag_sport));
      pending.push_back(local);
    }
  }
  close(diag);
  return pending;
}

// Fills the accept queue of listener (a listening socket that never accepts)
// with connections of this process, added to *fillers, until the system
// counts the queue full: it then drops the SYN of every further connect,
// which stays pending until it is given up. The system's own count is read
// (a listener's TCP_INFO gives the connections queued and its backlog), and
// each connection is waited for until it is queued, however busy the
// machine (up to 30 s). False when the queue was not filled: no count, or
// 16 connections did not fill it.
inline bool FillAcceptQueue(int listener, std::vector<int>* fillers) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const size_t made = fillers->size();
  for (;;) {
    tcp_info info{};
    socklen_t length = sizeof info;
    // A connection is queued once the last packet of its handshake has been
    // handled, which may come a moment after its connect has returned.
    while (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_unacked < fillers->size() - made &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      length = sizeof info;
    }
    if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    // A listener's tcpi_unacked: connections ready for accept(); tcpi_sacked:
    // its backlog. The system drops SYNs once the first is past the second.
    if (info.tcpi_unacked > info.tcpi_sacked) return true;
    if (info.tcpi_unacked < fillers->size() - made || fillers->size() - made >= 16) return false;
    int client = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client < 0) return false;
    connect(client, reinterpret_cast<sockaddr*>(&address), size);
    // The queue has room: the connect completes.
    pollfd ready{client, POLLOUT, 0};
    if (poll(&ready, 1, 30000) != 1) {
      close(client);
      return false;
    }
    fillers->push_back(client);
  }
}

// A loopback listener whose accept queue is full, so that the SYN of a
// further connect to it is dropped and the connect stays pending until it
// is given up. full() is false when the system queued every connect tried.
class FullListener {
 public:
  FullListener() {
    listener_ = ListenOnLoopback(0, &port_);
    if (listener_ >= 0) full_ = FillAcceptQueue(listener_, &fillers_);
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
