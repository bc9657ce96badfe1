/*
 * Opens files, shows them in the file manager and sends notifications, over the session bus or by
 * starting a program. OpenFile, ShowInFolder and Notify look into the table given to
 * SetDesktopCalls first and take the real way out for an entry that is empty, so a table may
 * replace one of the three and leave the others. The table is kept as a bare global pointer
 * without a lock: it has to outlive its use, and to be changed while no call is under way.
 */
#include "file_actions.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace tarnel_desktop {
namespace {

const DesktopCalls* g_calls = nullptr;

bool RealShowItems(const QString& uri) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusConnectionInterface* names = bus.interface();
  // Asked only when a file manager offers it or can be started for it.
  if (names == nullptr) return false;
  QStringList activatable = names->activatableServiceNames().value();
  if (!names->isServiceRegistered("org.freedesktop.FileManager1").value() &&
      !activatable.contains("org.freedesktop.FileManager1"))
    return false;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                     "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{uri} << QString();
  // Blocks the calling thread for up to 3000 ms, because ShowInFolder needs the answer to choose
  // its fallback. A timeout comes back as an error message and counts as false.
  QDBusMessage answer = bus.call(call, QDBus::Block, 3000);
  return answer.type() == QDBusMessage::ReplyMessage;
}

bool RealStart(const QString& program, const QString& argument) {
  // One argument, no shell in between.
  return QProcess::startDetached(program, {argument});
}

void RealNotify(const QString& summary, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                     "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  // app_name, replaces_id, app_icon, summary, body, actions, hints, timeout
  call << QString("tarnel-desktop") << uint(0) << QString("tarnel-desktop") << summary << body
       << QStringList() << QVariantMap() << int(-1);
  // Without a notification server the call fails quietly; no answer is awaited.
  bus.asyncCall(call);
}

bool ShowItems(const QString& uri) {
  return g_calls != nullptr && g_calls->show_items ? g_calls->show_items(uri) : RealShowItems(uri);
}

bool Start(const QString& program, const QString& argument) {
  return g_calls != nullptr && g_calls->start ? g_calls->start(program, argument)
                                              : RealStart(program, argument);
}

}  // namespace

bool OpenFile(const QString& path) { return Start("xdg-open", path); }

bool ShowInFolder(const QString& path) {
  if (ShowItems(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded))) return true;
  // True here means that xdg-open started, not that a folder appeared: a detached process reports
  // no result.
  return Start("xdg-open", QFileInfo(path).absolutePath());
}

void Notify(const QString& summary, const QString& body) {
  if (g_calls != nullptr && g_calls->notify)
    g_calls->notify(summary, body);
  else
    RealNotify(summary, body);
}

void SetDesktopCalls(const DesktopCalls* calls) { g_calls = calls; }

}  // namespace tarnel_desktop
