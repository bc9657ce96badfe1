// The engine's and the language library's message boxes (MessageBoxW) as Qt
// message boxes. A box asked for on the window's thread is shown at once,
// modal, owned by the window the user works in (the new-task dialog for its
// checks); one asked for on another thread (the task database, say) is
// shown on the window's thread later and answered OK at once.
#ifndef TARNEL_DESKTOP_MESSAGE_BOXES_H
#define TARNEL_DESKTOP_MESSAGE_BOXES_H

#include <QString>
#include <functional>

class QWidget;

namespace tarnel_desktop {

// Installs the handler (needs a QApplication); Uninstall gives winport's back.
void InstallMessageBoxes();
void UninstallMessageBoxes();

// The window that owns the boxes of the calling code from now on: the
// dialog while it runs its checks, else the main window. Null: the active
// window.
void SetBoxOwner(QWidget* owner);

// For tests: called with each box (its owner, caption and text) as it is
// shown, before it waits for the user.
void SetBoxObserver(
    std::function<void(QWidget* owner, const QString& caption, const QString& text)> observer);

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_MESSAGE_BOXES_H
