#include "RpcServer.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QWebSocket>

namespace tarnel_rpc {
namespace {

// Bytes a client may send beyond a request's limit: its head.
constexpr qint64 kHeadRoom = 64 * 1024;
// Replies a WebSocket client may leave unread before it is disconnected.
constexpr qint64 kUnreadLimit = 16 * 1024 * 1024;

// Counts what each connection sends between two of the server's writes and
// refuses a request past the limit before the HTTP server buffers it: the
// count is taken before the server's own reading of each arrival (this
// slot is connected first), and a refused connection's bytes are dropped.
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
      if (*unread <= RpcServer::kRequestLimit + kHeadRoom) return;
      *refused = true;
      socket->readAll();
      socket->write(
          "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      socket->disconnectFromHost();
    });
    addPendingConnection(socket);
  }
};

void Answer(QHttpServerResponder responder, const QByteArray& body, int status,
            const QByteArray& type = "application/json-rpc") {
  responder.write(
      body,
      {{"Cache-Control", "no-cache"}, {"Content-Type", type}, {"Access-Control-Allow-Origin", "*"}},
      static_cast<QHttpServerResponder::StatusCode>(status));
}

void AnswerEmpty(QHttpServerResponder responder, int status) {
  responder.write({{"Cache-Control", "no-cache"}, {"Access-Control-Allow-Origin", "*"}},
                  static_cast<QHttpServerResponder::StatusCode>(status));
}

}  // namespace

RpcServer::RpcServer(RpcDispatcher& dispatcher, QObject* parent)
    : QAbstractHttpServer(parent), dispatcher_(dispatcher) {
  connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &RpcServer::AcceptWebSockets);
}

RpcServer::~RpcServer() {
  for (QWebSocket* socket : sockets_) {
    socket->disconnect(this);
    delete socket;
  }
}

bool RpcServer::Listen(quint16 port, bool all, std::string* why) {
  auto* first = new GuardedServer(this);
  const QHostAddress address = all ? QHostAddress(QHostAddress::Any) : QHostAddress::LocalHost;
  if (!first->listen(address, port)) {
    *why = first->errorString().toStdString();
    delete first;
    return false;
  }
  port_ = first->serverPort();
  bind(first);
  if (!all) {
    // ::1 too where the machine has it, on the same port.
    auto* second = new GuardedServer(this);
    if (second->listen(QHostAddress::LocalHostIPv6, port_))
      bind(second);
    else
      delete second;
  }
  return true;
}

bool RpcServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  // A WebSocket handshake is taken by answering nothing and returning true:
  // the HTTP server then hands the connection to its WebSocket side
  // (AcceptWebSockets), whose own limits hold from then on.
  if (request.value("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0)
    return request.url().path() == "/jsonrpc";
  if (request.url().path() != "/jsonrpc") {
    AnswerEmpty(makeResponder(request, socket), 404);
    return true;
  }
  switch (request.method()) {
    case QHttpServerRequest::Method::Post: {
      const QByteArray body = request.body();
      if (body.size() > kRequestLimit) {
        AnswerEmpty(makeResponder(request, socket), 413);
        return true;
      }
      const RpcReply reply = dispatcher_.Handle(body);
      Answer(makeResponder(request, socket), reply.body, reply.status);
      return true;
    }
    case QHttpServerRequest::Method::Get: {
      const QUrlQuery query = request.query();
      const QString callback = query.queryItemValue("jsoncallback", QUrl::FullyDecoded);
      const QString id_text =
          query.hasQueryItem("id") ? query.queryItemValue("id", QUrl::FullyDecoded) : QString();
      const RpcReply reply =
          dispatcher_.HandleGet(query.queryItemValue("method", QUrl::FullyDecoded), id_text,
                                query.queryItemValue("params", QUrl::FullyDecoded).toLatin1());
      if (callback.isEmpty()) {
        Answer(makeResponder(request, socket), reply.body, reply.status);
      } else {
        // JSONP: the callback's name is a script's identifier, nothing else.
        bool plain = true;
        for (QChar c : callback)
          plain = plain && (c.isLetterOrNumber() || c == '_' || c == '$' || c == '.');
        if (!plain) {
          AnswerEmpty(makeResponder(request, socket), 400);
          return true;
        }
        Answer(makeResponder(request, socket), callback.toLatin1() + "(" + reply.body + ")",
               reply.status, "text/javascript");
      }
      return true;
    }
    case QHttpServerRequest::Method::Options: {
      QHttpServerResponder responder = makeResponder(request, socket);
      const QByteArray asked = request.value("Access-Control-Request-Headers");
      if (asked.isEmpty()) {
        responder.write({{"Cache-Control", "no-cache"},
                         {"Access-Control-Allow-Origin", "*"},
                         {"Access-Control-Allow-Methods", "POST, GET, OPTIONS"},
                         {"Access-Control-Max-Age", "1728000"}},
                        QHttpServerResponder::StatusCode::Ok);
      } else {
        responder.write({{"Cache-Control", "no-cache"},
                         {"Access-Control-Allow-Origin", "*"},
                         {"Access-Control-Allow-Methods", "POST, GET, OPTIONS"},
                         {"Access-Control-Max-Age", "1728000"},
                         {"Access-Control-Allow-Headers", asked}},
                        QHttpServerResponder::StatusCode::Ok);
      }
      return true;
    }
    default:
      AnswerEmpty(makeResponder(request, socket), 404);
      return true;
  }
}

void RpcServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
  AnswerEmpty(makeResponder(request, socket), 404);
}

void RpcServer::AcceptWebSockets() {
  while (hasPendingWebSocketConnections()) {
    QWebSocket* socket = nextPendingWebSocketConnection().release();
    if (socket == nullptr) continue;
    if (socket->requestUrl().path() != "/jsonrpc") {
      socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
      socket->deleteLater();
      continue;
    }
    socket->setMaxAllowedIncomingMessageSize(kRequestLimit);
    socket->setMaxAllowedIncomingFrameSize(kRequestLimit);
    sockets_.insert(socket);
    connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
      Send(socket, dispatcher_.Handle(text.toUtf8()).body);
    });
    connect(
        socket, &QWebSocket::binaryMessageReceived, this,
        [this, socket](const QByteArray& bytes) { Send(socket, dispatcher_.Handle(bytes).body); });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
      if (sockets_.remove(socket)) socket->deleteLater();
    });
  }
}

void RpcServer::Send(QWebSocket* socket, const QByteArray& text) {
  if (!sockets_.contains(socket)) return;
  if (socket->bytesToWrite() > kUnreadLimit) {
    // Replies pile up unread: the client is flooding and not reading.
    sockets_.remove(socket);
    socket->abort();
    socket->deleteLater();
    return;
  }
  socket->sendTextMessage(QString::fromUtf8(text));
}

void RpcServer::Notify(const QString& method, const QString& gid) {
  const QJsonObject note{
      {"jsonrpc", "2.0"}, {"method", method}, {"params", QJsonArray{QJsonObject{{"gid", gid}}}}};
  const QByteArray text = QJsonDocument(note).toJson(QJsonDocument::Compact);
  const QList<QWebSocket*> sockets = sockets_.values();
  for (QWebSocket* socket : sockets) Send(socket, text);
}

}  // namespace tarnel_rpc
