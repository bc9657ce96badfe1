// IPv6 in the engine: resolving hosts of both families, connecting to their
// addresses in turn, and probes and downloads from servers on [::1], by
// address and by a name that /etc/hosts gives ::1 only. Every test that needs
// the IPv6 loopback skips when the machine has none. No name is looked up
// that is not in /etc/hosts, or that fails without asking a name server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MultiTaskDown.h"
#include "NetSocketEx.h"
#include "engine_host.h"
#include "full_listener.h"
#include "net/address_resolve.h"
#include "test_server.h"

namespace {

using tarnel_reader::SocketAddress;
using tarnel_test::Body;
using tarnel_test::Loopback;
using tarnel_test::ReadFile;
using tarnel_test::RefusingPort;
using tarnel_test::Response;
using tarnel_test::ServerCert;
using tarnel_test::TestServer;
using tarnel_test::TlsOptions;

// A label longer than DNS allows (RFC 1035 section 2.3.4): a look-up of it
// fails at once, without asking any name server.
const std::string kUnresolvable = std::string(70, 'a') + ".invalid";

// A macro, since GTEST_SKIP returns from the function it stands in; inside a helper it would end
// only the helper and the test would go on.
#define SKIP_WITHOUT_IPV6_LOOPBACK()                                          \
  if (!TestServer::HasIpv6Loopback()) {                                       \
    GTEST_SKIP() << "this machine has no IPv6 loopback: binding [::1] fails"; \
  }

// A name that /etc/hosts gives ::1 and no other address, and that the
// system's look-up resolves so; "" when there is none. The file is read
// before anything is looked up, so no name goes to a name server.
std::string Ipv6OnlyName() {
  for (const std::string name : {"ip6-localhost", "ip6-loopback"}) {
    std::set<std::string> listed;
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
      std::istringstream fields(line.substr(0, line.find('#')));
      std::string address, alias;
      fields >> address;
      while (fields >> alias) {
        if (alias == name) listed.insert(address);
      }
    }
    // Compared as text: a longer spelling of the same address does not count, and the name is then
    // not used.
    if (listed != std::set<std::string>{"::1"}) continue;
    addrinfo hints{};
    // Both families are asked for, so an IPv4 address from the system's look-up would show up and
    // rule the name out.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) continue;
    bool only_loopback = found != nullptr;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      only_loopback =
          only_loopback && entry->ai_family == AF_INET6 &&
          IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr);
    }
    freeaddrinfo(found);
    if (only_loopback) return name;
  }
  return "";
}

// The text of an address, "[::1]:80" or "127.0.0.1:80".
std::string Text(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family() == AF_INET6) {
    auto in6 = reinterpret_cast<const sockaddr_in6*>(address.get());
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  auto in = reinterpret_cast<const sockaddr_in*>(address.get());
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
}

// Builds the address of a literal through the engine's own resolver. at(0) throws if nothing was
// found, so a broken resolver fails the test instead of reading past the vector.
SocketAddress Loop(Loopback loopback, int port) {
  std::vector<SocketAddress> found;
  tarnel_reader::ResolveStream(loopback == Loopback::kIpv6 ? "::1" : "127.0.0.1",
                               static_cast<unsigned>(port), AF_UNSPEC, &found);
  return found.at(0);
}

// Brackets come off only as a pair: "[::1" and "::1]" stay as they are, "[]" becomes empty, and a
// null host gives an empty string.
TEST(AddressResolve, UnbracketHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"[::1]", "::1"}, {"::1", "::1"},   {"[::1", "[::1"}, {"::1]", "::1]"},
      {"[]", ""},       {"host", "host"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tarnel_reader::UnbracketHost(c.first), c.second) << c.first;
  EXPECT_EQ(tarnel_reader::UnbracketHost(nullptr), "");
}

TEST(AddressResolve, LiteralsAndNames) {
  struct Case {
    std::string host;
    int family;
    std::vector<std::string> addresses;  // empty: fails with code
    int code;
  } const cases[] = {
      {"127.0.0.1", AF_UNSPEC, {"127.0.0.1:8080"}, 0},
      {"::1", AF_UNSPEC, {"[::1]:8080"}, 0},
      {"[::1]", AF_UNSPEC, {"[::1]:8080"}, 0},
      {"[2001:db8::1]", AF_INET6, {"[2001:db8::1]:8080"}, 0},
      {"::ffff:127.0.0.1", AF_UNSPEC, {"[::ffff:127.0.0.1]:8080"}, 0},
      // The family of a literal must be the one asked for.
      {"::1", AF_INET, {}, WSAEAFNOSUPPORT},
      {"[::1]", AF_INET, {}, WSAEAFNOSUPPORT},
      {"127.0.0.1", AF_INET6, {}, WSAEAFNOSUPPORT},
      // Brackets and ":"s make an IPv6 address or nothing, never a name.
      {"[127.0.0.1]", AF_UNSPEC, {}, WSAHOST_NOT_FOUND},
      {"[" + kUnresolvable + "]", AF_UNSPEC, {}, WSAHOST_NOT_FOUND},
      {"[" + kUnresolvable, AF_UNSPEC, {}, WSAHOST_NOT_FOUND},
      {"[::1]" + kUnresolvable, AF_UNSPEC, {}, WSAHOST_NOT_FOUND},
      {kUnresolvable + ":80", AF_UNSPEC, {}, WSAHOST_NOT_FOUND},
      {"::1::" + kUnresolvable, AF_UNSPEC, {}, WSAHOST_NOT_FOUND},
      {kUnresolvable, AF_UNSPEC, {}, WSAHOST_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<SocketAddress> found;
    bool ok = tarnel_reader::ResolveStream(c.host.c_str(), 8080, c.family, &found);
    // An empty address list in the table means failure, so the result and the table must agree
    // before either branch is checked.
    ASSERT_EQ(ok, !c.addresses.empty());
    if (!ok) {
      EXPECT_EQ(WSAGetLastError(), c.code);
      EXPECT_TRUE(found.empty());
      continue;
    }
    std::vector<std::string> texts;
    for (const SocketAddress& a : found) texts.push_back(Text(a));
    EXPECT_EQ(texts, c.addresses);
  }
  std::vector<SocketAddress> found;
  EXPECT_FALSE(tarnel_reader::ResolveStream(nullptr, 80, AF_UNSPEC, &found));
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST(AddressResolve, NamesGiveTheirIpv4AddressesFirst) {
  std::vector<SocketAddress> found;
  ASSERT_TRUE(tarnel_reader::ResolveStream("localhost", 80, AF_UNSPEC, &found));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(Text(found[0]), "127.0.0.1:80");
  // Turns true at the first IPv6 address; an IPv4 one after that breaks the order.
  bool seen_v6 = false;
  for (const SocketAddress& a : found) {
    if (a.family() == AF_INET6) seen_v6 = true;
    EXPECT_FALSE(seen_v6 && a.family() == AF_INET) << "IPv4 address behind an IPv6 one";
  }
  // The same vector is passed again, so IPv6 addresses left over from the first call would fail
  // the check below: the call must replace, not append.
  ASSERT_TRUE(tarnel_reader::ResolveStream("localhost", 80, AF_INET, &found));
  for (const SocketAddress& a : found) EXPECT_EQ(a.family(), AF_INET);
}

// A listener whose queue of connections is full, so that the system answers
// no further connect to it: such a connect stays pending until given up.
class FullListener {
 public:
  explicit FullListener(Loopback loopback) {
    address_ = Loop(loopback, 0);
    fd_ = socket(address_.family(), SOCK_STREAM, 0);
    socklen_t len = sizeof(address_.storage);
    if (fd_ < 0 || bind(fd_, address_.get(), static_cast<socklen_t>(address_.length)) != 0 ||
        listen(fd_, 0) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address_.storage), &len) != 0) {
      return;
    }
    full_ = tarnel_test::FillAcceptQueue(fd_, &fillers_);
  }
  ~FullListener() {
    for (int fd : fillers_) close(fd);
    if (fd_ >= 0) close(fd_);
  }
  bool full() const { return full_; }
  const SocketAddress& address() const { return address_; }
  int port() const {
    return address_.family() == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6*>(address_.get())->sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in*>(address_.get())->sin_port);
  }

 private:
  SocketAddress address_;
  int fd_ = -1;
  bool full_ = false;
  std::vector<int> fillers_;
};

// The family of the peer of a connected socket.
int PeerFamily(SOCKET s) {
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  if (getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  return peer.ss_family;
}

TEST(ConnectInTurn, TriesEachAddressAndReportsTheFirstTellingFailure) {
  SKIP_WITHOUT_IPV6_LOOPBACK();
  TestServer v4;
  TestServer v6(Loopback::kIpv6);
  FullListener silent4(Loopback::kIpv4);
  FullListener silent6(Loopback::kIpv6);
  if (!silent4.full() || !silent6.full())
    GTEST_SKIP() << "no listener could be made to stay silent";
  const SocketAddress listening4 = Loop(Loopback::kIpv4, v4.port());
  const SocketAddress listening6 = Loop(Loopback::kIpv6, v6.port());
  RefusingPort refusing4;
  RefusingPort refusing6(Loopback::kIpv6);
  const SocketAddress refused4 = Loop(Loopback::kIpv4, refusing4.port());
  const SocketAddress refused6 = Loop(Loopback::kIpv6, refusing6.port());

  struct Case {
    const char* name;
    std::vector<SocketAddress> addresses;
    bool ipv6_sockets;     // false: opening an IPv6 socket fails as without IPv6
    int connected_family;  // 0: fails with code
    int code;
  } const cases[] = {
      {"refused, then listening", {refused4, listening6}, true, AF_INET6, 0},
      {"silent, then listening", {silent4.address(), listening6}, true, AF_INET6, 0},
      {"listening first", {listening4, refused6}, true, AF_INET, 0},
      {"all refused", {refused4, refused6}, true, 0, WSAECONNREFUSED},
      {"silent, then refused", {silent4.address(), refused6}, true, 0, WSAETIMEDOUT},
      {"refused, then silent", {refused4, silent6.address()}, true, 0, WSAECONNREFUSED},
      {"one silent", {silent6.address()}, true, 0, WSAETIMEDOUT},
      {"no IPv6 here, then listening", {listening6, listening4}, false, AF_INET, 0},
      {"no IPv6 here, then refused", {listening6, refused4}, false, 0, WSAECONNREFUSED},
      {"no IPv6 here at all", {listening6}, false, 0, WSAEAFNOSUPPORT},
      {"nothing to try", {}, true, 0, WSAHOST_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int opened = 0, dropped = 0;
    auto open = [&](int family) {
      if (family == AF_INET6 && !c.ipv6_sockets) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
      }
      ++opened;
      return static_cast<SOCKET>(socket(family, SOCK_STREAM, 0));
    };
    auto drop = [&](SOCKET s) {
      ++dropped;
      closesocket(s);
    };
    SOCKET s = tarnel_reader::ConnectInTurn(c.addresses, 1000, open, drop);
    if (c.connected_family == 0) {
      EXPECT_EQ(s, INVALID_SOCKET);
      EXPECT_EQ(WSAGetLastError(), c.code);
      EXPECT_EQ(dropped, opened);
      continue;
    }
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(PeerFamily(s), c.connected_family);
    EXPECT_EQ(dropped, opened - 1);
    // The connect left the socket blocking, as it was made.
    EXPECT_EQ(fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK, 0);
    closesocket(s);
  }
}

TEST(ConnectInTurn, RawConnectGivesUpOnASilentAddressAtTheTimeout) {
  for (Loopback loopback : {Loopback::kIpv4, Loopback::kIpv6}) {
    // Leaves out the IPv6 round alone; the IPv4 round needs no IPv6 loopback.
    if (loopback == Loopback::kIpv6 && !TestServer::HasIpv6Loopback()) continue;
    FullListener silent(loopback);
    if (!silent.full()) GTEST_SKIP() << "no listener could be made to stay silent";
    const char* host = loopback == Loopback::kIpv6 ? "[::1]" : "127.0.0.1";
    SetNetTimeoutForTesting(300);
    EXPECT_EQ(RawConnect(host, silent.port()), INVALID_SOCKET) << host;
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT) << host;
    // Undoes the short time-out, which is not tied to this connection and would otherwise carry
    // over into later tests.
    SetNetTimeoutForTesting(0);
  }
}

}  // namespace

// Reaches the engine's connection opener, a private member of MultiTaskDown.
struct MultiTaskDownTestAccess {
  // The copy is needed because NewNetSocketEx takes a pointer to writable characters. The struct
  // stands outside the unnamed namespaces so that a friend declaration in the class can name it.
  static NetSocketEx* Open(MultiTaskDown& m, const std::string& host, int port) {
    std::string h = host;
    return m.NewNetSocketEx(&h[0], port);
  }
  static void Drop(MultiTaskDown& m, NetSocketEx* sock) { m.DeleteFailedNetSocketEx(sock); }
};

namespace {

TEST(EngineConnection, OpensToIpv6AddressesWithTheEngineTimeouts) {
  SKIP_WITHOUT_IPV6_LOOPBACK();
  TestServer server(Loopback::kIpv6);
  RefusingPort refusing(Loopback::kIpv6);
  struct Case {
    std::string host;
    int port;
    int code;  // 0: connects
  } const cases[] = {
      {"[::1]", server.port(), 0},
      {"::1", server.port(), 0},
      {"[::1]", refusing.port(), WSAECONNREFUSED},
      {"[::1", server.port(), WSAHOST_NOT_FOUND},
      {"[" + kUnresolvable + "]", server.port(), WSAHOST_NOT_FOUND},
  };
  MultiTaskDown m;
  SetNetTimeoutForTesting(2500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " port " + std::to_string(c.port));
    NetSocketEx* sock = MultiTaskDownTestAccess::Open(m, c.host, c.port);
    if (c.code != 0) {
      EXPECT_EQ(sock, nullptr);
      EXPECT_EQ(WSAGetLastError(), c.code);
      continue;
    }
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(PeerFamily(sock->GetSocketHandle()), AF_INET6);
    timeval tv{};
    int len = sizeof(tv);
    EXPECT_TRUE(sock->GetSockOpt(SO_RCVTIMEO, &tv, &len, SOL_SOCKET));
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 500000);
    EXPECT_TRUE(sock->GetSockOpt(SO_SNDTIMEO, &tv, &len, SOL_SOCKET));
    EXPECT_EQ(tv.tv_sec, 2);
    MultiTaskDownTestAccess::Drop(m, sock);
  }
  SetNetTimeoutForTesting(0);
}

// How a link reaches the server on [::1].
struct Route {
  const char* name;
  bool tls;
  bool by_name;  // by the IPv6-only name of /etc/hosts, else by "[::1]"
};

void PrintTo(const Route& route, std::ostream* os) { *os << route.name; }

// Runs each test over HTTP and HTTPS, by address and by name. Host() and Url() build the links,
// and Probe() picks the engine call that fits the scheme.
class Ipv6Route : public tarnel_test::EngineHost, public ::testing::WithParamInterface<Route> {
 protected:
  void SetUp() override {
    // The base comes first, before any skip, because TearDown runs after a skip too and calls the
    // base's counterpart.
    EngineHost::SetUp();
    SKIP_WITHOUT_IPV6_LOOPBACK();
    if (GetParam().by_name) {
      name_ = Ipv6OnlyName();
      if (name_.empty()) {
        GTEST_SKIP() << "/etc/hosts gives neither ip6-localhost nor ip6-loopback ::1 alone";
      }
    }
    // The certificate is the same for both HTTPS routes, so it has to cover the address as well as
    // the name.
    server_ = GetParam().tls ? std::make_unique<TestServer>(TlsOptions{ServerCert::kLocalhost},
                                                            Loopback::kIpv6)
                             : std::make_unique<TestServer>(Loopback::kIpv6);
  }
  void TearDown() override {
    // Ends the server before the base class tears down. After a skip the pointer is still null and
    // reset does nothing.
    server_.reset();
    EngineHost::TearDown();
  }

  // The brackets belong to an IPv6 address in a link and in the Host line; a name goes without
  // them.
  std::string Host() const { return GetParam().by_name ? name_ : "[::1]"; }
  std::string Url(const std::string& target) const { return server_->UrlWithHost(Host(), target); }
  // Takes the link by value, because the engine gets a pointer to its characters and they must be
  // writable.
  ParseServerResp* Probe(std::string link) {
    return GetParam().tls ? manager_.RespAutoAllocStructHTTPS(&link[0])
                          : manager_.RespAutoAllocStructHTTP(&link[0]);
  }

  std::string name_;
  std::unique_ptr<TestServer> server_;
};

TEST_P(Ipv6Route, ProbeSendsTheBracketedHostLine) {
  server_->Set("/dir/file.bin", Response::Ok("hello"));
  // An absolute redirect to the same host, so both the first request and the one after the
  // redirect are checked for their Host line.
  server_->Set("/start", Response::Redirect(302, Url("/dir/file.bin")));
  ParseServerResp* resp = Probe(Url("/start"));
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->content_length, 5);
  TarnelHttpParser::FreeParseServerResp(resp);

  const std::vector<tarnel_test::Request> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const tarnel_test::Request& request : requests) {
    // By address this expects "[::1]:port": without the brackets the colons of the address and the
    // port would run together.
    EXPECT_EQ(request.Header("Host"), Host() + ":" + std::to_string(server_->port()));
    // No SNI for an address (RFC 6066 section 3); the name for a name.
    EXPECT_EQ(request.sni, GetParam().tls && GetParam().by_name ? name_ : "");
  }
}

TEST_P(Ipv6Route, DownloadsTheFile) {
  // 12299 bytes, three times 4096 and 11 more, so the file does not end on a block boundary.
  const std::string body = Body(3 * 4096 + 11, 6);
  server_->Set("/files/data.bin", Response::Ok(body));
  ASSERT_EQ(Start(Url("/files/data.bin"), SavePath("data.bin")), 0);
  Finish();
  EXPECT_EQ(ReadFile(SavePath("data.bin")), body);
  EXPECT_EQ(tarnel_test::DoneRows().size(), 1u);
  EXPECT_TRUE(tarnel_test::RunningRows().empty());
}

TEST_P(Ipv6Route, NothingListeningRefusesTheStart) {
  RefusingPort refusing(Loopback::kIpv6);
  std::string link = std::string(GetParam().tls ? "https" : "http") + "://" + Host() + ":" +
                     std::to_string(refusing.port()) + "/x";
  EXPECT_EQ(Probe(link), nullptr);
  EXPECT_EQ(Start(link, SavePath("x")), -1);
  EXPECT_EQ(manager_.GetAllTaskCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, Ipv6Route,
    ::testing::Values(Route{"HttpByAddress", false, false}, Route{"HttpsByAddress", true, false},
                      Route{"HttpByName", false, true}, Route{"HttpsByName", true, true}),
    [](const ::testing::TestParamInfo<Route>& info) { return info.param.name; });

// An address in a link must be covered by the certificate just as a name must. This is no
// EngineHost test, so it trusts the test CA and sets the time-out itself.
TEST(Ipv6Tls, CertificateMustNameTheAddress) {
  SKIP_WITHOUT_IPV6_LOOPBACK();
  tarnel_test::TestPki::Get().TrustTestCa();
  SetNetTimeoutForTesting(5000);
  struct Case {
    ServerCert cert;
    bool verifies;
  } const cases[] = {{ServerCert::kLocalhost, true}, {ServerCert::kOtherHost, false}};
  for (const Case& c : cases) {
    TestServer server(TlsOptions{c.cert}, Loopback::kIpv6);
    server.Set("/x", Response::Ok("x"));
    MultiTaskDown manager;
    std::string link = server.Url("/x");
    ParseServerResp* resp = manager.RespAutoAllocStructHTTPS(&link[0]);
    EXPECT_EQ(resp != nullptr, c.verifies) << static_cast<int>(c.cert);
    // Counts requests, not handshakes: with the wrong certificate the engine must stop before it
    // sends the request.
    EXPECT_EQ(server.Hits("/x"), c.verifies ? 1u : 0u);
    TarnelHttpParser::FreeParseServerResp(resp);
  }
  SetNetTimeoutForTesting(0);
}

// A server does listen on [::1] at the port that several of the links name, so a parser that took
// the good part of a malformed host could connect to it.
TEST(Ipv6Links, MalformedBracketsReachNothing) {
  SKIP_WITHOUT_IPV6_LOOPBACK();
  TestServer server(Loopback::kIpv6);
  server.Set("/x", Response::Ok("x"));
  const std::string port = std::to_string(server.port());
  // Every host text here that could be taken for a name holds a label that
  // no look-up accepts, so none reaches a name server.
  const std::string links[] = {
      "http://[" + kUnresolvable,
      "http://[" + kUnresolvable + ":" + port + "/x",
      "http://[" + kUnresolvable + "]:" + port + "/x",
      "http://[::1]" + kUnresolvable + "/x",
      "http://[::1]" + kUnresolvable + ":" + port + "/x",
  };
  MultiTaskDown manager;
  for (const std::string& link : links) {
    std::string text = link;
    EXPECT_EQ(manager.RespAutoAllocStructHTTP(&text[0]), nullptr) << link;
  }
  // A null result could also come from a failed exchange, so this makes sure that nothing
  // connected at all.
  EXPECT_EQ(server.Connections(), 0u);
}

}  // namespace
