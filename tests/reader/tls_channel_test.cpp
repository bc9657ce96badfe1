// TlsChannel against the TLS test server.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "NetSocketEx.h"
#include "TlsChannel.h"
#include "test_server.h"

namespace {

using tarnel_test::RefusingPort;
using tarnel_test::Response;
using tarnel_test::ServerCert;
using tarnel_test::TestPki;
using tarnel_test::TestServer;
using tarnel_test::TlsOptions;

// The array also holds the terminating null, so senders pass sizeof(kRequest) - 1; the empty line
// at the end closes the request head.
const char kRequest[] = "GET /ten HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class TlsChannelTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite: the connections expected to succeed need the
  // test CA trusted already.
  static void SetUpTestSuite() { TestPki::Get().TrustTestCa(); }
  // A test may lower this limit for itself, since each test starts again at 5000 and TearDown
  // resets it.
  void SetUp() override { SetNetTimeoutForTesting(5000); }
  void TearDown() override { SetNetTimeoutForTesting(0); }
};

TEST_F(TlsChannelTest, VerifiesChainAndHostName) {
  struct Case {
    ServerCert cert;
    const char* host;
    bool connects;
  } const cases[] = {
      {ServerCert::kLocalhost, "127.0.0.1", true},  {ServerCert::kLocalhost, "localhost", true},
      {ServerCert::kOtherHost, "127.0.0.1", false}, {ServerCert::kOtherHost, "localhost", false},
      {ServerCert::kUntrusted, "127.0.0.1", false}, {ServerCert::kExpired, "localhost", false},
  };
  // The certificate is fixed when the server is constructed, so each case takes a new server and a
  // new channel. Release also follows a refused Connect.
  for (const Case& c : cases) {
    TestServer server(TlsOptions{c.cert});
    TlsChannel channel;
    EXPECT_EQ(channel.Connect(c.host, server.port()), c.connects)
        << static_cast<int>(c.cert) << " " << c.host;
    channel.Release();
  }
}

TEST_F(TlsChannelTest, SendsTheHostNameBySni) {
  // Servers with several sites choose the certificate by this name.
  TestServer server(TlsOptions{ServerCert::kLocalhost});
  server.Set("/ten", Response::Raw("0123456789"));
  TlsChannel channel;
  ASSERT_TRUE(channel.Connect("localhost", server.port()));
  EXPECT_EQ(channel.Send(kRequest, sizeof(kRequest) - 1), static_cast<int>(sizeof(kRequest) - 1));
  char buffer[11] = {};
  // With the whole answer read, the request must have reached the server before Requests() is
  // examined.
  EXPECT_EQ(channel.ReceiveAll(buffer, 10), 10);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].sni, "localhost");
  channel.Release();
}

TEST_F(TlsChannelTest, RefusesAServerOfferingOnlyTls10) {
  TestServer server(TlsOptions{ServerCert::kLocalhost, TLS1_VERSION});
  TlsChannel channel;
  EXPECT_FALSE(channel.Connect("127.0.0.1", server.port()));
  channel.Release();
}

TEST_F(TlsChannelTest, ReceiveAllWaitsForTheWholeLength) {
  TestServer server(TlsOptions{});
  Response r = Response::Raw("0123456789");
  // The body comes as 4 bytes and then 6, so a single read could return just 4; ReceiveAll has to
  // go on until it has 10. With keep_alive set, it is the length that ends the wait, not the end
  // of the stream.
  r.pieces = {4, 6};
  r.piece_delay_ms = 30;
  r.keep_alive = true;
  server.Set("/ten", r);
  TlsChannel channel;
  ASSERT_TRUE(channel.Connect("127.0.0.1", server.port()));
  ASSERT_GT(channel.Send(kRequest, sizeof(kRequest) - 1), 0);
  // Ten bytes of body plus a zero that terminates the text for EXPECT_STREQ.
  char buffer[11] = {};
  EXPECT_EQ(channel.ReceiveAll(buffer, 10), 10);
  EXPECT_STREQ(buffer, "0123456789");
  channel.Release();
}

TEST_F(TlsChannelTest, ReceiveAllEndsWithTheStreamOrTheTimeout) {
  TestServer server(TlsOptions{});
  Response closing = Response::Raw("abc");
  server.Set("/ten", closing);
  TlsChannel channel;
  ASSERT_TRUE(channel.Connect("127.0.0.1", server.port()));
  ASSERT_GT(channel.Send(kRequest, sizeof(kRequest) - 1), 0);
  char buffer[16] = {};
  // Ten bytes are asked for and the stream ends after three: the result is the short count, not an
  // error value.
  EXPECT_EQ(channel.ReceiveAll(buffer, 10), 3);

  closing.keep_alive = true;  // the server keeps the connection open
  server.Set("/ten", closing);
  // The stream now stays open after "abc", so the timeout has to end the wait; 100 keeps it short.
  // The channel is connected again without a Release in between.
  SetNetTimeoutForTesting(100);
  ASSERT_TRUE(channel.Connect("127.0.0.1", server.port()));
  ASSERT_GT(channel.Send(kRequest, sizeof(kRequest) - 1), 0);
  EXPECT_EQ(channel.ReceiveAll(buffer, 10), 3);
  channel.Release();
}

TEST_F(TlsChannelTest, ReleaseTwiceAndBeforeConnectDoNothing) {
  TlsChannel never_connected;
  never_connected.Release();
  never_connected.Release();
  EXPECT_EQ(never_connected.Send("x", 1), 0);
  char byte;
  EXPECT_EQ(never_connected.ReceiveAll(&byte, 1), 0);

  TestServer server(TlsOptions{});
  TlsChannel channel;
  ASSERT_TRUE(channel.Connect("127.0.0.1", server.port()));
  channel.Release();
  channel.Release();
  EXPECT_EQ(channel.Send("x", 1), 0);
}

TEST_F(TlsChannelTest, ConnectFailsWithoutAServer) {
  RefusingPort refusing;
  TlsChannel channel;
  EXPECT_FALSE(channel.Connect("127.0.0.1", refusing.port()));
  channel.Release();
}

TEST_F(TlsChannelTest, WriteToAGoneServerRaisesNoSigpipe) {
  struct sigaction old_action {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // The default action of SIGPIPE ends the process, so a raised signal cannot go unnoticed, even
  // if the test run inherited a setting that ignores it.
  sigaction(SIGPIPE, &dfl, &old_action);
  {
    TestServer server(TlsOptions{});
    server.Set("/ten", Response::NoAnswer());
    TlsChannel channel;
    ASSERT_TRUE(channel.Connect("127.0.0.1", server.port()));
    ASSERT_GT(channel.Send(kRequest, sizeof(kRequest) - 1), 0);
    char byte;
    EXPECT_EQ(channel.ReceiveAll(&byte, 1), 0);  // the server closed
    std::string big(64 * 1024, 'x');
    int result = 1;
    // A write to a closed peer can still succeed while the system merely buffers it, so one Send
    // proves little. Up to 20 blocks of 64 KiB are sent, stopping at the first result of 0 or
    // less.
    for (int i = 0; i < 20 && result > 0; ++i)
      result = channel.Send(big.data(), static_cast<int>(big.size()));
    EXPECT_LE(result, 0);
    channel.Release();
  }
  // Server and channel are destroyed by now, so their closing also ran under the default action.
  sigaction(SIGPIPE, &old_action, nullptr);
}

}  // namespace
