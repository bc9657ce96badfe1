// RpcServer: the remote interface's transport, on Qt's HTTP server and
// WebSocket modules: POST /jsonrpc, GET /jsonrpc?method=&id=&params= (with
// jsoncallback), OPTIONS for a browser's preflight, and WebSocket
// /jsonrpc, the only place notifications go. Replies carry the CORS fields
// aria2 sends, so that a front end served from elsewhere can call; the
// secret is what protects. A request (a body, a message) is at most 2 MiB:
// a longer one is refused and its connection closed before it is read
// whole. A WebSocket client that leaves its replies unread past a bound is
// disconnected, so that a flood cannot grow the daemon's memory.
//
// Thread safety: the object's thread only.
#ifndef TARNEL_RPC_RPC_SERVER_H
#define TARNEL_RPC_RPC_SERVER_H

#include <QAbstractHttpServer>
#include <QList>
#include <QSet>
#include <QString>
#include <string>

#include "RpcDispatcher.h"

class QWebSocket;

namespace tarnel_rpc {

class RpcServer : public QAbstractHttpServer {
  Q_OBJECT

 public:
  static constexpr qint64 kRequestLimit = 2 * 1024 * 1024;

  explicit RpcServer(RpcDispatcher& dispatcher, QObject* parent = nullptr);
  ~RpcServer() override;

  // Listens on port (0: one the system picks) of the loopback addresses,
  // or of every address with all; false with why.
  bool Listen(quint16 port, bool all, std::string* why);
  quint16 port() const { return port_; }

 public slots:
  // Tells every WebSocket client of method (aria2.onDownload...) for gid.
  void Notify(const QString& method, const QString& gid);

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  void AcceptWebSockets();
  void Send(QWebSocket* socket, const QByteArray& text);

  RpcDispatcher& dispatcher_;
  quint16 port_ = 0;
  QSet<QWebSocket*> sockets_;
};

}  // namespace tarnel_rpc

#endif  // TARNEL_RPC_RPC_SERVER_H
