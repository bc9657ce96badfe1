// The new-task dialog: links (one per line, pasted or dropped), a file name
// for one link, the save folder, and Download. Its checks show the language
// library's boxes, owned by the dialog; wrapped links are shown unwrapped
// before anything starts.
#ifndef TARNEL_DESKTOP_NEW_TASK_DIALOG_H
#define TARNEL_DESKTOP_NEW_TASK_DIALOG_H

#include <QDialog>
#include <QPointer>
#include <QTimer>

#include "link_check.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tarnel_desktop {

class Downloads;

// The user's download folder (xdg-user-dir DOWNLOAD), else ~/Downloads.
QString DefaultDownloadFolder();

class NewTaskDialog : public QDialog {
  Q_OBJECT

 public:
  explicit NewTaskDialog(QWidget* parent = nullptr);

  void SetLinks(const QStringList& links);
  // The name for one link is then asked of its server as well (off the
  // window's thread): the answer's name replaces the one proposed from the
  // link unless the user has edited it meanwhile.
  void SetNameProbe(Downloads* downloads);
  // What to start, once the dialog was accepted.
  const CheckedTask& task() const { return task_; }

  QPlainTextEdit* links_edit() const { return links_; }
  QLineEdit* name_edit() const { return name_; }
  QLineEdit* folder_edit() const { return folder_; }
  QPushButton* download_button() const { return download_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void OnLinksChanged();
  void Probe();
  void OnNameProbed(int id, const QString& link, const QString& name);
  void OnChooseFolder();
  void OnDownload();

  QPlainTextEdit* links_;
  QLineEdit* name_;
  QLineEdit* folder_;
  QPushButton* download_;
  QString proposed_;  // the name last proposed, replaced while not edited
  QPointer<Downloads> downloads_;
  QTimer probe_timer_;  // the link is asked about once typing pauses
  QString probe_link_;
  int probe_id_ = 0;
  CheckedTask task_;
};

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_NEW_TASK_DIALOG_H
