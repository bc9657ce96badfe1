// A network namespace with nothing but a loopback, for tests of links that
// a misreading could send to a name server (the host "user" of
// "user:p/w@127.0.0.1", say): in there no look-up leaves the machine.
#ifndef TARNEL_TESTS_SUPPORT_LOOPBACK_NETWORK_H
#define TARNEL_TESTS_SUPPORT_LOOPBACK_NETWORK_H

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tarnel_test {

namespace loopback_detail {

inline bool WriteText(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace loopback_detail

// Moves the calling process, which must have no other thread (call it before
// main, or in a child right after fork), into a new network namespace (in a
// new user namespace when it may not make one otherwise) and brings its
// loopback up. Empty on success, else why not.
inline std::string EnterLoopbackOnlyNetwork() {
  using loopback_detail::WriteText;
  if (unshare(CLONE_NEWNET) != 0) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("no network namespace: ") + strerror(errno);
    }
    // The same ids inside, so that files made here keep their owner.
    if (!WriteText("/proc/self/setgroups", "deny") ||
        !WriteText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return "no id map in the user namespace";
    }
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no socket: ") + strerror(errno);
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  int error = errno;
  close(fd);
  return up ? std::string() : std::string("loopback not up: ") + strerror(error);
}

// EnterLoopbackOnlyNetwork, and then names of hosts resolved by the lines
// of hosts ("127.0.0.1 shop.example.co.uk", as /etc/hosts writes them) for
// this process and its children alone: in a mount namespace of its own, whose
// mounts reach no other, a file of them is bound over /etc/hosts. The same
// rules as EnterLoopbackOnlyNetwork's; empty on success, else why not.
inline std::string EnterLoopbackOnlyNetworkNaming(const std::string& hosts) {
  std::string why = EnterLoopbackOnlyNetwork();
  if (!why.empty()) return why;
  if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + strerror(errno);
  // Nothing mounted here may reach the namespace this one came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mounts not made private: ") + strerror(errno);
  }
  char path[] = "/tmp/tarnel-hosts-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return std::string("no hosts file: ") + strerror(errno);
  const std::string text = "127.0.0.1 localhost\n::1 localhost ip6-localhost\n" + hosts + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  const bool bound = written && mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  const int error = errno;
  // The bound file stays reachable through the mount once its name is gone.
  unlink(path);
  if (!bound) return std::string("hosts file not bound: ") + strerror(error);
  return std::string();
}

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SUPPORT_LOOPBACK_NETWORK_H
