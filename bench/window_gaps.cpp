// window_gaps: the longest gap of the desktop window's event loop, on Qt's
// offscreen platform, in one of two cases:
//
//   window_gaps ends   64 downloads of 256 KiB from the loopback test server,
//                      each paced to about 2.5 s, from their start until the
//                      last of them is a row of the finished view
//   window_gaps rows   10 000 finished rows: the finished view filled from
//                      the history, scrolled through in 20 steps, each
//                      painted, and sorted by name
//
// The gap is the longest time between two ticks of a 5 ms timer while the
// case runs (so 5 is the least it can be). Prints one line,
// "gap_ms=N rows=R seconds=S", and exits 0; 1 when the case did not come to
// its end (a download failed, or no end within two minutes), with the reason
// on standard error. Every file is kept in a scratch home of its own, removed
// at exit.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QScrollBar>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <memory>
#include <string>

#include "finished_rows.h"
#include "main_window.h"
#include "paced_files.h"
#include "test_server.h"

namespace {

constexpr int kDownloads = 64;
constexpr size_t kDownloadSize = 256 * 1024;
constexpr int kRows = 10000;
constexpr int kGiveUpMs = 120000;

// The longest gap between ticks of a 5 ms timer, from Start to Stop.
class GapMeter {
 public:
  GapMeter() {
    ticks_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticks_, &QTimer::timeout, [this] {
      qint64 now = clock_.elapsed();
      if (last_ >= 0 && now - last_ > longest_) longest_ = now - last_;
      last_ = now;
    });
  }
  void Start() {
    clock_.start();
    last_ = -1;
    longest_ = 0;
    ticks_.start(5);
  }
  void Stop() {
    ticks_.stop();
    span_ = clock_.elapsed();
  }
  qint64 longest() const { return longest_; }
  qint64 span() const { return span_; }

 private:
  QTimer ticks_;
  QElapsedTimer clock_;
  qint64 last_ = -1;
  qint64 longest_ = 0;
  qint64 span_ = 0;
};

// Runs the event loop until done() holds (looked at every 20 ms); false
// once kGiveUpMs have passed first.
bool RunUntil(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > kGiveUpMs) return false;
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

int Fail(const char* why) {
  fprintf(stderr, "window_gaps: %s\n", why);
  return 1;
}

int DownloadsEnding(const QString& home, int* rows, GapMeter* meter) {
  tarnel_test::TestServer server;
  QStringList links;
  for (const std::string& link : tarnel_test::ServePacedFiles(server, kDownloads, kDownloadSize))
    links << QString::fromStdString(link);
  QSettings().setValue("save_folder", home + "/Downloads");
  // All 64 at once, as before the window had a queue (its default is 4).
  QSettings().setValue("queue/at_once", kDownloads);
  tarnel_desktop::MainWindow window;
  window.show();
  window.ShowView(tarnel_desktop::View::kDownloading);
  if (!RunUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }))
    return Fail("the window was never shown");
  meter->Start();
  window.StartLinks(links);
  bool ended = RunUntil([&] {
    const std::vector<tarnel_desktop::Job>& jobs = window.downloads()->jobs();
    for (const tarnel_desktop::Job& job : jobs)
      if (job.state != tarnel_desktop::JobState::kDone) return false;
    return jobs.size() == static_cast<size_t>(kDownloads);
  });
  if (!ended) return Fail("the downloads did not all end whole");
  window.ShowView(tarnel_desktop::View::kFinished);
  if (!RunUntil([&] { return window.model()->rowCount() == kDownloads; }))
    return Fail("the finished view did not show every download");
  meter->Stop();
  *rows = window.model()->rowCount();
  window.close();
  window.downloads()->WaitIdle();
  return 0;
}

int FinishedRows(int* rows, GapMeter* meter) {
  tarnel_desktop::MainWindow window;  // opens the history folder's tables
  window.resize(1000, 700);
  window.show();
  if (!RunUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }))
    return Fail("the window was never shown");
  // Written as the engine writes finished rows, before the view is shown.
  if (!tarnel_test::WriteFinishedRows(kRows, "/nowhere"))
    return Fail("a finished row could not be written");
  window.ShowView(tarnel_desktop::View::kDownloading);
  meter->Start();
  window.ShowView(tarnel_desktop::View::kFinished);
  if (!RunUntil([&] { return window.model()->rowCount() >= kRows; }))
    return Fail("the finished view did not fill");
  QScrollBar* scroll = window.table()->verticalScrollBar();
  for (int step = 0; step < 20; ++step) {
    scroll->setValue(scroll->maximum() * step / 19);
    window.table()->viewport()->repaint();
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  window.table()->sortByColumn(0, Qt::DescendingOrder);
  window.table()->viewport()->repaint();
  // The details pane of a row, then the side list's and the search's
  // filters over every row, and back.
  window.table()->selectRow(5);
  window.ShowCategory(tarnel_desktop::Category::kFinished);
  if (!RunUntil([&] { return window.model()->rowCount() >= kRows; }))
    return Fail("the side list's Finished did not fill");
  window.search_box()->setText("row04");
  window.table()->viewport()->repaint();
  window.search_box()->clear();
  window.ShowCategory(tarnel_desktop::Category::kAll);
  window.table()->viewport()->repaint();
  QEventLoop settle;
  QTimer::singleShot(50, &settle, &QEventLoop::quit);
  settle.exec();
  meter->Stop();
  *rows = window.model()->rowCount();
  window.close();
  window.downloads()->WaitIdle();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* kind = argc == 2 ? argv[1] : "";
  if (strcmp(kind, "ends") != 0 && strcmp(kind, "rows") != 0) {
    fprintf(stderr, "usage: window_gaps ends|rows\n");
    return 2;
  }
  // Everything the window keeps (settings, history, downloads) in a scratch
  // home, set before Qt first reads the environment.
  QTemporaryDir home;
  if (!home.isValid()) return Fail("no scratch folder");
  QByteArray path = home.path().toUtf8();
  qputenv("HOME", path);
  qputenv("XDG_DATA_HOME", path + "/data");
  qputenv("XDG_CONFIG_HOME", path + "/config");
  qunsetenv("TARNDOWN_DB_DIR");
  qputenv("LC_ALL", "C");
  qputenv("TARNEL_DESKTOP_INSTANCE", "tarnel-window-gaps-" + QByteArray::number(getpid()));
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QDir().mkpath(home.path() + "/Downloads");
  QApplication app(argc, argv);
  QApplication::setOrganizationName("tarnel-bench");
  QApplication::setApplicationName("window-gaps");
  GapMeter meter;
  int rows = 0;
  int rc = strcmp(kind, "ends") == 0 ? DownloadsEnding(home.path(), &rows, &meter)
                                     : FinishedRows(&rows, &meter);
  if (rc != 0) return rc;
  printf("gap_ms=%lld rows=%d seconds=%.2f\n", static_cast<long long>(meter.longest()), rows,
         meter.span() / 1000.0);
  return 0;
}
