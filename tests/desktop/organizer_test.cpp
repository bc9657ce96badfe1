// The window's side list and search, its details pane, its queue and
// schedule and its settings, on Qt's offscreen platform against the
// loopback test server. The schedule reads a clock of the test's own.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "DownloadSnapshot.h"
#include "MultiTaskDown.h"
#include "categories.h"
#include "details_pane.h"
#include "download_queue.h"
#include "file_types.h"
#include "main_window.h"
#include "message_boxes.h"
#include "row_builder.h"
#include "test_server.h"
#include "window_settings.h"
#include "window_test_home.h"

using tarnel_desktop::Category;
using tarnel_desktop::MainWindow;
using tarnel_desktop::RowState;
using tarnel_desktop::View;

namespace {

// Byte i is 'a' + (i * 7 + n) % 26, so Body(0, 4) is "ahov" and Body(1, 4) is "bipw". Two numbers
// below 26 give texts that differ at each byte, so content saved under the wrong file's name shows
// up in a comparison.
std::string Body(int n, size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + n) % 26);
  return body;
}

// The names of the rows the window shows, in the list's order.
QStringList ShownNames(MainWindow& window) {
  // Reads the model the table is set to, so rows that the category or the search hides are missing
  // from the list.
  QStringList names;
  QAbstractItemModel* model = window.table()->model();
  for (int r = 0; r < model->rowCount(); ++r) names << model->index(r, 0).data().toString();
  return names;
}

// The window's rows in the queue, in the queue's order.
QStringList QueuedNames(MainWindow& window) {
  // The queue knows only links, so the name is the part after the last slash: ".../q/2.bin" gives
  // "2.bin".
  QStringList names;
  for (const tarnel_desktop::QueuedStart& start : window.queue().waiting())
    names << start.link.section('/', -1);
  return names;
}

// Selects the row of name and makes it the current one (the pane's).
bool SelectByName(MainWindow& window, const QString& name) {
  // Returns false while no row has that name, which lets a caller poll it until the row appears.
  // The selection is then left empty, because it is cleared before the search, but the current
  // index stays where it was. With equal names the first row wins.
  QTableView* table = window.table();
  table->clearSelection();
  for (int r = 0; r < table->model()->rowCount(); ++r) {
    QModelIndex index = table->model()->index(r, 0);
    if (index.data().toString() != name) continue;
    table->selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    return true;
  }
  return false;
}

// Links of the server's gated files: each download begins and then holds
// until the gate opens.
QStringList GatedLinks(tarnel_test::TestServer& server, int count, size_t size) {
  // File i is served as /q/i.bin with the content Body(i, size), so a test can work out what each
  // saved file must hold from its number alone. Callers close the gate before they start the
  // links; otherwise nothing would hold the downloads.
  QStringList links;
  for (int i = 0; i < count; ++i) {
    std::string target = QString::asprintf("/q/%d.bin", i).toStdString();
    tarnel_test::Response response = tarnel_test::Response::Ok(Body(i, size));
    response.pieces = {4096};
    response.gated = true;
    server.Set(target, response);
    links << QString::fromStdString(server.Url(target));
  }
  return links;
}

// The key is made from the name, so two rows of one list need different names. The type comes from
// TypeOfName(), not from the caller, so the category cases also depend on how names are sorted
// into types.
tarnel_desktop::RowPtr MakeRow(const QString& name, RowState state, const QString& link) {
  auto row = std::make_shared<tarnel_desktop::TaskRow>();
  row->key = "t:" + name;
  row->name = name;
  row->link = link;
  row->state = state;
  row->type = static_cast<int>(tarnel_desktop::TypeOfName(name));
  return row;
}

}  // namespace

// QTest runs the private slots as cases: initTestCase() once at the beginning, init() before each
// case and before each data row of a case. A slot ending in _data fills the table from which the
// slot of the same name fetches its values. Between cases the object carries only the home folder
// and the download path; each case builds its own window, queue or model.
class OrganizerTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void queueOrderFollowsTheMoves_data();
  void queueOrderFollowsTheMoves();
  void queueHoldsTheLimitAndStartsInItsOrder();
  void scheduleTurnsBetweenTwoChecks_data();
  void scheduleTurnsBetweenTwoChecks();
  void scheduleStartsAndStopsTheQueueByTheClock();
  void filesAreToldByExtensionAndMimeType_data();
  void filesAreToldByExtensionAndMimeType();
  void categoriesAndSearchFilterTheRows_data();
  void categoriesAndSearchFilterTheRows();
  void viewButtonsShowTheirViewsWhateverTheSideList();
  void settingsAreRememberedAndAppliedWhileRunning();
  void bigFileIsSplitByDefaultAndThePaneShowsItsConnections();
  void failedRowShowsItsWholeCause();

 private:
  // Created in initTestCase() and kept as a member, because the folder is deleted when the
  // QTemporaryDir is destroyed and all cases save into it.
  std::unique_ptr<QTemporaryDir> home_;
  // Set once by initTestCase(); init() writes it to the settings as the save folder, and the cases
  // look here for the files.
  QString downloads_;
};

// A failed check here keeps QTest from running any case, so none runs without a valid folder. It
// comes before the first init(), which needs downloads_.
void OrganizerTest::initTestCase() {
  home_ = std::make_unique<QTemporaryDir>();
  QVERIFY(home_->isValid());
  downloads_ = tarnel_test::EnterWindowTestHome(*home_, "tarnel-organizer-test");
}

void OrganizerTest::init() {
  // Each case begins with the defaults and the test's folder.
  QSettings settings;
  // Clearing has to come first, or it would remove the save folder written next.
  settings.clear();
  settings.setValue("save_folder", downloads_);
  // The rate limit is set without any window object, so it outlasts the window that set it. The
  // settings case sets one, and if that case fails halfway, its own reset at the end is skipped.
  MultiTaskDown::SetRateLimit(0);
}

// A move is a letter and a ticket number, and moves are separated by spaces; "r" removes a ticket.
void OrganizerTest::queueOrderFollowsTheMoves_data() {
  QTest::addColumn<QString>("moves");  // "u3" moves ticket 3 up, "d" down, "t" to the top
  QTest::addColumn<QList<int>>("order");
  QTest::newRow("none") << "" << QList<int>{1, 2, 3, 4};
  QTest::newRow("up") << "u3" << QList<int>{1, 3, 2, 4};
  QTest::newRow("up from the front stays") << "u1" << QList<int>{1, 2, 3, 4};
  QTest::newRow("down") << "d2" << QList<int>{1, 3, 2, 4};
  QTest::newRow("down from the back stays") << "d4" << QList<int>{1, 2, 3, 4};
  QTest::newRow("top") << "t4" << QList<int>{4, 1, 2, 3};
  // Traced: 1 2 3 4 becomes 3 1 2 4 with "t3", then 4 passes 2 with "u4", giving 3 1 4 2.
  QTest::newRow("top, then up the next") << "t3 u4" << QList<int>{3, 1, 4, 2};
  QTest::newRow("removed, then moved") << "r2 t4" << QList<int>{4, 1, 3};
}

// Moves name a ticket, not a place: "u4" after "t3" still means the entry added fourth, wherever
// it stands by then.
void OrganizerTest::queueOrderFollowsTheMoves() {
  QFETCH(QString, moves);
  QFETCH(QList<int>, order);
  tarnel_desktop::StartOrder queue;
  // Add() hands out tickets 1 to 4 in the order of adding. The data rows rely on these numbers.
  for (int i = 1; i <= 4; ++i) QCOMPARE(queue.Add({}), i);
  for (const QString& move : moves.split(' ', Qt::SkipEmptyParts)) {
    int ticket = move.mid(1).toInt();
    if (move[0] == 'u') queue.MoveUp(ticket);
    if (move[0] == 'd') queue.MoveDown(ticket);
    if (move[0] == 't') queue.MoveTop(ticket);
    if (move[0] == 'r') queue.Remove(ticket);
  }
  QList<int> got;
  for (const tarnel_desktop::QueuedStart& start : queue.waiting()) got << start.ticket;
  QCOMPARE(got, order);
  // Places count from 1. For the order 4 1 2 3, ticket 4 has place 1 and ticket 1 has place 2.
  for (int place = 0; place < order.size(); ++place)
    QCOMPARE(queue.PlaceOf(order[place]), place + 1);
  // Starts are taken from the front, as many as the limit leaves room for.
  std::vector<tarnel_desktop::QueuedStart> taken = queue.Take(1, 3);
  // With one running and a limit of three there is room for two, and every data row leaves at
  // least that many waiting.
  QCOMPARE(int(taken.size()), std::min(2, int(order.size())));
  QCOMPARE(taken[0].ticket, order[0]);
  // Three running out of three leaves no room, though one or two tickets still wait.
  QVERIFY(queue.Take(3, 3).empty());
  // Take(0, 3) would have room for three, and tickets are still waiting, so an empty result can
  // come only from the pause.
  queue.SetPaused(true);
  QVERIFY(queue.Take(0, 3).empty());
}

void OrganizerTest::queueHoldsTheLimitAndStartsInItsOrder() {
  tarnel_test::TestServer server;
  server.CloseGate();
  // A shared_ptr runs its deleter even for a null pointer, so this opens the gate whenever the
  // function is left, also when a failed check returns early. It is declared after the server and
  // before the window, so the gate opens once the window is gone and while the server still
  // exists.
  std::shared_ptr<void> open_at_end(nullptr, [&server](void*) { server.OpenGate(); });
  const QStringList links = GatedLinks(server, 5, 64 * 1024);
  // Written before the window is built, so that the window begins with a limit of two.
  QSettings().setValue("queue/at_once", 2);
  MainWindow window;
  window.show();
  window.ShowView(View::kAll);
  window.StartLinks(links);
  // Two run; three wait as queued rows, in the order given.
  QCOMPARE(int(window.downloads()->jobs().size()), 2);
  QCOMPARE(QueuedNames(window), (QStringList{"2.bin", "3.bin", "4.bin"}));
  // The jobs and the queue are compared at once after StartLinks(), but the table is polled, since
  // its rows may arrive later.
  QTRY_COMPARE_WITH_TIMEOUT(ShownNames(window).filter(".bin").size(), 5, 10000);
  window.ShowCategory(Category::kQueued);
  QTRY_COMPARE_WITH_TIMEOUT(window.table()->model()->rowCount(), 3, 10000);
  // The last is moved to the top, then the first down.
  QVERIFY(SelectByName(window, "4.bin"));
  // Works on the selected row, so each move needs its SelectByName() first. The order goes from 2
  // 3 4 to 4 2 3 here, and to 4 3 2 after the next move.
  window.MoveSelected(MainWindow::Move::kTop);
  QCOMPARE(QueuedNames(window), (QStringList{"4.bin", "2.bin", "3.bin"}));
  QVERIFY(SelectByName(window, "2.bin"));
  window.MoveSelected(MainWindow::Move::kDown);
  QCOMPARE(QueuedNames(window), (QStringList{"4.bin", "3.bin", "2.bin"}));
  QTRY_VERIFY_WITH_TIMEOUT(window.table()->model()->index(0, 0).data().toString() == "4.bin" ||
                               window.table()->model()->rowCount() == 3,
                           10000);
  // Once the gate opens each end lets the next in the queue's order start,
  // never more than two at once.
  server.OpenGate();
  // The list of jobs also keeps those that have ended: it reaches five although only two may run
  // at once.
  QTRY_COMPARE_WITH_TIMEOUT(int(window.downloads()->jobs().size()), 5, 30000);
  QStringList started;
  for (const tarnel_desktop::Job& job : window.downloads()->jobs())
    started << job.link.section('/', -1);
  // The first two jobs are 0.bin and 1.bin, which started before anything was moved; the rest must
  // follow the changed queue.
  QCOMPARE(started.mid(2), (QStringList{"4.bin", "3.bin", "2.bin"}));
  // Five jobs started does not mean five files written, so the files are read only when nothing is
  // active any more.
  QTRY_VERIFY_WITH_TIMEOUT(window.downloads()->Active() == 0, 30000);
  for (int i = 0; i < 5; ++i) {
    QFile file(downloads_ + QString("/%1.bin").arg(i));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == QByteArray::fromStdString(Body(i, 64 * 1024)));
  }
}

// The rows fix the edges of the span between two checks: the last check is outside it and the
// present one inside. 00:59 to 01:00 is therefore a start, while 01:00 to 06:59 is none, and a
// time is not acted on twice.
void OrganizerTest::scheduleTurnsBetweenTwoChecks_data() {
  QTest::addColumn<QString>("last");
  QTest::addColumn<QString>("now");
  QTest::addColumn<int>("turn");  // ScheduleTurn
  // The schedule: start at 01:00, stop at 07:00.
  const int none = int(tarnel_desktop::ScheduleTurn::kNone);
  const int start = int(tarnel_desktop::ScheduleTurn::kStart);
  const int stop = int(tarnel_desktop::ScheduleTurn::kStop);
  QTest::newRow("before the start") << "2027-01-04 00:30"
                                    << "2027-01-04 00:59" << none;
  QTest::newRow("across the start") << "2027-01-04 00:59"
                                    << "2027-01-04 01:00" << start;
  QTest::newRow("after the start") << "2027-01-04 01:00"
                                   << "2027-01-04 06:59" << none;
  QTest::newRow("across the stop") << "2027-01-04 06:59"
                                   << "2027-01-04 07:01" << stop;
  // Both 01:00 and 07:00 lie between the checks; only the later one counts, so the queue ends up
  // as the schedule wants it at 08:00.
  QTest::newRow("across both: the later") << "2027-01-04 00:00"
                                          << "2027-01-04 08:00" << stop;
  QTest::newRow("across midnight") << "2027-01-03 23:00"
                                   << "2027-01-04 01:30" << start;
  // The span holds the stop at 07:00 on the 3rd and the start at 01:00 on the 4th. The start is
  // later although its time of day is earlier, so the dates have to count too.
  QTest::newRow("a day asleep: the later") << "2027-01-03 02:00"
                                           << "2027-01-04 01:30" << start;
  // The present check lies before the last one, so there is no span and no turn.
  QTest::newRow("clock set back") << "2027-01-04 02:00"
                                  << "2027-01-04 00:30" << none;
}

void OrganizerTest::scheduleTurnsBetweenTwoChecks() {
  QFETCH(QString, last);
  QFETCH(QString, now);
  QFETCH(int, turn);
  tarnel_desktop::Schedule schedule;
  schedule.start_enabled = schedule.stop_enabled = true;
  schedule.start_at = QTime(1, 0);
  schedule.stop_at = QTime(7, 0);
  // The times in the data rows must keep to this form; fromString() gives an invalid QDateTime for
  // any other.
  const QString form = "yyyy-MM-dd HH:mm";
  QCOMPARE(int(tarnel_desktop::TurnBetween(schedule, QDateTime::fromString(last, form),
                                           QDateTime::fromString(now, form))),
           turn);
  // A time of the schedule that is not enabled is never its turn.
  schedule.start_enabled = schedule.stop_enabled = false;
  QCOMPARE(int(tarnel_desktop::TurnBetween(schedule, QDateTime::fromString(last, form),
                                           QDateTime::fromString(now, form))),
           int(tarnel_desktop::ScheduleTurn::kNone));
}

void OrganizerTest::scheduleStartsAndStopsTheQueueByTheClock() {
  tarnel_test::TestServer server;
  server.CloseGate();
  std::shared_ptr<void> open_at_end(nullptr, [&server](void*) { server.OpenGate(); });
  const QStringList links = GatedLinks(server, 2, 64 * 1024);
  QSettings settings;
  // The schedule is written before the window is built. The clock begins at 00:30, before both
  // times.
  settings.setValue("schedule/start", true);
  settings.setValue("schedule/start_at", "01:00");
  settings.setValue("schedule/stop", true);
  settings.setValue("schedule/stop_at", "07:00");
  auto now = std::make_shared<QDateTime>(QDateTime(QDate(2027, 1, 4), QTime(0, 30)));
  MainWindow window;
  // The lambda holds a copy of the shared pointer, so assigning to *now moves the window's clock
  // without another SetClock(). The test calls CheckSchedule() itself after each step instead of
  // waiting for real time to pass.
  window.SetClock([now] { return *now; });
  // Held before the start time: the links wait in the queue.
  window.StopAll();
  window.StartLinks(links);
  // StopAll() has paused the queue, so StartLinks() adds both links without starting either.
  QVERIFY(window.queue().paused());
  QCOMPARE(int(window.queue().waiting().size()), 2);
  QVERIFY(window.downloads()->jobs().empty());
  *now = now->addSecs(20 * 60);  // 00:50
  // 00:50 is still before 01:00, so this check must leave the queue as it is.
  window.CheckSchedule();
  QVERIFY(window.downloads()->jobs().empty());
  *now = now->addSecs(15 * 60);  // 01:05: the queue starts
  window.CheckSchedule();
  QVERIFY(!window.queue().paused());
  // init() cleared the settings and this case sets no limit, so the default applies, and it has
  // room for both.
  QCOMPARE(int(window.downloads()->jobs().size()), 2);
  QTRY_VERIFY_WITH_TIMEOUT(
      [&] {
        // Waits until both are really downloading, so that the stop meets running downloads. The
        // closed gate keeps them from finishing first.
        for (const hostkit::DownloadRow& row : hostkit::EngineDownloads())
          if (row.state != hostkit::RowState::kDownloading) return false;
        // The count is needed as well, because the loop finds nothing wrong with an empty list.
        return hostkit::EngineDownloads().size() == 2;
      }(),
      10000);
  *now = now->addSecs(6 * 3600);  // 07:05: the queue stops
  window.CheckSchedule();
  QVERIFY(window.queue().paused());
  QTRY_VERIFY_WITH_TIMEOUT(window.downloads()->Active() == 0, 10000);
  // Having nothing active could also mean that the downloads had finished or failed; the state
  // shows that the schedule stopped them.
  for (const tarnel_desktop::Job& job : window.downloads()->jobs())
    QCOMPARE(int(job.state), int(tarnel_desktop::JobState::kStopped));
}

void OrganizerTest::filesAreToldByExtensionAndMimeType_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<int>("type");
  using tarnel_desktop::FileType;
  QTest::newRow("zip") << "a.zip" << int(FileType::kCompressed);
  // The dots of the version number must not be taken for the start of the extension.
  QTest::newRow("tar.gz") << "linux-6.1.tar.gz" << int(FileType::kCompressed);
  QTest::newRow("upper case") << "REPORT.PDF" << int(FileType::kDocuments);
  QTest::newRow("flac") << "song.flac" << int(FileType::kMusic);
  QTest::newRow("png") << "shot.png" << int(FileType::kPictures);
  QTest::newRow("deb") << "tool_1.0_amd64.deb" << int(FileType::kPrograms);
  QTest::newRow("mkv") << "film.mkv" << int(FileType::kVideo);
  QTest::newRow("by MIME type: csv") << "table.csv" << int(FileType::kDocuments);
  QTest::newRow("by MIME type: midi") << "tune.mid" << int(FileType::kMusic);
  QTest::newRow("none") << "100M.bin" << int(FileType::kOther);
  // This name and "download" below both lack an extension, but README is recognised as a whole
  // name. A missing extension alone does not make a file kOther.
  QTest::newRow("by MIME type: a whole name") << "README" << int(FileType::kDocuments);
  QTest::newRow("no extension") << "download" << int(FileType::kOther);
}

// The types travel through the data table as int, which QTest can store and print without
// registering the enum.
void OrganizerTest::filesAreToldByExtensionAndMimeType() {
  QFETCH(QString, name);
  QFETCH(int, type);
  QCOMPARE(int(tarnel_desktop::TypeOfName(name)), type);
}

// The names are listed in the order the proxy sorts them. A row can belong to a category by its
// state and to another by its type: wait.zip is shown under both kQueued and kCompressed.
void OrganizerTest::categoriesAndSearchFilterTheRows_data() {
  QTest::addColumn<int>("category");
  QTest::addColumn<QString>("search");
  QTest::addColumn<QStringList>("shown");
  QTest::newRow("all") << int(Category::kAll) << ""
                       << QStringList{"film.mkv", "notes.pdf",      "pkg.deb",
                                      "song.mp3", "sources.tar.xz", "wait.zip"};
  QTest::newRow("downloading") << int(Category::kDownloading) << "" << QStringList{"film.mkv"};
  QTest::newRow("queued") << int(Category::kQueued) << "" << QStringList{"wait.zip"};
  QTest::newRow("stopped") << int(Category::kStopped) << "" << QStringList{"notes.pdf"};
  QTest::newRow("failed") << int(Category::kFailed) << "" << QStringList{"pkg.deb"};
  QTest::newRow("finished") << int(Category::kFinished) << ""
                            << QStringList{"song.mp3", "sources.tar.xz"};
  QTest::newRow("compressed") << int(Category::kCompressed) << ""
                              << QStringList{"sources.tar.xz", "wait.zip"};
  QTest::newRow("documents") << int(Category::kDocuments) << "" << QStringList{"notes.pdf"};
  QTest::newRow("music") << int(Category::kMusic) << "" << QStringList{"song.mp3"};
  QTest::newRow("pictures") << int(Category::kPictures) << "" << QStringList{};
  QTest::newRow("programs") << int(Category::kPrograms) << "" << QStringList{"pkg.deb"};
  QTest::newRow("video") << int(Category::kVideo) << "" << QStringList{"film.mkv"};
  QTest::newRow("search by name, any case")
      << int(Category::kAll) << "SONG" << QStringList{"song.mp3"};
  // No name contains this text, so the two rows can be found only through their links.
  QTest::newRow("search by link") << int(Category::kAll) << "mirror.example"
                                  << QStringList{"pkg.deb", "sources.tar.xz"};
  // "mirror" matches the links of pkg.deb and sources.tar.xz, but pkg.deb has failed, so only the
  // other is left under kFinished.
  QTest::newRow("search within a category")
      << int(Category::kFinished) << "mirror" << QStringList{"sources.tar.xz"};
  QTest::newRow("search finds none") << int(Category::kAll) << "nothing" << QStringList{};
}

// Runs the model and the filter without a window or a server, so the rows can have any state at
// once and nothing has to be waited for.
void OrganizerTest::categoriesAndSearchFilterTheRows() {
  QFETCH(int, category);
  QFETCH(QString, search);
  QFETCH(QStringList, shown);
  tarnel_desktop::TaskModel model;
  model.SetView(View::kAll, {"a", "b", "c", "d", "e", "f", "g"});
  std::vector<tarnel_desktop::RowPtr> rows = {
      MakeRow("film.mkv", RowState::kDownloading, "http://127.0.0.1:9/v/film.mkv"),
      MakeRow("notes.pdf", RowState::kStopped, "http://127.0.0.1:9/d/notes.pdf"),
      MakeRow("pkg.deb", RowState::kFailed, "http://mirror.example/pkg.deb"),
      MakeRow("song.mp3", RowState::kFinished, "http://127.0.0.1:9/m/song.mp3"),
      MakeRow("sources.tar.xz", RowState::kFinished, "http://mirror.example/s.tar.xz"),
      MakeRow("wait.zip", RowState::kQueued, "http://127.0.0.1:9/wait.zip"),
  };
  // The base begins empty, so the difference to it is the whole list of six rows. The generation
  // is read after SetView(), so the changes carry the one the model has now.
  std::vector<tarnel_desktop::RowPtr> base;
  tarnel_desktop::RowChanges changes;
  changes.generation = model.generation();
  tarnel_desktop::DiffRows(&base, rows, &changes);
  model.Apply(changes);
  tarnel_desktop::TaskFilterProxy proxy;
  proxy.setSourceModel(&model);
  // Sorting by the first column, the name, gives the fixed order that the comparison at the end
  // needs.
  proxy.sort(0);
  // The two filters work together: a row has to pass both the category and the search.
  proxy.SetCategory(static_cast<Category>(category));
  proxy.SetSearch(search);
  QStringList got;
  for (int r = 0; r < proxy.rowCount(); ++r) got << proxy.index(r, 0).data().toString();
  QCOMPARE(got, shown);
}

void OrganizerTest::viewButtonsShowTheirViewsWhateverTheSideList() {
  MainWindow window;
  window.show();
  window.search_box()->setText("x");
  window.ShowCategory(Category::kFailed);
  // Choosing a category on the side list goes with the view of all rows; the category is kept in
  // the filter, not in the view.
  QCOMPARE(window.view(), View::kAll);
  QCOMPARE(window.filter()->category(), Category::kFailed);
  // Each button shows its view whole: no category, no search.
  for (int button : {2, 3, 1}) {
    // Set again in each round, since the click of the round before has cleared both.
    window.ShowCategory(Category::kVideo);
    window.search_box()->setText("x");
    window.view_button(button)->click();
    QCOMPARE(window.view(), button == 1   ? View::kAll
                            : button == 2 ? View::kDownloading
                                          : View::kFinished);
    QCOMPARE(window.filter()->category(), Category::kAll);
    // The filter and the text box are checked apart: an empty box over a filter that still
    // searches would hide rows for no visible reason.
    QCOMPARE(window.filter()->search(), QString());
    QVERIFY(window.search_box()->text().isEmpty());
  }
}

void OrganizerTest::settingsAreRememberedAndAppliedWhileRunning() {
  tarnel_test::TestServer server;
  server.CloseGate();
  std::shared_ptr<void> open_at_end(nullptr, [&server](void*) { server.OpenGate(); });
  const QStringList links = GatedLinks(server, 4, 64 * 1024);
  // One running and three waiting leaves room to see a raised limit take effect.
  QSettings().setValue("queue/at_once", 1);
  MainWindow window;
  window.show();
  window.StartLinks(links);
  QCOMPARE(int(window.downloads()->jobs().size()), 1);
  QCOMPARE(int(window.queue().waiting().size()), 3);

  // Changed in the dialog while one runs and three wait.
  window.OpenSettings();
  // qobject_cast gives null for an object of another class, and the check below then ends the case
  // before the pointer is used.
  auto* dialog = qobject_cast<tarnel_desktop::SettingsDialog*>(window.settings_dialog());
  QVERIFY(dialog != nullptr);
  QCOMPARE(dialog->connections_box()->value(), 8);  // the default
  QCOMPARE(dialog->at_once_box()->value(), 1);
  dialog->at_once_box()->setValue(3);
  dialog->limit_box()->setValue(256);
  dialog->connections_box()->setValue(4);
  // Later cases compare English texts. The choice is saved, so they depend on init() clearing the
  // settings before each of them.
  dialog->language_box()->setCurrentIndex(int(tarnel_desktop::Language::kChinese));
  // The checks that follow do not poll, so the new values must be in force when accept() returns.
  dialog->accept();
  // The higher limit lets two more start at once; the speed limit holds
  // what runs.
  QCOMPARE(int(window.downloads()->jobs().size()), 3);
  // Of four links one was running and two more have started, so one still waits.
  QCOMPARE(int(window.queue().waiting().size()), 1);
  // The dialog counts in KiB and the engine in bytes: 256 becomes 262144.
  QCOMPARE(MultiTaskDown::GetRateLimit(), uint64_t{256 * 1024});
  QCOMPARE(window.limit_box()->value(), 256);

  // Remembered for the next window.
  tarnel_desktop::WindowSettings again = tarnel_desktop::WindowSettings::Load();
  // Loaded anew from the stored settings, not taken from the open window.
  QCOMPARE(again.at_once, 3);
  QCOMPARE(again.speed_limit_kib, 256);
  QCOMPARE(again.connections, 4);
  QCOMPARE(int(again.language), int(tarnel_desktop::Language::kChinese));
  // The folder was not changed in the dialog, so saving the other values must leave it as it was.
  QCOMPARE(again.folder, downloads_);
  server.OpenGate();
  // Both conditions are needed: with a link still waiting, nothing being active does not mean that
  // the work is over. The four files make 256 KiB together, about a second at the limit set above.
  QTRY_VERIFY_WITH_TIMEOUT(window.downloads()->Active() == 0 && window.queue().waiting().empty(),
                           30000);
  MultiTaskDown::SetRateLimit(0);
}

void OrganizerTest::bigFileIsSplitByDefaultAndThePaneShowsItsConnections() {
  // 16 MiB. Declared before the server, because the handler keeps a reference to it and the server
  // has to be destroyed first.
  const std::string body = Body(9, 16u << 20);
  tarnel_test::TestServer server;
  server.CloseGate();
  std::shared_ptr<void> open_at_end(nullptr, [&server](void*) { server.OpenGate(); });
  // A handler instead of a fixed response, because each connection asks for its own range. The
  // gate holds them all, so the eight can be seen in use at the same time.
  server.Set("/big.iso", [&body](const tarnel_test::Request& request) {
    tarnel_test::Response response = tarnel_test::Response::Ranged(request, body, "\"b1\"");
    response.pieces = {64 * 1024};
    response.gated = true;
    return response;
  });
  MainWindow window;
  window.show();
  window.ShowView(View::kAll);
  window.StartLinks({QString::fromStdString(server.Url("/big.iso"))});
  // With the default settings it runs over eight connections.
  QTRY_VERIFY_WITH_TIMEOUT(
      [&] {
        for (const hostkit::DownloadRow& row : hostkit::EngineDownloads())
          if (row.connections == 8) return true;
        return false;
      }(),
      20000);
  // At least eight, not exactly: each connection sends a request of its own, and a further one
  // does no harm.
  QTRY_VERIFY_WITH_TIMEOUT(server.Hits("/big.iso") >= 8, 10000);
  // Polled, because the row may not be in the table yet. Selecting it also makes it current, and
  // the pane shows the current row.
  QTRY_VERIFY_WITH_TIMEOUT(SelectByName(window, "big.iso"), 10000);
  tarnel_desktop::DetailsPane* pane = window.details();
  QTRY_COMPARE_WITH_TIMEOUT(pane->Text(tarnel_desktop::DetailsPane::kConnections),
                            QString("8 in use of 8"), 10000);
  QCOMPARE(pane->Text(tarnel_desktop::DetailsPane::kSavedAs), QString("big.iso"));
  QCOMPARE(pane->Text(tarnel_desktop::DetailsPane::kFolder), downloads_);
  QVERIFY(pane->Text(tarnel_desktop::DetailsPane::kOptions).contains("8 connection"));
  // Opened only after the pane has been checked; earlier, connections could finish and the count
  // of eight in use be missed.
  server.OpenGate();
  QTRY_VERIFY_WITH_TIMEOUT(window.downloads()->Active() == 0, 60000);
  QFile file(downloads_ + "/big.iso");
  QVERIFY(file.open(QIODevice::ReadOnly));
  // The whole content is compared, since the right length would not show that the parts were
  // joined in the wrong places.
  QVERIFY(file.readAll() == QByteArray::fromStdString(body));
  // Its record: the validator, and the link it ended on.
  QTRY_VERIFY_WITH_TIMEOUT(pane->Text(tarnel_desktop::DetailsPane::kValidators).contains("\"b1\""),
                           10000);
  // The server does not redirect, so the final link is the one that was given.
  QCOMPARE(pane->Text(tarnel_desktop::DetailsPane::kFinalLink),
           QString::fromStdString(server.Url("/big.iso")));
}

// Follows one cause from the server's status to the row's tooltip and the details pane.
void OrganizerTest::failedRowShowsItsWholeCause() {
  tarnel_test::TestServer server;
  server.Set("/deep/missing-file-with-a-long-name.tar.gz", [](const tarnel_test::Request&) {
    tarnel_test::Response response = tarnel_test::Response::Ok("gone");
    // Ok() builds the response, and only its status is replaced.
    response.status = "404 Not Found";
    return response;
  });
  MainWindow window;
  window.show();
  window.ShowView(View::kAll);
  window.StartLinks(
      {QString::fromStdString(server.Url("/deep/missing-file-with-a-long-name.tar.gz"))});
  // With this category shown, a row count of one already means that the download has failed, not
  // just that its row exists.
  window.ShowCategory(Category::kFailed);
  QTRY_COMPARE_WITH_TIMEOUT(window.table()->model()->rowCount(), 1, 20000);
  QAbstractItemModel* model = window.table()->model();
  const QString cause = model->index(0, 0).data(Qt::ToolTipRole).toString();
  // On failure this prints the text that was found.
  QVERIFY2(cause.startsWith("Failed: ") && cause.contains("404"), qPrintable(cause));
  // The same on every cell, and in full in the pane.
  for (int c = 0; c < model->columnCount(); ++c)
    QCOMPARE(model->index(0, c).data(Qt::ToolTipRole).toString(), cause);
  QVERIFY(SelectByName(window, "missing-file-with-a-long-name.tar.gz"));
  // The pane holds the cause without the prefix, so "Failed: " is put in front before the two are
  // compared.
  QCOMPARE("Failed: " + window.details()->Text(tarnel_desktop::DetailsPane::kCause), cause);
}

// Makes the main() that creates the QApplication and runs the slots. The .moc file has to be
// included below, because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(OrganizerTest)
#include "organizer_test.moc"
