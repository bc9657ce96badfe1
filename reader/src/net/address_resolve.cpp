#include "net/address_resolve.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "base/clock.h"

namespace tarnel_reader {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// getaddrinfo for stream sockets; false with the mapped code set.
bool LookUp(const char* text, int family, int flags,
            std::unique_ptr<addrinfo, AddrInfoFree>* list) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  int result = getaddrinfo(text, nullptr, &hints, &found);
  list->reset(found);
  if (result != 0 || found == nullptr) {
    WSASetLastError(result != 0 ? WpWsaErrorFromGai(result) : WSAHOST_NOT_FOUND);
    return false;
  }
  return true;
}

// The look-up is made without a service, so its entries carry no useful port; it is filled in
// here, in network byte order, at the place the family dictates.
void SetPort(SocketAddress* address, unsigned port) {
  uint16_t net_port = htons(static_cast<uint16_t>(port));
  if (address->family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address->storage)->sin6_port = net_port;
  } else {
    reinterpret_cast<sockaddr_in*>(&address->storage)->sin_port = net_port;
  }
}

// Failures that say only that the address cannot be reached from here.
bool IsUnreachable(int code) {
  return code == WSAENETUNREACH || code == WSAEHOSTUNREACH || code == WSAEAFNOSUPPORT ||
         code == WSAEADDRNOTAVAIL;
}

}  // namespace

std::string UnbracketHost(const char* host) {
  if (host == nullptr) return std::string();
  size_t length = strlen(host);
  if (length >= 2 && host[0] == '[' && host[length - 1] == ']') {
    return std::string(host + 1, length - 2);
  }
  return host;
}

bool ResolveStream(const char* host, unsigned port, int family, std::vector<SocketAddress>* out) {
  out->clear();
  if (host == nullptr) {
    WSASetLastError(WSAEFAULT);
    return false;
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list;
  in_addr v4{};
  if (host[0] != '[' && inet_pton(AF_INET, host, &v4) == 1) {
    if (family == AF_INET6) {
      WSASetLastError(WSAEAFNOSUPPORT);
      return false;
    }
    SocketAddress address;
    sockaddr_in in = MakeSockaddr(v4, port);
    memcpy(&address.storage, &in, sizeof(in));
    address.length = static_cast<int>(sizeof(in));
    out->push_back(address);
    return true;
  }
  if (host[0] == '[' || strchr(host, ':') != nullptr) {
    // No name holds a ":" or starts with "[", so this is an IPv6 address or
    // nothing. AI_NUMERICHOST parses it (a zone such as "%lo" included)
    // without any look-up.
    std::string text = UnbracketHost(host);
    // The look-up's own code is replaced, so that malformed text reports the same code whatever
    // getaddrinfo said.
    if (!LookUp(text.c_str(), AF_INET6, AI_NUMERICHOST, &list)) {
      WSASetLastError(WSAHOST_NOT_FOUND);
      return false;
    }
    // Tested after the parse, so for an IPv4 socket "::1" gives WSAEAFNOSUPPORT, while "[name]"
    // has already failed with WSAHOST_NOT_FOUND.
    if (family == AF_INET) {
      WSASetLastError(WSAEAFNOSUPPORT);
      return false;
    }
  } else if (!LookUp(host, family, 0, &list)) {
    return false;
  }
  // Two passes over the list put IPv4 first and keep the order within each family: entries v6a,
  // v4a, v6b, v4b come out as v4a, v4b, v6a, v6b.
  for (int wanted : {AF_INET, AF_INET6}) {
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family != wanted || entry->ai_addr == nullptr ||
          entry->ai_addrlen > sizeof(sockaddr_storage)) {
        continue;
      }
      SocketAddress address;
      memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
      address.length = static_cast<int>(entry->ai_addrlen);
      SetPort(&address, port);
      out->push_back(address);
    }
  }
  if (out->empty()) {
    WSASetLastError(WSAHOST_NOT_FOUND);
    return false;
  }
  return true;
}

namespace {

// For WpSocketConnectUnless: context is the address of a stop.
int AskStop(void* context) {
  return (*static_cast<const std::function<bool()>*>(context))() ? 1 : 0;
}

}  // namespace

SOCKET ConnectInTurn(const std::vector<SocketAddress>& addresses, DWORD timeout_ms,
                     const OpenSocket& open, const DropSocket& drop,
                     const std::function<bool()>& stop) {
  const auto start = std::chrono::steady_clock::now();
  int reported = 0;
  auto note = [&reported](int code) {
    if (reported == 0 || (IsUnreachable(reported) && !IsUnreachable(code))) reported = code;
  };
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (stop && stop()) {
      WSASetLastError(WSAEINTR);
      return INVALID_SOCKET;
    }
    DWORD share = 0;
    if (timeout_ms != 0) {
      long long spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
      long long left = static_cast<long long>(timeout_ms) - spent;
      if (left <= 0) {
        note(WSAETIMEDOUT);
        break;
      }
      share = static_cast<DWORD>(
          std::max<long long>(1, left / static_cast<long long>(addresses.size() - i)));
    }
    const SocketAddress& address = addresses[i];
    SOCKET s = open(address.family());
    if (s == INVALID_SOCKET) {
      note(WSAGetLastError());
      continue;
    }
    int connected = stop ? WpSocketConnectUnless(s, address.get(), address.length, share, AskStop,
                                                 const_cast<std::function<bool()>*>(&stop))
                         : WpSocketConnectWithin(s, address.get(), address.length, share);
    if (connected != SOCKET_ERROR) return s;
    int code = WSAGetLastError();
    drop(s);
    if (code == WSAEINTR && stop && stop()) {
      WSASetLastError(WSAEINTR);
      return INVALID_SOCKET;
    }
    note(code);
  }
  WSASetLastError(reported != 0 ? reported : WSAHOST_NOT_FOUND);
  return INVALID_SOCKET;
}

ConnectAttempt::ConnectAttempt(std::vector<SocketAddress> addresses, DWORD timeout_ms,
                               OpenSocket open, DropSocket drop)
    : addresses_(std::move(addresses)),
      timeout_ms_(timeout_ms),
      open_(std::move(open)),
      drop_(std::move(drop)) {}

ConnectAttempt::~ConnectAttempt() {
  if (socket_ != INVALID_SOCKET) drop_(socket_);
}

SOCKET ConnectAttempt::Take() {
  SOCKET s = socket_;
  socket_ = INVALID_SOCKET;
  return s;
}

void ConnectAttempt::Fail(int code) {
  if (code_ == 0 || (IsUnreachable(code_) && !IsUnreachable(code))) code_ = code;
  if (socket_ != INVALID_SOCKET) drop_(socket_);
  socket_ = INVALID_SOCKET;
}

ConnectAttempt::Step ConnectAttempt::Advance() {
  if (start_ms_ == 0) start_ms_ = NowMs();
  for (;;) {
    if (socket_ != INVALID_SOCKET) {
      // A pending connect: ended once writable, else waited for until its
      // share ends.
      WSAPOLLFD ready{socket_, POLLOUT, 0};
      if (WSAPoll(&ready, 1, 0) == 1) {
        if (WpSocketConnectResult(socket_) == 0) return Step::kConnected;
        Fail(WSAGetLastError());
      } else if (timeout_ms_ != 0 && NowMs() >= share_end_ms_) {
        Fail(WSAETIMEDOUT);
      } else {
        return Step::kWaitWrite;
      }
    }
    if (next_ == addresses_.size()) {
      if (code_ == 0) code_ = WSAHOST_NOT_FOUND;
      return Step::kFailed;
    }
    const size_t i = next_++;
    if (timeout_ms_ != 0) {
      const int64_t left = static_cast<int64_t>(timeout_ms_) - (NowMs() - start_ms_);
      if (left <= 0) {
        Fail(WSAETIMEDOUT);
        next_ = addresses_.size();
        continue;
      }
      share_end_ms_ =
          NowMs() + std::max<int64_t>(1, left / static_cast<int64_t>(addresses_.size() - i));
    }
    const SocketAddress& address = addresses_[i];
    socket_ = open_(address.family());
    if (socket_ == INVALID_SOCKET) {
      Fail(WSAGetLastError());
      continue;
    }
    unsigned long nonblocking = 1;
    if (ioctlsocket(socket_, FIONBIO, &nonblocking) == SOCKET_ERROR) {
      Fail(WSAGetLastError());
      continue;
    }
    if (WpSocketConnectStart(socket_, address.get(), address.length) == 0) {
      return Step::kConnected;
    }
    const int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK) Fail(code);
  }
}

int WaitReadyUnlessStopped(SOCKET s, short events, DWORD timeout_ms,
                           const std::function<bool()>& stop) {
  // How long one wait lasts while a stop is set: a stop is seen within this.
  constexpr long long kStopSliceMs = 50;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (stop && stop()) {
      WSASetLastError(WSAEINTR);
      return SOCKET_ERROR;
    }
    long long wait = -1;
    if (timeout_ms != 0) {
      wait = static_cast<long long>(timeout_ms) -
             std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
      if (wait <= 0) {
        WSASetLastError(WSAETIMEDOUT);
        return SOCKET_ERROR;
      }
    }
    if (stop) wait = wait < 0 ? kStopSliceMs : std::min(wait, kStopSliceMs);
    WSAPOLLFD ready{s, events, 0};
    int result = WSAPoll(&ready, 1, static_cast<INT>(std::min<long long>(wait, INT_MAX)));
    if (result == SOCKET_ERROR) return SOCKET_ERROR;
    if (result > 0) return 1;
  }
}

bool ResolveIpv4(const char* host, in_addr* address) {
  std::vector<SocketAddress> found;
  // The port is 0 because only the address is taken from the result. Success guarantees at least
  // one entry, and the family asked for makes it an IPv4 one, so the cast below holds.
  if (!ResolveStream(host, 0, AF_INET, &found)) return false;
  *address = reinterpret_cast<const sockaddr_in*>(found[0].get())->sin_addr;
  return true;
}

sockaddr_in MakeSockaddr(in_addr address, unsigned port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr = address;
  return addr;
}

}  // namespace tarnel_reader
