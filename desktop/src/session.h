// The window's session across runs: what ran when the window quit is
// continued at the next start, and the downloads that failed keep their
// causes; and the question asked when the window is closed while downloads
// run (quit, keep running in the tray, or cancel), whose answer can be
// remembered. Kept in the window's settings (QSettings), never in the
// engine's tables.
#ifndef TARNEL_DESKTOP_SESSION_H
#define TARNEL_DESKTOP_SESSION_H

#include <QHash>
#include <QString>
#include <vector>

class QWidget;

namespace tarnel_desktop {

// A download to take up again at the next start.
struct SessionDownload {
  QString link;       // as it was started
  QString save_path;  // its file; a folder for a start that had not named it yet
  bool operator==(const SessionDownload& other) const {
    return link == other.link && save_path == other.save_path;
  }
};

struct Session {
  std::vector<SessionDownload> running;
  QHash<QString, QString> failed;  // save path -> cause
};

// Reads and writes the session of the default QSettings.
Session LoadSession();
void SaveSession(const Session& session);
// Forgets what was running once it has been taken up (failures stay).
void ClearRunning();

enum class CloseChoice { kQuit, kTray, kCancel };

// Asks, when running downloads are under way, what closing the window does:
// quit (stopping them; they continue at the next start), keep running in
// the tray (offered with a tray only), or cancel. A remembered answer is
// given without asking (one for the tray only while there is a tray).
// "Remember my choice" remembers quit or tray. The box's object name is
// "close_question".
CloseChoice AskClose(QWidget* parent, int running, bool tray);
// The question AskClose asks, made but not shown (for a picture of it).
QWidget* MakeCloseQuestion(QWidget* parent, int running, bool tray);
// Forgets a remembered answer.
void ForgetCloseChoice();

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_SESSION_H
