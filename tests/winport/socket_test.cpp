// Windows Sockets names over BSD sockets: error codes, ioctlsocket,
// time-outs in milliseconds, sends that never raise SIGPIPE, and calls that
// the host's own signals do not fail.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "winport.h"

namespace {

// A connected pair of stream sockets, closed at the end of the test.
class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  ~SocketPair() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  SOCKET a() const { return static_cast<SOCKET>(fds_[0]); }
  SOCKET b() const { return static_cast<SOCKET>(fds_[1]); }
  void CloseB() {
    close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(WinSockErrors, ErrnoMapsToWindowsSocketsCodes) {
  struct Case {
    int error;
    int code;
  } const cases[] = {
      {EALREADY, 10037},           {ECONNREFUSED, WSAECONNREFUSED},
      {ECONNRESET, WSAECONNRESET}, {EPIPE, WSAECONNRESET},
      {ETIMEDOUT, WSAETIMEDOUT},   {EAGAIN, WSAEWOULDBLOCK},
      {ENOTSOCK, WSAENOTSOCK},     {EADDRINUSE, WSAEADDRINUSE},
      {EBADF, WSAEBADF},           {ENOTCONN, WSAENOTCONN},
      {EINVAL, WSAEINVAL},         {0, 0},
  };
  for (const Case& c : cases) {
    errno = c.error;
    EXPECT_EQ(WSAGetLastError(), c.code) << "errno " << c.error;
  }
  EXPECT_EQ(WpWsaErrorFromGai(EAI_NONAME), WSAHOST_NOT_FOUND);
  EXPECT_EQ(WpWsaErrorFromGai(EAI_AGAIN), WSATRY_AGAIN);
}

TEST(WinSockErrors, SetCodeStaysUntilTheNextFailure) {
  WSASetLastError(WSAEALREADY);
  EXPECT_EQ(WSAGetLastError(), 10037);
  WSASetLastError(WSAHOST_NOT_FOUND);  // no errno counterpart
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  EXPECT_EQ(closesocket(static_cast<SOCKET>(1000000)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEBADF);
  WSASetLastError(0);
  EXPECT_EQ(WSAGetLastError(), 0);
}

TEST(WinSockErrors, CodesAreKeptPerThread) {
  WSASetLastError(WSAECONNREFUSED);
  int other = -1;
  std::thread([&] {
    WSASetLastError(WSAETIMEDOUT);
    other = WSAGetLastError();
  }).join();
  EXPECT_EQ(other, WSAETIMEDOUT);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

TEST(WinSockCalls, StartupAndCleanupAreNoOps) {
  WSADATA data;
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, 0x0202);
  EXPECT_EQ(WSACleanup(), 0);
}

TEST(WinSockCalls, CloseSocketReleasesTheDescriptorOnce) {
  SOCKET s = static_cast<SOCKET>(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(closesocket(s), 0);
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEBADF);
  EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(WinSockCalls, IoctlFionreadCountsPendingBytes) {
  SocketPair pair;
  unsigned long pending = 99;
  ASSERT_EQ(ioctlsocket(pair.a(), FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0u);
  ASSERT_EQ(write(static_cast<int>(pair.b()), "hello", 5), 5);
  ASSERT_EQ(ioctlsocket(pair.a(), FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 5u);
  EXPECT_EQ(ioctlsocket(static_cast<SOCKET>(1000000), FIONREAD, &pending), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEBADF);
}

TEST(WinSockCalls, TimeoutsAreGivenInMilliseconds) {
  SocketPair pair;
  ASSERT_EQ(WpSetSocketTimeout(pair.a(), SO_RCVTIMEO, 1500), 0);
  ASSERT_EQ(WpSetSocketTimeout(pair.a(), SO_SNDTIMEO, 60000), 0);
  timeval tv{};
  socklen_t len = sizeof(tv);
  ASSERT_EQ(getsockopt(static_cast<int>(pair.a()), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);
  ASSERT_EQ(getsockopt(static_cast<int>(pair.a()), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 60);
  EXPECT_EQ(WpSetSocketTimeout(pair.a(), SO_KEEPALIVE, 10), SOCKET_ERROR);

  // An expired receive time-out fails the receive instead of blocking.
  ASSERT_EQ(WpSetSocketTimeout(pair.a(), SO_RCVTIMEO, 20), 0);
  char byte;
  EXPECT_EQ(recv(static_cast<int>(pair.a()), &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST(WinSockCalls, SendToAGonePeerFailsWithoutSigpipe) {
  // With the default disposition a SIGPIPE would end this process.
  struct sigaction old_action {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old_action);

  SocketPair pair;
  pair.CloseB();
  EXPECT_EQ(WpSocketSend(pair.a(), "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  EXPECT_EQ(WpSocketSend(pair.a(), "x", -1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

  sigaction(SIGPIPE, &old_action, nullptr);
}

// WSAPoll reports readiness per entry, skips INVALID_SOCKET entries, waits
// out its time-out when nothing is ready, and sees a peer's end; the pair of
// WpSocketPair is connected both ways.
TEST(WinSockCalls, PollReportsReadySocketsOfAPair) {
  SOCKET pair[2];
  ASSERT_EQ(WpSocketPair(pair), 0);
  WSAPOLLFD fds[3] = {{pair[0], POLLIN, 0}, {INVALID_SOCKET, POLLIN, 0}, {pair[1], POLLIN, 0}};
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(WSAPoll(fds, 3, 50), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(45));

  ASSERT_EQ(WpSocketSend(pair[1], "x", 1, 0), 1);
  EXPECT_EQ(WSAPoll(fds, 3, 1000), 1);
  EXPECT_EQ(fds[0].revents, POLLIN);
  EXPECT_EQ(fds[1].revents, 0);
  EXPECT_EQ(fds[2].revents, 0);
  ASSERT_EQ(WpSocketSend(pair[0], "y", 1, 0), 1);
  EXPECT_EQ(WSAPoll(fds, 3, 1000), 2);

  char bytes[2];
  EXPECT_EQ(WpSocketReceive(pair[1], bytes, 2, 0), 1);
  closesocket(pair[1]);
  fds[2].fd = INVALID_SOCKET;
  EXPECT_EQ(WpSocketReceive(pair[0], bytes, 2, 0), 1);
  EXPECT_EQ(WSAPoll(fds, 3, 1000), 1);  // the end of the stream is readable too
  EXPECT_EQ(WpSocketReceive(pair[0], bytes, 2, 0), 0);
  closesocket(pair[0]);
  EXPECT_EQ(WpSocketPair(nullptr), SOCKET_ERROR);
}

// The poller reports an armed socket's readiness once, to one waiter, until
// it is armed again; wake-ups come with their own key, and pending ones
// count as one.
TEST(WinSockCalls, PollerReportsEachArmedSocketOnce) {
  WpPoller* poller = WpCreatePoller();
  ASSERT_NE(poller, nullptr);
  SOCKET pair[2];
  ASSERT_EQ(WpSocketPair(pair), 0);
  uint64_t key = 0;
  ASSERT_EQ(WpPollerArm(poller, pair[0], 7), 0);
  EXPECT_EQ(WpPollerWait(poller, &key, 20), 0);  // nothing to read yet

  ASSERT_EQ(WpSocketSend(pair[1], "x", 1, 0), 1);
  ASSERT_EQ(WpPollerWait(poller, &key, 1000), 1);
  EXPECT_EQ(key, 7u);
  EXPECT_EQ(WpPollerWait(poller, &key, 20), 0);  // still readable, but not armed
  ASSERT_EQ(WpPollerArm(poller, pair[0], 8), 0);
  ASSERT_EQ(WpPollerWait(poller, &key, 1000), 1);
  EXPECT_EQ(key, 8u);

  ASSERT_EQ(WpPollerWake(poller), 0);
  ASSERT_EQ(WpPollerWake(poller), 0);
  ASSERT_EQ(WpPollerWait(poller, &key, 1000), 1);
  EXPECT_EQ(key, WP_POLLER_WAKE);
  EXPECT_EQ(WpPollerWait(poller, &key, 20), 0);

  // A thread already waiting is woken.
  std::thread waiter([&] {
    uint64_t woken = 0;
    EXPECT_EQ(WpPollerWait(poller, &woken, 5000), 1);
    EXPECT_EQ(woken, WP_POLLER_WAKE);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(WpPollerWake(poller), 0);
  waiter.join();

  ASSERT_EQ(WpPollerArm(poller, pair[0], 9), 0);
  ASSERT_EQ(WpPollerRemove(poller, pair[0]), 0);
  EXPECT_EQ(WpPollerWait(poller, &key, 20), 0);
  EXPECT_EQ(WpPollerArm(poller, INVALID_SOCKET, 1), SOCKET_ERROR);
  closesocket(pair[0]);
  closesocket(pair[1]);
  WpDestroyPoller(poller);
}

// A connect that never waits: started, then told by the socket's
// writability, which the readiness set reports when armed for it, and its
// outcome read afterwards (a listener that takes it, a port nobody holds).
TEST(WinSockCalls, ConnectWithoutWaitingEndsWhenTheSocketIsWritable) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t size = sizeof(address);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  sockaddr_in closed = address;
  {
    // A port that was bound and is free again refuses.
    SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
    closed.sin_port = 0;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&closed), sizeof(closed)), 0);
    size = sizeof(closed);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&closed), &size), 0);
    closesocket(probe);
  }
  WpPoller* poller = WpCreatePoller();
  ASSERT_NE(poller, nullptr);
  for (const sockaddr_in* to : {&address, &closed}) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    unsigned long nonblocking = 1;
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &nonblocking), 0);
    int started = WpSocketConnectStart(s, reinterpret_cast<const sockaddr*>(to), sizeof(*to));
    if (started != 0) {
      ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
      ASSERT_EQ(WpPollerArmFor(poller, s, 3, POLLOUT), 0);
      uint64_t key = 0;
      ASSERT_EQ(WpPollerWait(poller, &key, 5000), 1);
      EXPECT_EQ(key, 3u);
      started = WpSocketConnectResult(s);
    }
    if (to == &address) {
      EXPECT_EQ(started, 0);
    } else {
      EXPECT_EQ(started, SOCKET_ERROR);
      EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    }
    closesocket(s);
  }
  EXPECT_EQ(WpPollerArmFor(poller, listener, 1, 0), SOCKET_ERROR);
  WpDestroyPoller(poller);
  closesocket(listener);
}

// Interrupts one thread with a caught signal every few milliseconds, as a
// host's own signals (a child that ends, a timer) do, until it goes. The
// handler is installed without SA_RESTART, so a blocking call that the signal
// reaches ends with EINTR unless it is made again.
class SignalStorm {
 public:
  explicit SignalStorm(pthread_t target) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    // Stays installed: a signal still on its way must not end the process.
    sigaction(SIGUSR1, &action, nullptr);
    thread_ = std::thread([this, target] {
      while (!stop_) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~SignalStorm() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The user at the other end of a local connection, as the kernel knows it:
// this process's own for a pair it made, and none for sockets that are not
// connected local ones.
TEST(WinSockPeers, PeerUserOfALocalConnection) {
  SocketPair pair;
  DWORD user = 12345;
  ASSERT_EQ(WpSocketPeerUser(pair.a(), &user), 0);
  EXPECT_EQ(user, WpCurrentUser());
  EXPECT_EQ(WpCurrentUser(), static_cast<DWORD>(geteuid()));

  int unconnected = socket(AF_UNIX, SOCK_STREAM, 0);
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  const struct {
    const char* what;
    SOCKET s;
    int code;
  } refused[] = {{"never connected", static_cast<SOCKET>(unconnected), WSAEINVAL},
                 {"not a local socket", static_cast<SOCKET>(tcp), WSAEINVAL},
                 {"not a socket", static_cast<SOCKET>(STDIN_FILENO), WSAENOTSOCK}};
  for (const auto& r : refused) {
    user = 12345;
    EXPECT_EQ(WpSocketPeerUser(r.s, &user), SOCKET_ERROR) << r.what;
    EXPECT_EQ(WSAGetLastError(), r.code) << r.what;
    EXPECT_EQ(user, 12345u) << r.what;
  }
  close(unconnected);
  close(tcp);
}

// A peer that runs as another user is told apart: a child that became
// "nobody" connects to a socket this process listens on.
TEST(WinSockPeers, PeerUserOfAnotherUsersProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const uid_t nobody = 65534;
  char tmpl[] = "/tmp/winport-peer-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ASSERT_EQ(chmod(tmpl, 0755), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = std::string(tmpl) + "/s";
  ASSERT_LT(path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only calls a forked child of a threaded process may make.
    if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
    char byte;
    (void)!read(s, &byte, 1);  // until the parent has looked
    _exit(0);
  }
  // A child that could not connect has ended; it is never waited for.
  pollfd ready{listener, POLLIN, 0};
  int accepted = -1;
  while (accepted < 0 && waitpid(child, nullptr, WNOHANG) == 0)
    if (poll(&ready, 1, 100) == 1) accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0) << "the child did not connect";
  DWORD user = 0;
  EXPECT_EQ(WpSocketPeerUser(static_cast<SOCKET>(accepted), &user), 0);
  EXPECT_EQ(user, static_cast<DWORD>(nobody));
  EXPECT_NE(user, WpCurrentUser());
  close(accepted);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(listener);
  unlink(path.c_str());
  rmdir(tmpl);
}

TEST(WinSockSignals, ReceiveWaitsThroughSignalsAndStillTimesOut) {
  SocketPair pair;
  ASSERT_EQ(WpSetSocketTimeout(pair.a(), SO_RCVTIMEO, 10000), 0);
  SignalStorm storm(pthread_self());
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(WpSocketSend(pair.b(), "x", 1, 0), 1);
  });
  char byte = 0;
  EXPECT_EQ(WpSocketReceive(pair.a(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'x');
  writer.join();

  // Every signal would start the time-out afresh; it counts from the call.
  ASSERT_EQ(WpSetSocketTimeout(pair.a(), SO_RCVTIMEO, 200), 0);
  EXPECT_EQ(WpSocketReceive(pair.a(), &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(WpSocketReceive(pair.a(), &byte, -1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST(WinSockSignals, ConnectWaitsThroughSignals) {
  // A listener whose queue is full drops the next handshake, so that connect
  // blocks until the queue has room and the handshake is sent again.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> queued;
  for (;;) {  // until a connect gives up on its short time-out
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    queued.push_back(fd);
    ASSERT_EQ(WpSetSocketTimeout(static_cast<SOCKET>(fd), SO_SNDTIMEO, 100), 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) break;
    ASSERT_LT(queued.size(), 16u);
  }

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(WpSetSocketTimeout(static_cast<SOCKET>(fd), SO_SNDTIMEO, 30000), 0);
  std::atomic<bool> connected{false};
  // The acceptor never blocks in accept: once every queued handshake is
  // taken it must still see the connect's end.
  ASSERT_EQ(fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK), 0);
  std::thread acceptor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (!connected) {
      int taken = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
      if (taken >= 0) close(taken);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  {
    SignalStorm storm(pthread_self());
    EXPECT_EQ(
        WpSocketConnect(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
        0)
        << WSAGetLastError();
  }
  connected = true;
  acceptor.join();
  close(fd);
  for (int q : queued) close(q);
  close(listener);
}

}  // namespace

namespace {

// A local socket connects by its name; nothing listening and names a local
// socket cannot carry are refused with their codes.
TEST(WinSockLocal, ConnectsByNameAndRefusesWhatCannotBeReached) {
  char folder[] = "/tmp/winport-local-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/s";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  SOCKET s = INVALID_SOCKET;
  ASSERT_EQ(WpLocalConnect(path.c_str(), &s), 0) << WSAGetLastError();
  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(WpSocketSend(s, "x", 1, 0), 1);
  char byte = 0;
  ASSERT_EQ(read(accepted, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  DWORD user = 0;
  EXPECT_EQ(WpSocketPeerUser(s, &user), 0);
  EXPECT_EQ(user, WpCurrentUser());
  closesocket(s);
  close(accepted);
  close(listener);
  unlink(path.c_str());

  struct Case {
    const char* what;
    std::string path;
    int code;  // 0: any code
  } cases[] = {
      {"nothing listens", path, WSAECONNREFUSED},
      {"no such name", std::string(folder) + "/none", 0},
      {"empty", "", WSAEINVAL},
      {"too long", std::string(folder) + "/" + std::string(200, 'n'), WSAEINVAL},
  };
  for (const Case& c : cases) {
    if (c.path == path) {
      // A name left by a listener that has closed.
      int stale = socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      close(stale);
    }
    SOCKET refused = INVALID_SOCKET;
    EXPECT_EQ(WpLocalConnect(c.path.c_str(), &refused), SOCKET_ERROR) << c.what;
    const int code = WSAGetLastError();
    EXPECT_NE(code, 0) << c.what;
    if (c.code != 0) {
      EXPECT_EQ(code, c.code) << c.what;
    }
    EXPECT_EQ(refused, INVALID_SOCKET) << c.what;
  }
  unlink(path.c_str());
  rmdir(folder);
}

}  // namespace
