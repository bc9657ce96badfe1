// Windows Sockets over BSD sockets: handles, error codes, time-outs, sends,
// receives and connects.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

#include "winport.h"

namespace {

struct ErrnoCode {
  int error;
  int code;
};

// The one table between errno and the Windows Sockets codes. The first entry
// for a code is the errno that WSASetLastError stores for it.
constexpr ErrnoCode kErrnoCodes[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

// errno value that stands for a code with no errno counterpart (a look-up
// failure, say). No system call sets it, so the next real failure replaces it.
constexpr int kForeignCodeErrno = 0x40000000;

// The code WSASetLastError stored, valid while errno still holds what it
// stored there: any later failure of a system call changes errno.
thread_local int t_code = 0;
thread_local int t_errno_at_set = 0;
thread_local bool t_code_set = false;

int ErrnoForCode(int code) {
  if (code == 0) return 0;
  for (const ErrnoCode& entry : kErrnoCodes) {
    if (entry.code == code) return entry.error;
  }
  return kForeignCodeErrno;
}

int Fd(SOCKET s) { return static_cast<int>(s); }

// The socket's SO_SNDTIMEO or SO_RCVTIMEO in milliseconds; 0 for none.
long long TimeoutMs(int fd, int option) {
  timeval tv{};
  socklen_t size = sizeof(tv);
  if (getsockopt(fd, SOL_SOCKET, option, &tv, &size) != 0) return 0;
  return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Makes a blocking call again when a signal that the process catches
// interrupted it (EINTR), as Windows Sockets calls know no signals. Each new
// call waits the socket's whole time-out (option) again, so the calls stop
// once that time-out has passed since the first interruption, and the result
// is that of an expired time-out (EAGAIN). Calls that no signal reaches pay
// for nothing but the errno test.
template <typename Call>
ssize_t Uninterrupted(int fd, int option, Call call) {
  ssize_t n = call();
  if (n >= 0 || errno != EINTR) return n;
  const long long timeout = TimeoutMs(fd, option);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    n = call();
    if (n >= 0 || errno != EINTR) return n;
    if (timeout > 0 && MsSince(start) >= timeout) {
      errno = EAGAIN;
      return -1;
    }
  }
}

}  // namespace

extern "C" {

int WpWsaErrorFromErrno(int error) {
  for (const ErrnoCode& entry : kErrnoCodes) {
    if (entry.error == error) return entry.code;
  }
  return error;
}

int WpWsaErrorFromGai(int gai_error) {
  switch (gai_error) {
    case 0:
      return 0;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_NODATA:
      return WSANO_DATA;
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_SYSTEM:
      return WpWsaErrorFromErrno(errno);
    default:
      return WSAHOST_NOT_FOUND;
  }
}

int WSAGetLastError(void) {
  if (t_code_set && errno == t_errno_at_set) return t_code;
  return WpWsaErrorFromErrno(errno);
}

void WSASetLastError(int code) {
  errno = ErrnoForCode(code);
  t_code = code;
  t_errno_at_set = errno;
  t_code_set = true;
}

int WSAStartup(WORD version, LPWSADATA data) {
  if (data != nullptr) {
    memset(data, 0, sizeof(*data));
    data->wVersion = version;
    data->wHighVersion = version;
    strcpy(data->szDescription, "winport sockets");
    strcpy(data->szSystemStatus, "Running");
  }
  return 0;
}

int WSACleanup(void) { return 0; }

int closesocket(SOCKET s) {
  if (s == INVALID_SOCKET) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  return close(Fd(s)) == 0 ? 0 : SOCKET_ERROR;
}

int ioctlsocket(SOCKET s, long command, unsigned long* argument) {
  if (argument == nullptr) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  // The kernel reads and writes an int where Windows Sockets has a u_long.
  int value = static_cast<int>(*argument);
  if (ioctl(Fd(s), static_cast<unsigned long>(command), &value) != 0) return SOCKET_ERROR;
  if (static_cast<unsigned long>(command) == FIONREAD)
    *argument = static_cast<unsigned long>(value);
  return 0;
}

int WpSetSocketTimeout(SOCKET s, int option, DWORD milliseconds) {
  if (option != SO_SNDTIMEO && option != SO_RCVTIMEO) {
    WSASetLastError(WSAENOPROTOOPT);
    return SOCKET_ERROR;
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  return setsockopt(Fd(s), SOL_SOCKET, option, &tv, sizeof(tv)) == 0 ? 0 : SOCKET_ERROR;
}

int WpSocketSend(SOCKET s, const void* buffer, int length, int flags) {
  if (length < 0) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  ssize_t sent = Uninterrupted(Fd(s), SO_SNDTIMEO, [&] {
    return send(Fd(s), buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
  });
  return sent < 0 ? SOCKET_ERROR : static_cast<int>(sent);
}

int WpSocketReceive(SOCKET s, void* buffer, int length, int flags) {
  if (length < 0) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  ssize_t received = Uninterrupted(
      Fd(s), SO_RCVTIMEO, [&] { return recv(Fd(s), buffer, static_cast<size_t>(length), flags); });
  return received < 0 ? SOCKET_ERROR : static_cast<int>(received);
}

int WpSocketConnect(SOCKET s, const struct sockaddr* address, int length) {
  const int fd = Fd(s);
  const auto start = std::chrono::steady_clock::now();
  if (connect(fd, address, static_cast<socklen_t>(length)) == 0) return 0;
  if (errno != EINTR) return SOCKET_ERROR;
  // An interrupted connect goes on by itself; it has ended when the socket
  // becomes writable, with its outcome in SO_ERROR. It may take what is left
  // of the send time-out, which bounds a blocking connect on this system.
  const long long timeout = TimeoutMs(fd, SO_SNDTIMEO);
  for (;;) {
    long long wait = -1;
    if (timeout > 0) {
      wait = timeout - MsSince(start);
      if (wait <= 0) {
        WSASetLastError(WSAETIMEDOUT);
        return SOCKET_ERROR;
      }
    }
    pollfd p{fd, POLLOUT, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(wait, INT_MAX)));
    if (ready < 0 && errno != EINTR) return SOCKET_ERROR;
    if (ready <= 0) continue;
    int error = 0;
    socklen_t size = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return SOCKET_ERROR;
    if (error == 0) return 0;
    errno = error;
    return SOCKET_ERROR;
  }
}

int WpSocketConnectWithin(SOCKET s, const struct sockaddr* address, int length,
                          DWORD milliseconds) {
  return WpSocketConnectUnless(s, address, length, milliseconds, nullptr, nullptr);
}

int WpSocketConnectUnless(SOCKET s, const struct sockaddr* address, int length, DWORD milliseconds,
                          int (*stop)(void* context), void* context) {
  if (milliseconds == 0 && stop == nullptr) return WpSocketConnect(s, address, length);
  // How often a pending connect asks stop: a stop is seen within this long.
  constexpr long long kStopSliceMs = 50;
  const int fd = Fd(s);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return SOCKET_ERROR;
  if (stop != nullptr && stop(context) != 0) {
    WSASetLastError(WSAEINTR);
    return SOCKET_ERROR;
  }
  // The connect is started without blocking and waited for with poll, which
  // is where the limit applies; a blocking connect would wait for
  // SO_SNDTIMEO instead and end as EINPROGRESS rather than as a time-out.
  if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return SOCKET_ERROR;
  }
  const auto start = std::chrono::steady_clock::now();
  int error = 0;
  bool timed_out = false;
  bool stopped = false;
  if (connect(fd, address, static_cast<socklen_t>(length)) != 0) error = errno;
  if (error == EINPROGRESS || error == EINTR) {
    error = 0;
    for (;;) {
      long long wait = -1;
      if (milliseconds != 0) {
        wait = static_cast<long long>(milliseconds) - MsSince(start);
        if (wait <= 0) {
          timed_out = true;
          break;
        }
      }
      if (stop != nullptr) wait = wait < 0 ? kStopSliceMs : std::min(wait, kStopSliceMs);
      pollfd p{fd, POLLOUT, 0};
      int ready = poll(&p, 1, static_cast<int>(std::min<long long>(wait, INT_MAX)));
      if (ready < 0 && errno != EINTR) {
        error = errno;
        break;
      }
      if (ready <= 0) {
        if (stop != nullptr && stop(context) != 0) {
          stopped = true;
          break;
        }
        continue;
      }
      socklen_t size = sizeof(error);
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      break;
    }
  }
  if ((flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags);
  if (timed_out || stopped) {
    WSASetLastError(timed_out ? WSAETIMEDOUT : WSAEINTR);
    return SOCKET_ERROR;
  }
  if (error == 0) return 0;
  errno = error;
  return SOCKET_ERROR;
}

int WpSocketConnectStart(SOCKET s, const struct sockaddr* address, int length) {
  if (connect(Fd(s), address, static_cast<socklen_t>(length)) == 0) return 0;
  // Windows Sockets tell a connect under way by WSAEWOULDBLOCK; an
  // interrupted one goes on by itself as well.
  if (errno == EINPROGRESS || errno == EINTR) errno = EWOULDBLOCK;
  return SOCKET_ERROR;
}

int WpSocketConnectResult(SOCKET s) {
  int error = 0;
  socklen_t size = sizeof(error);
  if (getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return SOCKET_ERROR;
  if (error == 0) return 0;
  errno = error;
  return SOCKET_ERROR;
}

int WpSocketFamily(SOCKET s) {
  int family = 0;
  socklen_t size = sizeof(family);
  if (getsockopt(Fd(s), SOL_SOCKET, SO_DOMAIN, &family, &size) != 0) return SOCKET_ERROR;
  return family;
}

int WpSocketPeerUser(SOCKET s, DWORD* user) {
  if (user == nullptr) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  int family = WpSocketFamily(s);
  if (family == SOCKET_ERROR) return SOCKET_ERROR;
  if (family != AF_UNIX) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
#ifdef SO_PEERCRED
  struct ucred peer;
  socklen_t size = sizeof(peer);
  if (getsockopt(Fd(s), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return SOCKET_ERROR;
  // A socket that was never connected has no credentials: the kernel gives
  // the overflow value -1 for them.
  if (size != sizeof(peer) || peer.uid == static_cast<uid_t>(-1)) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  *user = static_cast<DWORD>(peer.uid);
#else
  uid_t uid;
  gid_t gid;
  if (getpeereid(Fd(s), &uid, &gid) != 0) return SOCKET_ERROR;
  *user = static_cast<DWORD>(uid);
#endif
  return 0;
}

int WSAPoll(WSAPOLLFD* fds, ULONG count, INT timeout) {
  if (fds == nullptr && count != 0) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  std::vector<pollfd> polled(count);
  for (ULONG i = 0; i < count; ++i) {
    // poll(2) skips negative descriptors, which is what INVALID_SOCKET means.
    polled[i].fd = fds[i].fd == INVALID_SOCKET ? -1 : Fd(fds[i].fd);
    polled[i].events = fds[i].events;
    polled[i].revents = 0;
  }
  const auto start = std::chrono::steady_clock::now();
  int ready;
  for (;;) {
    int wait = timeout;
    if (timeout >= 0) wait = static_cast<int>(std::max<long long>(0, timeout - MsSince(start)));
    ready = poll(polled.data(), static_cast<nfds_t>(count), wait);
    if (ready >= 0 || errno != EINTR) break;
  }
  if (ready < 0) return SOCKET_ERROR;
  for (ULONG i = 0; i < count; ++i) fds[i].revents = polled[i].revents;
  return ready;
}

int WpLocalConnect(LPCSTR path, SOCKET* s) {
  if (path == nullptr || s == nullptr) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = strlen(path);
  if (length == 0 || length >= sizeof(address.sun_path)) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  memcpy(address.sun_path, path, length + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SOCKET_ERROR;
  int result;
  do {
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return SOCKET_ERROR;
  }
  *s = static_cast<SOCKET>(fd);
  return 0;
}

int WpSocketPair(SOCKET pair[2]) {
  int fds[2];
  if (pair == nullptr) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return SOCKET_ERROR;
  pair[0] = static_cast<SOCKET>(fds[0]);
  pair[1] = static_cast<SOCKET>(fds[1]);
  return 0;
}

}  // extern "C"
