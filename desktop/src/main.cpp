// tarnel-desktop: the desktop window of the download engine.
//
//   tarnel-desktop [--help | --version] [LINK...]
//   tarnel-desktop --install-browser-hosts | --uninstall-browser-hosts
//
// With a window running already, the links are handed to it and this
// process exits. Anything that is not a link is refused before any window
// is reached.
#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QTimer>

#include "browser_task.h"
#include "desktop_text.h"
#include "frame.h"
#include "main_window.h"
#include "message_boxes.h"
#include "single_instance.h"
#include "window_settings.h"

int main(int argc, char** argv) {
  int hosts = tarnel_desktop::BrowserHostsCommand(argc, argv);
  if (hosts >= 0) return hosts;
  // --help and --version answer on the terminal alone, before Qt's
  // application (which needs a display) is made.
  QStringList given;
  for (int i = 1; i < argc; ++i) given << QString::fromLocal8Bit(argv[i]);
  const tarnel_desktop::CommandLine asked = tarnel_desktop::ReadCommandLine(given);
  if (asked.action == tarnel_desktop::CommandLine::kHelp ||
      asked.action == tarnel_desktop::CommandLine::kVersion) {
    fputs(asked.message.toLocal8Bit().constData(), stdout);
    return 0;
  }
  QApplication app(argc, argv);
  // Qt has taken its own options (-platform, -style, ...) by now; anything
  // else that is not a link is refused, and nothing is handed over.
  const tarnel_desktop::CommandLine line =
      tarnel_desktop::ReadCommandLine(QApplication::arguments().mid(1));
  if (line.action == tarnel_desktop::CommandLine::kRefused) {
    fputs(line.message.toLocal8Bit().constData(), stderr);
    return 2;
  }
  QApplication::setOrganizationName("tarnel");
  QApplication::setApplicationName("tarnel-desktop");
  QApplication::setDesktopFileName("tarnel-desktop");
  tarnel_desktop::ApplyLanguageSetting();
  // Qt's own dialogs and buttons in the window's language.
  tarnel_desktop::LoadQtTranslations();
  const QStringList links = line.links;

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
                     [&window](const QStringList& handed) {
                       // Only what has a link's shape is taken as a link.
                       QStringList given;
                       for (const QString& text : handed)
                         if (tarnel_desktop::LinkShaped(text)) given << text;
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
    // Downloads handed over by the browser host, with their request fields.
    QObject::connect(
        &server, &tarnel_desktop::InstanceServer::tasksReceived, &window,
        [&window](const QVector<tarnel_desktop::BrowserTask>& tasks, QString* refusal) {
          window.showNormal();
          window.raise();
          window.activateWindow();
          *refusal = tarnel_desktop::StartBrowserTasks(&window, tasks);
        });
    if (window.settings().start_minimised)
      window.showMinimized();
    else
      window.show();
    window.ResumeSession();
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
