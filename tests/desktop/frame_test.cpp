// The window's frame and session on Qt's offscreen platform, against the
// loopback test server: the new-task dialog's refusals and choices, the
// question asked on close, a quit with a download running and its
// continuation at the next start, failures kept across a restart, the menu
// bar, the About box, the command line, the units and Qt's own
// translations.
#include "frame.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QtTest>
#include <functional>
#include <memory>

#include "DownloadSnapshot.h"
#include "desktop_text.h"
#include "file_actions.h"
#include "main_window.h"
#include "message_boxes.h"
#include "new_task_dialog.h"
#include "session.h"
#include "single_instance.h"
#include "task_checks.h"
#include "task_model.h"
#include "test_server.h"
#include "units.h"
#include "window_test_home.h"

using tarnel_desktop::CloseChoice;
using tarnel_desktop::ExistingFile;
using tarnel_desktop::MainWindow;
using tarnel_desktop::NewTaskDialog;
using tarnel_desktop::View;

// Drives the desktop program's dialogs, main window and helper functions from QtTest slots, with a
// loopback server whose answers can be held behind a gate. A modal dialog blocks the code that
// opens it, so a Watch is armed first and acts from inside the dialog's own event loop. One
// temporary home serves the whole run: init() resets the settings and the recorded box texts
// before every test and data row, while files in the save folder stay. The metatypes declared here
// let the two enums travel through data columns.
Q_DECLARE_METATYPE(tarnel_desktop::ExistingFile)
Q_DECLARE_METATYPE(tarnel_desktop::CloseChoice)

namespace {

// A watch for a modal widget: ends when it has acted, or with this object.
class Watch {
 public:
  // Takes over the timer. The caller has to keep the Watch in a variable until the dialog has been
  // dealt with, since its end also ends the polling.
  explicit Watch(QTimer* poll) : poll_(poll) {}
  // Declaring the move removes the copy, so two watches cannot own one timer.
  Watch(Watch&&) = default;
  // A watch whose dialog never came still has a live timer, which must not go on to answer a later
  // dialog. After a finished one the pointer may be null, and deleting null does nothing.
  ~Watch() { delete poll_.data(); }

 private:
  // Turns null by itself when the timer's deferred deletion has run, which prevents a second
  // delete.
  QPointer<QTimer> poll_;
};

// Runs act on the modal widget of type T named name once it is open,
// looking for it at each turn of the event loop; gives up after tries
// turns (the caller's checks fail then).
template <typename T>
[[nodiscard]] Watch WhenOpen(const char* name, std::function<void(T*)> act, int tries = 5000) {
  auto* poll = new QTimer;
  // The lambda's captures are const copies, so the count sits behind a shared pointer where it can
  // be lowered.
  auto left = std::make_shared<int>(tries);
  QObject::connect(poll, &QTimer::timeout, [=] {
    // The cast gives null both when nothing modal is open and when the modal widget is of another
    // type, and either case is waited out.
    auto* widget = qobject_cast<T*>(QApplication::activeModalWidget());
    // An empty name accepts any widget of type T, as the new-task dialog's callers do.
    if (widget != nullptr && *name != '\0' && widget->objectName() != name) widget = nullptr;
    // With tries at 2, the first empty turn lowers the count to 1 and returns; the second lowers
    // it to 0 and falls through, so the timer stops and act is not run.
    if (widget == nullptr && --*left > 0) return;
    // Stopped before act runs, because act may spin the event loop and would otherwise be entered
    // again. The deletion is deferred since this code runs inside the timer's own signal.
    poll->stop();
    poll->deleteLater();
    if (widget != nullptr) act(widget);
  });
  // One turn a millisecond at the fastest, so the default 5000 tries last about five seconds or
  // longer.
  poll->start(1);
  return Watch(poll);
}

// Clicks the button named button of the close question, ticking "Remember
// my choice" first when remember.
[[nodiscard]] Watch AnswerClose(const QString& button, bool remember, bool* asked) {
  *asked = false;
  // The lambda copies the asked pointer, so the flag it points to has to outlive the returned
  // Watch.
  return WhenOpen<QMessageBox>("close_question", [=](QMessageBox* box) {
    *asked = true;
    // The tick comes first because the click ends the question, and a later tick would no longer
    // count.
    if (remember) box->checkBox()->setChecked(true);
    for (QAbstractButton* b : box->buttons())
      if (b->objectName() == button) b->click();
  });
}

// Gives the same bytes for the same size. Index 0 is 'A', 1 is 'N' and 7 is 'O' ((91 + 1) % 26 =
// 14). Without i / 7 the text would just alternate between A and N. The pattern repeats every 182
// bytes, and 32768 % 182 is 8, so a 32 KiB piece written one place off shows up as a difference.
std::string Body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('A' + (i * 13 + i / 7) % 26);
  return body;
}

// A file that cannot be opened reads like an empty one, so a comparison with real content fails in
// both cases.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The text of the State column of the row named name, in the All view.
QString StateOf(MainWindow& window, const QString& name) {
  // Rows come from the table's own model, so the window must show a view that includes the row.
  // The first match in column 0 wins, and the state is taken from the last column.
  QAbstractItemModel* model = window.table()->model();
  for (int r = 0; r < model->rowCount(); ++r)
    if (model->index(r, 0).data().toString() == name)
      return model->index(r, model->columnCount() - 1).data().toString();
  // No such row yet: the empty text matches no expected state, so a polling caller keeps waiting.
  return QString();
}

// True once no job is starting or running, whether the jobs succeeded or failed; callers check the
// outcome themselves.
bool AllEnded(MainWindow& window) {
  const std::vector<tarnel_desktop::Job>& jobs = window.downloads()->jobs();
  // No job at all does not count as ended, or a poll begun before the job is listed would pass at
  // once.
  if (jobs.empty()) return false;
  for (const tarnel_desktop::Job& job : jobs)
    if (job.state == tarnel_desktop::JobState::kStarting ||
        job.state == tarnel_desktop::JobState::kRunning)
      return false;
  return true;
}

}  // namespace

// QtTest finds the tests through the private slots, so a new test has to be declared here to run.
// A slot ending in _data fills the rows for its namesake, which then runs once for each row.
class FrameTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init();
  void linkProblemsSayWhy_data();
  void linkProblemsSayWhy();
  void dialogRefusesANameBesideItsField_data();
  void dialogRefusesANameBesideItsField();
  void missingFolderIsOfferedForCreation();
  void existingFileIsRenamedReplacedOrSkipped_data();
  void existingFileIsRenamedReplacedOrSkipped();
  void existingFileIsNeverReplacedSilently();
  void severalLinksAreListedWithCheckBoxes();
  void answersNameAndSizeAreShownAsTheyArrive();
  void closeQuestionAndItsRememberedAnswer_data();
  void closeQuestionAndItsRememberedAnswer();
  void closingWithADownloadRunningAsksFirst();
  void quitThenRestartContinuesToAnIdenticalFile();
  void failedRowsKeepTheirCauseAcrossARestart();
  void menuBarHasTheStandardShortcuts();
  void pasteOpensTheDialogWithTheClipboardsLinks();
  void aboutBoxNamesVersionLicenceAndLibraries();
  void toolbarHasIconsAndTextsAndNeverHidesTheSpeedLimit();
  void commandLineKeepsOnlyLinks_data();
  void commandLineKeepsOnlyLinks();
  void helpAndVersionAnswerOnTheTerminal_data();
  void helpAndVersionAnswerOnTheTerminal();
  void unitsAreOneSystem_data();
  void unitsAreOneSystem();
  void qtsOwnButtonsAreChineseInChinese();
  void defaultFolderIsTheUsersDownloadFolder_data();
  void defaultFolderIsTheUsersDownloadFolder();
  void failureNotificationNamesTheFile();
  void linkWithAQueryShowsTheNameItIsSavedUnder();
  void progressTextKeepsTheTextColourOverTheFill();

 private:
  // The folder is deleted along with this object, so it is a member and not a local of
  // initTestCase().
  std::unique_ptr<QTemporaryDir> home_;
  // Shared by the tests and put back as the "save_folder" setting by init(). Files made here by
  // one test are still there for the next, so names have to differ between tests or be expected.
  QString downloads_;
  // Texts of the message boxes seen since init(). Tests check that it is empty to show that a
  // refusal was given inside the dialog.
  QStringList boxes_;
};

void FrameTest::initTestCase() {
  home_ = std::make_unique<QTemporaryDir>();
  QVERIFY(home_->isValid());
  downloads_ = tarnel_test::EnterWindowTestHome(*home_, "tarnel-desktop-frame-test");
  tarnel_desktop::InstallMessageBoxes();
  tarnel_desktop::SetBoxObserver([this](QWidget*, const QString&, const QString& text) {
    boxes_ << text;
    // Nobody is there to press a button, so an open message box is accepted at once; otherwise it
    // would block the run. Other modal widgets are left alone by the cast.
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
  });
}

void FrameTest::cleanupTestCase() {
  // The observer captures this object, so it is taken out before the object goes.
  tarnel_desktop::SetBoxObserver(nullptr);
  tarnel_desktop::UninstallMessageBoxes();
}

void FrameTest::init() {
  // A setting stored by one test must not steer the next. clear() drops the save folder too, so it
  // is written again right after.
  QSettings().clear();
  QSettings().setValue("save_folder", downloads_);
  boxes_.clear();
}

void FrameTest::linkProblemsSayWhy_data() {
  QTest::addColumn<QString>("link");
  QTest::addColumn<QString>("reason");  // a part of it; empty: none
  QTest::newRow("http") << "http://127.0.0.1:8080/a.zip"
                        << "";
  QTest::newRow("https, IPv6 and port") << "https://[::1]:443/a.zip"
                                        << "";
  QTest::newRow("a host name") << "http://files.example.test/a.zip"
                               << "";
  QTest::newRow("user info") << "http://me@127.0.0.1/a.zip"
                             << "";
  QTest::newRow("ftp") << "ftp://127.0.0.1/a.zip"
                       << "scheme ftp:";
  QTest::newRow("no scheme") << "127.0.0.1/a.zip"
                             << "no scheme";
  QTest::newRow("no host") << "http:///a.zip"
                           << "no host";
  QTest::newRow("blank in the host") << "http://exa mple/a.zip"
                                     << "\"exa mple\" is not a host";
  QTest::newRow("underscore in the host") << "http://a_b.test/x"
                                          << "is not a host";
  QTest::newRow("open IPv6 bracket") << "http://[::1/x"
                                     << "is not a host";
  // Valid ports run from 1 to 65535, so this row and the next lie just below and well above the
  // range.
  QTest::newRow("port 0") << "http://127.0.0.1:0/a.zip"
                          << "port \"0\"";
  QTest::newRow("port too big") << "http://127.0.0.1:99999/a.zip"
                                << "port \"99999\"";
  // The second character is the letter o, not a zero.
  QTest::newRow("port not a number") << "http://127.0.0.1:8o/a.zip"
                                     << "port \"8o\"";
  QTest::newRow("port empty") << "http://127.0.0.1:/a.zip"
                              << "port is empty";
  // Percent signs are not Base64 characters, so there is no inner link to judge.
  QTest::newRow("wrapped, not decodable") << "thunder://%%%"
                                          << "could not be decoded";
}

// Checks the function alone and then the dialog on the same link, so that the two cannot drift
// apart.
void FrameTest::linkProblemsSayWhy() {
  QFETCH(QString, link);
  QFETCH(QString, reason);
  QString problem = tarnel_desktop::LinkProblem(link);
  if (reason.isEmpty())
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
  else
    QVERIFY2(problem.contains(reason), qPrintable(problem));
  // The dialog says it beside the links, as they are typed.
  NewTaskDialog dialog;
  // A child of a hidden window reports isVisible() as false, so the dialog has to be shown before
  // the check below means anything.
  dialog.show();
  dialog.links_edit()->setPlainText(link);
  QCOMPARE(dialog.link_reason()->isVisible(), !reason.isEmpty());
  QCOMPARE(dialog.link_reason()->text(), problem);
}

void FrameTest::dialogRefusesANameBesideItsField_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("reason");
  QTest::newRow("a slash") << "sub/file.zip"
                           << "cannot hold \"/\"";
  // Three blanks instead of an empty string, so the row shows that blanks alone do not make a
  // name.
  QTest::newRow("empty") << "   "
                         << "is empty";
  QTest::newRow("dot dot") << ".."
                           << "is not a file name";
  QTest::newRow("a control character") << "a\tb.zip"
                                       << "control characters";
  QTest::newRow("the running table's file") << "VXDownload.db"
                                            << "download history";
  QTest::newRow("the finished table's file") << "VXDownDone.db"
                                             << "download history";
  // SQLite keeps a rollback journal beside its database under this suffix, so a download of that
  // name would collide with it.
  QTest::newRow("a journal of the history") << "VXDownload.db-journal"
                                            << "download history";
}

void FrameTest::dialogRefusesANameBesideItsField() {
  QFETCH(QString, name);
  QFETCH(QString, reason);
  MainWindow window;
  NewTaskDialog dialog(&window);
  dialog.show();
  // The link and the folder are both good, which leaves the name as the one thing to refuse.
  dialog.links_edit()->setPlainText("http://127.0.0.1:9/file.zip");
  dialog.folder_edit()->setText(downloads_);
  // Set after the link, because the dialog also fills in a name of its own from the link.
  dialog.name_edit()->setText(name);
  QVERIFY(dialog.name_reason()->isVisible());
  QVERIFY2(dialog.name_reason()->text().contains(reason), qPrintable(dialog.name_reason()->text()));
  dialog.download_button()->click();
  QVERIFY(boxes_.isEmpty());    // said beside the field, not in a box
  QVERIFY(dialog.isVisible());  // open for a correction
  // A refused click leaves the task empty, so a caller cannot pick up half-checked input.
  QVERIFY(dialog.task().links.isEmpty());
  // A good name takes the reason away.
  dialog.name_edit()->setText("file.zip");
  QVERIFY(!dialog.name_reason()->isVisible());
  dialog.download_button()->click();
  QCOMPARE(dialog.result(), int(QDialog::Accepted));
  QCOMPARE(dialog.task().save_path, downloads_ + "/file.zip");
  // Accepting only describes the task. Starting it is left to whoever opened the dialog, so the
  // window has no job here.
  QVERIFY(window.downloads()->jobs().empty());
}

void FrameTest::missingFolderIsOfferedForCreation() {
  // Two levels are missing, so creating the folder has to make its parent as well.
  const QString folder = downloads_ + "/new/deeper";
  NewTaskDialog dialog;
  dialog.show();
  dialog.links_edit()->setPlainText("http://127.0.0.1:9/file.zip");
  dialog.folder_edit()->setText(folder);
  QVERIFY(dialog.folder_reason()->isVisible());
  QVERIFY(dialog.create_folder_box()->isVisible());
  QVERIFY(!dialog.create_folder_box()->isChecked());
  dialog.download_button()->click();  // not made without the user's word
  QVERIFY(dialog.isVisible());
  QVERIFY(!QFileInfo::exists(folder));
  // After the refused click the reason names the box to tick, so the user learns why nothing
  // happened.
  QVERIFY(dialog.folder_reason()->text().contains("Create the folder"));
  dialog.create_folder_box()->setChecked(true);
  dialog.download_button()->click();
  QCOMPARE(dialog.result(), int(QDialog::Accepted));
  QVERIFY(QFileInfo(folder).isDir());
  // No name was typed: file.zip is the last part of the link.
  QCOMPARE(dialog.task().save_path, folder + "/file.zip");
  // A file where the folder should be is no folder, and is not offered.
  QFile plain(downloads_ + "/plain");
  // Opening for writing is enough to create the empty file that occupies the path.
  QVERIFY(plain.open(QIODevice::WriteOnly));
  plain.close();
  NewTaskDialog second;
  second.show();
  second.links_edit()->setPlainText("http://127.0.0.1:9/file.zip");
  second.folder_edit()->setText(downloads_ + "/plain");
  QVERIFY(second.folder_reason()->text().contains("is not a folder"));
  // Ticking a box could not help while a file holds the name, so the offer is hidden and the click
  // below is refused.
  QVERIFY(!second.create_folder_box()->isVisible());
  second.download_button()->click();
  QVERIFY(second.isVisible());
  QVERIFY(boxes_.isEmpty());
}

void FrameTest::existingFileIsRenamedReplacedOrSkipped_data() {
  QTest::addColumn<bool>("several");
  QTest::addColumn<ExistingFile>("choice");
  QTest::addColumn<QString>("save_path");  // one link: its path
  QTest::addColumn<int>("links");
  // True just for several links with replace. A single link carries the choice in its save_path,
  // while several links have no path of their own and need the flag.
  QTest::addColumn<bool>("overwrite");
  QTest::newRow("one link, rename")
      << false << ExistingFile::kRename << "report (1).pdf" << 1 << false;
  QTest::newRow("one link, replace")
      << false << ExistingFile::kReplace << "report.pdf" << 1 << false;
  // Skipping the sole link still accepts the dialog but leaves no links, so a caller has to cope
  // with an empty task.
  QTest::newRow("one link, skip") << false << ExistingFile::kSkip << "report.pdf" << 0 << false;
  QTest::newRow("several, rename") << true << ExistingFile::kRename << "" << 2 << false;
  QTest::newRow("several, replace") << true << ExistingFile::kReplace << "" << 2 << true;
  // Of the two links, the one whose file exists is dropped and other.pdf remains.
  QTest::newRow("several, skip") << true << ExistingFile::kSkip << "" << 1 << false;
}

void FrameTest::existingFileIsRenamedReplacedOrSkipped() {
  QFETCH(bool, several);
  QFETCH(ExistingFile, choice);
  QFETCH(QString, save_path);
  QFETCH(int, links);
  QFETCH(bool, overwrite);
  // A fresh folder for every row, so that files left in the shared one have no bearing on the free
  // name that is offered.
  QTemporaryDir folder;
  QFile existing(folder.path() + "/report.pdf");
  QVERIFY(existing.open(QIODevice::WriteOnly));
  existing.write("mine");
  existing.close();
  NewTaskDialog dialog;
  dialog.show();
  dialog.folder_edit()->setText(folder.path());
  dialog.links_edit()->setPlainText(several ? "http://127.0.0.1:9/report.pdf\n"
                                              "http://127.0.0.1:9/other.pdf"
                                            : "http://127.0.0.1:9/report.pdf");
  QVERIFY(dialog.existing_box()->isVisible());
  QCOMPARE(dialog.existing_choice(), ExistingFile::kRename);  // the default
  // With one link the rename choice shows the very name it will use, the first free one after
  // report.pdf.
  if (!several)
    QVERIFY(dialog.findChild<QRadioButton*>("rename")->text().contains("report (1).pdf"));
  dialog.SetExistingChoice(choice);
  dialog.download_button()->click();
  QCOMPARE(dialog.result(), int(QDialog::Accepted));
  QCOMPARE(int(dialog.task().links.size()), links);
  QCOMPARE(dialog.task().overwrite, overwrite);
  // A skipped link has no path to compare, hence the check on the count.
  if (!several && links > 0) QCOMPARE(dialog.task().save_path, folder.path() + "/" + save_path);
  if (several && links == 1)
    QCOMPARE(dialog.task().links, QStringList{"http://127.0.0.1:9/other.pdf"});
  // This holds for the replace rows too, because the dialog itself downloads and writes nothing.
  QCOMPARE(ReadAll(folder.path() + "/report.pdf"), QByteArray("mine"));  // untouched
}

// Goes the whole way from the window through the dialog to the disk, answering nothing about the
// existing file, so that the default choice is what decides.
void FrameTest::existingFileIsNeverReplacedSilently() {
  tarnel_test::TestServer server;
  server.Set("/e/report.pdf", tarnel_test::Response::Ok("theirs"));
  QFile existing(downloads_ + "/report.pdf");
  QVERIFY(existing.open(QIODevice::WriteOnly));
  existing.write("mine");
  existing.close();
  MainWindow window;
  window.show();
  // Armed before NewTask(), which opens the dialog modally. It needs a name although it is not
  // used again, since an unnamed Watch would end on the spot.
  Watch watch = WhenOpen<NewTaskDialog>("", [&](NewTaskDialog* dialog) {
    dialog->links_edit()->setPlainText(QString::fromStdString(server.Url("/e/report.pdf")));
    dialog->download_button()->click();  // the default answer
  });
  window.NewTask();
  // AllEnded() is false while there are no jobs, so this also covers the time before the download
  // is listed.
  QTRY_VERIFY_WITH_TIMEOUT(AllEnded(window), 20000);
  QCOMPARE(window.downloads()->jobs().back().state, tarnel_desktop::JobState::kDone);
  // Both files are read: the old one keeps its content and the new one holds the server's.
  QCOMPARE(ReadAll(downloads_ + "/report.pdf"), QByteArray("mine"));
  QCOMPARE(ReadAll(downloads_ + "/report (1).pdf"), QByteArray("theirs"));
}

void FrameTest::severalLinksAreListedWithCheckBoxes() {
  NewTaskDialog dialog;
  dialog.show();
  dialog.folder_edit()->setText(downloads_);
  dialog.links_edit()->setPlainText(
      "http://127.0.0.1:9/a.zip\nhttp://127.0.0.1:9/b.zip\nhttp://127.0.0.1:9/c.zip");
  QListWidget* list = dialog.links_list();
  QVERIFY(list->isVisible());
  QCOMPARE(list->count(), 3);
  for (int i = 0; i < 3; ++i) QCOMPARE(list->item(i)->checkState(), Qt::Checked);
  // A row's text begins with the file name taken from its link.
  QVERIFY(list->item(1)->text().startsWith("b.zip"));
  // Unchecking the middle link shows that the remaining ones keep their order in the task.
  list->item(1)->setCheckState(Qt::Unchecked);
  dialog.download_button()->click();
  QCOMPARE(dialog.result(), int(QDialog::Accepted));
  QCOMPARE(dialog.task().links,
           (QStringList{"http://127.0.0.1:9/a.zip", "http://127.0.0.1:9/c.zip"}));
  // An unchecked link that cannot be downloaded does not stop the others;
  // none checked starts nothing.
  NewTaskDialog second;
  second.show();
  second.folder_edit()->setText(downloads_);
  second.links_edit()->setPlainText("http://127.0.0.1:9/a.zip\nftp://127.0.0.1/b.zip");
  // With several links the reason says which line it means, here the ftp link on the second.
  QVERIFY(second.link_reason()->text().startsWith("Line 2: "));
  second.links_list()->item(1)->setCheckState(Qt::Unchecked);
  // The complaint goes as soon as its link is unchecked, without another click.
  QVERIFY(!second.link_reason()->isVisible());
  second.links_list()->item(0)->setCheckState(Qt::Unchecked);
  second.download_button()->click();
  QVERIFY(second.isVisible());
  QCOMPARE(second.link_reason()->text(), QString("No link is checked"));
  // The same dialog recovers after the refusal; the unchecked ftp link is still in the text but
  // not in the task.
  second.links_list()->item(0)->setCheckState(Qt::Checked);
  second.download_button()->click();
  QCOMPARE(second.task().links, QStringList{"http://127.0.0.1:9/a.zip"});
  QVERIFY(boxes_.isEmpty());
}

void FrameTest::answersNameAndSizeAreShownAsTheyArrive() {
  tarnel_test::TestServer server;
  // The query is part of the registered target. The body is 3 * 1024 * 1024 / 2 = 1572864 bytes,
  // shown as 1.5 MiB, and the header gives a name that the link does not hold.
  server.Set("/get?id=3", tarnel_test::Response::Ok(
                              Body(3 * 1024 * 1024 / 2),
                              {"Content-Disposition: attachment; filename=\"disk 3.img\""}));
  tarnel_test::Response unsized = tarnel_test::Response::Ok("abc");
  // Without a Content-Length the size cannot be known beforehand, and the label has to say so.
  unsized.add_content_length = false;
  server.Set("/stream", unsized);
  MainWindow window;
  struct Case {
    const char* target;
    QString name, size;
  } cases[] = {
      {"/get?id=3", "disk 3.img", "Size: 1.5 MiB"},
      {"/stream", "stream", "Size: not announced by the server"},
  };
  for (const Case& c : cases) {
    NewTaskDialog dialog(&window);
    // Gives the dialog the object through which it asks the server about the link; tests that
    // leave this out see no answer's name or size.
    dialog.SetNameProbe(window.downloads());
    dialog.show();
    dialog.links_edit()->setPlainText(QString::fromStdString(server.Url(c.target)));
    // No event loop has run since the link was set, so an answer cannot have been handled yet.
    QVERIFY(!dialog.size_label()->isVisible());  // not before the answer
    QTRY_COMPARE_WITH_TIMEOUT(dialog.size_label()->text(), c.size, 10000);
    QVERIFY(dialog.size_label()->isVisible());
    // Compared without a further wait, because the name has to be there by the time the size is
    // shown.
    QCOMPARE(dialog.name_edit()->text(), c.name);
  }
}

void FrameTest::closeQuestionAndItsRememberedAnswer_data() {
  QTest::addColumn<QString>("button");
  QTest::addColumn<bool>("remember");
  QTest::addColumn<bool>("tray");
  QTest::addColumn<CloseChoice>("choice");
  // Whether a second AskClose() shows the question again, which is false just for the remembered
  // quit and tray answers.
  QTest::addColumn<bool>("asked_again");
  QTest::newRow("quit") << "quit" << false << true << CloseChoice::kQuit << true;
  QTest::newRow("quit, remembered") << "quit" << true << true << CloseChoice::kQuit << false;
  QTest::newRow("tray") << "tray" << false << true << CloseChoice::kTray << true;
  QTest::newRow("tray, remembered") << "tray" << true << true << CloseChoice::kTray << false;
  // Ticked and still asked again: a remembered Cancel would refuse every later attempt to close.
  QTest::newRow("cancel, never remembered")
      << "cancel" << true << true << CloseChoice::kCancel << true;
  QTest::newRow("no tray: quit or cancel")
      << "quit" << false << false << CloseChoice::kQuit << true;
}

void FrameTest::closeQuestionAndItsRememberedAnswer() {
  QFETCH(QString, button);
  QFETCH(bool, remember);
  QFETCH(bool, tray);
  QFETCH(CloseChoice, choice);
  QFETCH(bool, asked_again);
  // Starts without a remembered answer, which would otherwise be given in place of the first
  // question.
  tarnel_desktop::ForgetCloseChoice();
  QWidget parent;
  bool asked = false;
  bool offered_tray = false;
  // Written out instead of using AnswerClose(), because it also records whether a tray button is
  // offered.
  Watch first = WhenOpen<QMessageBox>("close_question", [&](QMessageBox* box) {
    asked = true;
    for (QAbstractButton* b : box->buttons()) offered_tray |= b->objectName() == "tray";
    if (remember) box->checkBox()->setChecked(true);
    for (QAbstractButton* b : box->buttons())
      if (b->objectName() == button) b->click();
  });
  // Blocks until the watch has clicked. The 2 stands for running downloads; with 0, as tried
  // below, there is no question.
  QCOMPARE(tarnel_desktop::AskClose(&parent, 2, tray), choice);
  QVERIFY(asked);
  QCOMPARE(offered_tray, tray);
  // Nothing runs: nothing is asked.
  QCOMPARE(tarnel_desktop::AskClose(&parent, 0, tray), CloseChoice::kQuit);
  // Asked again, or the remembered answer given at once.
  bool asked_second = false;
  {
    // When the answer is remembered no box appears, and the end of this scope stops the watch
    // before it can answer a later question.
    Watch second_watch = AnswerClose("cancel", false, &asked_second);
    CloseChoice second = tarnel_desktop::AskClose(&parent, 2, tray);
    QCOMPARE(asked_second, asked_again);
    // Cancel differs from every remembered answer in the table, so the result shows where it came
    // from: the question gives kCancel, the store gives the earlier choice.
    QCOMPARE(second, asked_again ? CloseChoice::kCancel : choice);
  }
  // A remembered tray is not given without a tray.
  if (choice == CloseChoice::kTray && remember) {
    // AnswerClose() sets the flag back to false, so the check below speaks for this call alone.
    Watch third = AnswerClose("cancel", false, &asked_second);
    QCOMPARE(tarnel_desktop::AskClose(&parent, 2, false), CloseChoice::kCancel);
    QVERIFY(asked_second);
  }
  // Leaves no remembered answer behind for the tests that close a window with a download running.
  tarnel_desktop::ForgetCloseChoice();
}

void FrameTest::closingWithADownloadRunningAsksFirst() {
  tarnel_test::TestServer server;
  tarnel_test::Response held = tarnel_test::Response::Ok(Body(256 * 1024));
  // Sent in 16 KiB pieces behind a closed gate, the 256 KiB answer cannot finish, so the download
  // is sure to be running when the window is closed.
  held.pieces = {16 * 1024};
  held.gated = true;
  server.Set("/held.bin", held);
  server.CloseGate();
  // The deleter runs even for a null pointer, so the gate opens however the test returns,
  // including a failed check. Declared after the server and before the window, it runs once the
  // window is gone and while the server still exists.
  std::shared_ptr<void> open_gate(nullptr, [&](void*) { server.OpenGate(); });
  MainWindow window;
  window.show();
  window.downloads()->Start(QString::fromStdString(server.Url("/held.bin")),
                            downloads_ + "/held.bin", QString());
  QTRY_COMPARE_WITH_TIMEOUT(window.RunningCount(), 1, 10000);
  bool asked = false;
  Watch watch = AnswerClose("cancel", false, &asked);
  // close() returns false when the window turns the request down.
  QVERIFY(!window.close());  // cancelled: still open, still running
  QVERIFY(asked);
  QVERIFY(window.isVisible());
  QCOMPARE(window.RunningCount(), 1);
  QVERIFY(window.downloads()->jobs().back().state == tarnel_desktop::JobState::kStarting ||
          window.downloads()->jobs().back().state == tarnel_desktop::JobState::kRunning);
  QVERIFY(tarnel_desktop::LoadSession().running.empty());  // nothing recorded yet
  // Ctrl+Q asks the same, without the tray; a quit records what runs.
  {
    Watch quit_watch = AnswerClose("quit", false, &asked);
    // Shortcuts work in the active window, so the key is sent after activation has been confirmed.
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    // Checked without waiting, because the question is modal and has been answered by the time the
    // key click returns.
    QVERIFY(asked);
  }
  QVERIFY(!window.isVisible());
  tarnel_desktop::Session saved = tarnel_desktop::LoadSession();
  // The quit has written the session although the window object still exists, so the record does
  // not wait for its destruction.
  QCOMPARE(int(saved.running.size()), 1);
  QCOMPARE(saved.running[0].save_path, downloads_ + "/held.bin");
}

// Two windows, one after the other, stand for two runs of the program. The gate stops the first
// run midway; the request log, split between the runs, shows how the second one fetched the rest.
void FrameTest::quitThenRestartContinuesToAnIdenticalFile() {
  const std::string body = Body(1024 * 1024);
  const QString path = downloads_ + "/session.bin";
  tarnel_test::TestServer server;
  // Runs for every request, since a continuation asks for another part than the first run did. The
  // quoted tag is the same in both runs, so the partial file still fits the server's version.
  server.Set("/s/session.bin", [&body](const tarnel_test::Request& request) {
    tarnel_test::Response response = tarnel_test::Response::Ranged(request, body, "\"v1\"");
    response.pieces = {32 * 1024};
    response.gated = true;
    return response;
  });
  const QString link = QString::fromStdString(server.Url("/s/session.bin"));
  server.CloseGate();
  std::shared_ptr<void> open_gate(nullptr, [&](void*) { server.OpenGate(); });
  {
    MainWindow window;
    window.show();
    window.downloads()->Start(link, path, QString());
    // The first piece is in the file; the rest waits behind the gate.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          // Asks the engine's own rows and not the window's table. Some received bytes are needed,
          // or the second run would have nothing to continue.
          for (const hostkit::DownloadRow& row : hostkit::EngineDownloads())
            if (row.save_path == path.toStdString() && row.received > 0) return true;
          return false;
        }(),
        20000);
    bool asked = false;
    Watch watch = AnswerClose("quit", false, &asked);
    QVERIFY(window.close());
    QVERIFY(asked);
    tarnel_desktop::Session saved = tarnel_desktop::LoadSession();
    QCOMPARE(int(saved.running.size()), 1);
    QCOMPARE(saved.running[0].link, link);
    QCOMPARE(saved.running[0].save_path, path);
  }  // the engine shuts down: the download stops, its row and partial file stay
  // Opened after the first window is gone, so that the first run cannot finish the file.
  server.OpenGate();
  // Connections of the first run have to end before its requests are counted, or a late one could
  // be taken for the second run's.
  QVERIFY(server.WaitForNoOpenConnections());
  QByteArray partial = ReadAll(path);
  // Shorter than the body, so the first run really was cut off midway.
  QVERIFY(partial.size() < static_cast<int>(body.size()));
  // The log index at which the second run's requests begin.
  const size_t first_run = server.Requests().size();
  {
    MainWindow window;
    window.show();
    // The new window does not take up the saved downloads on its own here; this call does it.
    window.ResumeSession();
    QTRY_VERIFY_WITH_TIMEOUT(AllEnded(window), 30000);
    QCOMPARE(window.downloads()->jobs().back().state, tarnel_desktop::JobState::kDone);
    QVERIFY(tarnel_desktop::LoadSession().running.empty());  // taken up once
  }
  QVERIFY(ReadAll(path) == QByteArray::fromStdString(body));
  // Continued from what the file held, not started over.
  std::vector<tarnel_test::Request> requests = server.Requests();
  QVERIFY(requests.size() > first_run);
  // "bytes=32768-" would count as a continuation, but "bytes=0-" asks for the whole file again and
  // does not. A request without the header gives an empty text and does not count either.
  bool ranged = false;
  for (size_t i = first_run; i < requests.size(); ++i)
    ranged |= QString::fromStdString(requests[i].Header("Range")).startsWith("bytes=") &&
              !QString::fromStdString(requests[i].Header("Range")).startsWith("bytes=0-");
  QVERIFY(ranged);
}

void FrameTest::failedRowsKeepTheirCauseAcrossARestart() {
  tarnel_test::TestServer server;
  // The answer promises more than it sends, then the connection ends.
  server.Set("/f/cut.bin",
             tarnel_test::Response::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n"
                                        "Connection: close\r\n\r\n" +
                                        Body(4000)));
  const QString path = downloads_ + "/cut.bin";
  // Taken from the live job in the first window, then compared word for word with what the later
  // windows show.
  QString cause;
  {
    MainWindow window;
    window.show();
    // StateOf() reads just the rows in view, so the view with all of them is chosen first.
    window.ShowView(View::kAll);
    window.downloads()->Start(QString::fromStdString(server.Url("/f/cut.bin")), path, QString());
    QTRY_VERIFY_WITH_TIMEOUT(AllEnded(window), 20000);
    QCOMPARE(window.downloads()->jobs().back().state, tarnel_desktop::JobState::kFailed);
    cause = window.downloads()->jobs().back().cause;
    QVERIFY(!cause.isEmpty());
    // The table may catch up with the job a little later, so the text is polled for.
    QTRY_COMPARE_WITH_TIMEOUT(StateOf(window, "cut.bin"), "Failed: " + cause, 10000);
    QVERIFY(window.close());  // nothing runs: nothing asked
  }
  {
    MainWindow window;
    window.show();
    window.ShowView(View::kAll);
    window.ResumeSession();
    QTRY_COMPARE_WITH_TIMEOUT(StateOf(window, "cut.bin"), "Failed: " + cause, 10000);
    QVERIFY(window.downloads()->jobs().empty());  // a failure is not retried by itself
    QVERIFY(window.close());
  }
  // Still there after a second restart; a removal forgets it.
  {
    MainWindow window;
    window.show();
    window.ShowView(View::kAll);
    // This window does not call ResumeSession(), so the cause has to come from what was stored
    // earlier.
    QTRY_COMPARE_WITH_TIMEOUT(StateOf(window, "cut.bin"), "Failed: " + cause, 10000);
    window.table()->selectAll();
    window.RemoveSelected(false);
    // The removal has to be finished before the window closes and the session is read below.
    window.downloads()->WaitIdle();
    QVERIFY(window.close());
  }
  QVERIFY(!tarnel_desktop::LoadSession().failed.contains(path));
}

void FrameTest::menuBarHasTheStandardShortcuts() {
  MainWindow window;
  window.show();
  QStringList titles;
  // The ampersands mark the mnemonic letters and are not part of the title.
  for (QAction* menu : window.menuBar()->actions()) titles << menu->text().remove('&');
  QCOMPARE(titles, (QStringList{"File", "Edit", "View", "Tasks", "Help"}));
  struct Case {
    QKeySequence keys;
    QAction* action;
    QMenu* menu;
  } cases[] = {
      {QKeySequence(Qt::CTRL | Qt::Key_N), window.new_action(), window.file_menu()},
      {QKeySequence(Qt::CTRL | Qt::Key_V), window.paste_action(), window.file_menu()},
      {QKeySequence(Qt::CTRL | Qt::Key_Q), window.quit_action(), window.file_menu()},
      {QKeySequence(Qt::Key_Delete), window.remove_action(), window.edit_menu()},
      {QKeySequence(Qt::CTRL | Qt::Key_A), window.select_all_action(), window.edit_menu()},
      {QKeySequence(Qt::CTRL | Qt::Key_F), window.find_action(), window.edit_menu()},
      {QKeySequence(Qt::Key_F5), window.refresh_action(), window.view_menu()},
  };
  // Keys already seen in the window. Qt triggers neither action when two enabled ones share a key,
  // so a repeat would silently disable both.
  QSet<QString> shortcuts;
  for (const Case& c : cases) {
    QVERIFY2(c.action->shortcuts().contains(c.keys), qPrintable(c.keys.toString()));
    QVERIFY2(c.menu->actions().contains(c.action), qPrintable(c.keys.toString()));
  }
  // No key is taken twice in the window.
  for (QAction* action : window.findChildren<QAction*>())
    for (const QKeySequence& keys : action->shortcuts()) {
      QVERIFY2(!shortcuts.contains(keys.toString()), qPrintable(keys.toString()));
      shortcuts.insert(keys.toString());
    }
  QVERIFY(window.help_menu()->actions().contains(window.about_action()));
  // The settings entry's place in the File menu, before Quit.
  QList<QAction*> file = window.file_menu()->actions();
  // Needed before the comparison below, since indexOf() gives -1 for a missing entry, which would
  // also count as being before Quit.
  QVERIFY(file.indexOf(window.settings_slot()) >= 0);
  QVERIFY(file.indexOf(window.settings_slot()) < file.indexOf(window.quit_action()));
  // F5 reads the history again.
  QSignalSpy read(window.downloads(), &tarnel_desktop::Downloads::historyRead);
  QTest::keyClick(&window, Qt::Key_F5);
  // The history is read in the background, so the signal is waited for after the key.
  QTRY_VERIFY_WITH_TIMEOUT(read.count() > 0, 10000);
}

void FrameTest::pasteOpensTheDialogWithTheClipboardsLinks() {
  MainWindow window;
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  // With the focus on the table, Ctrl+V reaches the window's action and is not used up by a text
  // field.
  window.table()->setFocus();
  // The text ends in a line break, which the dialog is expected to drop: two links, two rows and
  // no empty third.
  QApplication::clipboard()->setText("http://127.0.0.1:9/a.zip\nhttp://127.0.0.1:9/b.zip\n");
  QString shown;
  int listed = 0;
  Watch watch = WhenOpen<NewTaskDialog>("", [&](NewTaskDialog* dialog) {
    shown = dialog->links_edit()->toPlainText();
    listed = dialog->links_list()->count();
    // Rejecting ends the modal loop without starting a download, which the last check relies on.
    dialog->reject();
  });
  QTest::keyClick(&window, Qt::Key_V, Qt::ControlModifier);
  // The dialog's text is noted by the watch, so a non-empty value shows that the dialog was found.
  QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), 10000);
  QCOMPARE(shown, QString("http://127.0.0.1:9/a.zip\nhttp://127.0.0.1:9/b.zip"));
  QCOMPARE(listed, 2);
  QVERIFY(window.downloads()->jobs().empty());
}

void FrameTest::aboutBoxNamesVersionLicenceAndLibraries() {
  MainWindow window;
  window.show();
  window.about_action()->trigger();
  // Found right after trigger() returns, so the box must open without blocking and as a descendant
  // of the window.
  auto* box = window.findChild<QMessageBox*>("about_box");
  QVERIFY(box != nullptr);
  QVERIFY(box->text().contains(QStringLiteral(TARNEL_VERSION)));
  QVERIFY(box->informativeText().contains("Licence: "));
  // qVersion() tells the Qt library in use at run time, which may differ from the one compiled
  // against.
  QVERIFY(box->informativeText().contains("Qt " + QString::fromLatin1(qVersion())));
  QVERIFY(box->informativeText().contains("SQLite 3."));
  box->close();
}

void FrameTest::toolbarHasIconsAndTextsAndNeverHidesTheSpeedLimit() {
  MainWindow window;
  window.show();
  auto* tools = window.findChild<QToolBar*>("actions");
  QCOMPARE(tools->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
  for (QAction* action : tools->actions()) {
    // Separators are actions as well, but have neither icon nor text.
    if (action->isSeparator()) continue;
    QVERIFY2(!action->icon().isNull(), qPrintable(action->text()));
    QVERIFY(!action->text().isEmpty());
  }
  // Drawn icons stand in where the theme has none.
  QVERIFY(!tarnel_desktop::DrawnIcon(tarnel_desktop::Glyph::kStop).pixmap(16).isNull());
  // From roomy to very narrow. At small widths a toolbar moves what does not fit into an overflow
  // menu, which must not happen to the limit.
  for (int width : {1200, 640, 360}) {
    window.resize(width, 400);
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Lets the layout settle after the resize before positions are read.
    QApplication::processEvents();
    QSpinBox* limit = window.limit_box();
    QVERIFY2(limit->isVisible(), qPrintable(QString::number(width)));
    QVERIFY(!tools->isAncestorOf(limit));  // never in the toolbar's overflow
    // isVisible() stays true for a widget that is cut off at the edge, so its rectangle is mapped
    // to the window and compared as a whole.
    QRect shown(limit->mapTo(&window, QPoint(0, 0)), limit->size());
    QVERIFY2(window.rect().contains(shown), qPrintable(QString::number(width)));
  }
  QCOMPARE(window.limit_box()->suffix(), QString(" KiB/s"));
}

void FrameTest::commandLineKeepsOnlyLinks_data() {
  QTest::addColumn<QStringList>("arguments");
  // Kept as an int, so this enum needs no metatype declaration.
  QTest::addColumn<int>("action");
  QTest::addColumn<QStringList>("links");
  using L = tarnel_desktop::CommandLine;
  QTest::newRow("links") << QStringList{"http://127.0.0.1/a", "thunder://x"} << int(L::kRun)
                         << QStringList{"http://127.0.0.1/a", "thunder://x"};
  QTest::newRow("none") << QStringList{} << int(L::kRun) << QStringList{};
  // Help wins over a good link that came before it, and the link is dropped.
  QTest::newRow("--help") << QStringList{"http://127.0.0.1/a", "--help"} << int(L::kHelp)
                          << QStringList{};
  QTest::newRow("-h") << QStringList{"-h"} << int(L::kHelp) << QStringList{};
  QTest::newRow("--version") << QStringList{"--version"} << int(L::kVersion) << QStringList{};
  // One bad argument refuses the whole line: the good link beside it is not kept.
  QTest::newRow("an unknown option")
      << QStringList{"http://127.0.0.1/a", "--fast"} << int(L::kRefused) << QStringList{};
  QTest::newRow("a file name") << QStringList{"http://127.0.0.1/a", "notes.txt"} << int(L::kRefused)
                               << QStringList{};
  QTest::newRow("a path") << QStringList{"/home/me/a.zip"} << int(L::kRefused) << QStringList{};
  // After "--" the word is no longer an option, so it is judged as a link, fails and gives
  // kRefused instead of kHelp.
  QTest::newRow("after --, a link that begins with -")
      << QStringList{"--", "--help"} << int(L::kRefused) << QStringList{};
  QTest::newRow("after --, links") << QStringList{"--", "http://127.0.0.1/-a"} << int(L::kRun)
                                   << QStringList{"http://127.0.0.1/-a"};
}

void FrameTest::commandLineKeepsOnlyLinks() {
  QFETCH(QStringList, arguments);
  QFETCH(int, action);
  QFETCH(QStringList, links);
  tarnel_desktop::CommandLine line = tarnel_desktop::ReadCommandLine(arguments);
  QCOMPARE(int(line.action), action);
  QCOMPARE(line.links, links);
  // A refusal without a message would leave the user with no reason.
  if (action == tarnel_desktop::CommandLine::kRefused) QVERIFY(!line.message.isEmpty());
  // What a running window takes from another instance: link-shaped texts.
  for (const QString& link : links) QVERIFY(tarnel_desktop::LinkShaped(link));
  // Near misses: "http:/x" lacks a slash and "://x" lacks the scheme.
  for (const char* word : {"notes.txt", "/home/me/a.zip", "--help", "http:/x", "://x", ""})
    QVERIFY2(!tarnel_desktop::LinkShaped(word), word);
}

void FrameTest::helpAndVersionAnswerOnTheTerminal_data() {
  QTest::addColumn<QStringList>("arguments");
  // 0 when the question was answered, 2 when an argument was refused.
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("out");
  QTest::addColumn<QString>("err");
  QTest::newRow("--help") << QStringList{"--help"} << 0 << "Usage: tarnel-desktop"
                          << "";
  QTest::newRow("--version") << QStringList{"--version"} << 0
                             << QString("tarnel-desktop %1\n").arg(TARNEL_VERSION) << "";
  QTest::newRow("a word") << QStringList{"http://127.0.0.1:9/a", "report"} << 2 << ""
                          << "report: not a link";
  QTest::newRow("an unknown option") << QStringList{"--quiet"} << 2 << ""
                                     << "--quiet: not an option";
}

// Starts the real program as a child process, while this process plays the running window that
// would receive links.
void FrameTest::helpAndVersionAnswerOnTheTerminal() {
  QFETCH(QStringList, arguments);
  QFETCH(int, code);
  QFETCH(QString, out);
  QFETCH(QString, err);
  // A window listens: nothing is handed to it.
  tarnel_desktop::InstanceServer server;
  QString why;
  // Listens under the program's real instance name, so that links handed over by mistake would
  // arrive here.
  QVERIFY2(server.Listen(tarnel_desktop::InstanceName(), &why), qPrintable(why));
  QSignalSpy received(&server, &tarnel_desktop::InstanceServer::linksReceived);
  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The child needs no display this way, just like the test itself.
  env.insert("QT_QPA_PLATFORM", "offscreen");
  program.setProcessEnvironment(env);
  program.start(TARNEL_DESKTOP_PATH, arguments);
  QVERIFY(program.waitForStarted());
  // Polled instead of calling waitForFinished(), because this process's event loop has to keep
  // running for the server to take a connection.
  QTRY_VERIFY_WITH_TIMEOUT(program.state() == QProcess::NotRunning, 20000);
  QCOMPARE(program.exitStatus(), QProcess::NormalExit);
  QCOMPARE(program.exitCode(), code);
  QString stdout_text = QString::fromLocal8Bit(program.readAllStandardOutput());
  QString stderr_text = QString::fromLocal8Bit(program.readAllStandardError());
  // Output is compared from its start and errors by content; an empty column leaves that stream
  // unchecked.
  if (!out.isEmpty()) QVERIFY2(stdout_text.startsWith(out), qPrintable(stdout_text));
  if (!err.isEmpty()) QVERIFY2(stderr_text.contains(err), qPrintable(stderr_text));
  // Gives links that are still on their way a last chance to arrive, so that a count of 0 means
  // something.
  QApplication::processEvents();
  QCOMPARE(received.count(), 0);
}

void FrameTest::unitsAreOneSystem_data() {
  QTest::addColumn<qulonglong>("bytes");
  QTest::addColumn<QString>("text");
  QTest::newRow("none") << 0ull << "0 B";
  QTest::newRow("bytes") << 13ull << "13 B";
  QTest::newRow("just below a KiB") << 1023ull << "1023 B";
  QTest::newRow("a KiB") << 1024ull << "1.0 KiB";
  QTest::newRow("KiB") << 1536ull << "1.5 KiB";
  // 1048575 / 1024 is 1023.999, which would round to 1024.0 KiB, so the next unit is used instead.
  QTest::newRow("rounded up to a MiB") << 1048575ull << "1.0 MiB";
  // 314573 is just over 0.3 * 1048576, so the sum is 12.3 MiB to one decimal.
  QTest::newRow("MiB") << 12ull * 1024 * 1024 + 314573 << "12.3 MiB";
  QTest::newRow("GiB") << 4ull * 1024 * 1024 * 1024 << "4.0 GiB";
  QTest::newRow("TiB") << 3ull * 1024 * 1024 * 1024 * 1024 << "3.0 TiB";
}

void FrameTest::unitsAreOneSystem() {
  QFETCH(qulonglong, bytes);
  QFETCH(QString, text);
  QCOMPARE(tarnel_desktop::BytesText(bytes), text);
  // A speed is the size text with "/s" added, so every row checks both functions.
  QCOMPARE(tarnel_desktop::SpeedText(static_cast<double>(bytes)), text + "/s");
  // The limit is given in KiB/s and not in bytes: 1536 becomes 1.5 MiB/s.
  QCOMPARE(tarnel_desktop::LimitText(1536), QString("1.5 MiB/s"));
  QCOMPARE(tarnel_desktop::LimitText(64), QString("64 KiB/s"));
}

void FrameTest::qtsOwnButtonsAreChineseInChinese() {
  qputenv("LC_ALL", "zh_CN.UTF-8");
  // Puts the locale and the texts back even when a check below returns early, so that later tests
  // do not meet Chinese buttons.
  std::shared_ptr<void> back(nullptr, [](void*) {
    qputenv("LC_ALL", "C");
    tarnel_desktop::LoadQtTranslations();
  });
  QVERIFY(tarnel_desktop::LoadQtTranslations());
  {
    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // Chinese button texts can carry the mnemonic in brackets, as in "取消(&C)". Removing the
    // ampersand and then the bracketed part leaves the bare word.
    QCOMPARE(buttons.button(QDialogButtonBox::Cancel)
                 ->text()
                 .remove('&')
                 .remove(QRegularExpression("\\(.*\\)")),
             QString("取消"));
  }
  qputenv("LC_ALL", "C");
  // False here means that no translation was loaded, and the earlier one must be gone too, as the
  // button made next shows.
  QVERIFY(!tarnel_desktop::LoadQtTranslations());
  QDialogButtonBox buttons(QDialogButtonBox::Cancel);
  QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text().remove('&'), QString("Cancel"));
}

void FrameTest::defaultFolderIsTheUsersDownloadFolder_data() {
  QTest::addColumn<QString>("line");    // user-dirs.dirs' line, empty for no file
  QTest::addColumn<QString>("folder");  // below HOME
  QTest::newRow("no user-dirs.dirs") << ""
                                     << "/Downloads";
  QTest::newRow("XDG_DOWNLOAD_DIR") << "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\""
                                    << "/Incoming";
  // Pointing the entry at the home folder itself is the convention for having no such folder, so
  // the default is used.
  QTest::newRow("the home folder itself") << "XDG_DOWNLOAD_DIR=\"$HOME/\""
                                          << "/Downloads";
}

void FrameTest::defaultFolderIsTheUsersDownloadFolder() {
  QFETCH(QString, line);
  QFETCH(QString, folder);
  const QString config = home_->path() + "/config";
  QDir().mkpath(config);
  QFile dirs(config + "/user-dirs.dirs");
  // Clears what an earlier row may have left; when there is no file the call just fails, which
  // does no harm.
  dirs.remove();
  if (!line.isEmpty()) {
    QVERIFY(dirs.open(QIODevice::WriteOnly));
    dirs.write(line.toUtf8() + "\n");
    dirs.close();
  }
  QCOMPARE(tarnel_desktop::DefaultDownloadFolder(), home_->path() + folder);
  // Removed before the dialog check and so that later tests do not find it.
  dirs.remove();
  // The dialog proposes it while no folder is remembered.
  QSettings().remove("save_folder");
  // The file is gone by now in every row, so the fallback folder is compared once, for the row
  // that expects it.
  if (line.isEmpty()) {
    NewTaskDialog dialog;
    QCOMPARE(dialog.folder_edit()->text(), home_->path() + "/Downloads");
  }
}

void FrameTest::failureNotificationNamesTheFile() {
  QStringList notes;
  tarnel_desktop::DesktopCalls fake;
  // Notes what would have been shown on the desktop, joined so that one comparison covers both
  // summary and body.
  fake.notify = [&](const QString& summary, const QString& body) {
    notes << summary + " | " + body;
  };
  tarnel_desktop::SetDesktopCalls(&fake);
  // Declared after the fake and therefore run before the fake is destroyed, so the program is not
  // left with a pointer to a dead object.
  std::shared_ptr<void> restore(nullptr, [](void*) { tarnel_desktop::SetDesktopCalls(nullptr); });
  tarnel_test::TestServer server;
  const QString deeper = downloads_ + "/deeper";
  QDir().mkpath(deeper);
  {
    MainWindow window;
    // The server has no answer set for this target, hence the 404. No path is given, just a
    // folder, so the name has to come from the link without its query.
    window.downloads()->Start(QString::fromStdString(server.Url("/n/missing.txt?x=1")), QString(),
                              deeper);
    QTRY_COMPARE_WITH_TIMEOUT(notes.size(), 1, 20000);
  }
  QCOMPARE(notes[0], QString("Download failed | missing.txt: 404 Not Found"));
}

void FrameTest::linkWithAQueryShowsTheNameItIsSavedUnder() {
  tarnel_test::TestServer server;
  tarnel_test::Response held = tarnel_test::Response::Ok(Body(64 * 1024));
  // Eight pieces behind a closed gate keep the download running while its name is looked at.
  held.pieces = {8 * 1024};
  held.gated = true;
  server.Set("/q/100M.bin?s=1", held);
  server.CloseGate();
  std::shared_ptr<void> open_gate(nullptr, [&](void*) { server.OpenGate(); });
  const QString folder = downloads_ + "/query";
  QDir().mkpath(folder);
  MainWindow window;
  window.show();
  window.ShowView(View::kAll);
  // The path is left empty, so the name has to be worked out from the link.
  window.downloads()->Start(QString::fromStdString(server.Url("/q/100M.bin?s=1")), QString(),
                            folder);
  // Lists every row and not just the expected one, so a second row for the same download under
  // another name would fail the comparison.
  auto names = [&] {
    QStringList shown;
    for (int r = 0; r < window.table()->model()->rowCount(); ++r)
      shown << window.table()->model()->index(r, 0).data().toString();
    return shown;
  };
  QTRY_VERIFY_WITH_TIMEOUT(!names().isEmpty(), 10000);
  QCOMPARE(names(), QStringList{"100M.bin"});  // while it connects
  QTRY_COMPARE_WITH_TIMEOUT(window.RunningCount(), 1, 10000);
  QTRY_VERIFY_WITH_TIMEOUT(
      window.downloads()->jobs().back().state == tarnel_desktop::JobState::kRunning, 10000);
  QTRY_COMPARE_WITH_TIMEOUT(names(), QStringList{"100M.bin"}, 10000);  // while it runs
  // The gate stays closed up to here, since the checks above need an unfinished download.
  server.OpenGate();
  QTRY_VERIFY_WITH_TIMEOUT(AllEnded(window), 20000);
  QCOMPARE(window.downloads()->jobs().back().save_path, folder + "/100M.bin");
  QTRY_COMPARE_WITH_TIMEOUT(names(), QStringList{"100M.bin"}, 10000);  // once finished
}

void FrameTest::progressTextKeepsTheTextColourOverTheFill() {
  // A bare one-cell model and the delegate alone are enough: the test paints into an image and
  // shows no window.
  QStandardItemModel model(1, 1);
  QTableView view;
  view.setModel(&model);
  tarnel_desktop::ProgressDelegate delegate;
  const QColor text = view.palette().color(QPalette::Text);
  // The two ends, an empty bar and a completely filled one, give the figure its two different
  // backgrounds.
  for (int percent : {0, 100}) {
    model.setData(model.index(0, 0), percent, tarnel_desktop::TaskModel::kPercentRole);
    // The view does no painting here, so the option it would have passed is filled in by hand with
    // its palette, font and a cell's rectangle.
    QStyleOptionViewItem option;
    option.initFrom(view.viewport());
    option.rect = QRect(0, 0, 160, 28);
    option.font = view.font();
    QImage image(option.rect.size(), QImage::Format_ARGB32);
    image.fill(view.palette().color(QPalette::Base));
    {
      // Sits in its own block so that painting has ended before the pixels are read.
      QPainter painter(&image);
      delegate.paint(&painter, option, model.index(0, 0));
    }
    // The figure's pixels near the text colour (the fill's are far from
    // it), over a full bar as over an empty one.
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        // The three channel differences are added up, 765 at most. With black text, a grey of 60
        // gives 180 and counts as ink, while one of 70 gives 210 and does not, so softened edges
        // count just in part.
        QColor c = image.pixelColor(x, y);
        inked += qAbs(c.red() - text.red()) + qAbs(c.green() - text.green()) +
                     qAbs(c.blue() - text.blue()) <
                 200;
      }
    // More than ten such pixels have to be there, so a figure that changes colour over the filled
    // bar fails at 100.
    QVERIFY2(inked > 10, qPrintable(QString("%1%: %2 px").arg(percent).arg(inked)));
  }
}

// Creates the application object that widgets need before any test runs. The generated .moc file
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(FrameTest)
#include "frame_test.moc"
