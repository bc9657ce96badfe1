/*
 * Carries download state from one run to the next through the default QSettings, and decides what
 * closing the window does. SaveSession writes the running list and the failures as two values, and
 * LoadSession reads both back into a Session. ClearRunning drops the first value alone. AskClose
 * goes from the running count to a remembered answer, and only then to the box that
 * MakeCloseQuestion builds; the two share the buttons' object names.
 */
#include "session.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QVariantList>
#include <QVariantMap>
#include <memory>

#include "desktop_text.h"

namespace tarnel_desktop {
namespace {

const char kRunning[] = "session/running";
const char kFailed[] = "session/failed";
const char kCloseChoice[] = "session/close_choice";

}  // namespace

// Settings never written give an empty list and an empty map, so a first run gets an empty
// Session.
Session LoadSession() {
  QSettings settings;
  Session session;
  for (const QVariant& item : settings.value(kRunning).toList()) {
    QVariantMap map = item.toMap();
    SessionDownload download{map.value("link").toString(), map.value("path").toString()};
    // An entry without a link or a path is dropped, since it could not be started again.
    if (!download.link.isEmpty() && !download.save_path.isEmpty())
      session.running.push_back(download);
  }
  QVariantMap failed = settings.value(kFailed).toMap();
  for (auto it = failed.constBegin(); it != failed.constEnd(); ++it)
    session.failed.insert(it.key(), it.value().toString());
  return session;
}

void SaveSession(const Session& session) {
  QSettings settings;
  QVariantList running;
  for (const SessionDownload& download : session.running) {
    QVariantMap map;
    map.insert("link", download.link);
    map.insert("path", download.save_path);
    running << map;
  }
  // Both values are replaced whole, so entries missing from session are gone afterwards.
  settings.setValue(kRunning, running);
  // The settings' keys are not paths: the failures are one map value.
  QVariantMap failed;
  for (auto it = session.failed.constBegin(); it != session.failed.constEnd(); ++it)
    failed.insert(it.key(), it.value());
  settings.setValue(kFailed, failed);
  // Written out now rather than at some later turn of the event loop, which a quitting process may
  // not reach.
  settings.sync();
}

void ClearRunning() {
  QSettings settings;
  settings.remove(kRunning);
  settings.sync();
}

CloseChoice AskClose(QWidget* parent, int running, bool tray) {
  if (running <= 0) return CloseChoice::kQuit;
  QSettings settings;
  QString remembered = settings.value(kCloseChoice).toString();
  if (remembered == "quit") return CloseChoice::kQuit;
  // A remembered "tray" without a tray falls through to the question; the window would otherwise
  // have nowhere to go.
  if (remembered == "tray" && tray) return CloseChoice::kTray;
  // Owned here despite its parent: deleting the box detaches it from the parent.
  std::unique_ptr<QMessageBox> made(
      static_cast<QMessageBox*>(MakeCloseQuestion(parent, running, tray)));
  QMessageBox& ask = *made;
  QAbstractButton* quit = ask.findChild<QAbstractButton*>("quit");
  // Null without a tray, which the choice below has to allow for.
  QAbstractButton* keep = ask.findChild<QAbstractButton*>("tray");
  QCheckBox* remember = ask.checkBox();
  ask.exec();
  CloseChoice choice = ask.clickedButton() == quit                      ? CloseChoice::kQuit
                       : keep != nullptr && ask.clickedButton() == keep ? CloseChoice::kTray
                                                                        : CloseChoice::kCancel;
  // Cancel is not remembered, or later closes would have no effect.
  if (remember->isChecked() && choice != CloseChoice::kCancel)
    settings.setValue(kCloseChoice, choice == CloseChoice::kQuit ? "quit" : "tray");
  return choice;
}

QWidget* MakeCloseQuestion(QWidget* parent, int running, bool tray) {
  auto* ask = new QMessageBox(QMessageBox::Question, Tr("Downloads are running"),
                              Tr("%1 download(s) are running. Quit and stop them? They continue "
                                 "when Tarnel starts again.")
                                  .arg(running),
                              QMessageBox::NoButton, parent);
  ask->setObjectName("close_question");
  QPushButton* quit = ask->addButton(Tr("Quit"), QMessageBox::DestructiveRole);
  quit->setObjectName("quit");
  QPushButton* keep = nullptr;
  if (tray) {
    keep = ask->addButton(Tr("Keep running in the tray"), QMessageBox::AcceptRole);
    keep->setObjectName("tray");
  }
  QPushButton* cancel = ask->addButton(QMessageBox::Cancel);
  cancel->setObjectName("cancel");
  auto* remember = new QCheckBox(Tr("Remember my choice"), ask);
  remember->setObjectName("remember");
  ask->setCheckBox(remember);
  // Enter takes the choice that leaves the downloads running.
  ask->setDefaultButton(keep != nullptr ? keep : cancel);
  ask->setEscapeButton(cancel);
  // Runs after the buttons and the check box are added, so that it reaches them all; "&" only
  // marks a shortcut key.
  for (QAbstractButton* button : ask->findChildren<QAbstractButton*>())
    if (button->accessibleName().isEmpty()) button->setAccessibleName(button->text().remove('&'));
  return ask;
}

void ForgetCloseChoice() { QSettings().remove(kCloseChoice); }

}  // namespace tarnel_desktop
