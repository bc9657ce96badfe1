/*
 * Keeps the window's preferences in QSettings and lets the user edit them in a tabbed dialog.
 * Load() reads them with defaults and limits, and Save() writes them back under the same keys. The
 * dialog fills its controls from one WindowSettings and hands back an edited copy through
 * settings(), leaving it to the caller to save that. The network page is the exception: it loads
 * and saves its own values, and a problem there keeps the dialog open. The language is applied
 * apart from the rest, through the environment.
 */
#include "window_settings.h"

#include <stdlib.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "desktop_text.h"
#include "network_page.h"
#include "new_task_dialog.h"
#include "remote_control.h"

namespace tarnel_desktop {
namespace {

const char* LanguageKey(Language language) {
  return language == Language::kEnglish ? "en" : language == Language::kChinese ? "zh" : "system";
}

// The inverse of LanguageKey(). A key it does not know, such as "fr", means following the system.
Language LanguageOf(const QString& key) {
  return key == "en" ? Language::kEnglish : key == "zh" ? Language::kChinese : Language::kSystem;
}

// i has to be below kFileTypeCount; the same number is the type's index in the type_folders
// arrays.
FileType TypeAt(int i) { return static_cast<FileType>(i); }

}  // namespace

// QSettings without arguments finds its store by the organisation and application names set on
// QCoreApplication, so those must be set before this is called. Keys and time formats have to
// match Save().
WindowSettings WindowSettings::Load() {
  QSettings s;
  WindowSettings out;
  // The user's download folder is asked of xdg-user-dir (a process) only
  // when none is remembered.
  out.folder =
      s.contains("save_folder") ? s.value("save_folder").toString() : DefaultDownloadFolder();
  out.ask_where_to_save = s.value("handover/open_dialog", false).toBool();
  // The defaults stand in only for a missing key. A stored text that is no number becomes 0 and is
  // then raised to 1, not to 8.
  out.connections = qBound(1, s.value("connections", 8).toInt(), kMostConnections);
  out.at_once = qBound(1, s.value("queue/at_once", 4).toInt(), kMostAtOnce);
  out.speed_limit_kib = qMax(0, s.value("speed_limit", 0).toInt());
  out.notifications = s.value("notifications", true).toBool();
  out.watch_clipboard = s.value("clipboard/watch", false).toBool();
  out.start_minimised = s.value("window/start_minimised", false).toBool();
  out.language = LanguageOf(s.value("language", "system").toString());
  out.remote_control = s.value("remote/enabled", false).toBool();
  out.remote_port = qBound(0, s.value("remote/port", 6800).toInt(), 65535);
  // A missing key gives an empty string, which FolderFor() takes as "use the default folder".
  for (int i = 0; i < kFileTypeCount; ++i)
    out.type_folders[i] = s.value(QString("type_folder/") + FileTypeKey(TypeAt(i))).toString();
  out.schedule.start_enabled = s.value("schedule/start", false).toBool();
  out.schedule.start_at =
      QTime::fromString(s.value("schedule/start_at", "01:00").toString(), "HH:mm");
  out.schedule.stop_enabled = s.value("schedule/stop", false).toBool();
  out.schedule.stop_at =
      QTime::fromString(s.value("schedule/stop_at", "07:00").toString(), "HH:mm");
  return out;
}

// Every key is written, defaults included. From then on save_folder exists, so Load() no longer
// asks the system for the download folder, even if the user never chose one.
void WindowSettings::Save() const {
  QSettings s;
  s.setValue("save_folder", folder);
  s.setValue("handover/open_dialog", ask_where_to_save);
  s.setValue("connections", connections);
  s.setValue("queue/at_once", at_once);
  s.setValue("speed_limit", speed_limit_kib);
  s.setValue("notifications", notifications);
  s.setValue("clipboard/watch", watch_clipboard);
  s.setValue("window/start_minimised", start_minimised);
  s.setValue("language", LanguageKey(language));
  s.setValue("remote/enabled", remote_control);
  s.setValue("remote/port", remote_port);
  for (int i = 0; i < kFileTypeCount; ++i)
    s.setValue(QString("type_folder/") + FileTypeKey(TypeAt(i)), type_folders[i]);
  s.setValue("schedule/start", schedule.start_enabled);
  s.setValue("schedule/start_at", schedule.start_at.toString("HH:mm"));
  s.setValue("schedule/stop", schedule.stop_enabled);
  s.setValue("schedule/stop_at", schedule.stop_at.toString("HH:mm"));
}

// kOther is answered before the array is read, so files of no known kind go to the default folder
// whatever type_folders holds.
QString WindowSettings::FolderFor(const QString& name) const {
  const FileType type = TypeOfName(name);
  if (type == FileType::kOther) return folder;
  const QString& own = type_folders[static_cast<int>(type)];
  return own.isEmpty() ? folder : own;
}

// Reads its one key directly instead of calling Load(), which may start a process to find the
// download folder. With kSystem the environment is left untouched; otherwise an LC_ALL already set
// is overwritten.
void ApplyLanguageSetting() {
  const Language language = LanguageOf(QSettings().value("language", "system").toString());
  if (language == Language::kSystem) return;
  // The rule reads LC_ALL first; the rest of the locale is left as it was.
  setenv("LC_ALL", language == Language::kChinese ? "zh_CN.UTF-8" : "C.UTF-8", 1);
}

// Copies settings into base_, from which settings() starts again later. store may be null: the
// Network tab then holds only a line of text, and network_page_ is not created here. The controls
// belong to their pages and the pages to the dialog, so Qt deletes them with it.
SettingsDialog::SettingsDialog(const WindowSettings& settings, QWidget* parent, SecretStore* store)
    : QDialog(parent), base_(settings) {
  setObjectName("settings_dialog");
  setWindowTitle(Tr("Settings"));
  auto* tabs = new QTabWidget(this);

  auto* general = new QWidget(tabs);
  auto* general_form = new QFormLayout(general);
  folder_ = new QLineEdit(settings.folder, general);
  folder_->setAccessibleName(Tr("Default folder"));
  auto* choose = new QPushButton(Tr("Choose..."), general);
  connect(choose, &QPushButton::clicked, this, [this] {
    QString chosen =
        QFileDialog::getExistingDirectory(this, Tr("Choose the save folder"), folder_->text());
    // A cancelled chooser returns an empty string, which must not wipe the folder typed so far.
    if (!chosen.isEmpty()) folder_->setText(chosen);
  });
  auto* folder_row = new QHBoxLayout;
  folder_row->addWidget(folder_, 1);
  folder_row->addWidget(choose);
  general_form->addRow(Tr("Default folder:"), folder_row);
  ask_ = new QCheckBox(Tr("Ask where to save links handed over or copied"), general);
  ask_->setChecked(settings.ask_where_to_save);
  general_form->addRow(ask_);
  notifications_ = new QCheckBox(Tr("Notify when a download finishes or fails"), general);
  notifications_->setChecked(settings.notifications);
  general_form->addRow(notifications_);
  clipboard_ = new QCheckBox(Tr("Watch the clipboard"), general);
  clipboard_->setChecked(settings.watch_clipboard);
  general_form->addRow(clipboard_);
  minimised_ = new QCheckBox(Tr("Start minimised"), general);
  minimised_->setChecked(settings.start_minimised);
  general_form->addRow(minimised_);
  remote_ = new QCheckBox(Tr("Remote control (aria2 JSON-RPC)"), general);
  remote_->setAccessibleName(remote_->text());
  remote_->setChecked(settings.remote_control);
  general_form->addRow(remote_);
  remote_port_ = new QSpinBox(general);
  remote_port_->setRange(1, 65535);
  remote_port_->setValue(settings.remote_port);
  remote_port_->setAccessibleName(Tr("Remote control port"));
  general_form->addRow(Tr("Port (loopback only):"), remote_port_);
  secret_ = new QLineEdit(general);
  secret_->setReadOnly(true);
  secret_->setAccessibleName(Tr("Remote control secret"));
  general_form->addRow(Tr("Secret:"), secret_);
  // The secret is made when first needed: shown once the control is on.
  auto show_secret = [this] {
    QString why;
    const QString secret = remote_->isChecked() ? WindowSecret(&why) : QString();
    // When no secret could be had, the field shows the reason in its place; with the control off
    // both are empty and the field is cleared.
    secret_->setText(secret.isEmpty() ? why : secret);
    remote_port_->setEnabled(remote_->isChecked());
    secret_->setEnabled(remote_->isChecked());
  };
  connect(remote_, &QCheckBox::toggled, this, show_secret);
  // toggled is emitted only on a change, and the box was set before the connection was made, so
  // the first state has to be shown by hand. The port and secret fields must exist by now.
  show_secret();
  language_ = new QComboBox(general);
  // The order of the items must be that of the Language values: the index is set from the enum
  // below and cast back to it in settings().
  language_->addItem(Tr("Follow the system"));
  language_->addItem("English");
  language_->addItem(QString::fromUtf8("中文 (简体)"));
  language_->setCurrentIndex(static_cast<int>(settings.language));
  language_->setAccessibleName(Tr("Language"));
  general_form->addRow(Tr("Language (at the next start):"), language_);
  tabs->addTab(general, Tr("General"));

  auto* transfers = new QWidget(tabs);
  auto* transfer_form = new QFormLayout(transfers);
  connections_ = new QSpinBox(transfers);
  connections_->setRange(1, WindowSettings::kMostConnections);
  connections_->setValue(settings.connections);
  connections_->setAccessibleName(Tr("Connections per download"));
  connections_->setToolTip(Tr("Files of 8 MiB or more are split over this many connections"));
  transfer_form->addRow(Tr("Connections per download:"), connections_);
  at_once_ = new QSpinBox(transfers);
  at_once_->setRange(1, WindowSettings::kMostAtOnce);
  at_once_->setValue(settings.at_once);
  at_once_->setAccessibleName(Tr("Downloads at once"));
  transfer_form->addRow(Tr("Downloads at once:"), at_once_);
  limit_ = new QSpinBox(transfers);
  limit_->setRange(0, 1000000);
  limit_->setSingleStep(64);
  limit_->setSuffix(" KiB/s");
  // A spin box shows this text in place of its minimum, so the range has to begin at 0, the value
  // that stands for no limit.
  limit_->setSpecialValueText(Tr("No limit"));
  limit_->setValue(settings.speed_limit_kib);
  limit_->setAccessibleName(Tr("Speed limit"));
  transfer_form->addRow(Tr("Speed limit:"), limit_);
  start_on_ = new QCheckBox(Tr("Start the queue at"), transfers);
  start_on_->setChecked(settings.schedule.start_enabled);
  start_at_ = new QTimeEdit(settings.schedule.start_at, transfers);
  start_at_->setDisplayFormat("HH:mm");
  start_at_->setAccessibleName(Tr("Start the queue at"));
  transfer_form->addRow(start_on_, start_at_);
  stop_on_ = new QCheckBox(Tr("Stop the queue at"), transfers);
  stop_on_->setChecked(settings.schedule.stop_enabled);
  stop_at_ = new QTimeEdit(settings.schedule.stop_at, transfers);
  stop_at_->setDisplayFormat("HH:mm");
  stop_at_->setAccessibleName(Tr("Stop the queue at"));
  transfer_form->addRow(stop_on_, stop_at_);
  tabs->addTab(transfers, Tr("Transfers"));

  auto* types = new QWidget(tabs);
  auto* types_form = new QFormLayout(types);
  types_form->addRow(new QLabel(Tr("A folder of its own for each kind of file (empty: the "
                                   "default folder)"),
                                types));
  for (int i = 0; i < kFileTypeCount; ++i) {
    type_folders_[i] = new QLineEdit(settings.type_folders[i], types);
    type_folders_[i]->setAccessibleName(FileTypeText(TypeAt(i)));
    // An empty field shows the folder its files would go to, as it was when the dialog opened.
    type_folders_[i]->setPlaceholderText(settings.folder);
    types_form->addRow(FileTypeText(TypeAt(i)) + ":", type_folders_[i]);
  }
  tabs->addTab(types, Tr("File types"));

  auto* network = new QWidget(tabs);
  network->setObjectName("network_page");
  auto* network_layout = new QVBoxLayout(network);
  if (store != nullptr) {
    network_page_ = new NetworkPage(store, network);
    QSettings kept;
    network_page_->Load(kept);
    network_problem_ = new QLabel(network);
    // As plain text, a message containing characters such as < is shown as it is and not read as
    // markup.
    network_problem_->setTextFormat(Qt::PlainText);
    network_problem_->setWordWrap(true);
    network_problem_->hide();
    network_layout->addWidget(network_page_);
    network_layout->addWidget(network_problem_);
  } else {
    network_layout->addWidget(new QLabel(Tr("Downloads connect directly."), network));
  }
  network_layout->addStretch(1);
  tabs->addTab(network, Tr("Network"));
  tabs_ = tabs;

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText(Tr("OK"));
  buttons->button(QDialogButtonBox::Cancel)->setText(Tr("Cancel"));
  // accept() is virtual, so the pointer to QDialog's version still calls SettingsDialog::accept(),
  // and OK passes through the network page's check.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs);
  setMinimumWidth(560);  // room for a folder's path
  layout->addWidget(buttons);
}

// The network page writes its values here, straight to QSettings, while the other tabs' values
// wait for the caller to fetch them with settings(). If the page reports a problem, the message is
// shown and the base accept() is not called, so the dialog stays open. A later success clears and
// hides the old message.
void SettingsDialog::accept() {
  if (network_page_ != nullptr) {
    QSettings kept;
    const QString problem = network_page_->Save(kept);
    network_problem_->setText(problem);
    network_problem_->setVisible(!problem.isEmpty());
    if (!problem.isEmpty()) {
      // setCurrentWidget() needs the tab's own page, which is the parent the network page was
      // created with, not the network page itself.
      tabs_->setCurrentWidget(network_page_->parentWidget());
      return;
    }
  }
  QDialog::accept();
}

// Starts from base_ so that a setting without a control in the dialog keeps its value. It only
// reads the controls and can be called after the dialog has closed, as long as the object exists.
WindowSettings SettingsDialog::settings() const {
  WindowSettings out = base_;
  out.folder = folder_->text().trimmed();
  // A default folder left blank, or made of spaces only, falls back to the one the dialog was
  // opened with, because FolderFor() has nothing further to fall back on.
  if (out.folder.isEmpty()) out.folder = base_.folder;
  out.ask_where_to_save = ask_->isChecked();
  out.connections = connections_->value();
  out.at_once = at_once_->value();
  out.speed_limit_kib = limit_->value();
  out.notifications = notifications_->isChecked();
  out.watch_clipboard = clipboard_->isChecked();
  out.start_minimised = minimised_->isChecked();
  out.language = static_cast<Language>(language_->currentIndex());
  out.remote_control = remote_->isChecked();
  out.remote_port = remote_port_->value();
  // Here blank is a valid answer: a type's field emptied by the user sends that kind of file to
  // the default folder again.
  for (int i = 0; i < kFileTypeCount; ++i) out.type_folders[i] = type_folders_[i]->text().trimmed();
  out.schedule.start_enabled = start_on_->isChecked();
  out.schedule.start_at = start_at_->time();
  out.schedule.stop_enabled = stop_on_->isChecked();
  out.schedule.stop_at = stop_at_->time();
  return out;
}

}  // namespace tarnel_desktop
