#include "browser_listener.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>

#include "browser_host.h"
#include "browser_host_config.h"

namespace tarnel_desktop {
namespace {

constexpr int kTokenBytes = 32;
// Bytes a client may send beyond the body's limit: its head.
constexpr qint64 kHeadRoom = 64 * 1024;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool Uuid(const QByteArray& text) {
  // 8-4-4-4-12 hex digits, lower case as Firefox writes them.
  if (text.size() != 36) return false;
  for (int i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !IsHex(text[i])) return false;
  }
  return true;
}

bool WellFormedToken(const QByteArray& token) {
  if (token.size() != 2 * kTokenBytes) return false;
  for (char c : token)
    if (!IsHex(c)) return false;
  return true;
}

// Writes token to path through a file of its own (0600), renamed over the
// old one.
bool WriteToken(const QString& path, const QByteArray& token, QString* why) {
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    *why = QStringLiteral("%1 cannot be made").arg(QFileInfo(path).absolutePath());
    return false;
  }
  const QByteArray target = QFile::encodeName(path);
  const QByteArray temporary = target + ".new";
  unlink(temporary.constData());
  int fd = open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = QStringLiteral("%1 cannot be written").arg(path);
    return false;
  }
  const QByteArray line = token + "\n";
  bool ok = write(fd, line.constData(), static_cast<size_t>(line.size())) == line.size();
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.constData(), target.constData()) != 0) {
    unlink(temporary.constData());
    *why = QStringLiteral("%1 cannot be written").arg(path);
    return false;
  }
  return true;
}

QByteArray NewToken() {
  unsigned char bytes[kTokenBytes];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return QByteArray();
  QByteArray token = QByteArray(reinterpret_cast<const char*>(bytes), sizeof(bytes)).toHex();
  OPENSSL_cleanse(bytes, sizeof(bytes));
  return token;
}

// Counts what each connection sends and cuts it off past the body's limit
// (and its head) before the HTTP server buffers it.
class GuardedServer : public QTcpServer {
 public:
  explicit GuardedServer(QObject* parent) : QTcpServer(parent) {}

 protected:
  void incomingConnection(qintptr handle) override {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
      delete socket;
      return;
    }
    auto unread = std::make_shared<qint64>(0);
    auto refused = std::make_shared<bool>(false);
    connect(socket, &QIODevice::bytesWritten, socket, [unread](qint64) { *unread = 0; });
    connect(socket, &QIODevice::readyRead, socket, [socket, unread, refused] {
      if (*refused) {
        socket->readAll();
        return;
      }
      *unread += socket->bytesAvailable();
      if (*unread <= kListenerBodyLimit + kHeadRoom) return;
      *refused = true;
      socket->readAll();
      socket->write(
          "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      socket->disconnectFromHost();
    });
    addPendingConnection(socket);
  }
};

void Reply(QHttpServerResponder responder, const QByteArray& body, int status,
           const QByteArray& origin) {
  const auto code = static_cast<QHttpServerResponder::StatusCode>(status);
  // Only an origin already found to be an extension's is named back.
  if (origin.isEmpty())
    responder.write(body, {{"Cache-Control", "no-store"}, {"Content-Type", "application/json"}},
                    code);
  else
    responder.write(body,
                    {{"Cache-Control", "no-store"},
                     {"Content-Type", "application/json"},
                     {"Access-Control-Allow-Origin", origin}},
                    code);
}

QByteArray Failure(const std::string& why) {
  return QByteArray::fromStdString(nlohmann::json{{"ok", false}, {"error", why}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

bool ExtensionOrigin(const QByteArray& origin, const std::vector<std::string>& chromium_origins) {
  QByteArray bare = origin;
  if (bare.endsWith('/')) bare.chop(1);
  for (const std::string& allowed : chromium_origins) {
    QByteArray ours = QByteArray::fromStdString(allowed);
    if (ours.endsWith('/')) ours.chop(1);
    if (!ours.isEmpty() && bare == ours) return true;
  }
  static const QByteArray kFirefox = "moz-extension://";
  return bare.startsWith(kFirefox) && Uuid(bare.mid(kFirefox.size()));
}

bool TokenMatches(const QByteArray& given, const QByteArray& token) {
  // The length is no secret (always 64); the digits are compared whole.
  if (token.isEmpty() || given.size() != token.size()) return false;
  return CRYPTO_memcmp(given.constData(), token.constData(), static_cast<size_t>(token.size())) ==
         0;
}

int RequestStatus(const ListenerRequest& request, const QByteArray& token,
                  const std::vector<std::string>& chromium_origins) {
  if (request.path != "/") return 404;
  if (!ExtensionOrigin(request.origin, chromium_origins)) return 403;
  if (request.method == "OPTIONS") return 0;
  if (request.method != "POST") return 405;
  if (!TokenMatches(request.token, token)) return 401;
  if (request.body_size > kListenerBodyLimit) return 413;
  return 0;
}

QByteArray LoadOrMakeToken(const QString& path, QString* why) {
  QFile file(path);
  if (file.open(QIODevice::ReadOnly)) {
    QByteArray token = file.read(2 * kTokenBytes + 2).trimmed();
    if (WellFormedToken(token)) {
      // A file another left readable is made the user's alone again.
      chmod(QFile::encodeName(path).constData(), 0600);
      return token;
    }
  }
  return RenewToken(path, why);
}

QByteArray RenewToken(const QString& path, QString* why) {
  QByteArray token = NewToken();
  if (token.isEmpty()) {
    *why = QStringLiteral("no random bytes for a token");
    return QByteArray();
  }
  if (!WriteToken(path, token, why)) return QByteArray();
  return token;
}

QString DefaultTokenPath() {
  return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
         QStringLiteral("/browser-token");
}

BrowserListener::BrowserListener(QString token_path, QObject* parent)
    : QAbstractHttpServer(parent), token_path_(std::move(token_path)) {}

BrowserListener::~BrowserListener() { Close(); }

bool BrowserListener::Listen(quint16 port, QString* why) {
  Close();
  token_ = LoadOrMakeToken(token_path_, why);
  if (token_.isEmpty()) return false;
  auto* server = new GuardedServer(this);
  if (!server->listen(QHostAddress::LocalHost, port)) {
    *why = server->errorString();
    delete server;
    return false;
  }
  server_ = server;
  port_ = server->serverPort();
  bind(server);
  return true;
}

void BrowserListener::Close() {
  delete server_;
  server_ = nullptr;
  port_ = 0;
}

void BrowserListener::Apply() {
  QSettings settings;
  const bool on = settings.value("browser/listen", false).toBool();
  const int port = settings.value("browser/port", 0).toInt();
  if (!on) {
    Close();
    return;
  }
  if (server_ != nullptr && (port == 0 || port == port_)) {
    QString why;
    token_ = LoadOrMakeToken(token_path_, &why);
    return;
  }
  QString why;
  if (!Listen(static_cast<quint16>(port), &why))
    fprintf(stderr, "tarnel-desktop: the browser listener: %s\n", why.toLocal8Bit().constData());
}

bool BrowserListener::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  ListenerRequest asked;
  switch (request.method()) {
    case QHttpServerRequest::Method::Post:
      asked.method = "POST";
      break;
    case QHttpServerRequest::Method::Options:
      asked.method = "OPTIONS";
      break;
    default:
      asked.method = "OTHER";
  }
  asked.path = request.url().path(QUrl::FullyEncoded).toLatin1();
  if (request.url().hasQuery()) asked.path += "?";
  asked.origin = request.value("Origin");
  asked.token = request.value(kTokenField);
  asked.body_size = request.body().size();
  // The file is read at each request: a new token from the settings' page
  // holds at once, and the old one stops working, even before OK.
  QString why;
  const QByteArray current = LoadOrMakeToken(token_path_, &why);
  if (!current.isEmpty()) token_ = current;
  const int status = RequestStatus(asked, token_, browser_host::BuiltInCallers().origins);
  const QByteArray allowed = ExtensionOrigin(asked.origin, browser_host::BuiltInCallers().origins)
                                 ? asked.origin
                                 : QByteArray();
  if (status != 0) {
    const char* why = status == 401   ? "the token is not the one in Tarnel's settings"
                      : status == 403 ? "only Tarnel's extension may send downloads here"
                      : status == 413 ? "the message is larger than 1 MiB"
                                      : "refused";
    Reply(makeResponder(request, socket), Failure(why), status, allowed);
    return true;
  }
  if (asked.method == "OPTIONS") {
    makeResponder(request, socket)
        .write({{"Access-Control-Allow-Origin", allowed},
                {"Access-Control-Allow-Methods", "POST"},
                {"Access-Control-Allow-Headers", QByteArray("content-type, ") + kTokenField},
                {"Cache-Control", "no-store"}},
               QHttpServerResponder::StatusCode::NoContent);
    return true;
  }
  Reply(makeResponder(request, socket), AnswerMessage(request.body()), 200, allowed);
  return true;
}

void BrowserListener::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
  Reply(makeResponder(request, socket), Failure("refused"), 404, QByteArray());
}

QByteArray BrowserListener::AnswerMessage(const QByteArray& body) {
  using nlohmann::json;
  json message = json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
  json answer;
  if (message.is_discarded() || !message.is_object()) {
    return Failure("the message is not a JSON object in UTF-8");
  }
  auto kind = message.find("kind");
  if (kind != message.end() && *kind == "ping") {
    answer = json{{"ok", true}, {"version", TARNEL_VERSION}, {"window", true}};
  } else {
    std::vector<browser_host::Task> tasks;
    std::string why;
    QVector<BrowserTask> taken;
    if (browser_host::TasksOfMessage(message, &tasks, &why)) {
      // The same line the host sends, read by the window's own reader.
      for (const browser_host::Task& task : tasks) {
        BrowserTask parsed;
        if (!ParseBrowserTask(QByteArray::fromStdString(browser_host::TaskLine(task)), &parsed)) {
          why = "the link is not taken";
          break;
        }
        taken.push_back(parsed);
      }
    }
    if (taken.size() != static_cast<int>(tasks.size()) || tasks.empty()) {
      answer = json{{"ok", false}, {"error", why.empty() ? "nothing to download" : why}};
    } else {
      QString refusal;
      emit tasksReceived(taken, &refusal);
      if (refusal.isEmpty())
        answer = json{{"ok", true}, {"count", tasks.size()}};
      else
        answer = json{{"ok", false}, {"error", refusal.toStdString()}};
    }
  }
  auto id = message.find("id");
  if (id != message.end() && (id->is_number() || id->is_string())) answer["id"] = *id;
  return QByteArray::fromStdString(answer.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace tarnel_desktop
