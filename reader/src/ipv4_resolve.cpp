/*
 * Turns a host text into one IPv4 address, trying the dotted form before any look-up, and packs an
 * address and a port into the sockaddr_in that socket calls take.
 */
#include "ipv4_resolve.h"

#include <memory>

namespace tarnel {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

bool ResolveIpv4(const char* host, in_addr* address) {
  if (host == nullptr) {
    WSASetLastError(WSAEFAULT);
    return false;
  }
  if (inet_pton(AF_INET, host, address) == 1) return true;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int result = getaddrinfo(host, nullptr, &hints, &found);
  // Takes the list over before the result is tested, so both returns below free it; the address is
  // copied out by value before that happens.
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  if (result != 0 || !list || list->ai_addr == nullptr) {
    WSASetLastError(result != 0 ? WpWsaErrorFromGai(result) : WSAHOST_NOT_FOUND);
    return false;
  }
  *address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
  return true;
}

sockaddr_in MakeSockaddr(in_addr address, unsigned port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr = address;
  return addr;
}

}  // namespace tarnel
