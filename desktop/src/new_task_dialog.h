// The new-task dialog: links (one per line, pasted or dropped), a file name
// for one link, the save folder, and Download. Its checks show the language
// library's boxes, owned by the dialog; wrapped links are shown unwrapped
// before anything starts.
#ifndef TARNEL_DESKTOP_NEW_TASK_DIALOG_H
#define TARNEL_DESKTOP_NEW_TASK_DIALOG_H

#include <QDialog>

#include "link_check.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tarnel_desktop {

// The user's download folder (xdg-user-dir DOWNLOAD), else ~/Downloads.
QString DefaultDownloadFolder();

class NewTaskDialog : public QDialog {
  Q_OBJECT

 public:
  explicit NewTaskDialog(QWidget* parent = nullptr);

  void SetLinks(const QStringList& links);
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
  void OnChooseFolder();
  void OnDownload();

  QPlainTextEdit* links_;
  QLineEdit* name_;
  QLineEdit* folder_;
  QPushButton* download_;
  QString proposed_;  // the name last proposed, replaced while not edited
  CheckedTask task_;
};

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_NEW_TASK_DIALOG_H
