// The window's loopback listener for browsers that cannot start the browser
// host (those in a Flatpak or Snap sandbox): the extension POSTs the host's
// own messages (browser_host.h) to http://127.0.0.1:PORT/. It is off unless
// the user turns it on, and it takes a request only when
//   - its Origin is an extension's: chrome-extension://<this extension's id>
//     or moz-extension://<uuid> (Firefox gives each install its own uuid);
//   - its X-Tarnel-Token field is the token the user gave the extension
//     (compared in constant time);
//   - its body is at most 1 MiB (a longer one is cut off unread).
// Everything else gets an error status and reaches nothing. The messages are
// checked by the browser host's own rules (TasksOfMessage) before the window
// sees them.
//
// The token is 32 random bytes written as 64 hex digits to a file of the
// window's own (mode 0600), never to the settings or a log.
//
// Thread safety: the object's thread only.
#ifndef TARNEL_DESKTOP_BROWSER_LISTENER_H
#define TARNEL_DESKTOP_BROWSER_LISTENER_H

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QString>
#include <QVector>

#include "browser_task.h"

class QTcpServer;

namespace tarnel_desktop {

// The largest body taken.
constexpr qint64 kListenerBodyLimit = 1024 * 1024;
// The field that carries the token.
inline constexpr char kTokenField[] = "X-Tarnel-Token";

// Whether origin (a request's Origin field) is this extension's Chromium
// origin or a Firefox add-on's. chromium_origins as in
// browser_host::BuiltInCallers() ("chrome-extension://ID/").
bool ExtensionOrigin(const QByteArray& origin, const std::vector<std::string>& chromium_origins);
// Whether given is token, in constant time; an empty token matches nothing.
bool TokenMatches(const QByteArray& given, const QByteArray& token);

// What a request gets before its body is read: 0 to take it, else the HTTP
// status it is refused with.
struct ListenerRequest {
  QByteArray method;  // "POST", "OPTIONS", ...
  QByteArray path;
  QByteArray origin;  // "" when the request has none
  QByteArray token;   // the token field's value, "" for none
  qint64 body_size = 0;
};
int RequestStatus(const ListenerRequest& request, const QByteArray& token,
                  const std::vector<std::string>& chromium_origins);

// The token file: read when it holds a token, else a new one written.
// An empty result when neither can be done (why in *why).
QByteArray LoadOrMakeToken(const QString& path, QString* why);
// A new token replaces the file's whole (0600); the old one stops working.
QByteArray RenewToken(const QString& path, QString* why);
// The token file of the user's window.
QString DefaultTokenPath();

class BrowserListener : public QAbstractHttpServer {
  Q_OBJECT

 public:
  explicit BrowserListener(QString token_path = DefaultTokenPath(), QObject* parent = nullptr);
  ~BrowserListener() override;

  // Listens on 127.0.0.1:port (0: a port the system picks); false with why.
  bool Listen(quint16 port, QString* why);
  void Close();
  bool listening() const { return server_ != nullptr; }
  quint16 port() const { return port_; }
  // Listens or stops as the settings (browser/listen, browser/port) say,
  // and reads the token file again (a new token takes effect at once).
  void Apply();

 signals:
  // As InstanceServer::tasksReceived: a slot that cannot take them sets
  // *refusal to why.
  void tasksReceived(const QVector<tarnel_desktop::BrowserTask>& tasks, QString* refusal);

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  QByteArray AnswerMessage(const QByteArray& body);

  QString token_path_;
  QByteArray token_;
  QTcpServer* server_ = nullptr;
  quint16 port_ = 0;
};

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_BROWSER_LISTENER_H
