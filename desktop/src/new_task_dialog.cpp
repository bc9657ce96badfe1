/*
 * Collects links, a file name and a folder, shows problems as the user types, and leaves a checked
 * task behind when accepted. An edit of the links runs OnLinksChanged, which proposes a name,
 * rebuilds the list and schedules a question to the server, while UpdateChecks refreshes the
 * reasons and the choice for existing files after any edit. OnDownload checks everything again and
 * takes part of its decision from the labels and boxes UpdateChecks has just set, so their text
 * and visibility are state, not mere display. Answers from the server arrive later and are matched
 * by a number and the link.
 */
#include "new_task_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "VXLanguage.h"
#include "desktop_text.h"
#include "downloads.h"
#include "message_boxes.h"
#include "units.h"

namespace tarnel_desktop {

namespace {

// Plain text is forced because reasons can quote a folder or link, and Qt would otherwise guess at
// markup in it. The label starts hidden and appears once SetReason gives it a text.
QLabel* ReasonLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor(0xb0, 0x1c, 0x1c));
  label->setPalette(palette);
  label->hide();
  return label;
}

// An empty reason hides the label and clears its text. Both matter, since OnDownload treats a
// non-empty text as a refusal.
void SetReason(QLabel* label, const QString& reason) {
  label->setText(reason);
  label->setAccessibleName(reason);
  label->setVisible(!reason.isEmpty());
}

}  // namespace

QString DefaultDownloadFolder() {
  // XDG_DOWNLOAD_DIR of user-dirs.dirs (the xdg-user-dirs rule), else
  // ~/Downloads. A setting that names the home folder itself (as
  // xdg-user-dirs does for a folder it does not know) gives ~/Downloads.
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  // The folders are compared as QDir objects, so differences of spelling such as a trailing slash
  // do not hide that it is the home folder.
  if (folder.isEmpty() || QDir(folder) == QDir::home()) folder = QDir::homePath() + "/Downloads";
  return folder;
}

// The widgets are filled before the signals are connected, because UpdateChecks touches nearly all
// of them and must not run while some are missing. The closing call of OnLinksChanged sets the
// first state.
NewTaskDialog::NewTaskDialog(QWidget* parent) : QDialog(parent) {
  VXLanguage language;
  // The captions are found by position: 0 for the links, 1 for the name, 2 for the folder and 3
  // for the download button.
  wchar_t** captions = language.GetNewTaskDilogStringTable();
  wchar_t** buttons = language.GetMainDialogButtonStringTable();
  setWindowTitle(QString::fromWCharArray(buttons[0]));
  setAcceptDrops(true);

  links_ = new QPlainTextEdit(this);
  links_->setPlaceholderText(Tr("One link per line"));
  links_->setAccessibleName(QString::fromWCharArray(captions[0]));
  // Tab then moves on to the next field instead of putting a tab character among the links.
  links_->setTabChangesFocus(true);
  links_->setMinimumHeight(110);
  name_ = new QLineEdit(this);
  name_->setAccessibleName(QString::fromWCharArray(captions[1]));
  folder_ = new QLineEdit(this);
  folder_->setAccessibleName(QString::fromWCharArray(captions[2]));
  QSettings settings;
  // The folder of the last accepted task, as OnDownload keeps it, else the default.
  folder_->setText(settings.value("save_folder", DefaultDownloadFolder()).toString());
  auto* choose = new QPushButton(Tr("Choose..."), this);
  choose->setAccessibleName(Tr("Choose the save folder"));
  download_ = new QPushButton(QString::fromWCharArray(captions[3]), this);
  download_->setDefault(true);
  download_->setAccessibleName(QString::fromWCharArray(captions[3]));
  auto* cancel = new QPushButton(Tr("Cancel"), this);
  cancel->setAccessibleName(Tr("Cancel"));
  link_reason_ = ReasonLabel(this, "link_reason");
  name_reason_ = ReasonLabel(this, "name_reason");
  folder_reason_ = ReasonLabel(this, "folder_reason");
  create_folder_ = new QCheckBox(Tr("Create the folder"), this);
  create_folder_->setObjectName("create_folder");
  create_folder_->setAccessibleName(Tr("Create the folder"));
  create_folder_->hide();
  size_ = new QLabel(this);
  size_->setObjectName("size");
  size_->hide();
  list_ = new QListWidget(this);
  list_->setObjectName("links_list");
  list_->setAccessibleName(Tr("Links to download"));
  list_->setMinimumHeight(90);
  list_->hide();
  existing_ = new QGroupBox(Tr("The file exists already"), this);
  existing_->setObjectName("existing");
  existing_text_ = new QLabel(existing_);
  existing_text_->setWordWrap(true);
  rename_ = new QRadioButton(existing_);
  rename_->setObjectName("rename");
  replace_ = new QRadioButton(Tr("Replace it"), existing_);
  replace_->setObjectName("replace");
  skip_ = new QRadioButton(Tr("Skip it"), existing_);
  skip_->setObjectName("skip");
  rename_->setChecked(true);
  rename_->setAccessibleName(Tr("Save as %1").arg(Tr("name (1).ext")));
  replace_->setAccessibleName(replace_->text());
  skip_->setAccessibleName(skip_->text());
  existing_->setAccessibleName(existing_->title());
  auto* existing_layout = new QVBoxLayout(existing_);
  existing_layout->addWidget(existing_text_);
  auto* choices = new QHBoxLayout;
  for (QRadioButton* choice : {rename_, replace_, skip_}) choices->addWidget(choice);
  choices->addStretch(1);
  existing_layout->addLayout(choices);
  existing_->hide();

  auto* form = new QFormLayout;
  auto* link_label = new QLabel(QString::fromWCharArray(captions[0]), this);
  link_label->setBuddy(links_);
  form->addRow(link_label, links_);
  form->addRow(QString(), link_reason_);
  form->addRow(QString(), list_);
  auto* name_label = new QLabel(QString::fromWCharArray(captions[1]), this);
  name_label->setBuddy(name_);
  form->addRow(name_label, name_);
  form->addRow(QString(), name_reason_);
  form->addRow(QString(), size_);
  auto* folder_row = new QHBoxLayout;
  folder_row->addWidget(folder_, 1);
  folder_row->addWidget(choose);
  auto* folder_label = new QLabel(QString::fromWCharArray(captions[2]), this);
  folder_label->setBuddy(folder_);
  form->addRow(folder_label, folder_row);
  form->addRow(QString(), folder_reason_);
  form->addRow(QString(), create_folder_);
  auto* buttons_row = new QHBoxLayout;
  buttons_row->addStretch(1);
  buttons_row->addWidget(download_);
  buttons_row->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(existing_);
  layout->addStretch(1);
  layout->addLayout(buttons_row);
  resize(640, 340);

  connect(links_, &QPlainTextEdit::textChanged, this, &NewTaskDialog::OnLinksChanged);
  connect(choose, &QPushButton::clicked, this, &NewTaskDialog::OnChooseFolder);
  connect(download_, &QPushButton::clicked, this, &NewTaskDialog::OnDownload);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(name_, &QLineEdit::textChanged, this, &NewTaskDialog::UpdateChecks);
  connect(folder_, &QLineEdit::textChanged, this, &NewTaskDialog::UpdateChecks);
  connect(list_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
    // The user's choice is kept by link and not by row, because the list is cleared and rebuilt
    // with each edit of the text. Only links taken out are recorded, so a new link starts checked.
    const QString link = item->data(Qt::UserRole).toString();
    if (item->checkState() == Qt::Checked)
      unchecked_.remove(link);
    else
      unchecked_.insert(link, true);
    UpdateChecks();
  });
  // Each new link restarts the 300 ms wait, so a link typed letter by letter is asked about once,
  // after the last change.
  probe_timer_.setSingleShot(true);
  probe_timer_.setInterval(300);
  connect(&probe_timer_, &QTimer::timeout, this, &NewTaskDialog::Probe);
  OnLinksChanged();
}

// Replacing the text fires textChanged, so the name, the list and the checks follow without a
// further call.
void NewTaskDialog::SetLinks(const QStringList& links) { links_->setPlainText(links.join('\n')); }

// Null turns the questions off. Otherwise the link already shown is asked about as if it had just
// been entered.
void NewTaskDialog::SetNameProbe(Downloads* downloads) {
  downloads_ = downloads;
  if (downloads != nullptr) {
    connect(downloads, &Downloads::nameProbed, this, &NewTaskDialog::OnNameProbed);
    connect(downloads, &Downloads::lengthProbed, this, &NewTaskDialog::OnLengthProbed);
  }
  probe_link_.clear();  // links given before are asked about too
  OnLinksChanged();
}

// Takes a fresh number for the question, which both answers must carry to be accepted.
void NewTaskDialog::Probe() {
  if (downloads_ == nullptr || probe_link_.isEmpty()) return;
  downloads_->ProbeName(++probe_id_, probe_link_);
}

void NewTaskDialog::OnNameProbed(int id, const QString& link, const QString& name) {
  // Only the answer for the link shown now, to a name the user left alone.
  if (id != probe_id_ || link != probe_link_ || name.isEmpty()) return;
  // The field still holding the last proposal means the user has not edited it. If "get" was
  // proposed and the server says "report.pdf", the name changes, but a typed "mine.pdf" stays.
  if (name_->text() != proposed_) return;
  name_->setText(name);
  proposed_ = name;
}

// Unlike the name, the size is shown whatever the user typed, as it overwrites nothing of theirs.
// A negative length means that the server gave none.
void NewTaskDialog::OnLengthProbed(int id, const QString& link, qint64 length) {
  if (id != probe_id_ || link != probe_link_) return;
  size_->setText(length >= 0 ? Tr("Size: %1").arg(BytesText(static_cast<uint64_t>(length)))
                             : Tr("Size: not announced by the server"));
  size_->setAccessibleName(size_->text());
  size_->show();
}

// The three buttons exclude one another, so checking one is enough to clear the others.
void NewTaskDialog::SetExistingChoice(ExistingFile choice) {
  (choice == ExistingFile::kReplace ? replace_
   : choice == ExistingFile::kSkip  ? skip_
                                    : rename_)
      ->setChecked(true);
}

ExistingFile NewTaskDialog::existing_choice() const {
  return replace_->isChecked() ? ExistingFile::kReplace
         : skip_->isChecked()  ? ExistingFile::kSkip
                               : ExistingFile::kRename;
}

// Trailing slashes go so that a file name can be joined with a single one: "/data//" becomes
// "/data". The root "/" is kept, since chopping it would leave an empty folder.
QString NewTaskDialog::Folder() const {
  QString dir = folder_->text().trimmed();
  while (dir.size() > 1 && dir.endsWith('/')) dir.chop(1);
  return dir;
}

// A lone link counts even if it was unchecked earlier in a longer list, because the list is hidden
// then and the user could not check it again.
QStringList NewTaskDialog::ChosenLinks() const {
  QStringList links = LinksOf(links_->toPlainText());
  if (links.size() <= 1) return links;
  QStringList chosen;
  for (const QString& link : links)
    if (!unchecked_.contains(link)) chosen << link;
  return chosen;
}

// Works everything out afresh from the fields, so it can be called at any time and in any order.
// It has no effect on the fields themselves, only on reasons, boxes and labels.
void NewTaskDialog::UpdateChecks() {
  const QStringList links = LinksOf(links_->toPlainText());
  // The first link that cannot be downloaded, and why.
  QString link_reason;
  // Stops at the first bad link and passes over those taken out of the list. The number shown is
  // the link's place among the links found in the text, starting at 1.
  for (int i = 0; i < links.size() && link_reason.isEmpty(); ++i) {
    if (links.size() > 1 && unchecked_.contains(links[i])) continue;
    QString problem = LinkProblem(links[i]);
    if (!problem.isEmpty())
      link_reason = links.size() == 1 ? problem : Tr("Line %1: %2").arg(i + 1).arg(problem);
  }
  SetReason(link_reason_, link_reason);
  // With several links the name field is disabled, so what it holds is not judged.
  SetReason(name_reason_, links.size() == 1 ? NameProblem(name_->text()) : QString());
  if (links.size() != 1) size_->hide();
  const QString folder = Folder();
  // A path that names a file is both missing and not a folder. It gets the sharper reason and no
  // offer to create it, since no folder can be made there.
  const bool missing = !folder.isEmpty() && !QFileInfo(folder).isDir();
  const bool not_folder = missing && QFileInfo(folder).exists();
  SetReason(folder_reason_, not_folder ? Tr("%1 is not a folder").arg(folder)
                            : missing  ? Tr("The folder does not exist")
                                       : QString());
  create_folder_->setVisible(missing && !not_folder);
  // The files that exist already under the names the links take.
  QStringList existing;
  if (!missing && !folder.isEmpty()) {
    if (links.size() == 1) {
      // One link is saved under the name in the field. A name with a problem is not looked up, as
      // its own reason is already shown.
      QString name = name_->text().trimmed();
      if (!name.isEmpty() && NameProblem(name).isEmpty() && QFileInfo::exists(folder + "/" + name))
        existing << name;
    } else {
      for (const QString& link : ChosenLinks()) {
        QString plain = UnwrapLink(link);
        if (plain.isEmpty() || !IsDownloadable(plain)) continue;
        // Several links take the name proposed from each link, which is the same rule the skip
        // choice in OnDownload follows.
        QString name = ProposedName(plain);
        if (QFileInfo::exists(folder + "/" + name)) existing << name;
      }
    }
  }
  // OnDownload reads this visibility to learn whether the user had a choice to make.
  existing_->setVisible(!existing.isEmpty());
  if (!existing.isEmpty()) {
    existing_text_->setText(
        existing.size() == 1
            ? Tr("%1 exists in the folder.").arg(existing[0])
            : Tr("%1 files exist in the folder: %2").arg(existing.size()).arg(existing.join(", ")));
    // For one link the button shows the name that is free now, while for several a sample stands
    // in, as each file would get its own.
    QString renamed = links.size() == 1 ? QFileInfo(FreeName(folder, existing[0])).fileName()
                                        : Tr("name (1).ext");
    rename_->setText(Tr("Save as %1").arg(renamed));
    for (QRadioButton* choice : {rename_, replace_, skip_})
      choice->setAccessibleName(choice->text());
  }
}

// Runs on every edit of the text. The name is settled first, then the list, then the question to
// the server, and UpdateChecks comes last so that it sees the final state of them.
void NewTaskDialog::OnLinksChanged() {
  QStringList links = LinksOf(links_->toPlainText());
  // A name is given for one link only; several links take their answers'.
  name_->setEnabled(links.size() <= 1);
  QString proposed;
  if (links.size() == 1) {
    QString plain = UnwrapLink(links[0]);
    if (IsDownloadable(plain)) proposed = ProposedName(plain);
  }
  // A name still equal to the last proposal follows the link, and an edited one is kept. With
  // "a.zip" proposed and "b.zip" typed, changing the link leaves "b.zip". With no link or several,
  // the proposal is empty and the field is cleared. The comparison needs the old proposal, so
  // proposed_ is updated afterwards.
  if (name_->text() == proposed_ || links.size() != 1) name_->setText(proposed);
  proposed_ = proposed;
  // Several links: one item each, checked unless the user took it out.
  list_->blockSignals(true);
  list_->clear();
  if (links.size() > 1) {
    for (const QString& link : links) {
      QString plain = UnwrapLink(link);
      QString problem = LinkProblem(link);
      // A link that cannot be unwrapped still gets a row, named from its raw text, so that its
      // problem can be seen.
      QString name = ProposedName(plain.isEmpty() ? link : plain);
      QString text = name + "  \u2014  " + link;
      if (!problem.isEmpty()) text += "  (" + problem + ")";
      auto* item = new QListWidgetItem(text, list_);
      // The link is kept as it was entered, because unchecked_ and ChosenLinks compare that form
      // and not the unwrapped one.
      item->setData(Qt::UserRole, link);
      item->setToolTip(problem.isEmpty() ? link : link + "\n" + problem);
      if (!problem.isEmpty()) item->setForeground(QColor(0xb0, 0x1c, 0x1c));
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
      item->setCheckState(unchecked_.contains(link) ? Qt::Unchecked : Qt::Checked);
    }
  }
  list_->setVisible(links.size() > 1);
  list_->blockSignals(false);
  // The server may name the file otherwise: asked once typing pauses.
  QString link = proposed.isEmpty() ? QString() : UnwrapLink(links[0]);
  // An edit that leaves the link the same, such as added blank space, keeps the pending question
  // and the size already shown.
  if (link != probe_link_) {
    probe_link_ = link;
    // If question 4 is out for one link and another is entered, the number becomes 5 here and 6
    // when Probe asks. A late answer 4 is then ignored.
    ++probe_id_;  // an answer for the link before is not wanted any more
    probe_timer_.stop();
    size_->hide();
    if (!link.isEmpty() && downloads_ != nullptr) probe_timer_.start();
  }
  UpdateChecks();
}

void NewTaskDialog::OnChooseFolder() {
  // Cancelling gives an empty string, which leaves the folder as it was.
  QString folder =
      QFileDialog::getExistingDirectory(this, Tr("Choose the save folder"), folder_->text());
  if (!folder.isEmpty()) folder_->setText(folder);
}

// Refusals come first and return with the dialog open. Only when nothing objects are the existing
// files settled, the folder remembered and the dialog accepted.
void NewTaskDialog::OnDownload() {
  const QStringList given = LinksOf(links_->toPlainText());
  const QStringList chosen = ChosenLinks();
  if (given.size() > 1 && chosen.isEmpty()) {
    SetReason(link_reason_, Tr("No link is checked"));
    return;
  }
  // The checks' boxes belong to this dialog.
  SetBoxOwner(this);
  CheckedTask task;
  // Several links go in without those the user took out, while a single one goes in as typed.
  // CheckTask fills the task with the links, folder and path used from here on.
  CheckFailure failure = CheckTask(given.size() > 1 ? chosen.join('\n') : links_->toPlainText(),
                                   name_->text(), folder_->text(), &task);
  // Given back before any return below, so later boxes do not name this dialog as their owner.
  SetBoxOwner(nullptr);
  // Files and folders may have changed since the last edit, and the labels may still hold a
  // message from an earlier press. The tests below rely on the fresh state.
  UpdateChecks();
  if (failure != CheckFailure::kNone) return;
  // The dialog's own refusals: said beside their fields, nothing started.
  if (given.size() == 1 && !name_reason_->text().isEmpty()) {
    name_->setFocus();
    return;
  }
  if (!folder_reason_->text().isEmpty()) {
    // A path that is a file has no visible check box, so it keeps its own reason. A missing folder
    // gets the hint to check the box.
    if (!create_folder_->isVisible() || !create_folder_->isChecked()) {
      SetReason(folder_reason_, create_folder_->isVisible()
                                    ? Tr("The folder does not exist; check \"Create the folder\" "
                                         "to make it")
                                    : folder_reason_->text());
      folder_->setFocus();
      return;
    }
    QDir made;
    // Makes missing parent folders too, and succeeds if the folder has appeared in the meantime.
    if (!made.mkpath(task.folder)) {
      SetReason(folder_reason_, Tr("%1 could not be made").arg(task.folder));
      return;
    }
    // Clears the reason for the missing folder now that it exists, and looks again for existing
    // files in it.
    UpdateChecks();
  }
  // A file that exists is renamed (the default), replaced or skipped;
  // never replaced without the user's word.
  const ExistingFile choice = existing_->isVisible() ? existing_choice() : ExistingFile::kRename;
  if (existing_->isVisible()) {
    // A filled save_path stands for one file with its own name. Skipping it leaves a task without
    // links, renaming moves it to a free name, and replacing keeps the path as it is.
    if (!task.save_path.isEmpty()) {
      if (choice == ExistingFile::kSkip) task.links.clear();
      if (choice == ExistingFile::kRename) task.save_path = FreeName(task.folder, name_->text());
    } else if (choice == ExistingFile::kSkip) {
      QStringList kept;
      // Drops the links whose proposed name is taken and keeps the rest, so one existing file does
      // not stop the others.
      for (const QString& link : task.links)
        if (!QFileInfo::exists(task.folder + "/" + ProposedName(link))) kept << link;
      task.links = kept;
    } else {
      // Renaming needs no work here and leaves overwrite false.
      task.overwrite = choice == ExistingFile::kReplace;
    }
  }
  // Shown as they will be downloaded: wrapped links unwrapped.
  if (given.size() == 1) {
    // Silenced because the new text would run OnLinksChanged, which could change the name and
    // start another question just as the dialog closes. If the file was skipped there are no links
    // left, and the given one stays shown.
    links_->blockSignals(true);
    links_->setPlainText(task.links.isEmpty() ? given.join('\n') : task.links.join('\n'));
    links_->blockSignals(false);
  }
  QSettings().setValue("save_folder", task.folder);
  // Stored before accept(), which ends the dialog and lets its caller read the result.
  task_ = task;
  accept();
}

// Without this acceptance Qt delivers no drop, so dragged things with neither text nor links are
// refused here.
void NewTaskDialog::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasText() || event->mimeData()->hasUrls()) event->acceptProposedAction();
}

// Dropped links are added after those already entered. Data that offers both forms is read as
// URLs, since the text may be only a title.
void NewTaskDialog::dropEvent(QDropEvent* event) {
  QStringList links = LinksOf(links_->toPlainText());
  if (event->mimeData()->hasUrls()) {
    for (const QUrl& url : event->mimeData()->urls()) links << url.toString();
  } else {
    links << LinksOf(event->mimeData()->text());
  }
  // Writes the whole list back one link to a line, which also runs the usual checks on the new
  // ones.
  SetLinks(links);
  event->acceptProposedAction();
}

}  // namespace tarnel_desktop
