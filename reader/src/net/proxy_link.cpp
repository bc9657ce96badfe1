// The proxy's links of a chain: TLS to an HTTPS proxy, an HTTP proxy's
// CONNECT tunnel, or SOCKS5's (RFC 1928) with its username and password
// (RFC 1929).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <string>
#include <thread>
#include <vector>

#include "TlsChannel.h"
#include "base/task_failure.h"
#include "net/address_resolve.h"
#include "net/connection_chain.h"

namespace tarnel_reader {
namespace {

// The longest answer head a CONNECT takes.
constexpr size_t kMaxTunnelHead = 16 * 1024;

// Puts the proxy's own link, as Shown gives it without credentials, into the text. detail holds
// the proxy's status or reply code where there is one, else 0.
TarnelFailure ProxyFailed(const ProxyServer& proxy, const std::string& what, int detail = 0) {
  return MakeFailure(TARNEL_CAUSE_PROXY_FAILED, detail, "the proxy " + proxy.Shown() + " " + what);
}

// Send may take only part of the bytes, so the loop goes on from what was taken. A count of 0 or
// less ends it with false, and part of the bytes may then already be on the way.
bool SendAll(NetSocketEx* sock, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const int sent = sock->Send(bytes.data() + at, static_cast<int>(bytes.size() - at), 0);
    if (sent <= 0) return false;
    at += static_cast<size_t>(sent);
  }
  return true;
}

// Waits for the proxy's next bytes as a handshake step waits: up to the
// connect time-out, giving up as soon as the connection's stop says so.
bool Arrived(NetSocketEx* sock, const ConnectOptions& options) {
  // Only 1 counts as ready; a time-out, a stop or an error all read as nothing arrived.
  return WaitReadyUnlessStopped(sock->GetSocketHandle(), POLLIN, options.ConnectMs(),
                                options.stop) == 1;
}

// The time-out applies to each wait, not to the whole: a proxy that sends one byte at a time
// starts it anew with each byte. On false the buffer may be partly filled.
bool ReceiveExactly(NetSocketEx* sock, const ConnectOptions& options, unsigned char* buffer,
                    size_t length) {
  size_t at = 0;
  while (at < length) {
    if (!Arrived(sock, options)) return false;
    const int received = sock->Receive(buffer + at, static_cast<int>(length - at), 0);
    if (received <= 0) return false;
    at += static_cast<size_t>(received);
  }
  return true;
}

// The host and port as a CONNECT names them. An IPv6 address gets brackets, so that its colons
// stay apart from the port's: ::1 and 443 give [::1]:443, while a host already in brackets keeps
// the ones it has.
std::string Authority(const Endpoint& to) {
  std::string host = to.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + std::to_string(to.port);
}

// Sends a CONNECT, reads the answer's head up to its blank line and judges it by the status alone.
// On true the next byte read from sock is the first of the tunnel.
bool HttpTunnel(NetSocketEx* sock, const ProxyServer& proxy, const Endpoint& to,
                const ConnectOptions& options, TarnelFailure* why) {
  const std::string authority = Authority(to);
  // ProxyAuthorizationLine is empty without credentials and ends in its own line break otherwise,
  // so the last line break here makes the blank line that ends the head in both cases.
  const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" +
                              ProxyAuthorizationLine(proxy) + "\r\n";
  if (!SendAll(sock, request)) {
    *why = ProxyFailed(proxy, "closed the connection before the tunnel was asked for");
    return false;
  }
  // Byte by byte: what follows the head is the tunnel's, the origin's TLS.
  std::string head;
  char byte = 0;
  // The size test comes first because compare would throw on a start position before the head's
  // beginning, which fewer than 4 bytes would give.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    // Bounds what a proxy that never ends its head can make this side hold.
    if (head.size() >= kMaxTunnelHead) {
      *why = ProxyFailed(proxy, "answered the tunnel with an overlong head");
      return false;
    }
    if (!Arrived(sock, options) || sock->Receive(&byte, 1, 0) != 1) {
      *why = ProxyFailed(proxy, "gave no answer to the tunnel");
      return false;
    }
    head += byte;
  }
  int status = 0;
  // The fixed offsets fit a line such as "HTTP/1.1 200": the blank is at index 8 and the three
  // digits at 9 to 11, hence at least 12 bytes. The size is tested before head[8] is read.
  if (head.compare(0, 5, "HTTP/") != 0 || head.size() < 12 || head[8] != ' ' ||
      sscanf(head.c_str() + 9, "%3d", &status) != 1) {
    *why = ProxyFailed(proxy, "answered the tunnel with something other than HTTP");
    return false;
  }
  // Has a cause of its own, so it must be told apart before the general refusal below, which would
  // also catch 407.
  if (status == 407) {
    *why = MakeFailure(TARNEL_CAUSE_PROXY_AUTH, status,
                       "the proxy " + proxy.Shown() +
                           (proxy.has_credentials ? " refused the credentials (407)"
                                                  : " asks for credentials (407)"));
    return false;
  }
  // Any 2xx opens the tunnel, not just 200.
  if (status < 200 || status > 299) {
    *why = ProxyFailed(
        proxy, "refused the tunnel to " + authority + " (" + std::to_string(status) + ")", status);
    return false;
  }
  return true;
}

// The texts for the reply codes of a SOCKS5 connect; 0 is success and is handled by the caller
// before this is asked.
const char* SocksReplyText(unsigned char code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed by its rules";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
  }
  return "unknown failure";
}

// Builds the connect request first, then goes through greeting, login if the proxy chooses it, and
// request. A host that cannot be put into the request thus fails before any byte is sent. Each
// step waits for its answer, since the next one depends on it.
bool SocksTunnel(NetSocketEx* sock, const ProxyServer& proxy, const Endpoint& to,
                 const ConnectOptions& options, TarnelFailure* why) {
  // The far end's address: a name for socks5h (nothing looked up here),
  // this side's look-up's first address for socks5; an address given as
  // such goes as one either way.
  std::string request;
  // The version, 5, which starts the greeting and the proxy's answers as well.
  request += '\x05';
  request += '\x01';  // CONNECT
  // A reserved byte, always zero. It is appended as a char, so the string holds it like any other
  // byte.
  request += '\x00';
  std::string host = to.host;
  // inet_pton takes no brackets, so [::1] has to become ::1 to be seen as an address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned char address[16];
  if (inet_pton(AF_INET, host.c_str(), address) == 1) {
    // The address type: 1 for the 4 bytes of IPv4, 4 for the 16 bytes of IPv6, 3 for a name with
    // its length before it. inet_pton leaves the bytes in network order, as the request needs
    // them.
    request += '\x01';
    request.append(reinterpret_cast<const char*>(address), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), address) == 1) {
    request += '\x04';
    request.append(reinterpret_cast<const char*>(address), 16);
  } else if (proxy.kind == ProxyKind::kSocks5h) {
    // The length goes in a single byte, so 255 is the most a name can have; an empty one is turned
    // away here too.
    if (host.empty() || host.size() > 255) {
      *why = MakeFailure(TARNEL_CAUSE_BAD_LINK, 0, "a host name longer than SOCKS5 carries");
      return false;
    }
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  } else {
    // Only kSocks5 gets here, since kSocks5h sent the name itself. AF_UNSPEC lets the look-up give
    // either family, and the address type follows the one found first.
    std::vector<SocketAddress> found;
    if (!ResolveStream(host.c_str(), static_cast<unsigned>(to.port), AF_UNSPEC, &found) ||
        found.empty()) {
      *why = SocketFailure(WSAGetLastError());
      return false;
    }
    const sockaddr* first = found[0].get();
    if (first->sa_family == AF_INET) {
      request += '\x01';
      request.append(
          reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(first)->sin_addr), 4);
    } else {
      request += '\x04';
      request.append(
          reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(first)->sin6_addr),
          16);
    }
  }
  // The port goes high byte first: 443 is 0x01 0xbb.
  request += static_cast<char>((to.port >> 8) & 0xff);
  request += static_cast<char>(to.port & 0xff);

  // The greeting: no authentication, and username and password when there
  // are credentials.
  std::string greeting =
      proxy.has_credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  // Holds the two-byte answer to the greeting and later the one to the login.
  unsigned char answer[2];
  if (!SendAll(sock, greeting) || !ReceiveExactly(sock, options, answer, 2)) {
    *why = ProxyFailed(proxy, "gave no SOCKS5 answer");
    return false;
  }
  if (answer[0] != 5) {
    *why = ProxyFailed(proxy, "does not speak SOCKS5");
    return false;
  }
  // 0xff means that none of the offered methods will do. Without credentials only "no
  // authentication" was offered, so the proxy must want a login.
  if (answer[1] == 0xff) {
    *why = MakeFailure(TARNEL_CAUSE_PROXY_AUTH, 0,
                       "the proxy " + proxy.Shown() +
                           (proxy.has_credentials ? " takes none of the login methods offered"
                                                  : " asks for a username and password"));
    return false;
  }
  // Method 2 is the username and password login. It has its own small exchange, which must be over
  // before the connect request goes out.
  if (answer[1] == 2) {
    if (!proxy.has_credentials) {
      *why = ProxyFailed(proxy, "chose a login method that was not offered");
      return false;
    }
    std::string login;
    // The login's own version, which is 1 and not SOCKS5's 5.
    login += '\x01';
    // Each length is one byte. ParseProxyLink turns away a SOCKS5 user or password above 255
    // bytes, so a proxy read by it keeps the cast from cutting the length.
    login += static_cast<char>(proxy.user.size());
    login += proxy.user;
    login += static_cast<char>(proxy.password.size());
    login += proxy.password;
    if (!SendAll(sock, login) || !ReceiveExactly(sock, options, answer, 2)) {
      *why = ProxyFailed(proxy, "gave no answer to the login");
      return false;
    }
    // The second byte is the login's status, and anything but 0 is a refusal.
    if (answer[1] != 0) {
      *why = MakeFailure(TARNEL_CAUSE_PROXY_AUTH, 0,
                         "the proxy " + proxy.Shown() + " refused the username and password");
      return false;
    }
  } else if (answer[1] != 0) {
    *why = ProxyFailed(proxy, "chose a login method that was not offered");
    return false;
  }

  // The fixed start of the reply: version, reply code, a reserved byte and the type of the address
  // that follows.
  unsigned char reply[4];
  if (!SendAll(sock, request) || !ReceiveExactly(sock, options, reply, 4)) {
    *why = ProxyFailed(proxy, "gave no answer to the connect request");
    return false;
  }
  if (reply[0] != 5) {
    *why = ProxyFailed(proxy, "answered the connect request with something other than SOCKS5");
    return false;
  }
  // A failed connect ends here without reading the rest of the reply, as the socket is of no more
  // use to the chain.
  if (reply[1] != 0) {
    *why = ProxyFailed(
        proxy, "could not connect to " + Authority(to) + ": " + SocksReplyText(reply[1]), reply[1]);
    return false;
  }
  // The bound address that ends the reply.
  size_t rest = 0;
  // The bytes still to come are the address and 2 for the port: 6 for IPv4, 18 for IPv6. A name
  // has its length in front, which is read on its own first.
  if (reply[3] == 1) {
    rest = 4 + 2;
  } else if (reply[3] == 4) {
    rest = 16 + 2;
  } else if (reply[3] == 3) {
    unsigned char length = 0;
    if (!ReceiveExactly(sock, options, &length, 1)) {
      *why = ProxyFailed(proxy, "cut its connect reply short");
      return false;
    }
    rest = length + 2u;
  } else {
    *why = ProxyFailed(proxy, "answered with an unknown address type");
    return false;
  }
  // Fits the longest case, a 255-byte name and the port, which is 257 bytes.
  unsigned char bound[258];
  // The bytes are not used, but they must be taken off the socket, or whoever uses the tunnel
  // would read them as the far end's first ones.
  if (!ReceiveExactly(sock, options, bound, rest)) {
    *why = ProxyFailed(proxy, "cut its connect reply short");
    return false;
  }
  return true;
}

// Carries the bytes between local, this side's end of a socket pair, and
// the TLS channel to the proxy, until either side ends; then closes both.
// Each direction holds at most one read's bytes while the other side is not
// ready for them.
void RelayToProxy(TlsChannel* channel, int local) {
  char buffer[16384];
  std::string to_proxy, to_local;
  // Set when the channel cannot send until it has read from the proxy, as TLS may require; the
  // poll below then waits for reading in place of writing.
  bool want_read = false;
  bool ended = false;
  while (!ended) {
    bool moved = false;
    // Nothing new is read while earlier bytes wait for the local end, so a slow reader holds the
    // proxy back and memory does not grow.
    if (to_local.empty()) {
      bool would_block = false, truncated = false;
      const int got = channel->ReceiveAvailable(buffer, sizeof(buffer), &would_block, &truncated);
      if (got > 0) {
        to_local.assign(buffer, static_cast<size_t>(got));
        moved = true;
      } else if (got == 0 || !would_block) {
        ended = true;  // the proxy closed or failed: so does the local end
      }
    }
    if (!to_local.empty()) {
      // MSG_NOSIGNAL turns a closed local end into an error here rather than a signal that could
      // end the process. MSG_DONTWAIT keeps one direction from holding up the other.
      const ssize_t sent =
          send(local, to_local.data(), to_local.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        to_local.erase(0, static_cast<size_t>(sent));
        moved = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        break;
      }
    }
    // The same rule the other way: the owner's next bytes are read only once the last ones have
    // gone to the proxy.
    if (to_proxy.empty()) {
      const ssize_t got = recv(local, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (got > 0) {
        to_proxy.assign(buffer, static_cast<size_t>(got));
        moved = true;
      } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        break;  // the connection's owner closed it
      }
    }
    if (!to_proxy.empty()) {
      const int sent =
          channel->SendAvailable(to_proxy.data(), static_cast<int>(to_proxy.size()), &want_read);
      if (sent < 0) break;
      if (sent > 0) {
        to_proxy.erase(0, static_cast<size_t>(sent));
        want_read = false;
        moved = true;
      }
    }
    // Sleeps only after a round that moved nothing. Bytes the channel has already taken off its
    // socket would not wake poll, so they call for another round too.
    if (moved || ended || channel->HasBuffered()) continue;
    pollfd fds[2] = {{local, 0, 0}, {static_cast<int>(channel->GetSocketHandle()), 0, 0}};
    // Each end is watched only for what could move next. Asking for POLLOUT with nothing to send
    // would make poll return at once, over and over.
    fds[0].events =
        static_cast<short>((to_proxy.empty() ? POLLIN : 0) | (to_local.empty() ? 0 : POLLOUT));
    fds[1].events = static_cast<short>((to_local.empty() || want_read ? POLLIN : 0) |
                                       (!to_proxy.empty() && !want_read ? POLLOUT : 0));
    // No time limit: an idle connection stays until one end has news. A signal's EINTR just starts
    // another round.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
  }
  // What the proxy sent last still reaches the local end before it closes.
  if (ended && !to_local.empty()) {
    // Without MSG_DONTWAIT this send may wait for room, as nothing is left to relay meanwhile.
    const ssize_t sent = send(local, to_local.data(), to_local.size(), MSG_NOSIGNAL);
    (void)sent;
  }
  shutdown(local, SHUT_RDWR);
  close(local);
  // The thread is the channel's owner since OpenTlsToProxy let it go, so it releases and deletes
  // it here.
  channel->Release();
  delete channel;
}

}  // namespace

// An HTTPS proxy takes the same CONNECT as an HTTP one: its TLS lies below the socket, put there
// by OpenTlsToProxy, which has to come first.
bool OpenProxyTunnel(ChainSocket* socket, const ProxyServer& proxy, const Endpoint& to,
                     const ConnectOptions& options, TarnelFailure* why) {
  switch (proxy.kind) {
    case ProxyKind::kHttp:
    case ProxyKind::kHttps:
      return HttpTunnel(socket->get(), proxy, to, options, why);
    case ProxyKind::kSocks5:
    case ProxyKind::kSocks5h:
      return SocksTunnel(socket->get(), proxy, to, options, why);
    case ProxyKind::kNone:
      break;
  }
  *why = ProxyFailed(proxy, "is of a kind not supported");
  return false;
}

}  // namespace tarnel_reader

namespace tarnel_reader {

bool OpenTlsToProxy(ChainSocket* socket, const ProxyServer& proxy, const ConnectOptions& options,
                    TarnelFailure* why) {
  NetSocketEx* sock = socket->get();
  // This descriptor number stays the chain's throughout; what it refers to is swapped further
  // down.
  const SOCKET held = sock->GetSocketHandle();
  auto failed = [&proxy, why](const std::string& what) {
    *why = MakeFailure(TARNEL_CAUSE_PROXY_FAILED, 0, "the proxy " + proxy.Shown() + " " + what);
    return false;
  };
  // The proxy's certificate is always checked, against the proxy's name: -k
  // speaks for the origins, not for the proxy that sees every request.
  ConnectOptions proxy_options = options;
  proxy_options.insecure = false;
  // TLS gets its own descriptor for the connection. The chain's can then be pointed elsewhere
  // without closing the connection to the proxy.
  const int tls_fd = fcntl(held, F_DUPFD_CLOEXEC, 0);
  if (tls_fd < 0) return failed("cannot be used: no descriptor left");
  TarnelFailure tls_why{};
  // Start owns tls_fd from here on, so the failure paths below release the channel and do not
  // close the descriptor themselves.
  TlsChannel* channel = TlsLink::Start(tls_fd, proxy.host.c_str(), proxy_options, &tls_why);
  if (channel == nullptr) return failed(std::string("refused TLS: ") + tls_why.text);
  // Continue never waits, so the waiting is done here, for the direction it asks for. The connect
  // time-out applies to each wait, and the connection's stop can end it early.
  for (;;) {
    const TlsLink::Step step = TlsLink::Continue(channel, &tls_why);
    if (step == TlsLink::Step::kDone) break;
    if (step == TlsLink::Step::kFailed ||
        WaitReadyUnlessStopped(tls_fd, step == TlsLink::Step::kWantRead ? POLLIN : POLLOUT,
                               proxy_options.ConnectMs(), proxy_options.stop) != 1) {
      // A step that failed has filled tls_why itself; a wait that ended badly has not, and needs
      // the channel still alive to get its cause.
      if (step != TlsLink::Step::kFailed) tls_why = TlsLink::TimedOut(channel);
      channel->Release();
      delete channel;
      return failed(std::string("failed TLS: ") + tls_why.text);
    }
  }
  // The chain's socket becomes this side's end of a socket pair, whose other
  // end a relay carries to and from the TLS channel: every link after this
  // one, and the transport, see a plain connection to the proxy.
  int pair[2];
  // dup3 closes what held referred to and puts the pair's end there in one step, so the
  // NetSocketEx keeps its number and needs no change.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
      dup3(pair[0], held, O_CLOEXEC) < 0) {
    channel->Release();
    delete channel;
    return failed("cannot be used: no socket pair");
  }
  // held is now the only descriptor of this end. With another one open, closing the chain's socket
  // would not show the relay an end of stream.
  close(pair[0]);
  // Time-outs belong to the socket, not to its number, so the pair's end has none until they are
  // set again.
  const DWORD timeout = options.ReceiveMs();
  WpSetSocketTimeout(held, SO_SNDTIMEO, timeout);
  WpSetSocketTimeout(held, SO_RCVTIMEO, timeout);
  // One thread serves both directions, so a channel call that waited for the proxy would also stop
  // the bytes going the other way.
  if (!channel->SetNonBlocking(true)) {
    close(pair[1]);
    channel->Release();
    delete channel;
    return failed("cannot be used: the TLS channel refused to stop waiting");
  }
  try {
    // Once the thread runs it owns the channel and pair[1]. If it cannot be started, std::thread
    // throws and both are still to be cleaned up here.
    std::thread(RelayToProxy, channel, pair[1]).detach();
  } catch (...) {
    close(pair[1]);
    channel->Release();
    delete channel;
    return failed("cannot be used: no thread for its relay");
  }
  return true;
}

}  // namespace tarnel_reader
