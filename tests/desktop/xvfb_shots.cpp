// The window under Xvfb (Qt's X11 platform) with rows in every state: a
// finished file, a failed link, a stopped download, a download split over
// several connections, a start still connecting and two queued links; then
// PNGs of the main window with the split download's details pane, and of
// the settings dialog's pages, in English and in Chinese. Run without
// arguments it runs itself under xvfb-run once per language (skipped, 77,
// without xvfb-run); the pictures go to the build folder's screenshots/.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QSettings>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "DownloadSnapshot.h"
#include "main_window.h"
#include "message_boxes.h"
#include "test_server.h"

namespace {

// Polls done() between rounds of Qt events, since the downloads and the table can only move on
// while events are processed in this thread. Only the 20 ms sleeps are counted, so the default
// 30000 gives up after 1500 rounds and can take longer than 30 seconds by the clock.
bool RunUntil(const std::function<bool()>& done, int give_up_ms = 30000) {
  for (int waited = 0; waited < give_up_ms; waited += 20) {
    if (done()) return true;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    usleep(20 * 1000);
  }
  // One last look, so that a condition met during the final sleep still counts.
  return done();
}

// Runs a nested event loop instead of sleeping, so the window keeps repainting and its timers keep
// firing during the wait.
void Settle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Takes the first row whose text in column 0 equals name. False means the row is not in the table
// now, which is why callers retry it through RunUntil().
bool Select(tarnel_desktop::MainWindow& window, const QString& name) {
  QTableView* table = window.table();
  for (int r = 0; r < table->model()->rowCount(); ++r) {
    QModelIndex index = table->model()->index(r, 0);
    if (index.data().toString() != name) continue;
    table->selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    return true;
  }
  return false;
}

int Fail(const char* why) {
  fprintf(stderr, "xvfb_shots: %s\n", why);
  return 1;
}

// Saved aside, then renamed into place: copies of the suite that run at
// once never leave half a picture.
bool Save(QWidget* widget, const QString& path) {
  // The pid keeps runs apart, and the aside name must still end in .png because save() picks the
  // format from the suffix: main-window.png is first written as main-window.png.1234.png for pid
  // 1234.
  const QString aside = path + QString(".%1.png").arg(getpid());
  if (!widget->grab().save(aside) ||
      rename(aside.toLocal8Bit().constData(), path.toLocal8Bit().constData()) != 0)
    return false;
  printf("screenshot: %s\n", qPrintable(path));
  return true;
}

// The run inside Xvfb: the pictures into folder.
int Shoot(int argc, char** argv, const QString& folder) {
  QApplication app(argc, argv);
  QTemporaryDir home;
  // The environment and the application names have to be set before the first QSettings below,
  // which derives its file from them; otherwise the run would write into the user's own settings.
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  qputenv("TARNEL_DESKTOP_INSTANCE", QString("shots-%1").arg(getpid()).toUtf8());
  QApplication::setOrganizationName("tarnel");
  QApplication::setApplicationName("tarnel-desktop");
  const QString downloads = home.path() + "/Downloads";
  QDir().mkpath(downloads);
  QDir().mkpath(folder);
  QSettings().setValue("save_folder", downloads);
  // Of the four links started last, two run and two stay queued.
  QSettings().setValue("queue/at_once", 2);
  QSettings().setValue("notifications", false);

  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  tarnel_test::TestServer server;
  server.CloseGate();
  // A guard: shared_ptr calls its deleter even for a null pointer, so every early return also
  // releases the waiting handler and opens the gate. It is declared after the server, mutex and cv
  // and so runs before they are destroyed.
  std::shared_ptr<void> at_end(nullptr, [&](void*) {
    {
      // Set under the lock, so a handler that has just seen release as false cannot miss the
      // notification.
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    cv.notify_all();
    server.OpenGate();
  });
  server.Set("/files/release-notes.pdf", tarnel_test::Response::Ok(std::string(300 * 1024, 'p')));
  server.Set("/files/missing-driver.zip", [](const tarnel_test::Request&) {
    tarnel_test::Response response = tarnel_test::Response::Ok("gone");
    response.status = "404 Not Found";
    return response;
  });
  auto gated = [](size_t size, size_t piece) {
    tarnel_test::Response response = tarnel_test::Response::Ok(std::string(size, 'g'));
    response.pieces = {piece};
    response.gated = true;
    return response;
  };
  // 6 MiB in pieces of 1 MiB, held by the gate, so the file cannot finish before it is stopped.
  server.Set("/music/concert.flac", gated(6u << 20, 1u << 20));
  const std::string big(64u << 20, 'b');
  // Answers by range, which lets several connections each fetch a part; the tag is the same in
  // every answer, marking the parts as one file.
  server.Set("/iso/distro-12.4-amd64.iso", [&big](const tarnel_test::Request& request) {
    tarnel_test::Response response = tarnel_test::Response::Ranged(request, big, "\"iso-12.4\"");
    response.pieces = {3u << 20};
    response.gated = true;
    return response;
  });
  server.Set("/slow/editor_2.1_amd64.deb", [&](const tarnel_test::Request&) {
    std::unique_lock<std::mutex> lock(mutex);
    // Holds the request unanswered, which keeps this download connecting until at_end sets
    // release. The predicate also covers a release that came before the wait.
    cv.wait(lock, [&] { return release; });
    return tarnel_test::Response::NoAnswer();
  });
  auto link = [&server](const char* target) { return QString::fromStdString(server.Url(target)); };

  tarnel_desktop::InstallMessageBoxes();
  {
    // The inner scope destroys the window before UninstallMessageBoxes() runs.
    tarnel_desktop::MainWindow window;
    window.resize(1200, 720);
    window.show();
    window.ShowView(tarnel_desktop::View::kAll);
    // Finished and failed.
    window.StartLinks({link("/files/release-notes.pdf"), link("/files/missing-driver.zip")});
    if (!RunUntil([&] { return window.downloads()->Active() == 0; }))
      return Fail("the first two did not end");
    // Stopped once it has written its first piece.
    window.StartLinks({link("/music/concert.flac")});
    // Waits for received bytes, so that the stop leaves a download that had really begun.
    if (!RunUntil([&] {
          for (const hostkit::DownloadRow& row : hostkit::EngineDownloads())
            if (row.name == "concert.flac" && row.received > 0) return true;
          return false;
        }))
      return Fail("concert.flac did not begin");
    // Retried because the table may show the row later than the engine lists it.
    if (!RunUntil([&] { return Select(window, "concert.flac"); }))
      return Fail("no row of concert.flac");
    window.StopSelected();
    if (!RunUntil([&] { return window.downloads()->Active() == 0; }))
      return Fail("concert.flac did not stop");
    // Split, connecting, and two queued.
    window.StartLinks({link("/iso/distro-12.4-amd64.iso"), link("/slow/editor_2.1_amd64.deb"),
                       link("/video/lecture-01.mkv"), link("/pictures/poster.png")});
    if (!RunUntil([&] {
          for (const hostkit::DownloadRow& row : hostkit::EngineDownloads())
            if (row.name == "distro-12.4-amd64.iso" && row.connections >= 8) return true;
          return false;
        }))
      return Fail("the split download did not take eight connections");
    Settle(1500);
    if (!RunUntil([&] { return Select(window, "distro-12.4-amd64.iso"); }))
      return Fail("no row of the split download");
    // Time for the details pane to fill for the row just selected.
    Settle(1500);
    if (!Save(&window, folder + "/main-window.png")) return Fail("main-window.png");
    window.OpenSettings();
    QDialog* dialog = window.settings_dialog();
    if (dialog == nullptr) return Fail("no settings dialog");
    Settle(500);
    if (!Save(dialog, folder + "/settings-general.png")) return Fail("settings-general.png");
    if (auto* tabs = dialog->findChild<QTabWidget*>()) tabs->setCurrentIndex(1);
    Settle(300);
    if (!Save(dialog, folder + "/settings-downloads.png")) return Fail("settings-downloads.png");
    dialog->reject();
    // Stopped before the gate opens, so the held downloads are not sent the rest of their data
    // first. The wait that follows is only for an orderly end: its result is ignored, as the
    // pictures are already saved.
    window.StopAll();
    at_end.reset();
    RunUntil([&] { return window.downloads()->Active() == 0; }, 10000);
  }
  tarnel_desktop::UninstallMessageBoxes();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--shoot") {
    const QString folder = QString::fromLocal8Bit(argv[2]);
    // An argc of 1 hides --shoot and the folder from QApplication.
    return Shoot(1, argv, folder);
  }
#ifdef SKIP_REASON
  printf("the screenshots under Xvfb are skipped in %s\n", SKIP_REASON);
  return 77;
#endif
  if (system("command -v xvfb-run >/dev/null 2>&1") != 0) {
    printf("xvfb-run is not installed: the screenshots under Xvfb are skipped\n");
    return 77;
  }
  // Each entry is locale:folder, cut at the colon: "zh_CN.UTF-8:zh" gives the locale zh_CN.UTF-8
  // and the subfolder zh.
  for (const char* run : {"C:en", "zh_CN.UTF-8:zh"}) {
    const std::string locale = std::string(run).substr(0, std::string(run).find(':'));
    const std::string name = std::string(run).substr(std::string(run).find(':') + 1);
    // Starts this same program again through argv[0]. With -a, xvfb-run looks for a free display
    // number, so parallel runs do not collide; a run cut off by timeout returns non-zero and
    // counts as failed.
    const std::string command = "env LC_ALL=" + locale +
                                " QT_QPA_PLATFORM=xcb timeout 120 xvfb-run -a -s '-screen 0 "
                                "1280x800x24' '" +
                                std::string(argv[0]) + "' --shoot '" SCREENSHOT_DIR "/" + name +
                                "'";
    if (system(command.c_str()) != 0) {
      fprintf(stderr, "the run in %s failed\n", locale.c_str());
      return 1;
    }
  }
  return 0;
}
