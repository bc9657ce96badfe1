// The window's "Refresh link...": a stopped or failed download given a new
// link (a signed link that expired, a mirror), its partial file continued
// from it when the new link serves the same file.
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

#include "desktop_text.h"
#include "downloads.h"
#include "main_window.h"
#include "task_model.h"

namespace tarnel_desktop {

// A refresh needs one selected row whose partial file is a regular file on disk, because
// ContinueFrom works on that file. StillRunning is asked as well as the state, so a row already
// marked stopped or failed is still refused while it reports true.
bool MainWindow::CanRefreshSelected() const {
  const std::vector<TaskRow> rows = SelectedRows();
  if (rows.size() != 1) return false;
  const TaskRow& row = rows.front();
  return (row.state == RowState::kStopped || row.state == RowState::kFailed) &&
         !row.path.isEmpty() && QFileInfo(row.path).isFile() && !StillRunning(row);
}

// Repeats the check, since the selection may have changed after the action was offered. The row is
// copied because SelectedRows builds a fresh list that is gone after the statement.
void MainWindow::AskRefreshSelected() {
  if (!CanRefreshSelected()) return;
  const TaskRow row = SelectedRows().front();
  auto* ask = new QInputDialog(this);
  ask->setAttribute(Qt::WA_DeleteOnClose);
  ask->setObjectName("refreshLinkDialog");
  ask->setWindowTitle(Tr("Refresh link"));
  ask->setLabelText(
      Tr("A new link of %1 (its partial file is continued when the link serves the same file):")
          .arg(QFileInfo(row.path).fileName()));
  ask->setInputMode(QInputDialog::TextInput);
  ask->setTextValue(row.link);
  // open() returns at once and the answer comes later, so the lambda keeps its own copy of the
  // path and does not depend on the row or on what is selected by then.
  const QString path = row.path;
  connect(ask, &QInputDialog::textValueSelected, this, [this, path](const QString& text) {
    const QString link = text.trimmed();
    if (!link.startsWith("http://", Qt::CaseInsensitive) &&
        !link.startsWith("https://", Qt::CaseInsensitive)) {
      // With no new link AskStartOver only tells the reason, and the partial file stays untouched.
      AskStartOver(path, QString(), Tr("not an http:// or https:// link"));
      return;
    }
    failed_causes_.remove(path);
    downloads_->ContinueFrom(link, path);
    Redraw();
  });
  ask->open();
}

// An empty new_link gives a plain notice with OK. Otherwise the user chooses between keeping and
// discarding the partial file.
void MainWindow::AskStartOver(const QString& save_path, const QString& new_link,
                              const QString& why) {
  auto* ask = new QMessageBox(
      QMessageBox::Question, Tr("Refresh link"),
      Tr("%1 cannot be continued from the new link: %2.").arg(QFileInfo(save_path).fileName(), why),
      QMessageBox::NoButton, this);
  ask->setAttribute(Qt::WA_DeleteOnClose);
  ask->setObjectName("startOverQuestion");
  if (new_link.isEmpty()) {
    ask->addButton(QMessageBox::Ok);
    ask->open();
    return;
  }
  ask->setInformativeText(Tr("Discard the partial file and download it again from the new link?"));
  QPushButton* discard = ask->addButton(Tr("Discard and start over"), QMessageBox::DestructiveRole);
  QPushButton* keep = ask->addButton(Tr("Keep the partial file"), QMessageBox::RejectRole);
  // Enter and Escape both land on keeping, so discarding takes a deliberate click.
  ask->setDefaultButton(keep);
  ask->setEscapeButton(keep);
  connect(ask, &QMessageBox::buttonClicked, this,
          [this, discard, save_path, new_link](QAbstractButton* clicked) {
            if (clicked != discard) return;
            failed_causes_.remove(save_path);
            downloads_->StartOver(new_link, save_path);
            Redraw();
          });
  ask->open();
}

}  // namespace tarnel_desktop
