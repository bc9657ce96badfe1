// One window per user: the first tarnel-desktop listens on a local socket
// private to the user; a later one hands its links to it and exits.
#ifndef TARNEL_DESKTOP_SINGLE_INSTANCE_H
#define TARNEL_DESKTOP_SINGLE_INSTANCE_H

#include <QObject>
#include <QStringList>

class QLocalServer;

namespace tarnel_desktop {

// The socket's name for this user ($TARNEL_DESKTOP_INSTANCE when set).
QString InstanceName();

// Hands links to the window listening at name; true when one took them.
bool HandOver(const QString& name, const QStringList& links, int timeout_ms = 3000);

class InstanceServer : public QObject {
  Q_OBJECT

 public:
  explicit InstanceServer(QObject* parent = nullptr);
  // Listens at name (a socket that no window answers any more is replaced).
  bool Listen(const QString& name);

 signals:
  // Links a later instance handed over (possibly none: it was started
  // without links, and the window is to come forward).
  void linksReceived(const QStringList& links);

 private:
  QLocalServer* server_;
};

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_SINGLE_INSTANCE_H
