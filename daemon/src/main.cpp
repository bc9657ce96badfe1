// tarnel-daemon: the engine with no window, driven over aria2's JSON-RPC
// (POST and GET /jsonrpc, WebSocket /jsonrpc) on 127.0.0.1:6800.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "Aria2Session.h"
#include "DownloadRoots.h"
#include "RpcDispatcher.h"
#include "RpcSecret.h"
#include "RpcServer.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  ssize_t written = write(g_signal_pipe[1], &byte, 1);
  (void)written;
}

const char kUsage[] =
    "usage: tarnel-daemon [options]\n"
    "  --rpc-listen-port=PORT    the port to listen on (6800; 0 picks a free one)\n"
    "  --rpc-listen-all          listen on every address, not only on loopback\n"
    "  --rpc-secret=SECRET       the secret requests carry (else the secret file's)\n"
    "  --rpc-secret-file=FILE    where the secret is kept (~/.config/tarnel/rpc-secret)\n"
    "  --show-secret             print the secret (made on first use) and exit\n"
    "  --dir=DIR                 the default download folder (the user's download folder)\n"
    "  --allow-dir=DIR           one more folder requests may save into (repeatable)\n"
    "  --max-concurrent-downloads=N  downloads running at once (5)\n"
    "  --max-overall-download-limit=BYTES  all downloads together, per second (0: none)\n"
    "  --db-dir=DIR              the history folder (shared with tarndown and the window)\n";

bool Value(const char* arg, const char* name, std::string* value) {
  const size_t size = strlen(name);
  if (strncmp(arg, name, size) != 0 || arg[size] != '=') return false;
  *value = arg + size + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string secret, secret_file = tarnel_rpc::DefaultSecretFile(), value;
  bool show_secret = false, listen_all = false, secret_given = false;
  long port = 6800;
  tarnel_rpc::Aria2Session::Settings settings;
  std::vector<std::string> extra_roots;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (Value(arg, "--rpc-listen-port", &value)) {
      char* end = nullptr;
      port = strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
        fprintf(stderr, "tarnel-daemon: --rpc-listen-port: not a port: %s\n", value.c_str());
        return 2;
      }
    } else if (strcmp(arg, "--rpc-listen-all") == 0 || strcmp(arg, "--rpc-listen-all=true") == 0) {
      listen_all = true;
    } else if (Value(arg, "--rpc-secret", &secret)) {
      secret_given = true;
    } else if (Value(arg, "--rpc-secret-file", &secret_file)) {
    } else if (strcmp(arg, "--show-secret") == 0) {
      show_secret = true;
    } else if (Value(arg, "--dir", &value)) {
      settings.dir = value;
    } else if (Value(arg, "--allow-dir", &value)) {
      extra_roots.push_back(value);
    } else if (Value(arg, "--max-concurrent-downloads", &value)) {
      settings.max_concurrent = atoi(value.c_str());
      if (settings.max_concurrent < 1) {
        fprintf(stderr, "tarnel-daemon: --max-concurrent-downloads: at least 1\n");
        return 2;
      }
    } else if (Value(arg, "--max-overall-download-limit", &value)) {
      settings.overall_limit = strtoull(value.c_str(), nullptr, 10);
    } else if (Value(arg, "--db-dir", &value)) {
      settings.db_dir = value;
    } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    } else {
      fprintf(stderr, "tarnel-daemon: unknown option %s\n%s", arg, kUsage);
      return 2;
    }
  }

  if (!secret_given || show_secret) {
    std::string why;
    if (!tarnel_rpc::LoadOrCreateSecret(secret_file, &secret, &why)) {
      fprintf(stderr, "tarnel-daemon: %s\n", why.c_str());
      return 1;
    }
    if (show_secret) {
      printf("%s\n", secret.c_str());
      return 0;
    }
  }
  if (secret.empty()) {
    fputs("tarnel-daemon: --rpc-secret must not be empty\n", stderr);
    return 2;
  }

  const std::string download_folder = tarnel_rpc::DownloadRoots::DefaultDownloadFolder();
  if (settings.dir.empty()) settings.dir = download_folder;
  if (settings.dir.empty() || settings.dir[0] != '/') {
    fputs("tarnel-daemon: --dir must be an absolute folder\n", stderr);
    return 2;
  }
  settings.roots.push_back(settings.dir);
  if (download_folder != settings.dir && !download_folder.empty() && extra_roots.empty())
    settings.roots.push_back(download_folder);
  for (const std::string& root : extra_roots) settings.roots.push_back(root);

  QCoreApplication app(argc, argv);
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_pipe) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  QSocketNotifier signal_notifier(g_signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(&signal_notifier, &QSocketNotifier::activated, &app, [] {
    char byte;
    ssize_t got = read(g_signal_pipe[0], &byte, 1);
    (void)got;
    QCoreApplication::quit();
  });

  int status = 0;
  {
    auto session = std::make_unique<tarnel_rpc::Aria2Session>(settings);
    if (!session->history_problem().empty())
      fprintf(stderr, "tarnel-daemon: the history cannot be used: %s\n",
              session->history_problem().c_str());
    tarnel_rpc::RpcDispatcher dispatcher(*session, secret);
    tarnel_rpc::RpcServer server(dispatcher);
    std::string why;
    if (!server.Listen(static_cast<quint16>(port), listen_all, &why)) {
      fprintf(stderr, "tarnel-daemon: cannot listen on port %ld: %s\n", port, why.c_str());
      return 1;
    }
    QObject::connect(session.get(), &tarnel_rpc::Aria2Session::notify, &server,
                     &tarnel_rpc::RpcServer::Notify);
    QObject::connect(session.get(), &tarnel_rpc::Aria2Session::shutdownRequested, &app, [] {
      // The reply to shutdown leaves before the listeners close.
      QTimer::singleShot(100, QCoreApplication::instance(), &QCoreApplication::quit);
    });
    if (listen_all)
      fprintf(stderr,
              "tarnel-daemon: listening on every address: anyone who can reach port %u may "
              "try; every request needs the secret\n",
              server.port());
    printf("tarnel-daemon: listening on %s:%u\n", listen_all ? "*" : "127.0.0.1", server.port());
    fflush(stdout);
    status = app.exec();
  }
  return status;
}
