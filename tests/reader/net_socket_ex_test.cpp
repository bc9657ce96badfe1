// NetSocketEx and RawConnect against real sockets on 127.0.0.1 and ::1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "NetSocketEx.h"
#include "test_server.h"

namespace {

// A label longer than DNS allows (RFC 1035 section 2.3.4): the look-up
// fails at once, without asking any name server.
const std::string kUnresolvable = std::string(70, 'a') + ".invalid";

// True while fd names an open descriptor.
bool IsOpen(SOCKET s) { return fcntl(static_cast<int>(s), F_GETFD) != -1; }

// A listening socket on 127.0.0.1 with the port the system chose.
class Listener : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so the number has to be read back from the bound
  // socket. An ASSERT failing here makes gtest skip the test body, so no test runs with port_
  // still 0.
  void SetUp() override {
    ASSERT_TRUE(listener_.Create(0, SOCK_STREAM, "127.0.0.1"));
    // The backlog lets the kernel finish a handshake before Accept is called, which is why the
    // tests can Connect and then Accept on one thread.
    ASSERT_TRUE(listener_.Listen(4));
    sockaddr_in addr{};
    int len = sizeof(addr);
    ASSERT_TRUE(listener_.GetSockName(reinterpret_cast<sockaddr*>(&addr), &len));
    port_ = ntohs(addr.sin_port);
  }
  // Closing is explicit because destroying a NetSocketEx leaves its descriptor open.
  void TearDown() override { listener_.Close(); }

  NetSocketEx listener_;
  // In host byte order, as Create and Connect take it; the sockaddr field holds network order.
  unsigned port_ = 0;
};

TEST_F(Listener, CreateTwiceKeepsTheFirstSocket) {
  NetSocketEx sock;
  ASSERT_TRUE(sock.Create(0, SOCK_STREAM, nullptr));
  // Saved before the second Create, so the check below can tell a kept socket from one that was
  // silently replaced.
  SOCKET first = sock.GetSocketHandle();
  EXPECT_FALSE(sock.Create(0, SOCK_STREAM, nullptr));
  EXPECT_EQ(NetSocketEx::GetLastError(), 10037);
  EXPECT_EQ(sock.GetSocketHandle(), first);
  sock.Close();
}

TEST_F(Listener, CreateWhoseBindFailsLeavesNothingOpen) {
  NetSocketEx sock;
  // The fixture's listener already holds this address and port, so the failure comes at the bind,
  // once a socket has been made. The object must then hold INVALID_SOCKET again, not a half-made
  // socket.
  EXPECT_FALSE(sock.Create(port_, SOCK_STREAM, "127.0.0.1"));  // port in use
  EXPECT_EQ(NetSocketEx::GetLastError(), WSAEADDRINUSE);
  EXPECT_EQ(sock.GetSocketHandle(), INVALID_SOCKET);
}

TEST_F(Listener, BindAnyGetsAPortFromTheSystem) {
  NetSocketEx sock;
  // A null address stands for INADDR_ANY and port 0 for a port of the system's choice; both are
  // confirmed from the bound socket itself.
  ASSERT_TRUE(sock.Create(0, SOCK_DGRAM, nullptr));
  sockaddr_in addr{};
  int len = sizeof(addr);
  ASSERT_TRUE(sock.GetSockName(reinterpret_cast<sockaddr*>(&addr), &len));
  EXPECT_EQ(addr.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_NE(addr.sin_port, 0);
  sock.Close();
}

TEST_F(Listener, ConnectsByDottedAddressAndByName) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    NetSocketEx client;
    ASSERT_TRUE(client.Create(0, SOCK_STREAM, nullptr));
    ASSERT_TRUE(client.Connect(host, port_)) << host;
    NetSocketEx accepted;
    sockaddr_in peer{};
    int len = sizeof(peer);
    // Each round accepts the connection it just made, so the queue is empty again before the next
    // host is tried.
    ASSERT_TRUE(listener_.Accept(accepted, reinterpret_cast<sockaddr*>(&peer), &len));
    EXPECT_EQ(len, static_cast<int>(sizeof(peer)));
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    EXPECT_EQ(client.Send("ping", 4, 0), 4);
    // Zeroed and larger than the 4 bytes expected, so the received text is terminated for the
    // string comparison.
    char buffer[8] = {};
    EXPECT_EQ(accepted.Receive(buffer, sizeof(buffer), 0), 4);
    EXPECT_STREQ(buffer, "ping");
    // Starts at a value other than 0, so the 0 checked below must have been written by IOCtl: all
    // 4 bytes of "ping" were read and none wait.
    unsigned long pending = 7;
    EXPECT_TRUE(accepted.IOCtl(FIONREAD, &pending));
    EXPECT_EQ(pending, 0u);
    client.Close();
    accepted.Close();
  }
}

TEST_F(Listener, ConnectFailures) {
  NetSocketEx sock;
  ASSERT_TRUE(sock.Create(0, SOCK_STREAM, nullptr));
  EXPECT_FALSE(sock.Connect(kUnresolvable.c_str(), port_));
  EXPECT_EQ(NetSocketEx::GetLastError(), WSAHOST_NOT_FOUND);
  EXPECT_FALSE(sock.Connect("999.1.1.1", port_));
  EXPECT_FALSE(sock.Connect(static_cast<const char*>(nullptr), port_));
  EXPECT_EQ(NetSocketEx::GetLastError(), WSAEFAULT);
  tarnel_test::RefusingPort refusing;
  EXPECT_FALSE(sock.Connect("127.0.0.1", static_cast<unsigned>(refusing.port())));
  EXPECT_EQ(NetSocketEx::GetLastError(), WSAECONNREFUSED);
  sock.Close();
}

TEST_F(Listener, ReceiveAfterThePeerClosedGivesZero) {
  NetSocketEx client;
  ASSERT_TRUE(client.Create(0, SOCK_STREAM, nullptr));
  ASSERT_TRUE(client.Connect("127.0.0.1", port_));
  NetSocketEx accepted;
  ASSERT_TRUE(listener_.Accept(accepted, nullptr, nullptr));
  // The client has sent nothing, so no unread data turns this close into a reset, and the client
  // sees an orderly end: Receive gives 0, not an error.
  EXPECT_TRUE(accepted.ShutDown(SD_BOTH));
  accepted.Close();
  char byte;
  EXPECT_EQ(client.Receive(&byte, 1, 0), 0);
  // Sending into the closed connection fails instead of raising SIGPIPE.
  int result = 0;
  // The first send can still succeed, because the kernel takes the byte before the peer's reset
  // arrives. Later sends then meet the reset, so the loop allows up to 10 tries and stops at the
  // first error.
  for (int i = 0; i < 10 && result != SOCKET_ERROR; ++i) result = client.Send("x", 1, 0);
  EXPECT_EQ(result, SOCKET_ERROR);
  client.Close();
}

TEST(NetSocketEx, AcceptFailureLeavesTheTargetEmpty) {
  NetSocketEx not_listening;
  ASSERT_TRUE(not_listening.Create(0, SOCK_STREAM, nullptr));
  NetSocketEx target;
  // The socket is bound but Listen was never called, so the accept itself fails and the target
  // must not receive a handle.
  EXPECT_FALSE(not_listening.Accept(target, nullptr, nullptr));
  EXPECT_EQ(NetSocketEx::GetLastError(), WSAEINVAL);
  EXPECT_EQ(target.GetSocketHandle(), INVALID_SOCKET);
  not_listening.Close();
}

TEST(NetSocketEx, DestroyingACopyLeavesTheSocketOpenAndCloseReleasesIt) {
  NetSocketEx sock;
  ASSERT_TRUE(sock.Create(0, SOCK_STREAM, nullptr));
  SOCKET handle = sock.GetSocketHandle();
  {
    // Both the copy and the assigned object hold the same handle and die at the end of this block.
    // A destructor that closed it would make the IsOpen check below fail.
    NetSocketEx copy(sock);
    EXPECT_EQ(copy.GetSocketHandle(), handle);
    NetSocketEx assigned;
    assigned = sock;
    EXPECT_EQ(assigned.GetSocketHandle(), handle);
  }
  EXPECT_EQ(sock.GetSocketHandle(), handle);
  EXPECT_TRUE(IsOpen(handle));
  sock.Close();
  EXPECT_EQ(sock.GetSocketHandle(), INVALID_SOCKET);
  // Asks the system about the saved number, since the object has forgotten it. Nothing may open a
  // descriptor between Close and this check, or the number could be in use again.
  EXPECT_FALSE(IsOpen(handle));
  sock.Close();  // an empty object stays empty
}

TEST(NetSocketEx, SocketOptionsTakeTheOptionFirstAndTheLevelLast) {
  NetSocketEx sock;
  ASSERT_TRUE(sock.Create(0, SOCK_STREAM, nullptr));
  int on = 1;
  EXPECT_TRUE(sock.SetSockOpt(SO_KEEPALIVE, &on, sizeof(on), SOL_SOCKET));
  int value = 0;
  int len = sizeof(value);
  EXPECT_TRUE(sock.GetSockOpt(SO_KEEPALIVE, &value, &len, SOL_SOCKET));
  EXPECT_EQ(value, 1);
  // With the same option but a level that does not exist the call must fail, which shows that the
  // last argument really is used as the level.
  EXPECT_FALSE(sock.GetSockOpt(SO_KEEPALIVE, &value, &len, 12345));
  sock.Close();
}

TEST(NetSocketEx, GetHostAddrGivesDottedTextPerThread) {
  NetSocketEx sock;
  char name[] = "localhost";
  char dotted[] = "127.0.0.2";
  std::string bad = kUnresolvable;
  const char* text = sock.GetHostAddr(name);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "127.0.0.1");
  std::string other;
  // The result is copied into a string while the thread still runs, as text kept per thread may
  // not outlive it; join then makes the copy ready to read.
  std::thread([&] { other = sock.GetHostAddr(dotted); }).join();
  EXPECT_EQ(other, "127.0.0.2");
  EXPECT_STREQ(text, "127.0.0.1");  // untouched by the other thread
  EXPECT_EQ(sock.GetHostAddr(&bad[0]), nullptr);
}

TEST(NetSocketEx, OpenMakesASocketOfTheFamilyThatConnectsToItsAddresses) {
  if (!tarnel_test::TestServer::HasIpv6Loopback()) {
    GTEST_SKIP() << "this machine has no IPv6 loopback: binding [::1] fails";
  }
  tarnel_test::TestServer v6(tarnel_test::Loopback::kIpv6);
  tarnel_test::TestServer v4;
  struct Case {
    int family;        // of the socket: Open's, or AF_INET by Create
    const char* host;  // connected to at the port of the server of its family
    int code;          // 0: connects
  } const cases[] = {
      {AF_INET6, "[::1]", 0},
      {AF_INET6, "::1", 0},
      {AF_INET, "127.0.0.1", 0},
      {AF_INET, "::1", WSAEAFNOSUPPORT},
      {AF_INET, "[::1]", WSAEAFNOSUPPORT},
      {AF_INET6, "127.0.0.1", WSAEAFNOSUPPORT},
      {AF_INET6, "[::1", WSAHOST_NOT_FOUND},
  };
  for (bool by_create : {false, true}) {
    for (const Case& c : cases) {
      // Create makes IPv4 sockets only, so its round runs just the 3 AF_INET cases of the 7, while
      // Open's round runs them all.
      if (by_create && c.family != AF_INET) continue;
      SCOPED_TRACE(std::string(c.host) + (by_create ? " by Create" : " by Open"));
      NetSocketEx sock;
      ASSERT_TRUE(by_create ? sock.Create(0, SOCK_STREAM, nullptr)
                            : sock.Open(c.family, SOCK_STREAM));
      // A colon marks IPv6 text, so even the malformed "[::1" is given the IPv6 server's port; its
      // failure then comes from the host text and not from a port nobody serves.
      const bool v6_host = strchr(c.host, ':') != nullptr;
      const unsigned port = static_cast<unsigned>(v6_host ? v6.port() : v4.port());
      EXPECT_EQ(sock.Connect(c.host, port), c.code == 0);
      if (c.code != 0) {
        EXPECT_EQ(NetSocketEx::GetLastError(), c.code);
      } else {
        // Large enough for an address of either family, so the same check serves both.
        sockaddr_storage peer{};
        int len = sizeof(peer);
        ASSERT_TRUE(sock.GetPeerName(reinterpret_cast<sockaddr*>(&peer), &len));
        EXPECT_EQ(peer.ss_family, c.family);
      }
      sock.Close();
    }
  }
  NetSocketEx sock;
  ASSERT_TRUE(sock.Open(AF_INET6, SOCK_STREAM));
  SOCKET first = sock.GetSocketHandle();
  // A socket made by Open blocks a second Open as well as a Create; the first handle survives both
  // refusals.
  EXPECT_FALSE(sock.Open(AF_INET6, SOCK_STREAM));
  EXPECT_EQ(NetSocketEx::GetLastError(), WSAEALREADY);
  EXPECT_FALSE(sock.Create(0, SOCK_STREAM, nullptr));
  EXPECT_EQ(sock.GetSocketHandle(), first);
  sock.Close();
  char bracketed[] = "[::1]";
  EXPECT_EQ(sock.GetHostAddr(bracketed), nullptr);  // IPv4 text only
}

TEST(RawConnect, ReachesIpv6Addresses) {
  if (!tarnel_test::TestServer::HasIpv6Loopback()) {
    GTEST_SKIP() << "this machine has no IPv6 loopback: binding [::1] fails";
  }
  tarnel_test::TestServer server(tarnel_test::Loopback::kIpv6);
  for (const char* host : {"[::1]", "::1"}) {
    SOCKET s = RawConnect(host, server.port());
    ASSERT_NE(s, INVALID_SOCKET) << host;
    sockaddr_in6 peer{};
    socklen_t len = sizeof(peer);
    ASSERT_EQ(getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(peer.sin6_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&peer.sin6_addr));
    EXPECT_EQ(closesocket(s), 0);
  }
  tarnel_test::RefusingPort refusing(tarnel_test::Loopback::kIpv6);
  EXPECT_EQ(RawConnect("[::1]", refusing.port()), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

TEST(RawConnect, ConnectsWithTheEngineTimeouts) {
  tarnel_test::TestServer server;
  // Set before connecting, because RawConnect puts the timeout in force at that moment on the
  // socket. The 1500 ms should read back as 1 s and 500000 µs.
  SetNetTimeoutForTesting(1500);
  SOCKET s = RawConnect("127.0.0.1", server.port());
  // Passing 0 brings back the default of 60000 ms. This comes before the ASSERTs, so that a
  // failing one cannot leave the short timeout to later tests.
  SetNetTimeoutForTesting(0);
  EXPECT_EQ(GetNetTimeout(), 60000u);
  ASSERT_NE(s, INVALID_SOCKET);
  timeval tv{};
  socklen_t len = sizeof(tv);
  ASSERT_EQ(getsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);
  ASSERT_EQ(getsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(closesocket(s), 0);
}

TEST(RawConnect, ReceiveWithoutDataFailsAtTheTimeout) {
  tarnel_test::TestServer server;  // reads requests; this client never sends one
  SetNetTimeoutForTesting(50);
  SOCKET s = RawConnect("localhost", server.port());
  // The default is back before recv runs, so the wait ends after about 50 ms only because the
  // socket kept the value it was given at connect.
  SetNetTimeoutForTesting(0);
  ASSERT_NE(s, INVALID_SOCKET);
  char byte;
  EXPECT_EQ(recv(static_cast<int>(s), &byte, 1, 0), SOCKET_ERROR);
  closesocket(s);
}

TEST(RawConnect, FailuresGiveInvalidSocket) {
  EXPECT_EQ(RawConnect(kUnresolvable.c_str(), 80), INVALID_SOCKET);
  EXPECT_EQ(RawConnect(nullptr, 80), INVALID_SOCKET);
  tarnel_test::RefusingPort refusing;
  EXPECT_EQ(RawConnect("127.0.0.1", refusing.port()), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

}  // namespace
