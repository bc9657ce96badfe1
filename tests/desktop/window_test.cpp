// The desktop window against the loopback test server, on Qt's offscreen
// platform: the dialog's checks and boxes, 64 downloads from the dialog to
// the finished view, Chinese captions, row actions, and the hand-over of
// links by a second instance. How long the window's event loop stalls meanwhile
// is measured by bench/window_gaps, not here.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QHostAddress>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableView>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QtTest>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "DbInterface.h"
#include "DownloadOptionsStore.h"
#include "DownloadSnapshot.h"
#include "VXDownDoneDb.h"
#include "VXResumeDb.h"
#include "base64.h"
#include "desktop_text.h"
#include "file_actions.h"
#include "finished_rows.h"
#include "main_window.h"
#include "message_boxes.h"
#include "new_task_dialog.h"
#include "paced_files.h"
#include "remote_control.h"
#include "row_builder.h"
#include "single_instance.h"
#include "test_server.h"
#include "window_test_home.h"

using tarnel_desktop::MainWindow;
using tarnel_desktop::NewTaskDialog;
using tarnel_desktop::RowState;
using tarnel_desktop::View;

namespace {

// One message box as the observer set in initTestCase saw it. A test clears boxes_, clicks, and
// then compares the entries, so the number of boxes counts as well as their texts.
struct Box {
  QWidget* owner;
  QString caption, text;
};

// The rows the window shows, by name: the text of every cell of the row.
QMap<QString, QStringList> ShownRows(MainWindow& window) {
  // Keyed by the first column, so of two rows with one name only the later stays. A name that is
  // not shown gives an empty list, and cells.value(n) past the last column gives an empty text, so
  // a check on a missing row compares unequal instead of crashing.
  QMap<QString, QStringList> rows;
  QAbstractItemModel* model = window.table()->model();
  for (int r = 0; r < model->rowCount(); ++r) {
    QStringList cells;
    for (int c = 0; c < model->columnCount(); ++c) cells << model->index(r, c).data().toString();
    rows.insert(cells.value(0), cells);
  }
  return rows;
}

// Replaces the selection with the whole rows whose first column is in names; a name not shown is
// skipped without a word. The indexes come from the table's own model, because its selection model
// accepts no index of another model, such as that of a source model behind a proxy.
void SelectByName(MainWindow& window, const QStringList& names) {
  QTableView* table = window.table();
  table->clearSelection();
  for (int r = 0; r < table->model()->rowCount(); ++r) {
    QModelIndex index = table->model()->index(r, 0);
    if (names.contains(index.data().toString()))
      table->selectionModel()->select(index,
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
}

// Runs fill on the new-task dialog once it is open (window.NewTask(), a
// drop, the clipboard), looking for it every 10 ms for give_up_ms.
void DriveDialog(const std::function<void(NewTaskDialog*)>& fill, int give_up_ms = 5000) {
  // On the heap and without a parent, since it has to outlive this call: DriveDialog returns
  // first, the caller then opens the dialog, and the timer fires inside the dialog's event loop.
  // The shared counter lives on in the lambda's copy for the same reason.
  auto* poll = new QTimer;
  auto tries = std::make_shared<int>(0);
  // fill is copied into the lambda, but what fill itself captured by reference stays in the
  // caller's frame. The caller therefore has to stay in its function until the dialog was driven
  // or the poll gave up.
  QObject::connect(poll, &QTimer::timeout, [poll, tries, fill, give_up_ms] {
    // Null also while some other modal widget, such as a message box, is on top; such a tick
    // counts as a try like one with nothing open.
    auto* dialog = qobject_cast<NewTaskDialog*>(QApplication::activeModalWidget());
    // With the default 5000 ms the limit is 500 tries: the first 499 misses return here, and the
    // 500th goes on, stops the timer and leaves without calling fill.
    if (dialog == nullptr && ++*tries < give_up_ms / 10) return;  // the caller's checks fail after
    // Stopped before fill runs, because a click in fill may open a box with an event loop of its
    // own, in which a running timer would call fill a second time. Deletion is left to the event
    // loop, as the timer is still emitting its signal here.
    poll->stop();
    poll->deleteLater();
    if (dialog == nullptr) return;
    fill(dialog);
    if (dialog->isVisible()) dialog->reject();  // never left waiting
  });
  poll->start(10);
}

// The window's desktop calls replaced by fake for the life of this object,
// also when a check fails and the test returns early.
class FakeDesktop {
 public:
  explicit FakeDesktop(const tarnel_desktop::DesktopCalls* fake) {
    tarnel_desktop::SetDesktopCalls(fake);
  }
  ~FakeDesktop() { tarnel_desktop::SetDesktopCalls(nullptr); }
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;
};

using tarnel_test::LetterBody;

// Where the engine's latest download of path stands.
hostkit::RowState EngineStateOf(const QString& path) {
  hostkit::RowState state = hostkit::RowState::kStarting;
  for (const hostkit::DownloadRow& row : hostkit::EngineDownloads())
    if (row.save_path == path.toStdString()) state = row.state;
  return state;
}

// Whether the history still keeps the record of path's version, or its
// ranges.
bool ResumeKept(const QString& path) {
  VXResumeRecord record;
  VXResumeRanges ranges;
  QByteArray file = path.toUtf8();
  return VXResumeDb().Find(file.constData(), &record) ||
         VXResumeDb().FindRanges(file.constData(), &ranges);
}

// An aria2.addUri call to 127.0.0.1:port with token: the HTTP status and
// the reply's JSON.
struct RpcAnswer {
  int status = 0;
  QJsonObject reply;
};
RpcAnswer AddUriOverRpc(quint16 port, const QString& token, const QString& link,
                        const QString& out) {
  QJsonObject call{
      {"jsonrpc", "2.0"},
      {"id", "1"},
      {"method", "aria2.addUri"},
      {"params", QJsonArray{"token:" + token, QJsonArray{link}, QJsonObject{{"out", out}}}}};
  // A plain socket on this thread: Qt's own HTTP client reads on a thread
  // whose locks ThreadSanitizer cannot see.
  const QByteArray body = QJsonDocument(call).toJson(QJsonDocument::Compact);
  QTcpSocket socket;
  QSignalSpy closed(&socket, &QTcpSocket::disconnected);
  socket.connectToHost(QHostAddress::LocalHost, port);
  socket.write(
      "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      QByteArray::number(body.size()) + "\r\n\r\n" + body);
  QByteArray got;
  QObject::connect(&socket, &QTcpSocket::readyRead, [&] { got += socket.readAll(); });
  closed.wait(30000);
  got += socket.readAll();
  RpcAnswer answer;
  answer.status = got.mid(9, 3).toInt();  // "HTTP/1.1 400 ..."
  answer.reply = QJsonDocument::fromJson(got.mid(got.indexOf("\r\n\r\n") + 4)).object();
  return answer;
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void dialogChecksShowTheirBoxAndStartNothing_data();
  void dialogChecksShowTheirBoxAndStartNothing();
  void wrappedLinksAreShownUnwrapped();
  void nameIsProposedFromTheAnswer();
  void sixtyFourLinksRunAndMoveToTheFinishedView();
  void stoppedRowContinuesAndIsRemovedWithItsFile();
  void stopMidDownloadKeepsThePartialAndContinueCompletesIt();
  void runningRowIsRemovedWithItsFile();
  void cookiesOfOneDownloadGoWithTheNext();
  void startStillConnectingIsStopped_data();
  void startStillConnectingIsStopped();
  void speedLimitHoldsRunningDownloadsAndIsRemembered();
  void limitOfOneDownloadHoldsItAlone();
  void finishAndFailurePostANotification();
  void droppedLinksOpenTheDialog();
  void clipboardWatchingIsASettingOffByDefault();
  void geometryAndColumnWidthsAreRemembered();
  void everyControlHasAnAccessibleName();
  void everyViewFitsTheDefaultWidthInBothLanguages();
  void rowsShowTheEnginesFiguresById();
  void rowTimesShowInTheLocalesFormat_data();
  void rowTimesShowInTheLocalesFormat();
  void rowChangesLeaveTheModelAsBuilt_data();
  void rowChangesLeaveTheModelAsBuilt();
  void tenThousandFinishedRowsFillScrollAndSort();
  void chineseCaptionsUnderAChineseLocale();
  void secondInstanceHandsItsLinksOver();
  void instanceSocketIsRefusedToOtherUsersPrograms();
  void catalogEntriesKeepTheirPlaces();
  void showInFolderAsksTheFileManagerElseOpensTheFolder();
  void remoteControlAddsRowsBehindTheSecretAndIsOffByDefault();

 private:
  // Created in initTestCase and removed from disk with the test object, so the folder outlasts
  // every test.
  std::unique_ptr<QTemporaryDir> home_;
  QString downloads_;
  // Appended to by the box observer and never emptied by it; a test calls clear() just before the
  // click whose boxes it wants to count.
  std::vector<Box> boxes_;
};

void WindowTest::initTestCase() {
  home_ = std::make_unique<QTemporaryDir>();
  QVERIFY(home_->isValid());
  downloads_ = tarnel_test::EnterWindowTestHome(*home_, "tarnel-desktop-test");
  QSettings().setValue("save_folder", downloads_);
  // These cases start many downloads at once; the queue's limit has its own.
  QSettings().setValue("queue/at_once", 64);
  tarnel_desktop::InstallMessageBoxes();
  tarnel_desktop::SetBoxObserver(
      [this](QWidget* owner, const QString& caption, const QString& text) {
        boxes_.push_back({owner, caption, text});
        // Answered as a user would: OK.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
          box->accept();
      });
}

void WindowTest::cleanupTestCase() {
  // Cleared first, so no box can reach the lambda that holds the test object's pointer while the
  // boxes are being uninstalled.
  tarnel_desktop::SetBoxObserver(nullptr);
  tarnel_desktop::UninstallMessageBoxes();
}

// Each row has exactly one thing wrong, so the expected box can only come from that check. The
// texts of blanks and line breaks stand for empty input: the dialog has to treat them as such and
// not as a link or a path.
void WindowTest::dialogChecksShowTheirBoxAndStartNothing_data() {
  QTest::addColumn<QString>("links");
  QTest::addColumn<QString>("folder");
  QTest::addColumn<QString>("box");
  QString folder = QDir::tempPath();
  QTest::newRow("empty link") << "  \n \n" << folder << "Download link can not be empty";
  // The prefix has 17 characters, so the link is 65552 characters long, just over 64 Ki.
  QTest::newRow("link too long") << "http://127.0.0.1/" + QString(65535, 'a') << folder
                                 << "Download link is too long";
  QTest::newRow("empty save path") << "http://127.0.0.1/x"
                                   << "  "
                                   << "Save path can not be empty";
  // A slash and 1100 letters, 1101 characters in one path component.
  QTest::newRow("save path too long") << "http://127.0.0.1/x"
                                      << "/" + QString(1100, 'd') << "Save path is too long";
  QTest::newRow("not http") << "ftp://127.0.0.1/x" << folder << "Invalid download link";
  QTest::newRow("wrapped, not decodable") << "thunder://%%%" << folder << "Invalid download link";
  // The first link is valid on its own. One bad link among several has to hold back the whole
  // list, which the test sees in the empty task and the empty job list.
  QTest::newRow("second of two invalid")
      << "http://127.0.0.1/a\nnews:x" << folder << "Invalid download link";
}

void WindowTest::dialogChecksShowTheirBoxAndStartNothing() {
  QFETCH(QString, links);
  QFETCH(QString, folder);
  QFETCH(QString, box);
  MainWindow window;
  NewTaskDialog dialog(&window);
  // Shown without a modal loop of its own, so the test goes on and works the fields directly.
  // DriveDialog is needed only where the window opens the dialog.
  dialog.show();
  dialog.links_edit()->setPlainText(links);
  dialog.folder_edit()->setText(folder);
  boxes_.clear();
  // Returns after the box was answered, since the observer accepts it during the click. The
  // results can therefore be compared at once, without waiting.
  dialog.download_button()->click();
  QCOMPARE(boxes_.size(), size_t{1});
  QCOMPARE(boxes_[0].text, box);
  QCOMPARE(boxes_[0].caption, QString("Error"));
  QCOMPARE(boxes_[0].owner, &dialog);  // owned by the dialog
  QVERIFY(dialog.isVisible());         // still open for a correction
  // Rejected is also the result of a dialog that was never closed, so this line alone proves only
  // that it was not accepted; together with isVisible() it shows the dialog still waiting for
  // input.
  QCOMPARE(dialog.result(), int(QDialog::Rejected));
  QVERIFY(dialog.task().links.isEmpty());
  QVERIFY(window.downloads()->jobs().empty());
}

// Covers three wrappers around the same link: Base64 of the link between "AA" and "ZZ", Base64 of
// the link between two "[FLASHGET]" marks, and Base64 of the bare link. No name probe is set, so
// the name can only come from the link itself.
void WindowTest::wrappedLinksAreShownUnwrapped() {
  const QString plain = "http://127.0.0.1:9/dir/file.zip";
  struct Case {
    std::string wrapped;
  } cases[] = {
      {"thunder://" + tarnel_test::Base64("AA" + plain.toStdString() + "ZZ")},
      {"Flashget://" + tarnel_test::Base64("[FLASHGET]" + plain.toStdString() + "[FLASHGET]")},
      {"qqdl://" + tarnel_test::Base64(plain.toStdString())},
  };
  for (const Case& c : cases) {
    NewTaskDialog dialog;
    dialog.show();
    dialog.links_edit()->setPlainText(QString::fromStdString(c.wrapped));
    QCOMPARE(dialog.name_edit()->text(), QString("file.zip"));  // proposed from the plain link
    dialog.folder_edit()->setText(QDir::tempPath());
    boxes_.clear();
    dialog.download_button()->click();
    QVERIFY(boxes_.empty());
    // The unwrapped link replaces the text in the edit as well as going into the task, so the user
    // sees the address that will be used.
    QCOMPARE(dialog.links_edit()->toPlainText(), plain);
    QCOMPARE(dialog.task().links, QStringList{plain});
    QCOMPARE(dialog.task().save_path, QDir::tempPath() + "/file.zip");
  }
}

void WindowTest::nameIsProposedFromTheAnswer() {
  std::mutex mutex;
  std::condition_variable cv;
  bool answer = false;    // the slow link's answer may go
  bool answered = false;  // and has gone
  tarnel_test::TestServer server;
  std::shared_ptr<void> release_at_end(nullptr, [&](void*) {
    std::lock_guard<std::mutex> lock(mutex);
    answer = true;
    cv.notify_all();
  });
  server.Set("/get?id=7",
             tarnel_test::Response::Ok(
                 "pdf", {"Content-Disposition: attachment; filename=\"report 7.pdf\""}));
  server.Set("/go", tarnel_test::Response::Redirect(302, "/files/final.tar.gz"));
  server.Set("/files/final.tar.gz", tarnel_test::Response::Ok("tar"));
  server.Set("/gone.zip", [](const tarnel_test::Request&) {
    tarnel_test::Response response =
        tarnel_test::Response::Ok("x", {"Content-Disposition: attachment; filename=\"trap.zip\""});
    response.status = "404 Not Found";
    return response;
  });
  server.Set("/slow/link-name.iso", [&](const tarnel_test::Request&) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return answer; });
    answered = true;
    return tarnel_test::Response::Ok("iso",
                                     {"Content-Disposition: attachment; filename=\"x.iso\""});
  });
  MainWindow window;
  struct Case {
    const char* target;
    QString from_link, from_answer;
  } cases[] = {
      {"/get?id=7", "get", "report 7.pdf"},   // Content-Disposition
      {"/go", "go", "final.tar.gz"},          // the last link after a redirect
      {"/gone.zip", "gone.zip", "gone.zip"},  // no 200: the link's name stays
  };
  for (const Case& c : cases) {
    NewTaskDialog dialog(&window);
    dialog.SetNameProbe(window.downloads());
    dialog.show();
    size_t hits = server.Requests().size();
    dialog.links_edit()->setPlainText(QString::fromStdString(server.Url(c.target)));
    QCOMPARE(dialog.name_edit()->text(), c.from_link);  // at once, from the link
    QTRY_VERIFY_WITH_TIMEOUT(server.Requests().size() > hits, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(dialog.name_edit()->text(), c.from_answer, 60000);
    QTest::qWait(300);  // and it stays
    QCOMPARE(dialog.name_edit()->text(), c.from_answer);
    QVERIFY(dialog.name_edit()->isEnabled());
  }
  {
    // The dialog never waits for a server: Download is taken while the
    // server still holds its answer. A name the user typed is kept, also
    // once that answer comes.
    QSignalSpy probed(window.downloads(), &tarnel_desktop::Downloads::nameProbed);
    NewTaskDialog dialog(&window);
    dialog.SetNameProbe(window.downloads());
    dialog.show();
    dialog.links_edit()->setPlainText(QString::fromStdString(server.Url("/slow/link-name.iso")));
    QTRY_VERIFY_WITH_TIMEOUT(server.Hits("/slow/link-name.iso") > 0, 60000);
    dialog.name_edit()->setText("mine.iso");
    dialog.folder_edit()->setText(downloads_);
    dialog.download_button()->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    {
      std::lock_guard<std::mutex> lock(mutex);
      QVERIFY(!answered);
      answer = true;
      cv.notify_all();
    }
    QCOMPARE(dialog.task().save_path, downloads_ + "/mine.iso");
    QTRY_VERIFY_WITH_TIMEOUT(probed.count() > 0, 60000);
    QCOMPARE(dialog.name_edit()->text(), QString("mine.iso"));
    QCOMPARE(dialog.task().save_path, downloads_ + "/mine.iso");
  }
  QVERIFY(window.downloads()->jobs().empty());
}

void WindowTest::sixtyFourLinksRunAndMoveToTheFinishedView() {
  constexpr int kLinks = 64;
  constexpr size_t kSize = 256 * 1024;
  tarnel_test::TestServer server;
  QStringList links;
  // About two seconds and a half each, so that the list shows them running.
  for (const std::string& link : tarnel_test::ServePacedFiles(server, kLinks, kSize))
    links << QString::fromStdString(link);
  QSettings().setValue("save_folder", downloads_);  // the remembered folder
  MainWindow window;
  window.show();
  window.ShowView(View::kDownloading);

  QString shown_folder;
  bool name_enabled = true;
  DriveDialog([&](NewTaskDialog* dialog) {
    dialog->links_edit()->setPlainText(links.join('\n'));
    name_enabled = dialog->name_edit()->isEnabled();
    shown_folder = dialog->folder_edit()->text();
    dialog->download_button()->click();
  });
  window.NewTask();
  QVERIFY(!name_enabled);  // a name only for one link
  QCOMPARE(shown_folder, downloads_);
  QCOMPARE(int(window.downloads()->jobs().size()), kLinks);

  // Every row shows up running, and rows move on.
  QSet<QString> seen_running;
  bool saw_partial = false;
  QTRY_VERIFY2_WITH_TIMEOUT(
      [&] {
        for (const QStringList& cells : ShownRows(window)) {
          if (!cells.value(0).endsWith(".bin") || cells.value(6) != "Downloading") continue;
          seen_running.insert(cells.value(0));
          int percent = cells.value(3).section('/', 0, 0).toInt();
          saw_partial |= percent > 0 && percent < 100;
        }
        return seen_running.size() == kLinks && saw_partial;
      }(),
      qPrintable(QString("%1 rows seen running").arg(seen_running.size())), 60000);
  // They end, and leave the downloading view.
  QTRY_VERIFY_WITH_TIMEOUT(
      [&] {
        for (const tarnel_desktop::Job& job : window.downloads()->jobs())
          if (job.state != tarnel_desktop::JobState::kDone) return false;
        return true;
      }(),
      60000);
  QTRY_VERIFY2_WITH_TIMEOUT(window.model()->rowCount() == 0,
                            qPrintable(QStringList(ShownRows(window).keys()).join(", ")), 60000);

  window.view_button(3)->click();
  QTRY_COMPARE_WITH_TIMEOUT(window.model()->rowCount(), kLinks, 60000);

  QMap<QString, QStringList> rows = ShownRows(window);
  for (int i = 0; i < kLinks; ++i) {
    QString name = QString::asprintf("%02d.bin", i);
    QVERIFY2(rows.contains(name), qPrintable(name));
    const QStringList& cells = rows[name];
    QCOMPARE(cells.value(1), QString("256.0 KiB"));
    QCOMPARE(cells.value(2), QString(".bin"));
    QCOMPARE(cells.value(3), downloads_ + "/" + name);
    QFile file(downloads_ + "/" + name);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == QByteArray::fromStdString(LetterBody(i, kSize)));
  }
  // Sorting by size keeps the rows; the header's captions are the library's.
  QCOMPARE(window.table()->model()->headerData(4, Qt::Horizontal).toString(),
           QString("FinishTime"));
  window.table()->sortByColumn(1, Qt::DescendingOrder);
  QCOMPARE(window.table()->model()->rowCount(), kLinks);

  // Remove without the file, then with it (several selected at once).
  SelectByName(window, {"00.bin"});
  window.RemoveSelected(false);
  QTRY_COMPARE_WITH_TIMEOUT(window.model()->rowCount(), kLinks - 1, 60000);
  QVERIFY(!ShownRows(window).contains("00.bin"));
  QVERIFY(QFile::exists(downloads_ + "/00.bin"));
  SelectByName(window, {"01.bin", "02.bin"});
  QCOMPARE(int(window.SelectedRows().size()), 2);
  window.RemoveSelected(true);
  QTRY_COMPARE_WITH_TIMEOUT(window.model()->rowCount(), kLinks - 3, 60000);
  QVERIFY(!ShownRows(window).contains("02.bin"));
  QVERIFY(!ShownRows(window).contains("01.bin"));
  QVERIFY(!QFile::exists(downloads_ + "/01.bin"));
  QVERIFY(!QFile::exists(downloads_ + "/02.bin"));

  // The all-tasks view shows the finished rows with path and time.
  window.view_button(1)->click();
  QTRY_COMPARE_WITH_TIMEOUT(window.model()->rowCount(), kLinks - 3, 60000);
  QCOMPARE(window.table()->model()->headerData(4, Qt::Horizontal).toString(), QString("Path"));
  QCOMPARE(window.table()->model()->headerData(5, Qt::Horizontal).toString(),
           QString("CreateTime"));
  QCOMPARE(ShownRows(window).value("10.bin").value(4), downloads_ + "/10.bin");
}

void WindowTest::stoppedRowContinuesAndIsRemovedWithItsFile() {
  // A row that an earlier run (or tarndown) left: a partial file.
  tarnel_test::TestServer server;
  const std::string body = LetterBody(7, 100000);
  server.Set("/part.bin", [body](const tarnel_test::Request& request) {
    return tarnel_test::Response::Ranged(request, body, "\"v1\"");
  });
  QString link = QString::fromStdString(server.Url("/part.bin"));
  QString path = downloads_ + "/part.bin";
  QString gone_path = downloads_ + "/gone.bin";
  for (const QString& file : {path, gone_path}) {
    QFile partial(file);
    QVERIFY(partial.open(QIODevice::WriteOnly));
    partial.write(QByteArray::fromStdString(body.substr(0, 30000)));
  }
  MainWindow window;
  window.show();
  window.ShowView(View::kDownloading);
  {
    // Written as the engine writes a running row.
    QByteArray name = "part.bin", size = "97.7KB\n", speed = "0.0Byte\n", progress = "30/100\n";
    QByteArray url = link.toUtf8(), save = path.toUtf8();
    DbInterface::WriteDownloadDb(name.data(), size.data(), speed.data(), progress.data(),
                                 url.data(), save.data());
    QByteArray name2 = "gone.bin", url2 = (link + "?gone").toUtf8(), save2 = gone_path.toUtf8();
    DbInterface::WriteDownloadDb(name2.data(), size.data(), speed.data(), progress.data(),
                                 url2.data(), save2.data());
    // gone.bin was fetched over several connections: the record of its
    // version and the ranges its file holds, as the engine keeps them.
    VXResumeRecord record;
    record.save_path = gone_path.toStdString();
    record.start_url = record.final_url = (link + "?gone").toStdString();
    record.etag = "split-ranges";
    record.total_len = body.size();
    time_t now = time(nullptr);
    tm when;
    localtime_r(&now, &when);
    QVERIFY(VXResumeDb().Record(record, &when));
    QVERIFY(VXResumeDb().RecordRanges(save2.constData(), {"\"v1\"", "", "0-30000"}));
    QVERIFY(ResumeKept(gone_path));
  }
  window.ShowView(View::kDownloading);
  QTRY_VERIFY_WITH_TIMEOUT(ShownRows(window).value("part.bin").value(6) == "Stopped" &&
                               ShownRows(window).contains("gone.bin"),
                           60000);

  SelectByName(window, {"part.bin"});
  window.ContinueSelected();
  QTRY_VERIFY_WITH_TIMEOUT(
      !window.downloads()->jobs().empty() &&
          window.downloads()->jobs().back().state != tarnel_desktop::JobState::kStarting &&
          window.downloads()->jobs().back().state != tarnel_desktop::JobState::kRunning,
      60000);
  QVERIFY2(window.downloads()->jobs().back().state == tarnel_desktop::JobState::kDone,
           qPrintable(QString("state %1: %2")
                          .arg(static_cast<int>(window.downloads()->jobs().back().state))
                          .arg(window.downloads()->jobs().back().cause)));
  QFile whole(path);
  QVERIFY(whole.open(QIODevice::ReadOnly));
  QVERIFY(whole.readAll() == QByteArray::fromStdString(body));
  QTRY_VERIFY_WITH_TIMEOUT(!ShownRows(window).contains("part.bin"), 60000);

  // Its figures are what its ranges hold, of the length recorded.
  QCOMPARE(ShownRows(window).value("gone.bin").value(1), QString("29.3 KiB of 97.7 KiB"));
  QCOMPARE(ShownRows(window).value("gone.bin").value(3), QString("30/100"));
  SelectByName(window, {"gone.bin"});
  window.RemoveSelected(true);
  QTRY_VERIFY_WITH_TIMEOUT(!ShownRows(window).contains("gone.bin"), 60000);
  window.downloads()->WaitIdle();
  QVERIFY(!QFile::exists(gone_path));
  // Removed through the engine: neither its record nor its ranges remain.
  QVERIFY(!ResumeKept(gone_path));
}

namespace {

// A ranged file served slowly: 16 KiB every 100 ms.
void SetSlowRanged(tarnel_test::TestServer& server, const std::string& target,
                   const std::string& body) {
  // A body of 1 MiB makes 64 pieces and takes about 6.4 s, long enough to stop or remove the
  // download in the middle. The body is captured by value, because callers pass temporaries and
  // the handler outlives this call.
  server.Set(target, [body](const tarnel_test::Request& request) {
    tarnel_test::Response response = tarnel_test::Response::Ranged(request, body, "\"s1\"");
    response.pieces = {16 * 1024};
    response.piece_delay_ms = 100;
    return response;
  });
}

// -1 sets a missing file apart from an empty one. A check of the form FileSize(path) < limit
// therefore also holds when there is no file at all. Each call makes a new QFileInfo, so no size
// cached earlier is returned.
qint64 FileSize(const QString& path) {
  return QFileInfo(path).exists() ? QFileInfo(path).size() : -1;
}

// Whether bytes, written since the clock started, fit a limit of rate bytes a
// second (with one second of it to spare for the limiter's bucket). Read
// the bytes first: the time taken after them only loosens the bound, so a
// busy machine never fails it.
bool WithinRate(qint64 bytes, qint64 rate, const QElapsedTimer& clock) {
  return bytes <= rate * (clock.elapsed() + 1000) / 1000;
}

}  // namespace

void WindowTest::stopMidDownloadKeepsThePartialAndContinueCompletesIt() {
  tarnel_test::TestServer server;
  const std::string body = LetterBody(3, 1024 * 1024);
  SetSlowRanged(server, "/stop/big.bin", body);
  QString path = downloads_ + "/big.bin";
  QFile::remove(path);
  MainWindow window;
  window.show();
  window.ShowView(View::kDownloading);
  window.downloads()->Start(QString::fromStdString(server.Url("/stop/big.bin")), path, QString());
  QTRY_VERIFY_WITH_TIMEOUT(
      ShownRows(window).value("big.bin").value(6) == "Downloading" && FileSize(path) > 32 * 1024,
      60000);
  SelectByName(window, {"big.bin"});
  QVERIFY(window.stop_action()->isEnabled());
  window.stop_action()->trigger();
  QTRY_COMPARE_WITH_TIMEOUT(ShownRows(window).value("big.bin").value(6), QString("Stopped"), 60000);
  QCOMPARE(window.downloads()->jobs().back().state, tarnel_desktop::JobState::kStopped);
  // The row stays in the running table, the partial file on disk.
  qint64 partial = FileSize(path);
  QVERIFY2(partial > 0 && partial < static_cast<qint64>(body.size()),
           qPrintable(QString::number(partial)));
  QTest::qWait(300);
  QCOMPARE(FileSize(path), partial);  // nothing more is written
  QTRY_VERIFY_WITH_TIMEOUT(EngineStateOf(path) == hostkit::RowState::kStopped, 60000);
  window.ShowView(View::kDownloading);  // read again from the running table
  QTRY_COMPARE_WITH_TIMEOUT(ShownRows(window).value("big.bin").value(6), QString("Stopped"), 60000);

  SelectByName(window, {"big.bin"});
  QVERIFY(!window.stop_action()->isEnabled());
  window.ContinueSelected();
  QTRY_VERIFY_WITH_TIMEOUT(
      window.downloads()->jobs().back().state == tarnel_desktop::JobState::kDone, 30000);
  QFile whole(path);
  QVERIFY(whole.open(QIODevice::ReadOnly));
  QVERIFY(whole.readAll() == QByteArray::fromStdString(body));
  // The continuation asked for the rest only. Every request names the
  // window, and nothing of a browser.
  bool ranged = false;
  for (const tarnel_test::Request& request : server.Requests()) {
    ranged |= request.Header("Range") == "bytes=" + std::to_string(partial) + "-";
    QCOMPARE(request.Header("User-Agent"), std::string("Tarnel/" TARNEL_VERSION));
    QCOMPARE(request.Header("Referer"), std::string());
    QCOMPARE(request.Header("Accept-Language"), std::string());
    QCOMPARE(request.Header("Accept"), std::string("*/*"));
  }
  QVERIFY(ranged);
}

// The window keeps the cookies its servers set for the session: a later
// download from the same server sends them back, another host gets none.
void WindowTest::cookiesOfOneDownloadGoWithTheNext() {
  tarnel_test::TestServer server;
  server.Set("/login/a.bin",
             tarnel_test::Response::Ok("first", {"Set-Cookie: session=s1; Path=/"}));
  server.Set("/b.bin", tarnel_test::Response::Ok("second"));
  MainWindow window;
  const auto done = [&window](const QString& path) {
    for (const auto& job : window.downloads()->jobs()) {
      if (job.save_path == path) return job.state == tarnel_desktop::JobState::kDone;
    }
    return false;
  };
  const QString first = downloads_ + "/cookie-a.bin";
  const QString second = downloads_ + "/cookie-b.bin";
  QFile::remove(first);
  QFile::remove(second);
  window.downloads()->Start(QString::fromStdString(server.Url("/login/a.bin")), first, QString());
  QTRY_VERIFY_WITH_TIMEOUT(done(first), 60000);
  window.downloads()->Start(QString::fromStdString(server.Url("/b.bin")), second, QString());
  QTRY_VERIFY_WITH_TIMEOUT(done(second), 60000);
  std::string sent;
  for (const tarnel_test::Request& request : server.Requests()) {
    if (request.target == "/login/a.bin") QCOMPARE(request.Header("Cookie"), std::string());
    if (request.target == "/b.bin") sent = request.Header("Cookie");
  }
  QCOMPARE(sent, std::string("session=s1"));
}

void WindowTest::runningRowIsRemovedWithItsFile() {
  tarnel_test::TestServer server;
  SetSlowRanged(server, "/stop/run.bin", LetterBody(4, 1024 * 1024));
  QString path = downloads_ + "/run.bin";
  QFile::remove(path);
  MainWindow window;
  window.show();
  window.ShowView(View::kDownloading);
  window.downloads()->Start(QString::fromStdString(server.Url("/stop/run.bin")), path, QString());
  QTRY_VERIFY_WITH_TIMEOUT(ShownRows(window).value("run.bin").value(6) == "Downloading", 60000);
  QVERIFY(ResumeKept(path));
  SelectByName(window, {"run.bin"});
  window.RemoveSelected(true);
  QTRY_VERIFY_WITH_TIMEOUT(!ShownRows(window).contains("run.bin"), 60000);
  window.downloads()->WaitIdle();
  QVERIFY(!QFile::exists(path));
  // Removed through the engine: no record of its version is left to
  // continue a file of that path against.
  QVERIFY(!ResumeKept(path));
  QTest::qWait(300);
  QVERIFY(!QFile::exists(path));  // the engine's last turn wrote nothing back
  QVERIFY(!ResumeKept(path));
  QCOMPARE(window.downloads()->jobs().back().state, tarnel_desktop::JobState::kStopped);
}

void WindowTest::speedLimitHoldsRunningDownloadsAndIsRemembered() {
  tarnel_test::TestServer server;
  const std::string body = LetterBody(5, 16 * 1024 * 1024);
  server.Set("/limit/held.bin", tarnel_test::Response::Ok(body));
  QString path = downloads_ + "/held.bin";
  QFile::remove(path);
  {
    MainWindow window;
    window.show();
    QCOMPARE(window.limit_box()->value(), 0);  // none by default
    QCOMPARE(MultiTaskDown::GetRateLimit(), uint64_t{0});
    QVERIFY(!window.limit_box()->accessibleName().isEmpty());
    // Typed and confirmed, as a user would.
    window.limit_box()->setFocus();
    window.limit_box()->selectAll();
    QTest::keyClicks(window.limit_box(), "64");
    QCOMPARE(MultiTaskDown::GetRateLimit(), uint64_t{0});  // not at each digit
    QTest::keyClick(window.limit_box(), Qt::Key_Return);
    QCOMPARE(MultiTaskDown::GetRateLimit(), uint64_t{64 * 1024});
    QVERIFY(window.StatusText().contains("64 KiB/s"));
    QElapsedTimer since_start;
    since_start.start();
    window.downloads()->Start(QString::fromStdString(server.Url("/limit/held.bin")), path,
                              QString());
    // 16 MiB over loopback take moments; at 64 KiB/s, some four minutes,
    // past any wait of this test. Once bytes come, no more than the limit
    // lets through.
    QTRY_VERIFY_WITH_TIMEOUT(FileSize(path) > 64 * 1024, 60000);
    QVERIFY2(WithinRate(FileSize(path), 64 * 1024, since_start),
             qPrintable(QString::number(FileSize(path))));
    QCOMPARE(window.downloads()->jobs().back().state, tarnel_desktop::JobState::kRunning);
    // Lifted while it runs: the rest comes, long before the limit would
    // have let it.
    window.SetSpeedLimit(0);
    QTRY_VERIFY_WITH_TIMEOUT(
        window.downloads()->jobs().back().state == tarnel_desktop::JobState::kDone, 60000);
    QFile whole(path);
    QVERIFY(whole.open(QIODevice::ReadOnly));
    QVERIFY(whole.readAll() == QByteArray::fromStdString(body));
    window.SetSpeedLimit(128);
  }
  {
    MainWindow window;  // remembered
    QCOMPARE(window.limit_box()->value(), 128);
    QCOMPARE(MultiTaskDown::GetRateLimit(), uint64_t{128 * 1024});
    window.SetSpeedLimit(0);
    QCOMPARE(window.limit_box()->text(), QString("No limit"));
    QCOMPARE(MultiTaskDown::GetRateLimit(), uint64_t{0});
  }
  QCOMPARE(QSettings().value("speed_limit").toInt(), 0);
}

void WindowTest::limitOfOneDownloadHoldsItAlone() {
  tarnel_test::TestServer server;
  // At 64 KiB/s some four minutes, past any wait of this test.
  const std::string body = LetterBody(6, 16 * 1024 * 1024);
  const QStringList names = {"held-one.bin", "free-one.bin"};
  for (const QString& name : names)
    server.Set(("/one/" + name).toStdString(), tarnel_test::Response::Ok(body));
  MainWindow window;
  window.show();
  window.ShowView(View::kAll);
  // Both held by the window's limit until one has a limit of its own.
  window.SetSpeedLimit(64);
  QElapsedTimer since_start;
  since_start.start();
  for (const QString& name : names) {
    QFile::remove(downloads_ + "/" + name);
    window.downloads()->Start(QString::fromStdString(server.Url(("/one/" + name).toStdString())),
                              downloads_ + "/" + name, QString());
  }
  QTRY_VERIFY_WITH_TIMEOUT(ShownRows(window).value(names[0]).value(6) == "Downloading" &&
                               ShownRows(window).value(names[1]).value(6) == "Downloading",
                           60000);
  // Asked in the window's dialog, for the selected running rows.
  auto limit = [&window](int kib_per_second) {
    QVERIFY(window.limit_action()->isEnabled());
    window.limit_action()->trigger();
    auto* ask = window.findChild<QInputDialog*>("limit_dialog");
    QVERIFY(ask != nullptr && ask->isVisible());
    ask->setIntValue(kib_per_second);
    ask->accept();
    window.downloads()->WaitIdle();
  };
  SelectByName(window, {names[0]});
  limit(64);
  window.SetSpeedLimit(0);
  QTRY_VERIFY_WITH_TIMEOUT(window.downloads()->JobOfPath(downloads_ + "/" + names[1])->state ==
                               tarnel_desktop::JobState::kDone,
                           60000);
  // Held at 64 KiB/s from its start on, by the window's limit and then
  // by its own.
  const QString held = downloads_ + "/" + names[0];
  QTRY_VERIFY_WITH_TIMEOUT(FileSize(held) > 64 * 1024, 60000);
  QVERIFY2(WithinRate(FileSize(held), 64 * 1024, since_start),
           qPrintable(QString::number(FileSize(held))));
  QCOMPARE(window.downloads()->JobOfPath(held)->state, tarnel_desktop::JobState::kRunning);
  // Not for a row that does not run.
  QTRY_COMPARE_WITH_TIMEOUT(ShownRows(window).value(names[1]).value(6), QString("Finished"), 60000);
  SelectByName(window, {names[1]});
  QVERIFY(!window.limit_action()->isEnabled());
  // Lifted: the rest comes, long before the limit would have let it.
  SelectByName(window, {names[0]});
  limit(0);
  QTRY_VERIFY_WITH_TIMEOUT(
      window.downloads()->JobOfPath(held)->state == tarnel_desktop::JobState::kDone, 60000);
  for (const QString& name : names) {
    QFile whole(downloads_ + "/" + name);
    QVERIFY(whole.open(QIODevice::ReadOnly));
    QVERIFY2(whole.readAll() == QByteArray::fromStdString(body), qPrintable(name));
  }
}

// With a folder, the final name is known only from the answer, so a stop before it reaches a job
// without a file path; with a file, the path is known from the start.
void WindowTest::startStillConnectingIsStopped_data() {
  QTest::addColumn<bool>("into_folder");
  QTest::newRow("into a folder (named by the answer)") << true;
  QTest::newRow("into a file") << false;
}

void WindowTest::startStillConnectingIsStopped() {
  QFETCH(bool, into_folder);
  // The server holds its answer until the test lets it go (or ten seconds).
  std::mutex mutex;
  std::condition_variable cv;
  bool answer = false;    // the server may answer
  bool answered = false;  // and has
  auto let_go = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    answer = true;
    cv.notify_all();
  };
  const std::string body = LetterBody(6, 256 * 1024);
  tarnel_test::TestServer server;
  std::shared_ptr<void> release_at_end(nullptr, [&](void*) { let_go(); });
  server.Set("/held/late.bin", [&](const tarnel_test::Request& request) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return answer; });
      answered = true;
    }
    tarnel_test::Response response = tarnel_test::Response::Ranged(request, body, "\"h1\"");
    response.pieces = {16 * 1024};
    response.piece_delay_ms = 40;
    return response;
  });
  QString folder = downloads_ + (into_folder ? "/held-folder" : "/held-file");
  QDir().mkpath(folder);
  QString path = folder + "/late.bin";
  QFile::remove(path);
  QStringList notes;
  tarnel_desktop::DesktopCalls fake;
  fake.notify = [&](const QString& summary, const QString& text) { notes << summary + text; };
  FakeDesktop faked(&fake);
  {
    MainWindow window;
    window.show();
    window.ShowView(View::kDownloading);
    QString link = QString::fromStdString(server.Url("/held/late.bin"));
    window.downloads()->Start(link, into_folder ? QString() : path,
                              into_folder ? folder : QString());
    QTRY_COMPARE_WITH_TIMEOUT(ShownRows(window).value("late.bin").value(6), QString("Connecting"),
                              60000);
    // The row says "Connecting" from the moment the start is queued; it is
    // still connecting once the server holds its request (on a busy machine
    // the queue's thread may not have begun it yet, and a start stopped
    // before it begins never names its file).
    QTRY_COMPARE_WITH_TIMEOUT(server.Hits("/held/late.bin"), size_t{1}, 60000);
    SelectByName(window, {"late.bin"});
    QVERIFY(window.stop_action()->isEnabled());
    window.stop_action()->trigger();
    // Shown at once: while the server still holds its answer.
    QTRY_COMPARE_WITH_TIMEOUT(ShownRows(window).value("late.bin").value(6), QString("Stopped"),
                              60000);
    SelectByName(window, {"late.bin"});
    QVERIFY(!window.stop_action()->isEnabled());
    {
      std::lock_guard<std::mutex> lock(mutex);
      QVERIFY(!answered);
    }
    let_go();
    QTRY_COMPARE_WITH_TIMEOUT(window.downloads()->jobs().back().state,
                              tarnel_desktop::JobState::kStopped, 60000);
    QVERIFY2(FileSize(path) < static_cast<qint64>(body.size()),
             qPrintable(QString::number(FileSize(path))));
    if (into_folder) QCOMPARE(window.downloads()->jobs().back().save_path, path);
    QTRY_COMPARE_WITH_TIMEOUT(ShownRows(window).value("late.bin").value(6), QString("Stopped"),
                              60000);
    // Continued, it completes.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          SelectByName(window, {"late.bin"});
          return window.SelectedRows().size() == 1 &&
                 window.SelectedRows()[0].state == RowState::kStopped;
        }(),
        60000);
    window.ContinueSelected();
    QTRY_VERIFY_WITH_TIMEOUT(
        window.downloads()->jobs().back().state == tarnel_desktop::JobState::kDone, 60000);
    QFile whole(path);
    QVERIFY(whole.open(QIODevice::ReadOnly));
    QVERIFY(whole.readAll() == QByteArray::fromStdString(body));
  }
  // A stop is no failure.
  QCOMPARE(notes.filter("failed").size(), 0);
}

void WindowTest::finishAndFailurePostANotification() {
  QStringList notes;
  tarnel_desktop::DesktopCalls fake;
  fake.notify = [&](const QString& summary, const QString& body) {
    notes << summary + " | " + body;
  };
  FakeDesktop faked(&fake);
  tarnel_test::TestServer server;
  server.Set("/n/ok.txt", tarnel_test::Response::Ok("fine\n"));
  {
    MainWindow window;
    window.downloads()->Start(QString::fromStdString(server.Url("/n/ok.txt")),
                              downloads_ + "/ok.txt", QString());
    window.downloads()->Start(QString::fromStdString(server.Url("/n/missing.txt")),
                              downloads_ + "/missing.txt", QString());
    QTRY_COMPARE_WITH_TIMEOUT(notes.size(), 2, 60000);
  }
  notes.sort();
  QCOMPARE(notes[0], QString("Download failed | missing.txt: 404 Not Found"));
  QCOMPARE(notes[1], QString("Download finished | ok.txt"));
}

void WindowTest::droppedLinksOpenTheDialog() {
  MainWindow window;
  window.show();
  QStringList shown;
  auto drop = [&](QMimeData* data) {
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent event(QPointF(50, 50), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &event);
    QVERIFY(event.isAccepted());
    DriveDialog([&](NewTaskDialog* dialog) { shown << dialog->links_edit()->toPlainText(); });
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 60000);
  };
  QMimeData text;
  text.setText("http://127.0.0.1:9/a.zip\r\n\nhttp://127.0.0.1:9/b.zip\n");
  drop(&text);
  QCOMPARE(shown.takeFirst(), QString("http://127.0.0.1:9/a.zip\nhttp://127.0.0.1:9/b.zip"));
  QMimeData urls;
  urls.setUrls({QUrl("http://127.0.0.1:9/c%20d.zip")});
  drop(&urls);
  QCOMPARE(shown.takeFirst(), QString("http://127.0.0.1:9/c%20d.zip"));
  QVERIFY(window.downloads()->jobs().empty());  // the dialog was not accepted
}

void WindowTest::clipboardWatchingIsASettingOffByDefault() {
  QSettings().remove("clipboard/watch");
  QStringList shown;
  // Copies text; a dialog that opens is read and closed. One that is to
  // open is waited for; where none is to, the window is given a moment to
  // open one all the same.
  auto copy = [&](const QString& text, bool opens) {
    int before = shown.size();
    DriveDialog([&](NewTaskDialog* dialog) { shown << dialog->links_edit()->toPlainText(); },
                opens ? 20000 : 400);
    QApplication::clipboard()->setText(text);
    if (opens)
      QTRY_VERIFY_WITH_TIMEOUT(shown.size() > before, 60000);
    else
      QTest::qWait(500);
  };
  {
    MainWindow window;
    QVERIFY(!window.watch_clipboard());
    QVERIFY(!window.watch_action()->isChecked());
    copy("http://127.0.0.1:9/off.zip", false);
    QVERIFY(shown.isEmpty());  // off: nothing happens
    window.watch_action()->trigger();
    QVERIFY(window.watch_clipboard());
    QVERIFY(QSettings().value("clipboard/watch").toBool());
  }
  {
    MainWindow window;  // the setting is remembered
    QVERIFY(window.watch_clipboard());
    copy("some words, not a link", false);
    QVERIFY(shown.isEmpty());
    copy("http://127.0.0.1:9/on.zip", true);
    QCOMPARE(shown, QStringList{"http://127.0.0.1:9/on.zip"});
    window.SetWatchClipboard(false);
    copy("http://127.0.0.1:9/again.zip", false);
    QCOMPARE(shown.size(), 1);
  }
  QVERIFY(!QSettings().value("clipboard/watch").toBool());
}

// The widths are kept per view: column 0 is set in the downloading view and column 1 in the
// finished one, and each is read back in its own view. The window is closed in the finished view,
// which the next one has to open with.
void WindowTest::geometryAndColumnWidthsAreRemembered() {
  QRect geometry;
  {
    MainWindow window;
    window.ShowView(View::kDownloading);
    window.show();
    window.resize(812, 433);
    window.table()->setColumnWidth(0, 321);
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    geometry = window.geometry();
    window.ShowView(View::kFinished);
    window.table()->setColumnWidth(1, 111);
    window.close();
  }
  MainWindow window;
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  // Only the size is compared, not the position on the screen.
  QCOMPARE(window.size(), geometry.size());
  QCOMPARE(window.view(), View::kFinished);
  QCOMPARE(window.table()->columnWidth(1), 111);
  window.ShowView(View::kDownloading);
  QCOMPARE(window.table()->columnWidth(0), 321);
}

void WindowTest::everyControlHasAnAccessibleName() {
  MainWindow window;
  window.show();
  NewTaskDialog dialog(&window);
  dialog.show();
  QStringList unnamed;
  for (QWidget* root : {static_cast<QWidget*>(&window), static_cast<QWidget*>(&dialog)}) {
    // findChildren goes down through every level, so inner controls that Qt makes for a compound
    // widget need a name as well.
    for (QWidget* widget : root->findChildren<QWidget*>()) {
      bool control = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                     qobject_cast<QPlainTextEdit*>(widget) ||
                     qobject_cast<QAbstractItemView*>(widget) ||
                     qobject_cast<QHeaderView*>(widget) || qobject_cast<QToolBar*>(widget) ||
                     qobject_cast<QStatusBar*>(widget);
      // Collected instead of checked one by one, so that a failure lists every unnamed control
      // with its class.
      if (control && widget->accessibleName().trimmed().isEmpty())
        unnamed << QString("%1 %2").arg(widget->metaObject()->className(), widget->objectName());
    }
  }
  QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(", ")));
}

namespace {

// Rows named by number: "done:<n>", and the text "v<version>" as its time.
std::vector<tarnel_desktop::RowPtr> NumberedRows(const QList<int>& numbers, int version = 0) {
  std::vector<tarnel_desktop::RowPtr> rows;
  for (int n : numbers) {
    auto row = std::make_shared<tarnel_desktop::TaskRow>();
    row->key = QString("done:%1").arg(n);
    row->name = QString("row%1").arg(n, 3, 10, QChar('0'));
    row->time = QString("v%1").arg(version);
    row->state = RowState::kFinished;
    rows.push_back(row);
  }
  return rows;
}

// Half open: Range(0, 3) is 0, 1, 2, and from >= to gives an empty list.
QList<int> Range(int from, int to) {
  QList<int> out;
  for (int n = from; n < to; ++n) out << n;
  return out;
}

}  // namespace

// The engine's downloads show by id with its figures: the bytes its
// connections wrote (not the size its file has), its speed over all of
// them; one still starting shows as its job, and a history row of a file
// that a download of this process shows is left out.
void WindowTest::rowsShowTheEnginesFiguresById() {
  hostkit::DownloadRow split;
  split.key = "id:7";
  split.id = 7;
  split.state = hostkit::RowState::kDownloading;
  split.name = "split.bin";
  split.link = "http://127.0.0.1:9/split.bin";
  split.save_path = "/d/split.bin";
  split.received = 4 * 32768;
  split.total = 4 << 20;
  split.bytes_per_second = 3 << 19;
  split.connections = 4;
  hostkit::DownloadRow starting = split;
  starting.key = "id:8";
  starting.id = 8;
  starting.state = hostkit::RowState::kStarting;
  starting.save_path = "/d/late.bin";
  hostkit::DownloadRow earlier;
  earlier.key = "run:/d/split.bin";
  earlier.source = hostkit::RowSource::kRunning;
  earlier.save_path = "/d/split.bin";
  earlier.received = 3 << 20;
  earlier.time = "2027-01-04 10:00:00";
  tarnel_desktop::RowInputs inputs;
  inputs.view = View::kDownloading;
  tarnel_desktop::Job late;
  late.link = "http://127.0.0.1:9/late.bin";
  late.save_path = "/d/late.bin";
  late.id = 1;
  inputs.jobs = {late};
  inputs.history = std::make_shared<const std::vector<hostkit::DownloadRow>>(std::vector{earlier});
  hostkit::JobView view;
  view.id = 1;
  view.state = hostkit::JobState::kStarting;
  view.download_id = 8;
  std::vector<tarnel_desktop::RowPtr> rows =
      tarnel_desktop::BuildRows(inputs, {split, starting}, {view});
  QCOMPARE(int(rows.size()), 2);
  QCOMPARE(rows[0]->key, QString("id:7"));
  QCOMPARE(rows[0]->time, QString("2027-01-04 10:00:00"));
  QCOMPARE(rows[1]->key, QString("job:0"));
  QCOMPARE(rows[1]->state, RowState::kStarting);

  tarnel_desktop::TaskModel model;
  model.SetView(View::kDownloading, {"a", "b", "c", "d", "e", "f", "g"});
  std::vector<tarnel_desktop::RowPtr> base;
  tarnel_desktop::RowChanges changes;
  changes.generation = model.generation();
  tarnel_desktop::DiffRows(&base, rows, &changes);
  model.Apply(changes);
  auto cell = [&model](int row, tarnel_desktop::TaskModel::Field field) {
    return model.index(row, model.FieldColumn(field)).data().toString();
  };
  QCOMPARE(cell(0, tarnel_desktop::TaskModel::kSize), QString("128.0 KiB of 4.0 MiB"));
  QCOMPARE(cell(0, tarnel_desktop::TaskModel::kProgress), QString("3/100"));
  QCOMPARE(cell(0, tarnel_desktop::TaskModel::kSpeed), QString("1.5 MiB/s"));
  QCOMPARE(cell(0, tarnel_desktop::TaskModel::kTimeLeft), QString("0:03"));
  QCOMPARE(model.index(0, model.FieldColumn(tarnel_desktop::TaskModel::kProgress))
               .data(tarnel_desktop::TaskModel::kPercentRole)
               .toInt(),
           3);
  QCOMPARE(cell(1, tarnel_desktop::TaskModel::kState), QString("Connecting"));
}

// The history's time texts ("2027-01-04-22-33") show in the locale's short
// date-time format, in the cell and the pane's Created line; a text of
// another form shows as it is. Rows sort by the time itself.
void WindowTest::rowTimesShowInTheLocalesFormat_data() {
  QTest::addColumn<QString>("locale");
  QTest::addColumn<QString>("stored");
  QTest::addColumn<QString>("shown");
  QTest::newRow("German") << "de_DE"
                          << "2027-01-04-22-33"
                          << "04.01.27 22:33";
  QTest::newRow("Chinese") << "zh_CN"
                           << "2027-01-04-09-05"
                           << "2027/1/4 09:05";
  QTest::newRow("another form") << "de_DE"
                                << "2027-01-04 10:00:00"
                                << "2027-01-04 10:00:00";
  QTest::newRow("not a date") << "de_DE"
                              << "2027-13-40-22-33"
                              << "2027-13-40-22-33";
}

void WindowTest::rowTimesShowInTheLocalesFormat() {
  QFETCH(QString, locale);
  QFETCH(QString, stored);
  QFETCH(QString, shown);
  const QLocale before;
  QLocale::setDefault(QLocale(locale));
  std::shared_ptr<void> back(nullptr, [before](void*) { QLocale::setDefault(before); });
  // Two stopped rows: one of the case, one a year older that sorts first.
  hostkit::DownloadRow row;
  row.key = "run:/d/a.bin";
  row.source = hostkit::RowSource::kRunning;
  row.save_path = "/d/a.bin";
  row.time = stored.toStdString();
  hostkit::DownloadRow older = row;
  older.key = "run:/d/b.bin";
  older.save_path = "/d/b.bin";
  older.time = "2026-01-04-22-33";
  tarnel_desktop::RowInputs inputs;
  inputs.view = View::kAll;
  inputs.history =
      std::make_shared<const std::vector<hostkit::DownloadRow>>(std::vector{row, older});
  std::vector<tarnel_desktop::RowPtr> rows = tarnel_desktop::BuildRows(inputs, {}, {});
  QCOMPARE(int(rows.size()), 2);
  QCOMPARE(rows[0]->time, stored);
  QCOMPARE(tarnel_desktop::RowTimeText(*rows[0]), shown);
  tarnel_desktop::TaskModel model;
  model.SetView(View::kAll, {"a", "b", "c", "d", "e", "f", "g"});
  std::vector<tarnel_desktop::RowPtr> base;
  tarnel_desktop::RowChanges changes;
  changes.generation = model.generation();
  tarnel_desktop::DiffRows(&base, rows, &changes);
  model.Apply(changes);
  const int column = model.FieldColumn(tarnel_desktop::TaskModel::kTime);
  QVERIFY(column >= 0);
  QCOMPARE(model.index(0, column).data().toString(), shown);
  if (rows[0]->made.isValid()) {
    tarnel_desktop::TaskSortProxy sorted;
    sorted.setSourceModel(&model);
    sorted.sort(column, Qt::AscendingOrder);
    QCOMPARE(sorted.index(0, column).data().toString(), tarnel_desktop::RowTimeText(*rows[1]));
  }
}

// The reset column says whether the model should start over or change single rows. Taking out two
// rows, adding two, filling an empty model and emptying a full one go without a reset; the two
// rows with many scattered gaps need one.
void WindowTest::rowChangesLeaveTheModelAsBuilt_data() {
  QTest::addColumn<QList<int>>("before");
  QTest::addColumn<QList<int>>("after");
  QTest::addColumn<QList<int>>("retold");  // rows of after with new texts
  QTest::addColumn<bool>("reset");
  QList<int> scattered_out = Range(0, 100), refill = Range(0, 100);
  // Takes out 0, 3, 6 and so on to 99, which are 34 separate gaps and leave 66 rows. The next line
  // takes the 50 odd numbers out of refill, which then gets 60 new ones and ends with 110.
  for (int n = 0; n < 100; n += 3) scattered_out.removeOne(n);
  for (int n = 1; n < 100; n += 2) refill.removeOne(n);
  refill << Range(200, 260);
  QTest::newRow("first fill") << QList<int>{} << Range(0, 100) << QList<int>{} << false;
  QTest::newRow("a few end, two change")
      << Range(0, 100) << (Range(0, 10) << Range(11, 40) << Range(41, 100)) << QList<int>{5, 90}
      << false;
  QTest::newRow("a few added") << Range(0, 100) << (Range(0, 100) << 500 << 7000) << QList<int>{}
                               << false;
  QTest::newRow("many scattered removals")
      << Range(0, 100) << scattered_out << QList<int>{1} << true;
  QTest::newRow("refill of another kind") << Range(0, 100) << refill << QList<int>{} << true;
  QTest::newRow("all go") << Range(0, 100) << QList<int>{} << QList<int>{} << false;
}

// Plays both sides of an update: DiffRows compares the rows last sent, kept in base, with the new
// ones, and the model applies the difference. After each step the model has to equal base row by
// row, since the next difference is counted from there.
void WindowTest::rowChangesLeaveTheModelAsBuilt() {
  QFETCH(QList<int>, before);
  QFETCH(QList<int>, after);
  QFETCH(QList<int>, retold);
  QFETCH(bool, reset);
  tarnel_desktop::TaskModel model;
  tarnel_desktop::TaskSortProxy proxy;
  proxy.setSourceModel(&model);
  proxy.setDynamicSortFilter(true);
  proxy.sort(0, Qt::DescendingOrder);
  model.SetView(View::kFinished, {"a", "b", "c", "d", "e"});
  std::vector<tarnel_desktop::RowPtr> base;
  tarnel_desktop::RowChanges first;
  // Changes carry the generation of the model they were made for. SetView comes before this line,
  // so that the number read here is the one in force when they are applied.
  first.generation = model.generation();
  tarnel_desktop::DiffRows(&base, NumberedRows(before), &first);
  QVERIFY(!model.Apply(first));
  QCOMPARE(model.rowCount(), before.size());
  // A row that stays is watched as a selection would be.
  QPersistentModelIndex kept;
  // A persistent index follows its row through insertions and removals, as the table's selection
  // does. after.last() is not valid for an empty list, hence the test in the loop's condition.
  // Where that row is not in the model yet, as with 7000 in "a few added", kept stays invalid and
  // the later check is skipped.
  for (int i = 0; i < model.rowCount() && !after.isEmpty(); ++i)
    if (model.row(i).key == QString("done:%1").arg(after.last())) kept = model.index(i, 0);

  std::vector<tarnel_desktop::RowPtr> next = NumberedRows(after);
  // The same key and name with the time "v1" instead of "v0", so the row has to count as changed
  // and not as one removed and one added.
  for (int i = 0; i < after.size(); ++i)
    if (retold.contains(after[i])) next[i] = NumberedRows({after[i]}, 1)[0];
  tarnel_desktop::RowChanges changes;
  changes.generation = model.generation();
  tarnel_desktop::DiffRows(&base, next, &changes);
  QCOMPARE(int(changes.changed.size()), retold.size());
  QCOMPARE(model.Apply(changes), reset);
  // The model holds the builder's rows, in its order.
  QCOMPARE(model.rowCount(), int(base.size()));
  QSet<QString> keys;
  // Compared with base and not with next, as DiffRows may keep the rows in an order of its own.
  for (int i = 0; i < model.rowCount(); ++i) {
    QCOMPARE(model.row(i).key, base[i]->key);
    QCOMPARE(model.row(i).time, base[i]->time);
    keys.insert(model.row(i).key);
  }
  QCOMPARE(keys.size(), after.size());
  for (int n : retold)
    for (int i = 0; i < model.rowCount(); ++i)
      if (model.row(i).key == QString("done:%1").arg(n)) QCOMPARE(model.row(i).time, "v1");
  if (!reset && kept.isValid())
    QCOMPARE(model.row(kept.row()).key, QString("done:%1").arg(after.last()));
  // The proxy shows them sorted.
  for (int r = 1; r < proxy.rowCount(); ++r)
    QVERIFY(proxy.index(r - 1, 0).data().toString() > proxy.index(r, 0).data().toString());
  // Changes made for another view are left out.
  tarnel_desktop::RowChanges stale;
  // One more than the current generation, so it cannot match. The row 9999 must not get in, and
  // the row count stays as it was.
  stale.generation = model.generation() + 1;
  stale.added = NumberedRows({9999});
  model.Apply(stale);
  QCOMPARE(model.rowCount(), int(base.size()));
}

void WindowTest::everyViewFitsTheDefaultWidthInBothLanguages() {
  for (const char* locale : {"C", "zh_CN.UTF-8"}) {
    // Set before the window is made, which takes its captions from the locale then.
    qputenv("LC_ALL", locale);
    QSettings settings;
    // Removes what geometryAndColumnWidthsAreRemembered and earlier passes left behind, so that
    // the default sizes are measured and not remembered ones.
    settings.remove("window/geometry");
    settings.remove("columns");
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (View view : {View::kAll, View::kDownloading, View::kFinished}) {
      window.ShowView(view);
      // Lets a pending layout of the new view take place before its widths are added up.
      QApplication::processEvents();
      int columns = 0;
      for (int c = 0; c < window.table()->model()->columnCount(); ++c)
        columns += window.table()->columnWidth(c);
      QVERIFY2(columns <= window.table()->viewport()->width(),
               qPrintable(QString("%1, view %2: %3 of %4 px")
                              .arg(locale)
                              .arg(int(view))
                              .arg(columns)
                              .arg(window.table()->viewport()->width())));
      // A maximum of 0 means there is nothing to scroll sideways, which also covers what the sum
      // of the widths might miss.
      QCOMPARE(window.table()->horizontalScrollBar()->maximum(), 0);
    }
    window.close();
  }
  qputenv("LC_ALL", "C");
}

void WindowTest::tenThousandFinishedRowsFillScrollAndSort() {
  constexpr int kRows = 10000;
  MainWindow window;  // opens the history folder's tables
  window.resize(1000, 700);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  // Written as the engine writes finished rows, before the finished view is shown.
  QVERIFY(tarnel_test::WriteFinishedRows(kRows, (downloads_ + "/many").toStdString()));
  window.ShowView(View::kDownloading);
  window.view_button(3)->click();
  // Every one of them (beside the rows the tests before left): a busy
  // machine can show a refill half made for a moment.
  auto listed = [&window] {
    int count = 0;
    for (int r = 0; r < window.model()->rowCount(); ++r) {
      const QString& name = window.model()->row(r).name;
      count += name.startsWith("row") && name.endsWith(".iso");
    }
    return count;
  };
  QTRY_COMPARE_WITH_TIMEOUT(listed(), kRows, 60000);
  // Scrolled through, the rows are painted; the last ones are reached.
  QScrollBar* scroll = window.table()->verticalScrollBar();
  for (int step = 0; step < 20; ++step) {
    scroll->setValue(scroll->maximum() * step / 19);
    window.table()->viewport()->repaint();
  }
  QCOMPARE(scroll->value(), scroll->maximum());
  QVERIFY(window.table()->rowAt(window.table()->viewport()->height() - 1) > kRows - 40);
  // Sorted by name, the rows come last first.
  window.table()->sortByColumn(0, Qt::DescendingOrder);
  window.table()->viewport()->repaint();
  QStringList names;
  for (int r = 0; r < window.table()->model()->rowCount(); ++r) {
    QString name = window.table()->model()->index(r, 0).data().toString();
    if (name.startsWith("row") && name.endsWith(".iso")) names << name;
  }
  QCOMPARE(names.size(), kRows);
  QCOMPARE(names.first(), QString("row09999.iso"));
  QCOMPARE(names.last(), QString("row00000.iso"));
  for (int i = 1; i < names.size(); ++i) QVERIFY2(names[i - 1] > names[i], qPrintable(names[i]));
  // A model over the rows: the view holds no widget per row.
  QVERIFY(window.table()->findChildren<QWidget*>().size() < 50);
  window.close();
  window.downloads()->WaitIdle();
  // Leaves the finished table as it was.
  VXDownDoneDb table;
  for (int i = 0; i < kRows; ++i) {
    QByteArray path = (downloads_ + QString::asprintf("/many/row%05d.iso", i)).toUtf8();
    table.RemoveSavePath(path.data());
  }
}

// Compares captions of each kind: buttons, column headers, dialog labels, a direct Tr() call and a
// message box. The window and the dialog end with the inner block, before the locale is set back.
void WindowTest::chineseCaptionsUnderAChineseLocale() {
  qputenv("LC_ALL", "zh_CN.UTF-8");
  {
    MainWindow window;
    QCOMPARE(window.view_button(0)->text(), QString::fromUtf8("新建任务"));
    QCOMPARE(window.view_button(1)->text(), QString::fromUtf8("全部任务"));
    QCOMPARE(window.view_button(2)->text(), QString::fromUtf8("正在下载"));
    QCOMPARE(window.view_button(3)->text(), QString::fromUtf8("完成下载"));
    window.ShowView(View::kDownloading);
    QAbstractItemModel* model = window.table()->model();
    QCOMPARE(model->headerData(0, Qt::Horizontal).toString(), QString::fromUtf8("文件名"));
    QCOMPARE(model->headerData(4, Qt::Horizontal).toString(), QString("URL"));
    QCOMPARE(model->headerData(6, Qt::Horizontal).toString(), QString::fromUtf8("状态"));
    QCOMPARE(tarnel_desktop::Tr("Show in folder"), QString::fromUtf8("在文件夹中显示"));
    NewTaskDialog dialog(&window);
    QStringList labels;
    for (QLabel* label : dialog.findChildren<QLabel*>()) labels << label->text();
    for (const char* caption : {"下载链接", "文件名称", "保存路径"})
      QVERIFY2(labels.contains(QString::fromUtf8(caption)), caption);
    QCOMPARE(dialog.download_button()->text(), QString::fromUtf8("下载"));
    dialog.show();
    boxes_.clear();
    // Nothing was entered, so the check for an empty link answers, the same one as in the first
    // row of dialogChecksShowTheirBoxAndStartNothing_data.
    dialog.download_button()->click();
    QCOMPARE(boxes_.size(), size_t{1});
    QCOMPARE(boxes_[0].caption, QString::fromUtf8("提示"));
    QCOMPARE(boxes_[0].text, QString::fromUtf8("下载链接不能为空"));
  }
  qputenv("LC_ALL", "C");
}

namespace {

// An environment variable set (or, with a null value, unset) for the life
// of this object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value)
      : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
    if (value != nullptr)
      qputenv(name, value);
    else
      qunsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      qputenv(name_, old_);
    else
      qunsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_;
  QByteArray old_;
};

constexpr uid_t kNobody = 65534;

sockaddr_un LocalAddress(const QByteArray& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.constData(),
         std::min(sizeof address.sun_path - 1, static_cast<size_t>(path.size())));
  return address;
}

// A child process that runs body as the user "nobody"; body may make only
// the calls a forked child of a threaded process may (no Qt, no
// allocation), and its result is the child's exit status (126: it could
// not become nobody). A child still running when the test ends is killed.
class NobodyChild {
 public:
  explicit NobodyChild(const std::function<int()>& body) : pid_(fork()) {
    if (pid_ == 0) {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
      _exit(body());
    }
  }
  ~NobodyChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  NobodyChild(const NobodyChild&) = delete;
  NobodyChild& operator=(const NobodyChild&) = delete;
  bool started() const { return pid_ > 0; }
  // Its exit status once it has ended, the window's events handled
  // meanwhile; -1 when it still ran after 20 s.
  int Wait() {
    int status = 0;
    if (!QTest::qWaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20000)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_;
};

// A pipe whose ends close with it (each end may be closed before).
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() { (void)!pipe(ends); }
  ~Pipe() {
    for (int& end : ends) CloseEnd(&end);
  }
  static void CloseEnd(int* end) {
    if (*end >= 0) close(*end);
    *end = -1;
  }
  int& read_end() { return ends[0]; }
  int& write_end() { return ends[1]; }
};

// Reads what arrives on s until its end or 5 s of silence; the count.
int Drain(int s) {
  char buffer[512];
  int got = 0;
  pollfd ready{s, POLLIN, 0};
  while (poll(&ready, 1, 5000) == 1) {
    ssize_t n = read(s, buffer, sizeof buffer);
    if (n <= 0) break;
    got += static_cast<int>(n);
  }
  return got;
}

}  // namespace

void WindowTest::secondInstanceHandsItsLinksOver() {
  // The user's own socket, in a runtime folder of the user's alone.
  QTemporaryDir runtime;
  QVERIFY(runtime.isValid());
  QVERIFY(QFile::setPermissions(runtime.path(),
                                QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  ScopedEnv no_override("TARNEL_DESKTOP_INSTANCE", nullptr);
  ScopedEnv session("XDG_RUNTIME_DIR", runtime.path().toUtf8().constData());
  QCOMPARE(tarnel_desktop::InstanceName(), runtime.path() + "/tarnel-desktop");
  tarnel_desktop::InstanceServer server;
  QString why;
  QVERIFY2(server.Listen(tarnel_desktop::InstanceName(), &why), qPrintable(why));
  QSignalSpy received(&server, &tarnel_desktop::InstanceServer::linksReceived);
  QProcess second;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  second.setProcessEnvironment(env);
  second.start(TARNEL_DESKTOP_PATH, {"http://127.0.0.1:9/a.zip", "thunder://x"});
  QVERIFY(second.waitForStarted());
  QTRY_VERIFY_WITH_TIMEOUT(received.count() == 1, 60000);
  // This process's event loop answers the second one.
  QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 60000);
  QCOMPARE(second.exitStatus(), QProcess::NormalExit);
  QCOMPARE(second.exitCode(), 0);
  QCOMPARE(received[0][0].toStringList(), (QStringList{"http://127.0.0.1:9/a.zip", "thunder://x"}));
}

void WindowTest::instanceSocketIsRefusedToOtherUsersPrograms() {
  if (geteuid() != 0) QSKIP("needs root to run a program as another user (nobody)");
  QTemporaryDir scratch;
  QVERIFY(scratch.isValid());
  QVERIFY(chmod(QFile::encodeName(scratch.path()).constData(), 0755) == 0);
  const QStringList links = {"http://user:secret@127.0.0.1:9/a.zip"};

  // A squatter at the name, answering as a window would, is told nothing.
  QString squat_folder = scratch.path() + "/squat";
  QVERIFY(QDir().mkdir(squat_folder));
  QVERIFY(chown(QFile::encodeName(squat_folder).constData(), kNobody, kNobody) == 0);
  const QByteArray squat = QFile::encodeName(squat_folder + "/socket");
  const sockaddr_un squat_address = LocalAddress(squat);
  Pipe ready, told, quit;
  NobodyChild squatter([&] {
    Pipe::CloseEnd(&quit.write_end());  // its end is the test's end of the run
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(s, reinterpret_cast<const sockaddr*>(&squat_address), sizeof squat_address) != 0 ||
        listen(s, 1) != 0)
      return 3;
    if (write(ready.write_end(), "r", 1) != 1) return 4;
    int peer = accept(s, nullptr, nullptr);
    if (peer < 0) return 5;
    (void)!write(peer, "ok\n", 3);
    int got = Drain(peer);
    if (write(told.write_end(), &got, sizeof got) != sizeof got) return 6;
    (void)!read(quit.read_end(), &got, 1);  // listening until the test is done with it
    return 0;
  });
  QVERIFY(squatter.started());
  Pipe::CloseEnd(&ready.write_end());
  Pipe::CloseEnd(&told.write_end());
  char byte = 0;
  QCOMPARE(read(ready.read_end(), &byte, 1), ssize_t{1});  // it listens
  QString why;
  QCOMPARE(tarnel_desktop::HandOver(QString::fromLocal8Bit(squat), links, &why),
           tarnel_desktop::HandOverResult::kForeignPeer);
  QVERIFY2(why.contains("65534"), qPrintable(why));
  int squatter_got = -1;
  QCOMPARE(read(told.read_end(), &squatter_got, sizeof squatter_got), ssize_t{sizeof squatter_got});
  QCOMPARE(squatter_got, 0);
  // Nor does a window take its place there.
  tarnel_desktop::InstanceServer beside;
  QVERIFY(!beside.Listen(QString::fromLocal8Bit(squat), &why));
  QVERIFY2(why.contains("65534"), qPrintable(why));
  Pipe::CloseEnd(&quit.write_end());
  QCOMPARE(squatter.Wait(), 0);

  // The window takes no links from another user's program that reaches its
  // socket, and answers it nothing.
  const QByteArray ours = QFile::encodeName(scratch.path() + "/ours");
  tarnel_desktop::InstanceServer server;
  QVERIFY2(server.Listen(QString::fromLocal8Bit(ours), &why), qPrintable(why));
  QVERIFY(chmod(ours.constData(), 0777) == 0);  // reachable by anyone, as a mistake could leave it
  QSignalSpy received(&server, &tarnel_desktop::InstanceServer::linksReceived);
  const sockaddr_un our_address = LocalAddress(ours);
  const QByteArray message = links.first().toUtf8() + "\n\n";
  Pipe answer;
  NobodyChild intruder([&] {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&our_address), sizeof our_address) != 0)
      return 3;
    if (write(s, message.constData(), message.size()) != message.size()) return 4;
    int got = Drain(s);
    return write(answer.write_end(), &got, sizeof got) == sizeof got ? 0 : 6;
  });
  QVERIFY(intruder.started());
  Pipe::CloseEnd(&answer.write_end());
  QCOMPARE(intruder.Wait(), 0);
  int intruder_got = -1;
  QCOMPARE(read(answer.read_end(), &intruder_got, sizeof intruder_got),
           ssize_t{sizeof intruder_got});
  QCOMPARE(intruder_got, 0);
  QCOMPARE(received.count(), 0);
  // This user's own links are still taken (sent without waiting: this
  // thread's event loop answers them).
  QLocalSocket own;
  own.connectToServer(QString::fromLocal8Bit(ours));
  QVERIFY(own.waitForConnected(5000));
  own.write("http://127.0.0.1:9/b.zip\n\n");
  QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 60000);
  QCOMPARE(received[0][0].toStringList(), QStringList{"http://127.0.0.1:9/b.zip"});
}

void WindowTest::catalogEntriesKeepTheirPlaces() {
  size_t count = 0;
  const hostkit::TextEntry* catalog = tarnel_desktop::Catalog().Entries(&count);
  QSet<QString> english;
  QRegularExpression place("%[0-9]");
  for (size_t i = 0; i < count; ++i) {
    QString en = QString::fromUtf8(catalog[i].english), zh = QString::fromUtf8(catalog[i].chinese);
    QVERIFY2(!english.contains(en), qPrintable(en));
    english.insert(en);
    QVERIFY2(!zh.isEmpty() && zh != en, qPrintable(en));
    QStringList en_places, zh_places;
    for (const QRegularExpressionMatch& m : place.globalMatch(en)) en_places << m.captured();
    for (const QRegularExpressionMatch& m : place.globalMatch(zh)) zh_places << m.captured();
    en_places.sort();
    zh_places.sort();
    QVERIFY2(en_places == zh_places, qPrintable(en));
  }
}

void WindowTest::showInFolderAsksTheFileManagerElseOpensTheFolder() {
  QStringList calls;
  bool manager_answers = true;
  tarnel_desktop::DesktopCalls fake;
  fake.show_items = [&](const QString& uri) {
    calls << "ShowItems " + uri;
    return manager_answers;
  };
  fake.start = [&](const QString& program, const QString& argument) {
    calls << program + " " + argument;
    return true;
  };
  {
    FakeDesktop faked(&fake);
    QVERIFY(tarnel_desktop::ShowInFolder("/d/a b#1.zip"));
    manager_answers = false;
    QVERIFY(tarnel_desktop::ShowInFolder("/d/a b#1.zip"));
    QVERIFY(tarnel_desktop::OpenFile("/d/a b#1.zip"));
  }
  QCOMPARE(calls,
           (QStringList{"ShowItems file:///d/a%20b%231.zip", "ShowItems file:///d/a%20b%231.zip",
                        "xdg-open /d", "xdg-open /d/a b#1.zip"}));
}

void WindowTest::remoteControlAddsRowsBehindTheSecretAndIsOffByDefault() {
  tarnel_test::TestServer server;
  const std::string body = LetterBody(7, 3 * 1024 * 1024 + 17);
  server.Set("/remote/sent.bin", tarnel_test::Response::Ok(body));
  const QString link = QString::fromStdString(server.Url("/remote/sent.bin"));
  const QString path = downloads_ + "/sent.bin";
  QFile::remove(path);
  {
    MainWindow window;  // off by default: nothing listens
    QCOMPARE(window.remote_port(), quint16{0});
    QVERIFY(!tarnel_desktop::WindowSettings::Load().remote_control);
  }
  QSettings().setValue("remote/enabled", true);
  QSettings().setValue("remote/port", 0);  // a free one, for parallel runs
  {
    MainWindow window;
    window.show();
    const quint16 port = window.remote_port();
    QVERIFY(port != 0);
    const QString secret = tarnel_desktop::WindowSecret();
    QVERIFY(!secret.isEmpty());
    struct stat info {};
    QCOMPARE(stat(tarnel_desktop::WindowSecretFile().c_str(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0600u);
    // The settings show that secret.
    tarnel_desktop::SettingsDialog dialog(tarnel_desktop::WindowSettings::Load());
    QVERIFY(dialog.remote_box()->isChecked());
    QCOMPARE(dialog.secret_edit()->text(), secret);

    RpcAnswer refused = AddUriOverRpc(port, secret + "x", link, "sent.bin");
    QCOMPARE(refused.status, 400);
    QCOMPARE(refused.reply.value("error").toObject().value("code").toInt(), 1);
    QCOMPARE(window.downloads()->jobs().size(), size_t{0});

    RpcAnswer added = AddUriOverRpc(port, secret, link, "sent.bin");
    QCOMPARE(added.status, 200);
    QCOMPARE(added.reply.value("result").toString().size(), 16);
    QTRY_VERIFY_WITH_TIMEOUT(
        !window.downloads()->jobs().empty() &&
            window.downloads()->jobs().back().state == tarnel_desktop::JobState::kDone,
        60000);
    QCOMPARE(window.downloads()->jobs().back().save_path, path);
    // A row of the window's, as one started there.
    window.ShowView(View::kFinished);
    QTRY_VERIFY_WITH_TIMEOUT(ShownRows(window).contains("sent.bin"), 60000);
    QCOMPARE(ShownRows(window).value("sent.bin").value(3), path);
    QFile whole(path);
    QVERIFY(whole.open(QIODevice::ReadOnly));
    QVERIFY(whole.readAll() == QByteArray::fromStdString(body));
  }
  QSettings().setValue("remote/enabled", false);
}

// Makes main() with a QApplication, which the widgets need. The moc file has to be included after
// the class, since the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
