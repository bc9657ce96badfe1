// tarnel-desktop: the desktop window of the download engine.
//
//   tarnel-desktop [LINK...]
//   tarnel-desktop --install-browser-hosts | --uninstall-browser-hosts
//
// With a window running already, the links are handed to it and this
// process exits.
#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QTimer>

#include "browser_task.h"
#include "desktop_text.h"
#include "main_window.h"
#include "message_boxes.h"
#include "single_instance.h"

int main(int argc, char** argv) {
  int hosts = tarnel_desktop::BrowserHostsCommand(argc, argv);
  if (hosts >= 0) return hosts;
  QApplication app(argc, argv);
  QApplication::setOrganizationName("tarnel");
  QApplication::setApplicationName("tarnel-desktop");
  QApplication::setDesktopFileName("tarnel-desktop");
  QStringList links = QApplication::arguments().mid(1);

  // The links go to the user's window if one runs; otherwise this one
  // takes links from later instances. Where the socket is not the user's
  // alone, the window runs without it.
  QString why;
  QString name = tarnel_desktop::InstanceName(&why);
  tarnel_desktop::InstanceServer server;
  bool listening = false;
  if (!name.isEmpty()) {
    tarnel_desktop::HandOverResult handed = tarnel_desktop::HandOver(name, links, &why);
    if (handed == tarnel_desktop::HandOverResult::kTaken) return 0;
    if (handed == tarnel_desktop::HandOverResult::kNoWindow) listening = server.Listen(name, &why);
  }
  if (!listening) fprintf(stderr, "%s\n", why.toLocal8Bit().constData());

  tarnel_desktop::InstallMessageBoxes();
  int code;
  {
    tarnel_desktop::MainWindow window;
    QObject::connect(&server, &tarnel_desktop::InstanceServer::linksReceived, &window,
                     [&window](const QStringList& given) {
                       window.showNormal();
                       window.raise();
                       window.activateWindow();
                       if (given.isEmpty()) return;
                       // handover/open_dialog: the links fill the new-task
                       // dialog instead of starting at once.
                       if (QSettings().value("handover/open_dialog", false).toBool())
                         window.NewTask(given);
                       else
                         window.StartLinks(given);
                     });
    tarnel_desktop::TakeBrowserTasks(&server, &window);
    window.show();
    if (!links.isEmpty()) window.StartLinks(links);
    // TARNEL_DESKTOP_SCREENSHOTS=DIR (for the end-to-end test and the
    // README): once every download of the command line has ended, a PNG of
    // the window in each view goes to DIR, and the program ends.
    QString shots = QString::fromLocal8Bit(qgetenv("TARNEL_DESKTOP_SCREENSHOTS"));
    if (!shots.isEmpty()) tarnel_desktop::ScreenshotsWhenDone(&window, shots);
    code = app.exec();
  }
  tarnel_desktop::UninstallMessageBoxes();
  return code;
}
