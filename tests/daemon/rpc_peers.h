// The daemon and aria2c as the daemon's tests start them: each a child
// process on a loopback port of its own, with its folders in the test's
// scratch folder, stopped with the test; and a plain HTTP client for their
// JSON-RPC replies (status, body).
#ifndef TARNEL_TESTS_DAEMON_RPC_PEERS_H
#define TARNEL_TESTS_DAEMON_RPC_PEERS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tarnel_test {

// Bytes that differ from file to file and from position to position.
inline std::string Body(size_t size, unsigned seed) {
  std::string body(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    body[i] = static_cast<char>(x >> 24);
  }
  return body;
}

struct HttpReply {
  int status = 0;  // 0: no answer (the connection closed first)
  std::string head;
  std::string body;
  QJsonValue Json() const {
    QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(body));
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
  }
};

// One request over a connection of its own to 127.0.0.1:port, its answer
// read to the connection's end.
inline HttpReply HttpCall(int port, const std::string& method, const std::string& target,
                          const std::string& body = "",
                          const std::vector<std::string>& fields = {}) {
  HttpReply reply;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return reply;
  }
  std::string request = method + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  for (const std::string& field : fields) request += field + "\r\n";
  if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before reading it all
    sent += static_cast<size_t>(n);
  }
  // Read up to the body's end (its Content-Length), or the connection's.
  std::string all;
  char buffer[65536];
  for (;;) {
    const size_t head_end = all.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::string head = all.substr(0, head_end + 2);
      size_t at = head.find("\r\nContent-Length: ");
      if (at == std::string::npos) at = head.find("\r\ncontent-length: ");
      if (at != std::string::npos && all.size() >= head_end + 4 + std::stoul(head.substr(at + 18)))
        break;
    }
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t end = all.find("\r\n\r\n");
  if (all.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return reply;
  reply.status = std::stoi(all.substr(9, 3));
  reply.head = all.substr(0, end + 2);
  reply.body = all.substr(end + 4);
  return reply;
}

inline HttpReply Post(int port, const std::string& body) {
  return HttpCall(port, "POST", "/jsonrpc", body);
}

inline std::string Compact(const QJsonValue& value) {
  return value.isArray()
             ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact).toStdString()
             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact).toStdString();
}

// A call's text: {"jsonrpc":"2.0","id":"t","method":method,"params":["token:SECRET",...]}.
inline std::string CallText(const std::string& method, const std::string& secret,
                            QJsonArray params = {}) {
  if (!secret.empty()) params.prepend(QString::fromStdString("token:" + secret));
  return Compact(QJsonObject{{"jsonrpc", "2.0"},
                             {"id", "t"},
                             {"method", QString::fromStdString(method)},
                             {"params", params}});
}

// A loopback port that was free a moment ago (for aria2c, which cannot
// pick its own and say which).
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

inline bool ProgramFound(const std::string& name) {
  const char* path = getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t colon = folders.find(':', start);
    std::string folder = folders.substr(start, colon - start);
    if (access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

// A child process, its standard output read through a pipe.
class Child {
 public:
  Child() = default;
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Start(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(&arg[0]);
    args.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
    for (const std::string& e : env) environment.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    return pid_ > 0;
  }
  // The next line of its standard output, "" at its end.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  // Its exit status once it ended by itself (up to 60 s), else -1.
  int Wait() {
    for (int i = 0; i < 6000 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (Wait() == -1 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Waits until done() holds (up to 60 s); false when it never did.
inline bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// tarnel-daemon with its downloads, history and configuration under folder.
class DaemonPeer {
 public:
  bool Start(const std::string& folder, const std::string& secret,
             std::vector<std::string> extra = {}) {
    std::filesystem::create_directories(folder + "/home");
    downloads_ = folder + "/downloads";
    std::vector<std::string> argv = {TARNEL_DAEMON_PATH, "--rpc-listen-port=0",
                                     "--dir=" + downloads_, "--db-dir=" + folder + "/history"};
    if (!secret.empty()) argv.push_back("--rpc-secret=" + secret);
    for (const std::string& arg : extra) argv.push_back(arg);
    if (!child_.Start(argv,
                      {"HOME=" + folder + "/home", "XDG_CONFIG_HOME=" + folder + "/home/.config"}))
      return false;
    const std::string line = child_.ReadLine();
    const size_t colon = line.rfind(':');
    if (line.find("listening on") == std::string::npos || colon == std::string::npos) return false;
    port_ = std::stoi(line.substr(colon + 1));
    return true;
  }
  int port() const { return port_; }
  const std::string& downloads() const { return downloads_; }
  Child& child() { return child_; }

 private:
  Child child_;
  int port_ = 0;
  std::string downloads_;
};

// aria2c's own RPC server with its downloads under folder.
class Aria2cPeer {
 public:
  bool Start(const std::string& folder, const std::string& secret) {
    downloads_ = folder + "/aria2-downloads";
    std::filesystem::create_directories(downloads_);
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      child_.Stop();
      if (!child_.Start({"aria2c", "--no-conf", "--enable-rpc", "--rpc-secret=" + secret,
                         "--rpc-listen-port=" + std::to_string(port_), "--dir=" + downloads_,
                         "--quiet", "--disable-ipv6"}))
        return false;
      if (WaitFor([this] {
            return HttpCall(port_, "POST", "/jsonrpc", "{}").status != 0 ||
                   waitpid(child_.pid(), nullptr, WNOHANG) != 0;
          }) &&
          HttpCall(port_, "POST", "/jsonrpc", "{}").status != 0)
        return true;  // else the port was taken meanwhile: another one
    }
    return false;
  }
  int port() const { return port_; }
  const std::string& downloads() const { return downloads_; }

 private:
  Child child_;
  int port_ = 0;
  std::string downloads_;
};

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_DAEMON_RPC_PEERS_H
