// The window's "Refresh link...": a failed download whose link expired,
// continued from a fresh link of the same file against the loopback
// signed-link server, and one whose new link serves another file.
#include <QApplication>
#include <QFile>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <string>

#include "downloads.h"
#include "main_window.h"
#include "message_boxes.h"
#include "signed_link_server.h"
#include "task_model.h"
#include "window_test_home.h"

using tarnel_desktop::JobState;
using tarnel_desktop::MainWindow;
using tarnel_desktop::View;
using tarnel_test::SignedLinkServer;

namespace {

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  unsigned x = 11;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return data;
}

QByteArray Slurp(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool SelectByName(MainWindow& window, const QString& name) {
  QTableView* table = window.table();
  table->clearSelection();
  for (int r = 0; r < table->model()->rowCount(); ++r) {
    QModelIndex index = table->model()->index(r, 0);
    if (index.data().toString() == name) {
      table->selectionModel()->select(index,
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
      return true;
    }
  }
  return false;
}

bool LastJobEnded(MainWindow& window) {
  const auto& jobs = window.downloads()->jobs();
  return !jobs.empty() && jobs.back().state != JobState::kStarting &&
         jobs.back().state != JobState::kRunning;
}

}  // namespace

class RefreshTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void aFreshLinkContinuesTheFailedRowsPartialFile();
  void aLinkToAnotherFileAsksBeforeTheFileIsDiscarded();

 private:
  // Downloads name from the expiring link into the window's folder with
  // the session's field, until it fails with cut bytes; selects its row.
  void FailPartway(MainWindow& window, SignedLinkServer& links, const QString& name,
                   const std::string& data, size_t cut);
  // Gives the selected row new_link through its "Refresh link..." dialog.
  void Refresh(MainWindow& window, const std::string& new_link);

  std::unique_ptr<QTemporaryDir> home_;
  QString downloads_;
};

void RefreshTest::initTestCase() {
  home_ = std::make_unique<QTemporaryDir>();
  QVERIFY(home_->isValid());
  downloads_ = tarnel_test::EnterWindowTestHome(*home_, "tarnel-refresh-test");
  QSettings().setValue("save_folder", downloads_);
  tarnel_desktop::InstallMessageBoxes();
  // The engine's own boxes answered as a user would: OK.
  tarnel_desktop::SetBoxObserver([](QWidget*, const QString&, const QString&) {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
  });
}

void RefreshTest::cleanupTestCase() {
  tarnel_desktop::SetBoxObserver(nullptr);
  tarnel_desktop::UninstallMessageBoxes();
}

void RefreshTest::FailPartway(MainWindow& window, SignedLinkServer& links, const QString& name,
                              const std::string& data, size_t cut) {
  hostkit::DownloadOptions options;
  options.headers = {"X-Session: fresh"};
  const QString path = downloads_ + "/" + name;
  window.downloads()->StartWith(QString::fromStdString(links.Expiring()), path, QString(), options);
  QTRY_VERIFY_WITH_TIMEOUT(LastJobEnded(window), 60000);
  QCOMPARE(window.downloads()->jobs().back().state, JobState::kFailed);
  QVERIFY(Slurp(path) == QByteArray::fromStdString(data.substr(0, cut)));
  window.ShowView(View::kDownloading);
  QTRY_VERIFY_WITH_TIMEOUT(SelectByName(window, name), 60000);
  QVERIFY(window.refresh_link_action()->isEnabled());
}

void RefreshTest::Refresh(MainWindow& window, const std::string& new_link) {
  window.refresh_link_action()->trigger();
  auto* ask = window.findChild<QInputDialog*>("refreshLinkDialog");
  QVERIFY(ask != nullptr);
  ask->setTextValue(QString::fromStdString(new_link));
  ask->accept();
}

void RefreshTest::aFreshLinkContinuesTheFailedRowsPartialFile() {
  const std::string data = Pattern(256 * 1024);
  const size_t cut = 64 * 1024;
  SignedLinkServer links(data, cut);
  MainWindow window;
  window.show();
  FailPartway(window, links, "fresh.bin", data, cut);
  const size_t jobs = window.downloads()->jobs().size();
  Refresh(window, links.Fresh());
  QTRY_VERIFY_WITH_TIMEOUT(window.downloads()->jobs().size() > jobs && LastJobEnded(window), 60000);
  QVERIFY2(window.downloads()->jobs().back().state == JobState::kDone,
           qPrintable(window.downloads()->jobs().back().cause));
  QVERIFY(Slurp(downloads_ + "/fresh.bin") == QByteArray::fromStdString(data));
  // The fresh link was asked only for the missing bytes, with the field the
  // download was started with.
  const std::vector<std::string> ranges = links.FreshRanges();
  QVERIFY(!ranges.empty());
  for (const std::string& range : ranges) QCOMPARE(range, "bytes=" + std::to_string(cut) + "-");
  QVERIFY(window.findChild<QMessageBox*>("startOverQuestion") == nullptr);
}

void RefreshTest::aLinkToAnotherFileAsksBeforeTheFileIsDiscarded() {
  const std::string data = Pattern(128 * 1024);
  const size_t cut = 32 * 1024;
  SignedLinkServer links(data, cut);
  MainWindow window;
  window.show();
  FailPartway(window, links, "other.bin", data, cut);
  links.ServeOtherSize();
  const QString path = downloads_ + "/other.bin";

  // Kept, the default answer: the file stays as it is.
  Refresh(window, links.Fresh());
  QMessageBox* ask = nullptr;
  QTRY_VERIFY_WITH_TIMEOUT(
      (ask = window.findChild<QMessageBox*>("startOverQuestion")) != nullptr && ask->isVisible(),
      60000);
  QVERIFY(ask->text().contains("another size"));
  QVERIFY(ask->defaultButton() != nullptr);
  QCOMPARE(ask->defaultButton()->text(), QString("Keep the partial file"));
  ask->defaultButton()->click();
  QTRY_VERIFY_WITH_TIMEOUT(window.findChild<QMessageBox*>("startOverQuestion") == nullptr, 60000);
  QVERIFY(Slurp(path) == QByteArray::fromStdString(data.substr(0, cut)));

  // Discarded when asked to: the new link's file from its first byte.
  QTRY_VERIFY_WITH_TIMEOUT(SelectByName(window, "other.bin"), 60000);
  QTRY_VERIFY_WITH_TIMEOUT(window.refresh_link_action()->isEnabled(), 60000);
  Refresh(window, links.Fresh());
  QTRY_VERIFY_WITH_TIMEOUT(
      (ask = window.findChild<QMessageBox*>("startOverQuestion")) != nullptr && ask->isVisible(),
      60000);
  const size_t jobs = window.downloads()->jobs().size();
  for (QAbstractButton* button : ask->buttons())
    if (button->text() == "Discard and start over") button->click();
  QTRY_VERIFY_WITH_TIMEOUT(window.downloads()->jobs().size() > jobs && LastJobEnded(window), 60000);
  QVERIFY2(window.downloads()->jobs().back().state == JobState::kDone,
           qPrintable(window.downloads()->jobs().back().cause));
  QVERIFY(Slurp(path) == QByteArray::fromStdString(data + "more"));
}

QTEST_MAIN(RefreshTest)
#include "refresh_test.moc"
