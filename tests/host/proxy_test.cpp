// tarndown through proxies that the tests start on loopback: squid as the
// HTTP proxy and CONNECT tunnel (with Basic credentials checked by its
// basic_ncsa_auth helper), microsocks as a SOCKS5 proxy, and the tests' own
// SOCKS5 server for a name only the proxy can resolve. Each case shows the
// file as served, the proxy's record of the request, an origin that never
// saw the proxy's credentials, and with the proxy gone no connection to the
// origin at all.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base64.h"
#include "loopback_network.h"
#include "scratch_dir.h"
#include "socks5_server.h"
#include "test_pki.h"
#include "test_server.h"

namespace {

using tarnel_test::RefusingPort;
using tarnel_test::Response;
using tarnel_test::TestServer;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return data;
}

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// body in ranges, paced so that a split's further connections ask for
// their ranges before the first answer brought them.
Response PacedRanges(const tarnel_test::Request& request, const std::string& body,
                     const std::string& etag) {
  Response answer = Response::Ranged(request, body, etag);
  answer.pieces = {16384};
  answer.piece_delay_ms = 1;
  return answer;
}

// Requests that asked for one range of a split (with If-Range).
size_t RangeRequests(const TestServer& server) {
  size_t ranged = 0;
  for (const tarnel_test::Request& request : server.Requests())
    ranged += !request.Header("If-Range").empty();
  return ranged;
}

// The test CA's certificate for the loopback names and its key, as PEM
// files for a daemon's TLS port.
bool WriteLocalhostPem(const std::string& cert_path, const std::string& key_path) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  bool ok =
      ctx != nullptr && tarnel_test::TestPki::Get().UseOn(ctx, tarnel_test::ServerCert::kLocalhost);
  FILE* cert = ok ? fopen(cert_path.c_str(), "w") : nullptr;
  FILE* key = ok ? fopen(key_path.c_str(), "w") : nullptr;
  ok = cert != nullptr && key != nullptr &&
       PEM_write_X509(cert, SSL_CTX_get0_certificate(ctx)) == 1 &&
       PEM_write_PrivateKey(key, SSL_CTX_get0_privatekey(ctx), nullptr, nullptr, 0, nullptr,
                            nullptr) == 1;
  if (cert != nullptr) fclose(cert);
  if (key != nullptr) fclose(key);
  SSL_CTX_free(ctx);
  chmod(cert_path.c_str(), 0644);
  chmod(key_path.c_str(), 0644);
  return ok;
}

struct Result {
  int exit_code = -1;
  std::string out, err;
};

// The environment variables a proxy could come from, unset for every child.
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Runs a program with its output in files of dir; waits for it to end.
pid_t Spawn(const std::vector<std::string>& args, const std::string& dir, const std::string& label,
            const std::map<std::string, std::string>& env = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    for (const char* name : kProxyVariables) unsetenv(name);
    setenv("HOME", dir.c_str(), 1);
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("XDG_DATA_HOME");
    unsetenv("TARNDOWN_DB_DIR");
    for (const auto& v : env) setenv(v.first.c_str(), v.second.c_str(), 1);
    int out = open((dir + "/" + label + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((dir + "/" + label + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || null < 0) _exit(127);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A port on 127.0.0.1 free a moment ago, for a program that binds it itself.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Whether process pid holds the socket listening on the loopback port. A
// port found free may be taken by another program before the daemon binds
// it (other copies of the suite run beside this one): then something
// accepts there, but not the daemon.
bool ListensOn(pid_t pid, int port) {
  char local[32];
  snprintf(local, sizeof(local), "0100007F:%04X", port);
  std::set<std::string> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, here, there, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> here >> there >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    if (here == local && state == "0A") sockets.insert("socket:[" + inode + "]");
  }
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* folder = opendir(fds.c_str());
  if (folder == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(folder)) {
    char target[64];
    const ssize_t length =
        readlink((fds + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (sockets.count(target) != 0) found = true;
  }
  closedir(folder);
  return found;
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

// A program started by a test that listens on port: waited for until it
// accepts connections, stopped (SIGTERM, then waited for) when it goes.
class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { Stop(); }

  // False when it ended before it accepted a connection.
  bool Start(const std::vector<std::string>& args, const std::string& dir, const std::string& label,
             int port) {
    pid_ = Spawn(args, dir, label);
    port_ = port;
    for (;;) {
      if (Accepts(port)) {
        if (ListensOn(pid_, port)) return true;
        // Another program took the port first: give this one up.
        Stop();
        return false;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      usleep(20 * 1000);
    }
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    WaitExit(pid_);
    pid_ = -1;
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Make("proxy"));
    dir_ = scratch_.path();
    // A daemon that drops its privileges (squid as root) writes here too.
    chmod(dir_.c_str(), 0777);
  }

  Result Tarndown(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {TARNDOWN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string label = "tarndown" + std::to_string(++runs_);
    Result result;
    result.exit_code = WaitExit(Spawn(argv, dir_, label, env));
    result.out = Slurp(dir_ + "/" + label + ".out");
    result.err = Slurp(dir_ + "/" + label + ".err");
    return result;
  }

  // squid on a free port, requiring user:password (with a password file
  // made by htpasswd) unless user is empty; skips the test when squid or
  // its helpers are not installed.
  // With tls, it listens for TLS (https_port) with the test CA's
  // certificate for the loopback names.
  void StartSquid(Daemon* squid, const std::string& user = "", const std::string& password = "",
                  bool tls = false) {
    if (!Executable("/usr/sbin/squid")) GTEST_SKIP() << "squid is not installed (Debian: squid)";
    const std::string helper = "/usr/lib/squid/basic_ncsa_auth";
    if (!user.empty()) {
      if (!Executable(helper)) GTEST_SKIP() << "no " << helper << " (Debian: squid)";
      if (!Executable("/usr/bin/htpasswd")) {
        GTEST_SKIP() << "htpasswd is not installed (Debian: apache2-utils)";
      }
      ASSERT_EQ(WaitExit(Spawn({"/usr/bin/htpasswd", "-bc", dir_ + "/squid.passwd", user, password},
                               dir_, "htpasswd")),
                0)
          << Slurp(dir_ + "/htpasswd.err");
      chmod((dir_ + "/squid.passwd").c_str(), 0644);
    }
    if (tls) {
      ASSERT_TRUE(WriteLocalhostPem(dir_ + "/squid.crt", dir_ + "/squid.key"));
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = FreePort();
      std::ofstream conf(dir_ + "/squid.conf");
      if (tls) {
        conf << "https_port 127.0.0.1:" << port << " tls-cert=" << dir_
             << "/squid.crt tls-key=" << dir_ << "/squid.key\n";
      } else {
        conf << "http_port 127.0.0.1:" << port << "\n";
      }
      conf << "pid_filename " << dir_ << "/squid.pid\n"
           << "cache_effective_user nobody\n"
           << "cache deny all\ncache_mem 8 MB\n"
           << "access_log stdio:" << dir_ << "/squid_access.log\n"
           << "cache_log " << dir_ << "/squid_cache.log\n"
           << "cache_store_log none\ncoredump_dir " << dir_ << "\n"
           << "visible_hostname tarnel-test\npinger_enable off\n"
           << "dns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n";
      if (!user.empty()) {
        conf << "auth_param basic program " << helper << " " << dir_ << "/squid.passwd\n"
             << "acl authed proxy_auth REQUIRED\nhttp_access allow authed\n";
      } else {
        conf << "acl local src 127.0.0.1/32\nhttp_access allow local\n";
      }
      conf << "http_access deny all\n";
      conf.close();
      if (squid->Start({"/usr/sbin/squid", "-N", "-f", dir_ + "/squid.conf"}, dir_, "squid",
                       port)) {
        return;
      }
    }
    FAIL() << "squid did not start: " << Slurp(dir_ + "/squid.err")
           << Slurp(dir_ + "/squid_cache.log");
  }

  std::string SquidLog() { return Slurp(dir_ + "/squid_access.log"); }

  // microsocks on a free port, with a user if one is given.
  void StartMicrosocks(Daemon* socks, const std::string& user = "",
                       const std::string& password = "") {
    if (!Executable("/usr/bin/microsocks")) {
      GTEST_SKIP() << "microsocks is not installed (Debian: microsocks)";
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = FreePort();
      std::vector<std::string> args = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                       std::to_string(port)};
      if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
      if (socks->Start(args, dir_, "microsocks", port)) return;
    }
    FAIL() << "microsocks did not start: " << Slurp(dir_ + "/microsocks.err");
  }

  static std::string Proxy(const std::string& scheme, const Daemon& daemon) {
    return scheme + "://127.0.0.1:" + std::to_string(daemon.port());
  }

  // No request the origin saw carried a Proxy-Authorization field, nor the
  // proxy's password anywhere in its head.
  static void ExpectNoProxyCredentials(const TestServer& origin, const std::string& password) {
    for (const tarnel_test::Request& request : origin.Requests()) {
      EXPECT_EQ(request.Header("Proxy-Authorization"), "") << request.head;
      EXPECT_EQ(request.head.find(password), std::string::npos) << request.head;
    }
  }

  tarnel_test::ScratchDir scratch_;
  std::string dir_;
  int runs_ = 0;
};

TEST_F(ProxyTest, HttpProxyForwardsPlainLinksWithItsCredentialsOnlyOverEveryConnection) {
  const std::string data = Pattern(4 << 20, 1);
  TestServer origin;
  origin.Set("/f.bin", [&data](const tarnel_test::Request& request) {
    return PacedRanges(request, data, "\"v1\"");
  });
  Daemon squid;
  StartSquid(&squid, "pu", "p:w s");
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string out = dir_ + "/f.bin";
  Result run =
      Tarndown({"get", "-v", "-x", "4", "--min-split-size", "256K", "--proxy", Proxy("http", squid),
                "--proxy-user", "pu:p:w s", "-o", out, origin.Url("/f.bin")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Slurp(out), data);
  // Every connection went through squid, as user pu, in absolute form: the
  // first request and the split's ranges.
  const std::string log = SquidLog();
  const std::string asked = "GET " + origin.Url("/f.bin") + " pu ";
  size_t through = 0;
  for (size_t at = log.find(asked); at != std::string::npos; at = log.find(asked, at + 1)) {
    ++through;
  }
  EXPECT_GE(RangeRequests(origin), 1u);
  EXPECT_EQ(through, origin.Hits("/f.bin")) << log;
  ExpectNoProxyCredentials(origin, "p:w s");
  // -v shows the proxy and its credentials as "***".
  EXPECT_NE(run.err.find("through the proxy " + Proxy("http", squid)), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("> GET " + origin.Url("/f.bin") + " HTTP/1.1"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Proxy-Authorization: ***"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(tarnel_test::Base64("pu:p:w s")), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("p:w s"), std::string::npos) << run.err;

  // With squid stopped: the proxy's failure, and nothing direct.
  squid.Stop();
  const size_t connections = origin.Connections();
  Result stopped =
      Tarndown({"get", "--proxy", "http://pu:secret@127.0.0.1:" + std::to_string(squid.port()),
                "-o", dir_ + "/g.bin", origin.Url("/f.bin")});
  EXPECT_EQ(stopped.exit_code, 7) << stopped.err;
  EXPECT_NE(stopped.err.find("proxy http://127.0.0.1:" + std::to_string(squid.port())),
            std::string::npos)
      << stopped.err;
  EXPECT_EQ(stopped.err.find("secret"), std::string::npos) << stopped.err;
  EXPECT_EQ(origin.Connections(), connections);
}

TEST_F(ProxyTest, HttpsLinksGoThroughAConnectTunnelVerifiedAgainstTheOrigin) {
  const std::string data = Pattern(300000, 2);
  TestServer origin(tarnel_test::TlsOptions{});
  origin.Set("/t.bin", Response::Ok(data));
  Daemon squid;
  StartSquid(&squid, "pu", "tunnel-pw");
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string ca = tarnel_test::TestPki::Get().ca_file();
  // From the environment, the credentials in the proxy's link.
  const std::map<std::string, std::string> env = {
      {"https_proxy", "http://pu:tunnel-pw@127.0.0.1:" + std::to_string(squid.port())}};
  Result run = Tarndown({"get", "--cacert", ca, "-o", dir_ + "/t.bin", origin.Url("/t.bin")}, env);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Slurp(dir_ + "/t.bin"), data);
  EXPECT_NE(SquidLog().find("CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " pu "),
            std::string::npos)
      << SquidLog();
  EXPECT_EQ(origin.Hits("/t.bin"), 1u);
  ExpectNoProxyCredentials(origin, "tunnel-pw");

  // The origin's certificate is checked through the tunnel: a name it was
  // not issued for fails as TLS does, not as the proxy.
  TestServer other(tarnel_test::TlsOptions{tarnel_test::ServerCert::kOtherHost});
  other.Set("/t.bin", Response::Ok(data));
  Result wrong_name =
      Tarndown({"get", "--cacert", ca, "-o", dir_ + "/o.bin", other.Url("/t.bin")}, env);
  EXPECT_EQ(wrong_name.exit_code, 4) << wrong_name.err;
  EXPECT_EQ(other.Hits("/t.bin"), 0u);
}

// TLS to the proxy, verified against the proxy's name (and never taken on
// trust, -k or not), carrying an http:// link in absolute form and an
// https:// link's tunnel with TLS to the origin inside it.
TEST_F(ProxyTest, HttpsProxyCarriesBothKindsOfLinksOverTlsToTheProxy) {
  const std::string data = Pattern(1 << 20, 5);
  TestServer plain;
  plain.Set("/p.bin", Response::Ok(data));
  TestServer tls(tarnel_test::TlsOptions{});
  tls.Set("/t.bin", Response::Ok(data));
  Daemon squid;
  StartSquid(&squid, "pu", "tls-pw", true);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string ca = tarnel_test::TestPki::Get().ca_file();
  const std::string proxy = "https://localhost:" + std::to_string(squid.port());
  for (const std::string& link : {plain.Url("/p.bin"), tls.Url("/t.bin")}) {
    Result run = Tarndown({"get", "-v", "--cacert", ca, "--proxy", proxy, "--proxy-user",
                           "pu:tls-pw", "-o", dir_ + "/h.bin", "--overwrite", link});
    ASSERT_EQ(run.exit_code, 0) << link << ": " << run.err;
    EXPECT_EQ(Slurp(dir_ + "/h.bin"), data) << link;
    EXPECT_EQ(run.err.find("tls-pw"), std::string::npos) << run.err;
  }
  const std::string log = SquidLog();
  EXPECT_NE(log.find("GET " + plain.Url("/p.bin") + " pu "), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(tls.port()) + " pu "), std::string::npos)
      << log;
  ExpectNoProxyCredentials(plain, "tls-pw");
  ExpectNoProxyCredentials(tls, "tls-pw");

  // Without the test CA the proxy's certificate does not verify: the
  // proxy's failure, -k notwithstanding, and nothing direct.
  const size_t plain_before = plain.Connections(), tls_before = tls.Connections();
  for (const std::string& link : {plain.Url("/p.bin"), tls.Url("/t.bin")}) {
    Result untrusted = Tarndown(
        {"get", "-k", "--proxy", proxy, "--proxy-user", "pu:tls-pw", "-o", dir_ + "/u.bin", link});
    EXPECT_EQ(untrusted.exit_code, 7) << link << ": " << untrusted.err;
    EXPECT_NE(untrusted.err.find(proxy), std::string::npos) << untrusted.err;
  }
  EXPECT_EQ(plain.Connections(), plain_before);
  EXPECT_EQ(tls.Connections(), tls_before);
}

TEST_F(ProxyTest, AProxysRefusalOfCredentialsHasItsOwnExitCode) {
  TestServer origin(tarnel_test::TlsOptions{});
  origin.Set("/t.bin", Response::Ok("secret file"));
  TestServer plain;
  plain.Set("/p.bin", Response::Ok("plain file"));
  Daemon squid;
  StartSquid(&squid, "pu", "right");
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string ca = tarnel_test::TestPki::Get().ca_file();
  struct Case {
    std::string link;
    std::vector<std::string> credentials;
  };
  const Case cases[] = {
      {plain.Url("/p.bin"), {}},
      {plain.Url("/p.bin"), {"--proxy-user", "pu:wrong"}},
      {origin.Url("/t.bin"), {}},
      {origin.Url("/t.bin"), {"--proxy-user", "pu:wrong"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"get", "--cacert",     ca, "--proxy", Proxy("http", squid),
                                     "-o",  dir_ + "/x.bin"};
    args.insert(args.end(), c.credentials.begin(), c.credentials.end());
    args.push_back(c.link);
    Result run = Tarndown(args);
    EXPECT_EQ(run.exit_code, 8) << c.link << ": " << run.err;
    EXPECT_NE(run.err.find("407"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("wrong"), std::string::npos) << run.err;
  }
  EXPECT_NE(SquidLog().find("TCP_DENIED/407"), std::string::npos) << SquidLog();
  EXPECT_EQ(origin.Connections(), 0u);
  EXPECT_EQ(plain.Connections(), 0u);
}

TEST_F(ProxyTest, TheNoProxyListAndAnEmptyProxyGoDirect) {
  TestServer origin;
  origin.Set("/d.bin", Response::Ok("direct"));
  // A proxy that refuses every connection: whatever goes through it fails.
  RefusingPort refusing;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(refusing.port());
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<std::string> options;
    int exit_code;
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", proxy}}, {}, 7},
      {"all_proxy", {{"ALL_PROXY", proxy}}, {}, 7},
      {"HTTP_PROXY is not read", {{"HTTP_PROXY", proxy}}, {}, 0},
      {"no_proxy names the host",
       {{"http_proxy", proxy}, {"no_proxy", "example.test,127.0.0.1"}},
       {},
       0},
      {"NO_PROXY's range holds it", {{"http_proxy", proxy}, {"NO_PROXY", "127.0.0.0/8"}}, {}, 0},
      {"--noproxy '*'", {{"http_proxy", proxy}}, {"--noproxy", "*"}, 0},
      {"--noproxy wins over no_proxy",
       {{"http_proxy", proxy}, {"no_proxy", "127.0.0.1"}},
       {"--noproxy", "example.test"},
       7},
      {"--proxy '' turns the environment's off", {{"http_proxy", proxy}}, {"--proxy", ""}, 0},
      {"--all-proxy", {}, {"--all-proxy", proxy}, 7},
      // A scheme no proxy speaks is a usage error, before any connection.
      {"--proxy ftp://", {}, {"--proxy", "ftp://user:secret@127.0.0.1:21"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"get", "--overwrite", "-o", dir_ + "/d.bin"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(origin.Url("/d.bin"));
    const size_t before = origin.Connections();
    Result run = Tarndown(args, c.env);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.what << ": " << run.err;
    EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
    if (c.exit_code == 0) {
      EXPECT_EQ(Slurp(dir_ + "/d.bin"), "direct") << c.what;
    } else {
      EXPECT_EQ(origin.Connections(), before) << c.what << ": went direct";
    }
    // probe goes the same way.
    std::vector<std::string> probe = {"probe"};
    probe.insert(probe.end(), c.options.begin(), c.options.end());
    probe.push_back(origin.Url("/d.bin"));
    const size_t before_probe = origin.Connections();
    Result probed = Tarndown(probe, c.env);
    EXPECT_EQ(probed.exit_code, c.exit_code) << c.what << ": probe: " << probed.err;
    if (c.exit_code != 0) {
      EXPECT_EQ(origin.Connections(), before_probe) << c.what << ": probe";
    }
  }
}

// A proxy that takes the connection and never answers: the download fails
// as the proxy's after the connect time-out, and nothing goes direct.
TEST_F(ProxyTest, ASilentProxyFailsTheDownloadAsTheProxys) {
  TestServer origin(tarnel_test::TlsOptions{});
  origin.Set("/q.bin", Response::Ok("quiet"));
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(silent, 16), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  for (const char* scheme : {"http", "socks5", "socks5h"}) {
    Result run = Tarndown({"get", "--connect-timeout", "0.5", "--cacert",
                           tarnel_test::TestPki::Get().ca_file(), "--proxy",
                           std::string(scheme) + "://" + where, "-o", dir_ + "/q.bin",
                           origin.Url("/q.bin")});
    EXPECT_EQ(run.exit_code, 7) << scheme << ": " << run.err;
    EXPECT_NE(run.err.find(std::string(scheme) + "://" + where), std::string::npos) << run.err;
  }
  close(silent);
  EXPECT_EQ(origin.Connections(), 0u);
}

TEST_F(ProxyTest, EachRedirectHopIsJudgedAgainstTheNoProxyList) {
  TestServer origin;
  origin.Set("/start", Response::Redirect(302, origin.LocalhostUrl("/end.bin")));
  origin.Set("/end.bin", Response::Ok("after the hop"));
  Daemon squid;
  StartSquid(&squid);
  if (HasFatalFailure() || IsSkipped()) return;
  // 127.0.0.1 goes direct; the hop to localhost through squid.
  Result run = Tarndown({"get", "--proxy", Proxy("http", squid), "--noproxy", "127.0.0.1", "-o",
                         dir_ + "/end.bin", origin.Url("/start")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Slurp(dir_ + "/end.bin"), "after the hop");
  const std::string log = SquidLog();
  EXPECT_EQ(log.find("/start"), std::string::npos) << log;
  EXPECT_NE(log.find("GET " + origin.LocalhostUrl("/end.bin")), std::string::npos) << log;
}

TEST_F(ProxyTest, Socks5ProxiesWithAndWithoutAUser) {
  const std::string data = Pattern(2 << 20, 3);
  TestServer origin;
  origin.Set("/s.bin", [&data](const tarnel_test::Request& request) {
    return PacedRanges(request, data, "\"s1\"");
  });
  TestServer tls(tarnel_test::TlsOptions{});
  tls.Set("/s.bin", [&data](const tarnel_test::Request& request) {
    return PacedRanges(request, data, "\"s1\"");
  });
  const std::string ca = tarnel_test::TestPki::Get().ca_file();
  struct Case {
    const char* scheme;
    std::string user, password;
  };
  const Case cases[] = {{"socks5", "", ""}, {"socks5h", "su", "socks-pw"}};
  for (const Case& c : cases) {
    Daemon socks;
    StartMicrosocks(&socks, c.user, c.password);
    if (HasFatalFailure() || IsSkipped()) return;
    std::vector<std::string> login;
    if (!c.user.empty()) login = {"--proxy-user", c.user + ":" + c.password};
    for (TestServer* server : {&origin, &tls}) {
      const std::string out = dir_ + "/" + c.scheme + (server->tls() ? "-tls" : "-plain");
      std::vector<std::string> args = {
          "get", "-x", "2", "--cacert", ca, "--proxy", Proxy(c.scheme, socks), "-o", out};
      args.insert(args.end(), login.begin(), login.end());
      args.push_back(server->Url("/s.bin"));
      Result run = Tarndown(args);
      ASSERT_EQ(run.exit_code, 0) << c.scheme << ": " << run.err;
      EXPECT_EQ(Slurp(out), data) << c.scheme;
      // The split's ranges came over their own connections through the proxy.
      EXPECT_GE(RangeRequests(*server), 1u) << c.scheme;
      // microsocks logs each connect it makes on standard error.
      const std::string log = Slurp(dir_ + "/microsocks.err");
      EXPECT_NE(log.find("connected to 127.0.0.1:" + std::to_string(server->port())),
                std::string::npos)
          << log;
    }
    if (!c.user.empty()) {
      // Without the user microsocks takes none of the methods offered.
      const size_t before = origin.Connections();
      Result refused = Tarndown(
          {"get", "--proxy", Proxy(c.scheme, socks), "-o", dir_ + "/r.bin", origin.Url("/s.bin")});
      EXPECT_EQ(refused.exit_code, 8) << refused.err;
      EXPECT_EQ(origin.Connections(), before);
    }
    // Stopped: the proxy's failure, nothing direct.
    socks.Stop();
    const size_t before = origin.Connections();
    Result stopped = Tarndown(
        {"get", "--proxy", Proxy(c.scheme, socks), "-o", dir_ + "/z.bin", origin.Url("/s.bin")});
    EXPECT_EQ(stopped.exit_code, 7) << stopped.err;
    EXPECT_NE(stopped.err.find(Proxy(c.scheme, socks)), std::string::npos) << stopped.err;
    EXPECT_EQ(origin.Connections(), before);
  }
}

// In a network namespace with nothing but a loopback (no look-up can leave
// it), a SOCKS5 server whose resolver alone knows files.proxy-only.test:
// socks5h hands it the name and gets the file; socks5 looks the name up
// itself, finds nothing, and asks the proxy for nothing.
TEST_F(ProxyTest, Socks5hHandsTheNameToTheProxyAndLooksNothingUp) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    std::string failures;
    const std::string why = tarnel_test::EnterLoopbackOnlyNetwork();
    int code = 0;
    if (!why.empty()) {
      failures = why;
      code = 77;
    } else {
      const std::string data = Pattern(500000, 4);
      TestServer origin;
      origin.Set("/n.bin", Response::Ok(data));
      tarnel_test::Socks5Server socks({{"files.proxy-only.test", "127.0.0.1"}}, "nu", "name-pw");
      const std::string link = origin.UrlWithHost("files.proxy-only.test", "/n.bin");
      const std::string proxy = "://nu:name-pw@127.0.0.1:" + std::to_string(socks.port());
      Result named = Tarndown({"get", "--proxy", "socks5h" + proxy, "-o", dir_ + "/n.bin", link});
      if (named.exit_code != 0)
        failures += "socks5h: exit " + std::to_string(named.exit_code) + ": " + named.err + "\n";
      if (Slurp(dir_ + "/n.bin") != data) failures += "socks5h: not the file\n";
      const std::vector<std::string> asked = socks.Asked();
      const std::string want = "files.proxy-only.test:" + std::to_string(origin.port());
      if (asked.size() != 1 || asked[0] != want) {
        failures += "socks5h: the proxy was asked for";
        for (const std::string& a : asked) failures += " " + a;
        failures += "\n";
      }
      if (socks.Logins() != std::vector<std::string>{"nu:name-pw"}) {
        failures += "socks5h: not the login given\n";
      }
      if (origin.Requests().size() != 1 ||
          origin.Requests()[0].head.find("name-pw") != std::string::npos) {
        failures += "socks5h: the origin's requests are not the one expected\n";
      }
      Result local = Tarndown({"get", "--proxy", "socks5" + proxy, "-o", dir_ + "/l.bin", link});
      if (local.exit_code != 3)
        failures += "socks5: exit " + std::to_string(local.exit_code) +
                    " (want 3, name not resolved): " + local.err + "\n";
      if (socks.Asked().size() != 1) failures += "socks5: the proxy was asked\n";
      code = failures.empty() ? 0 : 1;
    }
    ssize_t written = write(report[1], failures.data(), failures.size());
    (void)written;
    close(report[1]);
    _exit(code);
  }
  close(report[1]);
  std::string failures;
  char buffer[4096];
  for (ssize_t n; (n = read(report[0], buffer, sizeof(buffer))) > 0;) failures.append(buffer, n);
  close(report[0]);
  const int code = WaitExit(child);
  if (code == 77) GTEST_SKIP() << failures;
  EXPECT_EQ(code, 0) << failures;
}

}  // namespace
