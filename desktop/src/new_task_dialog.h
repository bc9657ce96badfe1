// The new-task dialog: links (one per line, pasted or dropped), a file name
// for one link, the save folder, and Download. Its checks show the language
// library's boxes, owned by the dialog; wrapped links are shown unwrapped
// before anything starts. Besides them it says beside each field what is
// wrong as it is typed (a link's scheme, host or port; a name with "/", an
// empty one or one of the history's own files; a missing folder, offered
// for creation), shows the name and size of the server's answer as they
// arrive, asks what to do with a file that exists (rename, the default;
// replace; skip), and lists several links with a check box each.
#ifndef TARNEL_DESKTOP_NEW_TASK_DIALOG_H
#define TARNEL_DESKTOP_NEW_TASK_DIALOG_H

#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include "link_check.h"
#include "task_checks.h"

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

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
  // The reasons beside the fields; empty while there is none.
  QLabel* link_reason() const { return link_reason_; }
  QLabel* name_reason() const { return name_reason_; }
  QLabel* folder_reason() const { return folder_reason_; }
  // Shown for a folder that does not exist: checked, Download makes it.
  QCheckBox* create_folder_box() const { return create_folder_; }
  // The size the server's answer announced, as it arrives.
  QLabel* size_label() const { return size_; }
  // Shown while the file of a link exists already.
  QGroupBox* existing_box() const { return existing_; }
  void SetExistingChoice(ExistingFile choice);
  ExistingFile existing_choice() const;
  // Several links: one checked item each; Download takes the checked ones.
  QListWidget* links_list() const { return list_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void OnLinksChanged();
  void Probe();
  void OnNameProbed(int id, const QString& link, const QString& name);
  void OnLengthProbed(int id, const QString& link, qint64 length);
  void OnChooseFolder();
  void OnDownload();
  // The reasons beside the fields and the existing-file choice, for the
  // fields as they are now.
  void UpdateChecks();
  // The links of the list that are checked (all of them for one link).
  QStringList ChosenLinks() const;
  // The folder as typed, without trailing "/".
  QString Folder() const;

  QPlainTextEdit* links_;
  QLineEdit* name_;
  QLineEdit* folder_;
  QPushButton* download_;
  QLabel* link_reason_;
  QLabel* name_reason_;
  QLabel* folder_reason_;
  QCheckBox* create_folder_;
  QLabel* size_;
  QGroupBox* existing_;
  QLabel* existing_text_;
  QRadioButton* rename_;
  QRadioButton* replace_;
  QRadioButton* skip_;
  QListWidget* list_;
  QHash<QString, bool> unchecked_;  // links the user took out of the list
  QString proposed_;                // the name last proposed, replaced while not edited
  QPointer<Downloads> downloads_;
  QTimer probe_timer_;  // the link is asked about once typing pauses
  QString probe_link_;
  int probe_id_ = 0;
  CheckedTask task_;
};

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_NEW_TASK_DIALOG_H
