// Downloads handed over by the browser host (tarnel-browser-host): a task
// line on the window's socket carries the link with the browser's cookie,
// Referer, User-Agent, file name, size and MIME type, which the window
// downloads with.
#ifndef TARNEL_DESKTOP_BROWSER_TASK_H
#define TARNEL_DESKTOP_BROWSER_TASK_H

#include <QByteArray>
#include <QString>
#include <QVector>

#include "DownloadOptions.h"

namespace tarnel_desktop {

class MainWindow;

struct BrowserTask {
  QString link;
  QString referer;     // "" for none
  QString user_agent;  // "" for the engine's
  QString cookie;      // a Cookie field's value, "" for none
  QString file_name;   // a plain name, "" for the server's
  QString mime;
  qint64 size = -1;  // -1: unknown
};

// The marker that begins a task line; the rest of the line is the task as
// JSON. Any other line is a plain link.
inline constexpr char kBrowserTaskMarker[] = "tarnel-task:";

// The task of a line that begins with the marker; false for a line that is
// none (not JSON, no web link).
bool ParseBrowserTask(const QByteArray& line, BrowserTask* task);

// The request options a task is downloaded with. The engine sends the
// cookie only on the hops of the link's own origin.
hostkit::DownloadOptions OptionsOf(const BrowserTask& task);

// Starts the tasks into the remembered save folder (each under the name the
// browser chose, when it gave one), or opens the new-task dialog with their
// links where the handover/open_dialog setting asks it. An empty result when
// they were taken, else why not.
QString StartBrowserTasks(MainWindow* window, const QVector<BrowserTask>& tasks);

// tarnel-desktop --install-browser-hosts / --uninstall-browser-hosts: writes
// (or removes) the browser host's manifests for the user and prints what it
// did. -1 when argv asks neither, else the exit code.
int BrowserHostsCommand(int argc, char** argv);

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_BROWSER_TASK_H
