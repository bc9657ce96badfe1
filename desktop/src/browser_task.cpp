#include "browser_task.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QUrl>

#include "TarnelSaveName.h"
#include "host_manifests.h"
#include "link_check.h"
#include "main_window.h"
#include "new_task_dialog.h"

namespace tarnel_desktop {
namespace {

bool HasControl(const QString& text) {
  for (QChar c : text)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
  return false;
}

// A field's text, or "" when it holds a control character.
QString Plain(const QJsonObject& object, const char* name) {
  QString value = object.value(QLatin1String(name)).toString();
  return HasControl(value) ? QString() : value;
}

// The folder this program is in.
std::string OwnFolder() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return std::string();
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

bool ParseBrowserTask(const QByteArray& line, BrowserTask* task) {
  if (!line.startsWith(kBrowserTaskMarker)) return false;
  QJsonParseError error;
  QJsonDocument document =
      QJsonDocument::fromJson(line.mid(static_cast<int>(strlen(kBrowserTaskMarker))), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
  QJsonObject object = document.object();
  // The host checked each field; the window checks again what it relies on.
  task->link = Plain(object, "link");
  QUrl link(task->link, QUrl::StrictMode);
  if (!link.isValid() || (link.scheme() != "http" && link.scheme() != "https") ||
      link.host().isEmpty())
    return false;
  task->referer = Plain(object, "referer");
  task->user_agent = Plain(object, "user_agent");
  task->cookie = Plain(object, "cookie");
  QString name = object.value("file_name").toString();
  if (!name.isEmpty())
    task->file_name =
        QString::fromStdString(TarnelSaveName::SafeFileName(name.toStdString(), std::string()));
  task->mime = Plain(object, "mime");
  task->size = object.value("size").toVariant().toLongLong();
  if (!object.contains("size") || task->size < 0) task->size = -1;
  return true;
}

hostkit::DownloadOptions OptionsOf(const BrowserTask& task) {
  hostkit::DownloadOptions options;
  options.user_agent = task.user_agent.toStdString();
  if (!task.referer.isEmpty()) {
    options.referer = task.referer.toStdString();
    options.referer_given = true;
  }
  options.cookie = task.cookie.toStdString();
  return options;
}

QString StartBrowserTasks(MainWindow* window, const QVector<BrowserTask>& tasks) {
  if (tasks.isEmpty()) return QString();
  QStringList links;
  for (const BrowserTask& task : tasks) links << task.link;
  if (QSettings().value("handover/open_dialog", false).toBool()) {
    // The dialog takes links alone: what it starts goes without the
    // browser's fields.
    window->NewTask(links);
    return QString();
  }
  const QString folder = QSettings().value("save_folder", DefaultDownloadFolder()).toString();
  if (!QDir().mkpath(folder))
    return QStringLiteral("the save folder %1 cannot be made").arg(folder);
  for (const BrowserTask& task : tasks) {
    QString save_path;
    if (!task.file_name.isEmpty())
      save_path = QString::fromStdString(
          TarnelSaveName::FreePath(folder.toStdString(), task.file_name.toStdString(), false));
    window->downloads()->StartWith(task.link, save_path, save_path.isEmpty() ? folder : QString(),
                                   OptionsOf(task));
  }
  return QString();
}

int BrowserHostsCommand(int argc, char** argv) {
  bool install = false, uninstall = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--install-browser-hosts") == 0) install = true;
    if (strcmp(argv[i], "--uninstall-browser-hosts") == 0) uninstall = true;
  }
  if (!install && !uninstall) return -1;
  const char* home = getenv("HOME");
  const char* config = getenv("XDG_CONFIG_HOME");
  if (home == nullptr || home[0] != '/') {
    fprintf(stderr, "tarnel-desktop: HOME is not set to a folder\n");
    return 1;
  }
  auto places = browser_host::UserManifestPlaces(
      home, config != nullptr && config[0] == '/' ? std::string(config) : std::string());
  const std::string host = OwnFolder() + "/tarnel-browser-host";
  if (install && access(host.c_str(), X_OK) != 0) {
    fprintf(stderr, "tarnel-desktop: %s is missing\n", host.c_str());
    return 1;
  }
  auto outcomes = install ? browser_host::InstallManifests(places, host)
                          : browser_host::UninstallManifests(places);
  int code = 0;
  for (const auto& outcome : outcomes) {
    if (!outcome.error.empty()) {
      fprintf(stderr, "%s: %s: %s\n", outcome.browser.c_str(), outcome.path.c_str(),
              outcome.error.c_str());
      code = 1;
    } else if (outcome.done) {
      printf("%s: %s %s\n", outcome.browser.c_str(), install ? "wrote" : "removed",
             outcome.path.c_str());
    }
  }
  return code;
}

}  // namespace tarnel_desktop
