// A small SOCKS5 server (RFC 1928, with RFC 1929's username and password)
// on 127.0.0.1 for tests that need what real SOCKS servers do not give: a
// name only the proxy can resolve, and a record of the address each client
// asked for, as the client sent it (a name, or an address).
//
//   tarnel_test::Socks5Server socks({{"files.proxy-only.test", "127.0.0.1"}});
//   "socks5h://127.0.0.1:" + std::to_string(socks.port())
//   socks.Asked();   // {"files.proxy-only.test:8080", ...}
//
// Each client is served on a thread of its own, its bytes relayed both ways
// until either side closes.
#ifndef TARNEL_TESTS_SUPPORT_SOCKS5_SERVER_H
#define TARNEL_TESTS_SUPPORT_SOCKS5_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnel_test {

// Speaks the proxy's side of SOCKS5 with blocking sockets. AcceptLoop hands each accepted client
// to a worker running Serve, which negotiates the login and the target in Handshake and, if that
// yields a connection to the target, passes both sockets to Relay. The threads share the records
// and the list of sockets in use under one mutex. Since the workers block without a timeout,
// destruction relies on that list: shutting its sockets down is what makes their reads and writes
// return, so that the threads can be joined.
class Socks5Server {
 public:
  // names: what the server's own resolver knows (a name to an IPv4
  // address); no other name resolves. user and password, when not empty,
  // are required.
  explicit Socks5Server(std::map<std::string, std::string> names = {}, std::string user = "",
                        std::string password = "")
      : names_(std::move(names)), user_(std::move(user)), password_(std::move(password)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The address leaves the port at 0, so the kernel picks a free one; getsockname then writes it
    // back into address for port_.
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe(wake_) != 0) {
      throw std::runtime_error("the SOCKS5 test server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because the loop uses the listening socket and the pipe at once.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~Socks5Server() {
    {
      // The lock is dropped before the joins below: a worker on its way out takes it in Forget and
      // would otherwise never finish.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      // shutdown rather than close: it wakes a worker blocked on the descriptor, while Serve stays
      // the one to close it.
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    char byte = 0;
    ssize_t written = write(wake_[1], &byte, 1);
    (void)written;
    // The acceptor goes first, since it alone adds to workers_; after this join the list no longer
    // changes and can be walked without the lock.
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
  }
  Socks5Server(const Socks5Server&) = delete;
  Socks5Server& operator=(const Socks5Server&) = delete;

  int port() const { return port_; }
  // "host:port" of each connect asked for, host as the client sent it.
  std::vector<std::string> Asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  // Clients that offered or sent credentials, as "user:password".
  std::vector<std::string> Logins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logins_;
  }

 private:
  // Loops because a stream may deliver a field in parts. A length of 0, such as an empty password,
  // succeeds without touching the socket; a close or an error before the last byte gives false.
  static bool ReadAll(int fd, void* buffer, size_t length) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (length > 0) {
      ssize_t got = recv(fd, bytes, length, 0);
      if (got <= 0) return false;
      bytes += got;
      length -= static_cast<size_t>(got);
    }
    return true;
  }
  static bool WriteAll(int fd, const void* buffer, size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (length > 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE,
      // which would by default end the whole test process.
      ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes += sent;
      length -= static_cast<size_t>(sent);
    }
    return true;
  }

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      // A client accepted after the destructor went through open_ would miss its shutdown, so it
      // is closed here and gets no worker.
      if (stopping_) {
        close(fd);
        return;
      }
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Forget(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < open_.size(); ++i)
      if (open_[i] == fd) open_.erase(open_.begin() + static_cast<long>(i));
  }

  void Serve(int client) {
    int origin = Handshake(client);
    if (origin >= 0) Relay(client, origin);
    // Both sockets leave open_ before they are closed: the system may reuse a closed number at
    // once, and the destructor would then shut down an unrelated descriptor.
    Forget(client);
    if (origin >= 0) Forget(origin);
    close(client);
    if (origin >= 0) close(origin);
  }

  // The connection to the far end, or -1 once the client had its refusal.
  int Handshake(int client) {
    unsigned char head[2];
    if (!ReadAll(client, head, 2) || head[0] != 5) return -1;
    std::vector<unsigned char> methods(head[1]);
    if (!ReadAll(client, methods.data(), methods.size())) return -1;
    // Method 0 is no login, 2 is username and password. The user name alone decides, so a password
    // given without one is not asked for.
    const unsigned char wanted = user_.empty() ? 0 : 2;
    bool offered = false;
    for (unsigned char m : methods) offered |= m == wanted;
    // 0xff tells the client that no offered method will do: with a user set, an offer of {5, 1, 0}
    // is answered {5, 0xff} and the handshake ends.
    const unsigned char choice[2] = {5, static_cast<unsigned char>(offered ? wanted : 0xff)};
    if (!WriteAll(client, choice, 2) || !offered) return -1;
    if (wanted == 2) {
      unsigned char version_length[2];
      if (!ReadAll(client, version_length, 2)) return -1;
      std::string user(version_length[1], '\0');
      unsigned char password_length = 0;
      if (!ReadAll(client, &user[0], user.size()) || !ReadAll(client, &password_length, 1)) {
        return -1;
      }
      std::string password(password_length, '\0');
      if (!ReadAll(client, &password[0], password.size())) return -1;
      {
        // Recorded before the check, so that refused logins show up in Logins() too.
        std::lock_guard<std::mutex> lock(mutex_);
        logins_.push_back(user + ":" + password);
      }
      const bool good = user == user_ && password == password_;
      const unsigned char status[2] = {1, static_cast<unsigned char>(good ? 0 : 1)};
      if (!WriteAll(client, status, 2) || !good) return -1;
    }
    unsigned char request[4];
    // Only command 1, connect, is served; another command or version ends the connection without a
    // reply.
    if (!ReadAll(client, request, 4) || request[0] != 5 || request[1] != 1) return -1;
    std::string host;
    in_addr address{};
    bool known = true;
    if (request[3] == 1) {
      if (!ReadAll(client, &address, 4)) return -1;
      char text[INET_ADDRSTRLEN];
      host = inet_ntop(AF_INET, &address, text, sizeof(text));
    } else if (request[3] == 3) {
      unsigned char length = 0;
      if (!ReadAll(client, &length, 1)) return -1;
      host.assign(length, '\0');
      if (!ReadAll(client, &host[0], host.size())) return -1;
      // An exact, case-sensitive match in names_; the system's resolver is not consulted, so even
      // "localhost" must be listed to resolve.
      auto found = names_.find(host);
      known = found != names_.end() && inet_pton(AF_INET, found->second.c_str(), &address) == 1;
    } else {
      // An IPv6 target (type 4) is read past to reach the port, then refused with code 4; host
      // stays empty, so Asked() shows it as ":443", say.
      known = false;
      unsigned char skipped[16];
      if (request[3] == 4 && !ReadAll(client, skipped, 16)) return -1;
    }
    unsigned char port_bytes[2];
    if (!ReadAll(client, port_bytes, 2)) return -1;
    // The port comes high byte first: 0x1f, 0x90 gives 31 * 256 + 144 = 8080.
    const int port = port_bytes[0] << 8 | port_bytes[1];
    {
      // Noted before connecting, so targets that do not resolve or refuse the connection are
      // recorded as well.
      std::lock_guard<std::mutex> lock(mutex_);
      asked_.push_back(host + ":" + std::to_string(port));
    }
    int origin = -1;
    if (known) {
      origin = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr = address;
      to.sin_port = htons(static_cast<uint16_t>(port));
      if (origin >= 0 && connect(origin, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        close(origin);
        origin = -1;
      }
    }
    // 4: host unreachable (a name this resolver does not know), 5: refused.
    const unsigned char code = origin >= 0 ? 0 : known ? 5 : 4;
    const unsigned char reply[10] = {5, code, 0, 1, 127, 0, 0, 1, 0, 0};
    if (!WriteAll(client, reply, sizeof(reply)) || origin < 0) {
      // Serve closes only an origin it is handed, so one whose success reply could not be sent is
      // closed here.
      if (origin >= 0) close(origin);
      return -1;
    }
    // If the destructor has already gone through open_, this origin misses its shutdown, but the
    // client's was done and still ends Relay.
    std::lock_guard<std::mutex> lock(mutex_);
    open_.push_back(origin);
    return origin;
  }

  static void Relay(int a, int b) {
    char buffer[65536];
    for (;;) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        // Any event counts, hang-ups and errors included: recv then returns 0 or less and ends the
        // relay in both directions.
        if (fds[i].revents == 0) continue;
        const int from = i == 0 ? a : b, to = i == 0 ? b : a;
        ssize_t got = recv(from, buffer, sizeof(buffer), 0);
        if (got <= 0 || !WriteAll(to, buffer, static_cast<size_t>(got))) return;
      }
    }
  }

  const std::map<std::string, std::string> names_;
  const std::string user_, password_;
  int listen_fd_ = -1;
  // The destructor writes to [1]; AcceptLoop polls [0] next to the listener, as its poll has no
  // timeout.
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;  // guards everything below
  bool stopping_ = false;
  // Client and origin sockets still in use by a worker.
  std::vector<int> open_;
  // Finished threads stay here until the destructor joins them.
  std::vector<std::thread> workers_;
  std::vector<std::string> asked_;
  std::vector<std::string> logins_;
};

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SUPPORT_SOCKS5_SERVER_H
