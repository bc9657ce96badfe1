/*
 * Routes winport's message boxes into Qt. QtMessageBox is the installed handler and passes a box
 * to ShowBox, directly on the application's thread or through a queued call from another one, in
 * which case the owner is looked up when the box appears. The owner and the observer are file-wide
 * state used without a lock, so both belong to the window's thread.
 */
#include "message_boxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include "winport.h"

namespace tarnel_desktop {
namespace {

QPointer<QWidget> g_owner;  // window thread only
std::function<void(QWidget*, const QString&, const QString&)> g_observer;

QString FromWide(LPCWSTR text) {
  return text != nullptr ? QString::fromWCharArray(text) : QString();
}

void ShowBox(QWidget* owner, const QString& caption, const QString& text, UINT type) {
  QMessageBox::Icon icon =
      (type & 0xF0) == MB_ICONERROR ? QMessageBox::Critical : QMessageBox::Information;
  QMessageBox box(icon, caption, text, QMessageBox::Ok, owner);
  box.setAccessibleName(caption);
  if (g_observer) {
    // The observer sees the box once it is on screen, inside its own wait.
    QTimer::singleShot(0, &box, [&box, owner, caption, text] {
      // Checked again because the observer may have been cleared since the timer was set.
      if (g_observer) g_observer(owner, caption, text);
      (void)box;
    });
  }
  box.exec();
}

// Answers IDOK whatever buttons the type asks for; without an application nothing is shown.
int QtMessageBox(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
  // Copied first, since a queued box is shown after the caller has gone on.
  QString body = FromWide(text), title = FromWide(caption);
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return IDOK;
  if (QThread::currentThread() == app->thread()) {
    QWidget* owner = g_owner ? g_owner.data() : QApplication::activeWindow();
    ShowBox(owner, title, body, type);
    return IDOK;
  }
  // Another thread must not wait for the user: the box is shown later.
  QMetaObject::invokeMethod(
      app,
      [title, body, type] {
        QWidget* owner = g_owner ? g_owner.data() : QApplication::activeWindow();
        ShowBox(owner, title, body, type);
      },
      Qt::QueuedConnection);
  return IDOK;
}

}  // namespace

void InstallMessageBoxes() { WpSetMessageBoxHandler(QtMessageBox); }
void UninstallMessageBoxes() { WpSetMessageBoxHandler(nullptr); }
void SetBoxOwner(QWidget* owner) { g_owner = owner; }
void SetBoxObserver(std::function<void(QWidget*, const QString&, const QString&)> observer) {
  g_observer = std::move(observer);
}

}  // namespace tarnel_desktop
