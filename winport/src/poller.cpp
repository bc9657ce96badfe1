// The multi-thread readiness set over epoll: sockets are registered one-shot,
// so exactly one waiter receives each readiness, and an eventfd, itself
// one-shot, carries the wake-ups.
#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <new>

#include "winport.h"

// Lets several threads wait together for socket readiness through one epoll set. Arming a socket
// stores the caller's key with it; a wait hands that key to one thread, and the socket then stays
// silent until it is armed again. The eventfd for wake-ups sits in the same set under
// WP_POLLER_WAKE, so a socket armed with that key would be taken for a wake-up. The wait re-arms
// the eventfd itself, while sockets are left to the caller.
struct WpPoller {
  int epoll_fd = -1;
  int wake_fd = -1;
};

namespace {

constexpr uint32_t kArmed = EPOLLIN | EPOLLONESHOT;

int Fd(SOCKET s) { return static_cast<int>(s); }

int Control(int epoll_fd, int op, int fd, uint64_t key, uint32_t events = kArmed) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  return epoll_ctl(epoll_fd, op, fd, &event);
}

}  // namespace

extern "C" {

WpPoller* WpCreatePoller(void) {
  WpPoller* poller = new (std::nothrow) WpPoller;
  if (poller == nullptr) {
    WSASetLastError(WSAENOBUFS);
    return nullptr;
  }
  poller->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  poller->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (poller->epoll_fd < 0 || poller->wake_fd < 0 ||
      Control(poller->epoll_fd, EPOLL_CTL_ADD, poller->wake_fd, WP_POLLER_WAKE) != 0) {
    // Saved first, because the closes in WpDestroyPoller can overwrite the errno that tells the
    // caller what failed.
    int error = errno;
    WpDestroyPoller(poller);
    errno = error;
    return nullptr;
  }
  return poller;
}

void WpDestroyPoller(WpPoller* poller) {
  if (poller == nullptr) return;
  if (poller->epoll_fd >= 0) close(poller->epoll_fd);
  if (poller->wake_fd >= 0) close(poller->wake_fd);
  delete poller;
}

int WpPollerArm(WpPoller* poller, SOCKET s, uint64_t key) {
  return WpPollerArmFor(poller, s, key, POLLIN);
}

int WpPollerArmFor(WpPoller* poller, SOCKET s, uint64_t key, short events) {
  if (poller == nullptr || s == INVALID_SOCKET || (events & (POLLIN | POLLOUT)) == 0) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  uint32_t wanted = EPOLLONESHOT;
  if ((events & POLLIN) != 0) wanted |= EPOLLIN;
  if ((events & POLLOUT) != 0) wanted |= EPOLLOUT;
  if (Control(poller->epoll_fd, EPOLL_CTL_MOD, Fd(s), key, wanted) == 0) return 0;
  if (errno != ENOENT) return SOCKET_ERROR;
  return Control(poller->epoll_fd, EPOLL_CTL_ADD, Fd(s), key, wanted) == 0 ? 0 : SOCKET_ERROR;
}

int WpPollerRemove(WpPoller* poller, SOCKET s) {
  if (poller == nullptr || s == INVALID_SOCKET) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  epoll_event unused{};
  return epoll_ctl(poller->epoll_fd, EPOLL_CTL_DEL, Fd(s), &unused) == 0 ? 0 : SOCKET_ERROR;
}

int WpPollerWake(WpPoller* poller) {
  if (poller == nullptr) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  uint64_t one = 1;
  // A counter already above zero holds a wake-up nobody took yet.
  if (write(poller->wake_fd, &one, sizeof(one)) != sizeof(one) && errno != EAGAIN) {
    return SOCKET_ERROR;
  }
  return 0;
}

int WpPollerWait(WpPoller* poller, uint64_t* key, INT timeout) {
  if (poller == nullptr || key == nullptr) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  const auto start = std::chrono::steady_clock::now();
  epoll_event event{};
  int ready;
  for (;;) {
    int wait = timeout;
    if (timeout >= 0) {
      auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
      // A wait resumed after a signal gets only the time left: with a timeout of 100 and 30 ms
      // passed, it waits 70. A negative timeout stays as it is and waits without limit.
      wait = passed >= timeout ? 0 : static_cast<int>(timeout - passed);
    }
    ready = epoll_wait(poller->epoll_fd, &event, 1, wait);
    if (ready >= 0 || errno != EINTR) break;
  }
  if (ready <= 0) return ready < 0 ? SOCKET_ERROR : 0;
  *key = event.data.u64;
  if (*key == WP_POLLER_WAKE) {
    // Taken: the counter goes back to zero and the eventfd is armed again.
    uint64_t count;
    if (read(poller->wake_fd, &count, sizeof(count)) < 0 && errno != EAGAIN) return SOCKET_ERROR;
    // EPOLL_CTL_MOD checks readiness afresh, so a wake-up written between the read and this line
    // is still reported.
    Control(poller->epoll_fd, EPOLL_CTL_MOD, poller->wake_fd, WP_POLLER_WAKE);
  }
  return 1;
}

}  // extern "C"
