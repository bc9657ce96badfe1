#include "single_instance.h"

#include <string.h>

#include <QLocalServer>
#include <QLocalSocket>

#include "desktop_text.h"
#include "instance_socket.h"

namespace tarnel_desktop {

// The protocol is instance_socket.h's: the links as UTF-8, one per line, then
// an empty line; the window answers "ok\n". A line that begins with
// kBrowserTaskMarker carries one download with its request fields as JSON
// (browser_task.h); the window answers "error WHY\n" when it does not take
// them.

QString InstanceName(QString* why) {
  InstancePlace place = InstanceSocketPath();
  if (!place.path.empty()) return QString::fromStdString(place.path);
  if (why != nullptr) {
    QString folder = QString::fromStdString(place.folder);
    switch (place.fault) {
      case InstanceFolderFault::kNotFolder:
        *why = Tr("%1 is not a folder").arg(folder);
        break;
      case InstanceFolderFault::kNotOwned:
        *why = Tr("%1 belongs to another user").arg(folder);
        break;
      case InstanceFolderFault::kOpen:
        *why = Tr("%1 may be entered by other users").arg(folder);
        break;
      case InstanceFolderFault::kSystem:
      case InstanceFolderFault::kNone:
        *why = Tr("%1 could not be made: %2")
                   .arg(folder.isEmpty() ? QString("/tmp") : folder,
                        QString::fromLocal8Bit(strerror(place.error)));
        break;
    }
    *why = Tr("tarnel-desktop: no folder of this user's alone for the window's socket (%1); "
              "this window will not receive links")
               .arg(*why);
  }
  return QString();
}

HandOverResult HandOver(const QString& name, const QStringList& links, QString* why,
                        int timeout_ms) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(timeout_ms)) return HandOverResult::kNoWindow;
  // Nothing, not even the number of links, goes to a program of another
  // user's: links may carry passwords.
  uint32_t peer = 0;
  if (!PeerIsThisUser(socket.socketDescriptor(), &peer)) {
    socket.abort();
    if (why != nullptr)
      *why = Tr("tarnel-desktop: %1 is answered by a program of another user (user %2); "
                "no links were handed to it")
                 .arg(name)
                 .arg(peer);
    return HandOverResult::kForeignPeer;
  }
  QByteArray message;
  for (const QString& link : links) message += link.toUtf8() + "\n";
  message += "\n";  // an empty line ends the links
  socket.write(message);
  if (!socket.waitForBytesWritten(timeout_ms)) return HandOverResult::kNoWindow;
  while (!socket.canReadLine())
    if (!socket.waitForReadyRead(timeout_ms)) return HandOverResult::kNoWindow;
  return socket.readLine() == "ok\n" ? HandOverResult::kTaken : HandOverResult::kNoWindow;
}

InstanceServer::InstanceServer(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      // Links from a program of another user's are not taken: closed
      // before a byte is read.
      uint32_t peer = 0;
      if (!PeerIsThisUser(socket->socketDescriptor(), &peer)) {
        qWarning("tarnel-desktop: refused a connection of user %u", peer);
        socket->abort();
        socket->deleteLater();
        continue;
      }
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        QByteArray all = socket->peek(socket->bytesAvailable());
        if (!all.endsWith("\n\n") && all != "\n") return;  // not whole yet
        socket->readAll();
        QStringList links;
        QVector<BrowserTask> tasks;
        bool bad_task = false;
        for (const QByteArray& line : all.split('\n')) {
          QByteArray trimmed = line.trimmed();
          if (trimmed.isEmpty()) continue;
          if (trimmed.startsWith(kBrowserTaskMarker)) {
            BrowserTask task;
            if (ParseBrowserTask(trimmed, &task))
              tasks << task;
            else
              bad_task = true;
            continue;
          }
          links << QString::fromUtf8(trimmed);
        }
        QString refusal;
        if (bad_task)
          refusal = QStringLiteral("a handed-over download could not be read");
        else if (!tasks.isEmpty())
          emit tasksReceived(tasks, &refusal);
        if (!refusal.isEmpty()) {
          socket->write("error " + refusal.toUtf8().replace('\n', ' ') + "\n");
          socket->flush();
          return;
        }
        socket->write("ok\n");
        socket->flush();
        if (!links.isEmpty() || tasks.isEmpty()) emit linksReceived(links);
      });
    }
  });
}

bool InstanceServer::Listen(const QString& name, QString* why) {
  auto refuse = [why](const QString& text) {
    if (why != nullptr) *why = text;
    return false;
  };
  const QString unreachable =
      Tr("tarnel-desktop: another window could not be reached; this one will not receive links");
  if (name.isEmpty()) return refuse(unreachable);
  // Asked first: a listen can take the name over from a socket that
  // answers (Qt makes the socket aside and renames it into place).
  QLocalSocket probe;
  probe.connectToServer(name);
  if (probe.waitForConnected(500)) {
    uint32_t peer = 0;
    if (!PeerIsThisUser(probe.socketDescriptor(), &peer))
      return refuse(Tr("tarnel-desktop: %1 is answered by a program of another user (user %2); "
                       "this window will not receive links")
                        .arg(name)
                        .arg(peer));
    return refuse(unreachable);
  }
  if (server_->listen(name)) return true;
  // A socket left by a window that ended without removing it.
  QLocalServer::removeServer(name);
  if (server_->listen(name)) return true;
  return refuse(unreachable);
}

}  // namespace tarnel_desktop
