#include "single_instance.h"

#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

namespace tarnel_desktop {

// The protocol: the links as UTF-8, one per line, then the end of the
// connection; the window answers "ok\n".

QString InstanceName() {
  // TARNEL_DESKTOP_INSTANCE names another socket, so that a test's window
  // does not meet the user's.
  QString chosen = QString::fromLocal8Bit(qgetenv("TARNEL_DESKTOP_INSTANCE"));
  return chosen.isEmpty() ? QString("tarnel-desktop-%1").arg(getuid()) : chosen;
}

bool HandOver(const QString& name, const QStringList& links, int timeout_ms) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(timeout_ms)) return false;
  QByteArray message;
  for (const QString& link : links) message += link.toUtf8() + "\n";
  message += "\n";  // an empty line ends the links
  socket.write(message);
  if (!socket.waitForBytesWritten(timeout_ms)) return false;
  while (!socket.canReadLine())
    if (!socket.waitForReadyRead(timeout_ms)) return false;
  return socket.readLine() == "ok\n";
}

InstanceServer::InstanceServer(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        QByteArray all = socket->peek(socket->bytesAvailable());
        if (!all.endsWith("\n\n") && all != "\n") return;  // not whole yet
        socket->readAll();
        QStringList links;
        for (const QByteArray& line : all.split('\n'))
          if (!line.trimmed().isEmpty()) links << QString::fromUtf8(line.trimmed());
        socket->write("ok\n");
        socket->flush();
        emit linksReceived(links);
      });
    }
  });
}

bool InstanceServer::Listen(const QString& name) {
  if (server_->listen(name)) return true;
  // A socket left by a window that ended without removing it.
  QLocalSocket probe;
  probe.connectToServer(name);
  if (probe.waitForConnected(500)) return false;  // a window answers there
  QLocalServer::removeServer(name);
  return server_->listen(name);
}

}  // namespace tarnel_desktop
