// Files of finished downloads on the desktop: opened with the user's
// program for them, or shown selected in the file manager.
#ifndef TARNEL_DESKTOP_FILE_ACTIONS_H
#define TARNEL_DESKTOP_FILE_ACTIONS_H

#include <QString>
#include <functional>

namespace tarnel_desktop {

// Opens path with the desktop's program for it (xdg-open). False when none
// could be started.
bool OpenFile(const QString& path);

// Shows path selected in the file manager: org.freedesktop.FileManager1's
// ShowItems on the session bus, else xdg-open of its folder. False when
// neither could be asked.
bool ShowInFolder(const QString& path);

// Shows a desktop notification (org.freedesktop.Notifications' Notify on
// the session bus, not waited for); nothing when there is no session bus.
void Notify(const QString& summary, const QString& body);

// For tests: replaces the ways out (D-Bus and starting a program);
// each returns whether it worked. Null restores the real ones.
struct DesktopCalls {
  std::function<bool(const QString& uri)> show_items;
  std::function<bool(const QString& program, const QString& argument)> start;
  std::function<void(const QString& summary, const QString& body)> notify;
};
void SetDesktopCalls(const DesktopCalls* calls);

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_FILE_ACTIONS_H
