/*
 * Builds the dialog and keeps its name field in step with the links typed, then turns the input
 * into a CheckedTask. An edit of the links runs OnLinksChanged, which proposes a name from a
 * single link and starts a timer; Probe then asks for the server's name and OnNameProbed fills it
 * in. The name last proposed, the link asked about and a running number decide whether an answer
 * or a new proposal may still replace the text. OnDownload stores the task only when its checks
 * pass.
 */
#include "new_task_dialog.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

#include "VXLanguage.h"
#include "desktop_text.h"
#include "downloads.h"
#include "message_boxes.h"

namespace tarnel_desktop {

// Blocks the calling thread for up to two seconds. A tool that is missing, slow, failing or prints
// nothing leads to the fallback under the home folder.
QString DefaultDownloadFolder() {
  QProcess ask;
  ask.start("xdg-user-dir", {"DOWNLOAD"});
  if (ask.waitForFinished(2000) && ask.exitStatus() == QProcess::NormalExit &&
      ask.exitCode() == 0) {
    QString folder = QString::fromLocal8Bit(ask.readAllStandardOutput()).trimmed();
    if (!folder.isEmpty()) return folder;
  }
  return QDir::homePath() + "/Downloads";
}

NewTaskDialog::NewTaskDialog(QWidget* parent) : QDialog(parent) {
  VXLanguage language;
  wchar_t** captions = language.GetNewTaskDilogStringTable();
  wchar_t** buttons = language.GetMainDialogButtonStringTable();
  setWindowTitle(QString::fromWCharArray(buttons[0]));
  setAcceptDrops(true);

  links_ = new QPlainTextEdit(this);
  links_->setPlaceholderText(Tr("One link per line"));
  links_->setAccessibleName(QString::fromWCharArray(captions[0]));
  links_->setTabChangesFocus(true);
  links_->setMinimumHeight(110);
  name_ = new QLineEdit(this);
  name_->setAccessibleName(QString::fromWCharArray(captions[1]));
  folder_ = new QLineEdit(this);
  folder_->setAccessibleName(QString::fromWCharArray(captions[2]));
  QSettings settings;
  folder_->setText(settings.value("save_folder", DefaultDownloadFolder()).toString());
  auto* choose = new QPushButton(Tr("Choose..."), this);
  choose->setAccessibleName(Tr("Choose the save folder"));
  download_ = new QPushButton(QString::fromWCharArray(captions[3]), this);
  download_->setDefault(true);
  download_->setAccessibleName(QString::fromWCharArray(captions[3]));
  auto* cancel = new QPushButton(Tr("Cancel"), this);
  cancel->setAccessibleName(Tr("Cancel"));

  auto* form = new QFormLayout;
  auto* link_label = new QLabel(QString::fromWCharArray(captions[0]), this);
  link_label->setBuddy(links_);
  form->addRow(link_label, links_);
  auto* name_label = new QLabel(QString::fromWCharArray(captions[1]), this);
  name_label->setBuddy(name_);
  form->addRow(name_label, name_);
  auto* folder_row = new QHBoxLayout;
  folder_row->addWidget(folder_, 1);
  folder_row->addWidget(choose);
  auto* folder_label = new QLabel(QString::fromWCharArray(captions[2]), this);
  folder_label->setBuddy(folder_);
  form->addRow(folder_label, folder_row);
  auto* buttons_row = new QHBoxLayout;
  buttons_row->addStretch(1);
  buttons_row->addWidget(download_);
  buttons_row->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(buttons_row);
  resize(620, 300);

  connect(links_, &QPlainTextEdit::textChanged, this, &NewTaskDialog::OnLinksChanged);
  connect(choose, &QPushButton::clicked, this, &NewTaskDialog::OnChooseFolder);
  connect(download_, &QPushButton::clicked, this, &NewTaskDialog::OnDownload);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  probe_timer_.setSingleShot(true);
  probe_timer_.setInterval(300);
  connect(&probe_timer_, &QTimer::timeout, this, &NewTaskDialog::Probe);
  // Run once by hand to bring the name field and the probe state in line with the still empty
  // links.
  OnLinksChanged();
}

void NewTaskDialog::SetLinks(const QStringList& links) { links_->setPlainText(links.join('\n')); }

// With null, names come from the links alone, since neither the timer nor Probe does anything
// without downloads_.
void NewTaskDialog::SetNameProbe(Downloads* downloads) {
  downloads_ = downloads;
  if (downloads != nullptr)
    connect(downloads, &Downloads::nameProbed, this, &NewTaskDialog::OnNameProbed);
  probe_link_.clear();  // links given before are asked about too
  OnLinksChanged();
}

void NewTaskDialog::Probe() {
  if (downloads_ == nullptr || probe_link_.isEmpty()) return;
  // The number is raised before asking, so the answer carries the current one and answers to
  // earlier questions no longer match.
  downloads_->ProbeName(++probe_id_, probe_link_);
}

void NewTaskDialog::OnNameProbed(int id, const QString& link, const QString& name) {
  // Only the answer for the link shown now, to a name the user left alone.
  if (id != probe_id_ || link != probe_link_ || name.isEmpty()) return;
  // A text that differs from the last proposal was typed by the user and stays.
  if (name_->text() != proposed_) return;
  name_->setText(name);
  // Remembered as the proposal, so that a later change of link may still replace it.
  proposed_ = name;
}

void NewTaskDialog::OnLinksChanged() {
  QStringList links = LinksOf(links_->toPlainText());
  // A name is given for one link only; several links take their answers'.
  name_->setEnabled(links.size() <= 1);
  QString proposed;
  if (links.size() == 1) {
    QString plain = UnwrapLink(links[0]);
    if (IsDownloadable(plain)) proposed = ProposedName(plain);
  }
  // A typed name survives only while there is exactly one link. If the proposal goes from a.zip to
  // b.zip, a field still reading a.zip becomes b.zip, while one reading mine.zip stays; adding a
  // second link empties the field in both cases.
  if (name_->text() == proposed_ || links.size() != 1) name_->setText(proposed);
  proposed_ = proposed;
  // The server may name the file otherwise: asked once typing pauses.
  QString link = proposed.isEmpty() ? QString() : UnwrapLink(links[0]);
  // Edits that leave the link as it was, such as added blank lines, neither restart the timer nor
  // make a pending answer stale.
  if (link != probe_link_) {
    probe_link_ = link;
    ++probe_id_;  // an answer for the link before is not wanted any more
    probe_timer_.stop();
    if (!link.isEmpty() && downloads_ != nullptr) probe_timer_.start();
  }
}

void NewTaskDialog::OnChooseFolder() {
  QString folder =
      QFileDialog::getExistingDirectory(this, Tr("Choose the save folder"), folder_->text());
  // A cancelled chooser returns an empty string, which leaves the folder as it was.
  if (!folder.isEmpty()) folder_->setText(folder);
}

void NewTaskDialog::OnDownload() {
  // The checks' boxes belong to this dialog.
  SetBoxOwner(this);
  CheckedTask task;
  CheckFailure failure = CheckTask(links_->toPlainText(), name_->text(), folder_->text(), &task);
  SetBoxOwner(nullptr);
  // A failed check leaves the dialog open with its texts, and neither the folder nor the task is
  // stored.
  if (failure != CheckFailure::kNone) return;
  // Shown as they will be downloaded: wrapped links unwrapped.
  links_->blockSignals(true);
  // With signals blocked OnLinksChanged does not run, so the name just checked is not proposed
  // anew and no probe starts.
  links_->setPlainText(task.links.join('\n'));
  links_->blockSignals(false);
  QSettings().setValue("save_folder", task.folder);
  // Set before accept(), because whoever reacts to the acceptance reads task().
  task_ = task;
  accept();
}

void NewTaskDialog::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasText() || event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void NewTaskDialog::dropEvent(QDropEvent* event) {
  QStringList links = LinksOf(links_->toPlainText());
  // URLs are preferred when a drag carries both forms. They are added to the links already
  // entered, and SetLinks then runs OnLinksChanged through the text change.
  if (event->mimeData()->hasUrls()) {
    for (const QUrl& url : event->mimeData()->urls()) links << url.toString();
  } else {
    links << LinksOf(event->mimeData()->text());
  }
  SetLinks(links);
  event->acceptProposedAction();
}

}  // namespace tarnel_desktop
