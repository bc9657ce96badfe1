// The local (AF_UNIX) listener that the engine targets' connections are made
// to, held in a NetSocketEx so that its Accept makes the engine's end of each
// connection. Aborts when it cannot be made: a run without it tests nothing.
#ifndef TARNEL_TESTS_FUZZ_LOCAL_LISTENER_H
#define TARNEL_TESTS_FUZZ_LOCAL_LISTENER_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "NetSocketEx.h"

namespace tarnel_fuzz {

inline NetSocketEx* ListenLocally(const std::string& path, int backlog) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof(addr.sun_path)) std::abort();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, backlog) != 0)
    std::abort();
  auto* listener = new NetSocketEx;
  if (!listener->Create(0, SOCK_STREAM, "127.0.0.1")) std::abort();
  if (dup2(fd, static_cast<int>(listener->GetSocketHandle())) < 0) std::abort();
  close(fd);
  return listener;
}

}  // namespace tarnel_fuzz

#endif  // TARNEL_TESTS_FUZZ_LOCAL_LISTENER_H
