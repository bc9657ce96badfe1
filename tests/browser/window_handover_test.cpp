// The window's end of a hand-over from the browser host: task lines on the
// single-instance socket reach tasksReceived with their fields, and the
// host is told "ok" only when the window took them, else why not.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <thread>

#include "browser_host.h"
#include "browser_task.h"
#include "scratch_dir.h"
#include "single_instance.h"

namespace {

// The host thread fills this in, and the test reads it only after that thread is joined, so the
// fields need no lock.
struct Outcome {
  bool taken = false;
  std::string why;
};

// Hands tasks over from another thread (as the host does) while this one
// runs the window's event loop.
Outcome HandOverTo(const std::vector<browser_host::Task>& tasks) {
  Outcome outcome;
  std::atomic<bool> done{false};
  std::thread host([&] {
    // The path names no real program, so nothing can be started from it: a success has to come
    // through the socket the fixture already listens on.
    outcome.taken = browser_host::HandOver(tasks, "/nonexistent/tarnel-desktop", &outcome.why);
    done = true;
  });
  QEventLoop loop;
  QTimer check;
  // The loop is polled every 5 ms and left from its own thread. A quit() sent by the host thread
  // before exec() had begun would be lost, and the test would hang.
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done) loop.quit();
  });
  check.start(5);
  loop.exec();
  host.join();
  return outcome;
}

class WindowHandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Make("window-handover"));
    const std::string path = dir_.path() + "/window";
    // HandOver is given no socket path, so this variable has to name the one server_ listens on. A
    // failed ASSERT here keeps the test body from running.
    setenv("TARNEL_DESKTOP_INSTANCE", path.c_str(), 1);
    QString why;
    ASSERT_TRUE(server_.Listen(QString::fromStdString(path), &why)) << why.toStdString();
  }
  // Declared before server_ and so destroyed after it: the folder is still there when the server
  // closes its socket.
  tarnel_test::ScratchDir dir_;
  tarnel_desktop::InstanceServer server_;
};

TEST_F(WindowHandOver, ATaskReachesTheWindowWithTheBrowsersFields) {
  QVector<tarnel_desktop::BrowserTask> got;
  // The slot leaves the refusal pointer alone, which counts as taking the tasks; the host then
  // gets true.
  QObject::connect(
      &server_, &tarnel_desktop::InstanceServer::tasksReceived,
      [&](const QVector<tarnel_desktop::BrowserTask>& tasks, QString*) { got = tasks; });
  bool plain_links = false;
  QObject::connect(&server_, &tarnel_desktop::InstanceServer::linksReceived,
                   [&](const QStringList&) { plain_links = true; });
  browser_host::Task task;
  task.link = "https://files.example.test/a.iso";
  task.referer = "https://www.example.test/page";
  task.user_agent = "Agent/1";
  task.cookie = "session=s1";
  task.file_name = "a.iso";
  task.mime = "application/x-iso9660-image";
  task.size = 12345;
  Outcome outcome = HandOverTo({task});
  EXPECT_TRUE(outcome.taken) << outcome.why;
  // An ASSERT, because the lines below index got[0] and must not run on an empty vector.
  ASSERT_EQ(got.size(), 1);
  EXPECT_EQ(got[0].link, "https://files.example.test/a.iso");
  EXPECT_EQ(got[0].file_name, "a.iso");
  EXPECT_EQ(got[0].size, 12345);
  EXPECT_EQ(got[0].mime, "application/x-iso9660-image");
  hostkit::DownloadOptions options = tarnel_desktop::OptionsOf(got[0]);
  EXPECT_EQ(options.cookie, "session=s1");
  EXPECT_EQ(options.referer, "https://www.example.test/page");
  EXPECT_TRUE(options.referer_given);
  EXPECT_EQ(options.user_agent, "Agent/1");
  EXPECT_FALSE(plain_links);  // a hand-over of tasks does not raise an empty one
}

TEST_F(WindowHandOver, TheWindowsRefusalReachesTheHost) {
  QObject::connect(&server_, &tarnel_desktop::InstanceServer::tasksReceived,
                   [](const QVector<tarnel_desktop::BrowserTask>&, QString* refusal) {
                     *refusal = "the save folder /x cannot be made";
                   });
  browser_host::Task task;
  task.link = "http://a.test/f";
  Outcome outcome = HandOverTo({task});
  EXPECT_FALSE(outcome.taken);
  EXPECT_EQ(outcome.why, "the save folder /x cannot be made");
}

TEST(BrowserTaskLine, RefusesWhatIsNoWebLink) {
  // The last row's escapes are JSON's own, so the line holds no real line break. Only the parsed
  // link has a CR and LF in it, which means the check has to look at the decoded value.
  struct Case {
    const char* what;
    QByteArray line;
    bool taken;
  } cases[] = {
      {"a web link", "tarnel-task:{\"link\":\"http://a.test/f\"}", true},
      {"no marker", "{\"link\":\"http://a.test/f\"}", false},
      {"not JSON", "tarnel-task:http://a.test/f", false},
      {"a file link", "tarnel-task:{\"link\":\"file:///etc/passwd\"}", false},
      {"a control character", "tarnel-task:{\"link\":\"http://a.test/f\\r\\nX: 1\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tarnel_desktop::BrowserTask task;
    EXPECT_EQ(tarnel_desktop::ParseBrowserTask(c.line, &task), c.taken);
  }
}

TEST(BrowserTaskLine, KeepsOnlyAPlainFileName) {
  tarnel_desktop::BrowserTask task;
  ASSERT_TRUE(tarnel_desktop::ParseBrowserTask(
      "tarnel-task:{\"link\":\"http://a.test/f\",\"file_name\":\"../../.profile\"}", &task));
  // Both the folders and the leading dot are gone: "../../.profile" becomes "profile", a visible
  // file that stays inside the save folder.
  EXPECT_EQ(task.file_name, "profile");
}

}  // namespace

// The event loop and timer of HandOverTo need an application object, which GoogleTest's stock main
// does not make.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
