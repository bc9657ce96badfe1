// One window per user: the first tarnel-desktop listens on a local socket
// private to the user (instance_socket.h); a later one hands its links to it
// and exits. Both ends make sure that the other runs as the same user.
#ifndef TARNEL_DESKTOP_SINGLE_INSTANCE_H
#define TARNEL_DESKTOP_SINGLE_INSTANCE_H

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include "browser_task.h"

class QLocalServer;

namespace tarnel_desktop {

// The socket's path for this user ($TARNEL_DESKTOP_INSTANCE when set); empty
// when no folder of the user's alone can be had, with why (a sentence for
// the user) set when given.
QString InstanceName(QString* why = nullptr);

enum class HandOverResult {
  kTaken,        // a window of this user's took the links
  kNoWindow,     // none answers at the name
  kForeignPeer,  // a program of another user's answers there: it was told nothing
};

// Hands links to the window listening at name. With kForeignPeer, why (when
// given) says whose program it is.
HandOverResult HandOver(const QString& name, const QStringList& links, QString* why = nullptr,
                        int timeout_ms = 3000);

class InstanceServer : public QObject {
  Q_OBJECT

 public:
  explicit InstanceServer(QObject* parent = nullptr);
  // Listens at name (a socket that no window answers any more is replaced);
  // false, with why when given, when it cannot.
  bool Listen(const QString& name, QString* why = nullptr);

 signals:
  // Links a later instance handed over (possibly none: it was started
  // without links, and the window is to come forward). Connections of
  // other users' programs are closed unread.
  void linksReceived(const QStringList& links);
  // Downloads the browser host handed over (task lines), with the
  // browser's fields. A receiver connected directly sets *refusal to why
  // it did not take them; the sender is told "ok" only when it stays empty.
  void tasksReceived(const QVector<BrowserTask>& tasks, QString* refusal);

 private:
  QLocalServer* server_;
};

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_SINGLE_INSTANCE_H
