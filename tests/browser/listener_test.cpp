// The window's loopback listener for sandboxed browsers and the settings
// page of the browsers, on Qt's offscreen platform: the token, Origin and
// size rules as tables, the token file, refusals over real HTTP, a download
// POSTed as the extension does that ends identical, and the page's state of
// each browser's host before and after its install button.
#include <sys/stat.h>

#include <QApplication>
#include <QFile>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "browser_host.h"
#include "browser_listener.h"
#include "browser_page.h"
#include "downloads.h"
#include "host_manifests.h"
#include "main_window.h"
#include "message_boxes.h"
#include "test_server.h"
#include "window_test_home.h"

using tarnel_desktop::BrowserListener;
using tarnel_desktop::ListenerRequest;

namespace {

// Sixty-four hex digits, the size LoadOrMakeToken gives, so the near misses in the tables differ
// from it only by the one thing their row names.
const QByteArray kToken(64, 'a');

// The list entry ends in a slash. originRule_data cuts that slash to get the form a browser sends,
// while the HTTP tests send the entry as it stands, which the rule also takes.
QByteArray OurOrigin() {
  return QByteArray::fromStdString(browser_host::BuiltInCallers().origins.at(0));
}

// A status of 0 means that no connection was made, that no whole answer came in time, or that the
// status line held no number. Comparing it with an HTTP status then fails in the calling test.
struct Posted {
  int status = 0;
  QByteArray body;
};

// POSTs body to the listener as the extension does (a plain HTTP/1.1
// request on a socket of this thread), and waits for the whole answer.
Posted Post(quint16 port, const QByteArray& body, const QByteArray& origin,
            const QByteArray& token) {
  QByteArray request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                       "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  // An empty origin or token leaves its header out altogether, which is not the same request as
  // one with an empty header.
  if (!origin.isEmpty()) request += "Origin: " + origin + "\r\n";
  if (!token.isEmpty()) request += QByteArray(tarnel_desktop::kTokenField) + ": " + token + "\r\n";
  request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
  QTcpSocket socket;
  QByteArray answer;
  // The answer arrives in pieces while the event loop runs, so each piece is added to what came
  // before and whole() judges the sum.
  QObject::connect(&socket, &QTcpSocket::readyRead, [&] { answer += socket.readAll(); });
  socket.connectToHost(QHostAddress::LocalHost, port);
  Posted out;
  if (!socket.waitForConnected(60000)) return out;
  socket.write(request);
  // The answer is whole once the listener closes, or once the body its
  // length names is in.
  const auto whole = [&] {
    const int end = answer.indexOf("\r\n\r\n");
    if (end < 0) return false;
    // Header names may come in any case, so the head is lowered before the search; the body is not
    // touched.
    const QByteArray head = answer.left(end).toLower();
    const int field = head.indexOf("content-length:");
    // Without a length the end of the body cannot be told from the bytes, so the wait below then
    // lasts until the socket is closed.
    if (field < 0) return false;
    // For the head "http/1.1 200 ok", a line break and "content-length: 11", field is 17 and the
    // value starts 15 further on, at 32. When the field is the last one in the head no line break
    // follows it, the count goes negative and mid takes the rest.
    const qint64 length =
        head.mid(field + 15, head.indexOf("\r\n", field) - field - 15).trimmed().toLongLong();
    // The 4 is the blank line's own bytes. In the same example end is 35, so an answer of 50 bytes
    // is whole: 50 - 35 - 4 = 11.
    return answer.size() - end - 4 >= length;
  };
  // qWaitFor keeps this thread's event loop running. A wait that blocked on the socket alone would
  // stall a listener living on the same thread, and no answer could come.
  if (!QTest::qWaitFor(
          [&] { return whole() || socket.state() == QAbstractSocket::UnconnectedState; }, 60000))
    return out;
  answer += socket.readAll();
  // The status is the second word of the first line: "HTTP/1.1 413 ..." gives 413.
  const QList<QByteArray> status_line = answer.left(answer.indexOf("\r\n")).split(' ');
  if (status_line.size() >= 2) out.status = status_line[1].toInt();
  const int end = answer.indexOf("\r\n\r\n");
  if (end >= 0) out.body = answer.mid(end + 4);
  return out;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, initTestCase before the others,
// and calls a slot ending in _data first to fill the table for the slot it is named after. A new
// table needs both names to match.
class ListenerTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void tokenRule_data();
  void tokenRule();
  void originRule_data();
  void originRule();
  void requestRule_data();
  void requestRule();
  void tokenFileIsTheUsersAloneAndKept();
  void refusedRequestsReachNothing_data();
  void refusedRequestsReachNothing();
  void postedDownloadEndsIdenticalWithTheBrowsersFields();
  void settingsPageShowsAndInstallsTheHosts();

 private:
  // The directory is deleted with this object, so it lasts for all the tests of the run.
  std::unique_ptr<QTemporaryDir> home_;
  QString downloads_;
};

void ListenerTest::initTestCase() {
  home_ = std::make_unique<QTemporaryDir>();
  QVERIFY(home_->isValid());
  downloads_ = tarnel_test::EnterWindowTestHome(*home_, "tarnel-listener-test");
  // The download test looks for its file under this folder, so the setting has to be stored before
  // any window is made.
  QSettings().setValue("save_folder", downloads_);
}

void ListenerTest::tokenRule_data() {
  QTest::addColumn<QByteArray>("given");
  QTest::addColumn<QByteArray>("token");
  QTest::addColumn<bool>("matches");
  QTest::newRow("missing") << QByteArray() << kToken << false;
  QTest::newRow("wrong") << QByteArray(64, 'b') << kToken << false;
  // The first 63 digits agree and the length is right, so a comparison that stops short of the end
  // would show here.
  QTest::newRow("last digit wrong") << QByteArray(63, 'a') + "b" << kToken << false;
  QTest::newRow("a prefix") << QByteArray(32, 'a') << kToken << false;
  QTest::newRow("longer") << QByteArray(65, 'a') << kToken << false;
  QTest::newRow("right") << kToken << kToken << true;
  // Two empty values are equal, yet they must not match: otherwise a listener that has no token
  // would take requests that bring none.
  QTest::newRow("no token kept") << QByteArray() << QByteArray() << false;
}

void ListenerTest::tokenRule() {
  QFETCH(QByteArray, given);
  QFETCH(QByteArray, token);
  QFETCH(bool, matches);
  QCOMPARE(tarnel_desktop::TokenMatches(given, token), matches);
}

void ListenerTest::originRule_data() {
  QTest::addColumn<QByteArray>("origin");
  QTest::addColumn<bool>("taken");
  QByteArray ours = OurOrigin();
  ours.chop(1);  // as browsers send it, without the slash
  QTest::newRow("none") << QByteArray() << false;
  // Browsers send the word null as the Origin of pages without one of their own, such as sandboxed
  // frames, so it must not count as a missing or known origin.
  QTest::newRow("null") << QByteArray("null") << false;
  QTest::newRow("web page") << QByteArray("https://www.example.test") << false;
  QTest::newRow("loopback page") << QByteArray("http://127.0.0.1:8000") << false;
  QTest::newRow("other extension id")
      << QByteArray("chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa") << false;
  // The id has to match to its end; a comparison of beginnings would let this one through.
  QTest::newRow("our id in a longer one") << ours + "x" << false;
  QTest::newRow("ours") << ours << true;
  QTest::newRow("ours with a slash") << ours + "/" << true;
  // Firefox gives an add-on a random UUID in each profile, so no fixed list can hold its origin.
  // The rule therefore goes by the form, the scheme and a well-formed UUID, and needs no entry in
  // origins.
  QTest::newRow("firefox add-on") << QByteArray(
                                         "moz-extension://0f6b2c1e-6d3a-4c4b-9a51-2f1f7b2f9e10")
                                  << true;
  QTest::newRow("firefox, no uuid") << QByteArray("moz-extension://example.test") << false;
  QTest::newRow("firefox, a path after")
      << QByteArray("moz-extension://0f6b2c1e-6d3a-4c4b-9a51-2f1f7b2f9e10/x") << false;
}

void ListenerTest::originRule() {
  QFETCH(QByteArray, origin);
  QFETCH(bool, taken);
  QCOMPARE(tarnel_desktop::ExtensionOrigin(origin, browser_host::BuiltInCallers().origins), taken);
}

// A status of 0 means the request may go on; another number is the HTTP status of the refusal.
// Each refused row spoils one thing, so the status shows which rule spoke.
void ListenerTest::requestRule_data() {
  QTest::addColumn<QByteArray>("method");
  QTest::addColumn<QByteArray>("path");
  QTest::addColumn<QByteArray>("origin");
  QTest::addColumn<QByteArray>("token");
  QTest::addColumn<qint64>("size");
  QTest::addColumn<int>("status");
  const QByteArray ours = OurOrigin();
  const qint64 limit = tarnel_desktop::kListenerBodyLimit;
  QTest::newRow("taken") << QByteArray("POST") << QByteArray("/") << ours << kToken << qint64(100)
                         << 0;
  QTest::newRow("at the size limit")
      << QByteArray("POST") << QByteArray("/") << ours << kToken << limit << 0;
  // The limit is inclusive: exactly kListenerBodyLimit bytes pass in the row above, and one byte
  // more gives 413.
  QTest::newRow("over the size limit")
      << QByteArray("POST") << QByteArray("/") << ours << kToken << limit + 1 << 413;
  QTest::newRow("no token") << QByteArray("POST") << QByteArray("/") << ours << QByteArray()
                            << qint64(100) << 401;
  QTest::newRow("web page origin")
      << QByteArray("POST") << QByteArray("/") << QByteArray("https://www.example.test") << kToken
      << qint64(100) << 403;
  QTest::newRow("no origin") << QByteArray("POST") << QByteArray("/") << QByteArray() << kToken
                             << qint64(100) << 403;
  // The method handed over is the text OTHER, which is neither POST nor OPTIONS. Origin and token
  // are right, so 405 can only come from the method.
  QTest::newRow("GET") << QByteArray("OTHER") << QByteArray("/") << ours << kToken << qint64(0)
                       << 405;
  // A browser's preflight asks for leave before the real request and does not carry the token, so
  // only its origin can be judged. The next row shows that this origin still has to be ours.
  QTest::newRow("preflight of ours")
      << QByteArray("OPTIONS") << QByteArray("/") << ours << QByteArray() << qint64(0) << 0;
  QTest::newRow("preflight of a page")
      << QByteArray("OPTIONS") << QByteArray("/") << QByteArray("https://www.example.test")
      << QByteArray() << qint64(0) << 403;
  QTest::newRow("another path") << QByteArray("POST") << QByteArray("/jsonrpc") << ours << kToken
                                << qint64(100) << 404;
}

void ListenerTest::requestRule() {
  QFETCH(QByteArray, method);
  QFETCH(QByteArray, path);
  QFETCH(QByteArray, origin);
  QFETCH(QByteArray, token);
  QFETCH(qint64, size);
  QFETCH(int, status);
  ListenerRequest request;
  request.method = method;
  request.path = path;
  request.origin = origin;
  request.token = token;
  request.body_size = size;
  QCOMPARE(tarnel_desktop::RequestStatus(request, kToken, browser_host::BuiltInCallers().origins),
           status);
}

void ListenerTest::tokenFileIsTheUsersAloneAndKept() {
  QTemporaryDir dir;
  // The config folder is not there yet, so LoadOrMakeToken has to make it as well as the file.
  const QString path = dir.path() + "/config/browser-token";
  QString why;
  const QByteArray first = tarnel_desktop::LoadOrMakeToken(path, &why);
  QVERIFY2(!first.isEmpty(), qPrintable(why));
  QCOMPARE(first.size(), 64);  // 256 bits in hex
  struct stat kept {};
  QCOMPARE(stat(QFile::encodeName(path).constData(), &kept), 0);
  // The mask drops the file type bits that st_mode also holds. What is left must be 0600: the
  // owner reads and writes, group and others get nothing.
  QCOMPARE(kept.st_mode & 0777, 0600u);
  QCOMPARE(tarnel_desktop::LoadOrMakeToken(path, &why), first);
  const QByteArray renewed = tarnel_desktop::RenewToken(path, &why);
  QVERIFY(!renewed.isEmpty());
  QVERIFY(renewed != first);
  QCOMPARE(tarnel_desktop::LoadOrMakeToken(path, &why), renewed);
  // Renewing writes the file again, which could bring back wider default permissions, so the mode
  // is checked a second time.
  QCOMPARE(stat(QFile::encodeName(path).constData(), &kept), 0);
  QCOMPARE(kept.st_mode & 0777, 0600u);
  // No file of the settings holds it.
  QSettings settings;
  for (const QString& key : settings.allKeys())
    QVERIFY(!settings.value(key).toString().contains(QString::fromLatin1(renewed)));
}

void ListenerTest::refusedRequestsReachNothing_data() {
  QTest::addColumn<QByteArray>("origin");
  QTest::addColumn<bool>("right_token");
  // The filler added to the JSON, not the whole body; 0 sends the short message as it is. The row
  // with (1 << 20) + 1 thus adds 1048577 bytes to the message's own.
  QTest::addColumn<int>("body_size");
  QTest::addColumn<int>("status");
  QTest::newRow("wrong token") << OurOrigin() << false << 0 << 401;
  QTest::newRow("web page with the token")
      << QByteArray("https://www.example.test") << true << 0 << 403;
  QTest::newRow("other extension with the token")
      << QByteArray("chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa") << true << 0 << 403;
  QTest::newRow("a body over 1 MiB") << OurOrigin() << true << (1 << 20) + 1 << 413;
  // Cut off before the server holds it whole.
  QTest::newRow("a body of 4 MiB") << OurOrigin() << true << (4 << 20) << 413;
}

void ListenerTest::refusedRequestsReachNothing() {
  QFETCH(QByteArray, origin);
  QFETCH(bool, right_token);
  QFETCH(int, body_size);
  QFETCH(int, status);
  QTemporaryDir dir;
  BrowserListener listener(dir.path() + "/token");
  QString why;
  // Port 0 lets the system pick a free port, so tests running side by side do not collide; port()
  // then tells which one it is.
  QVERIFY2(listener.Listen(0, &why), qPrintable(why));
  QString why_token;
  // Loading from the listener's own path gives the token it checks against, since a kept token is
  // returned and not made anew.
  const QByteArray token = tarnel_desktop::LoadOrMakeToken(dir.path() + "/token", &why_token);
  int received = 0;
  connect(&listener, &BrowserListener::tasksReceived, this,
          [&](const QVector<tarnel_desktop::BrowserTask>&, QString*) { ++received; });
  QByteArray body = R"({"kind":"download","url":"http://127.0.0.1:9/a.bin"})";
  // The filler sits inside a string field, so the message stays valid JSON and its size is the
  // only ground for refusing it.
  if (body_size > 0)
    body = R"({"kind":"download","url":"http://127.0.0.1:9/a.bin","x":")" +
           QByteArray(body_size, 'x') + "\"}";
  const Posted posted =
      Post(listener.port(), body, origin, right_token ? token : QByteArray(64, '0'));
  QCOMPARE(posted.status, status);
  QCOMPARE(received, 0);
  // The right request is taken by the same listener afterwards.
  const Posted right = Post(listener.port(), R"({"kind":"ping","id":3})", OurOrigin(), token);
  QCOMPARE(right.status, 200);
  QVERIFY2(right.body.contains("\"ok\":true") && right.body.contains("\"id\":3"), right.body);
  // A new token holds at once; the old one is refused from then on.
  const QByteArray renewed = tarnel_desktop::RenewToken(dir.path() + "/token", &why_token);
  QCOMPARE(Post(listener.port(), R"({"kind":"ping"})", OurOrigin(), token).status, 401);
  QCOMPARE(Post(listener.port(), R"({"kind":"ping"})", OurOrigin(), renewed).status, 200);
}

void ListenerTest::postedDownloadEndsIdenticalWithTheBrowsersFields() {
  std::string body(300 * 1024, '\0');
  // The step of 7 shares no factor with 26, so all the letters appear before the pattern repeats:
  // a, h, o, v, c and so on. A piece written at a wrong offset shows unless it is off by a
  // multiple of 26.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  tarnel_test::TestServer server;
  server.Set("/files/posted.bin", [body](const tarnel_test::Request& request) {
    return tarnel_test::Response::Ranged(request, body, "\"p1\"");
  });
  tarnel_desktop::MainWindow window;
  QTemporaryDir dir;
  BrowserListener listener(dir.path() + "/token");
  // The refusal goes back through the pointer, so the slot has to run before the emit returns.
  // That holds for a direct connection, and a queued one would come too late for the answer.
  connect(&listener, &BrowserListener::tasksReceived, &window,
          [&window](const QVector<tarnel_desktop::BrowserTask>& tasks, QString* refusal) {
            *refusal = tarnel_desktop::StartBrowserTasks(&window, tasks);
          });
  QString why;
  QVERIFY2(listener.Listen(0, &why), qPrintable(why));
  const QByteArray token = tarnel_desktop::LoadOrMakeToken(dir.path() + "/token", &why);
  const QString link = QString::fromStdString(server.Url("/files/posted.bin"));
  const QString page = QString::fromStdString(server.Url("/page.html"));
  QJsonObject cookie{{"name", "session"}, {"value", "s1"}, {"domain", "127.0.0.1"},
                     {"hostOnly", true},  {"path", "/"},   {"secure", false}};
  // The message uses the extension's names, which differ from the headers checked at the end:
  // referrer must arrive as Referer and userAgent as User-Agent.
  QJsonObject message{{"kind", "download"},     {"url", link},
                      {"referrer", page},       {"filename", "posted.bin"},
                      {"userAgent", "Agent/7"}, {"cookies", QJsonArray{cookie}}};
  const QString saved = downloads_ + "/posted.bin";
  // The name must be free, because done() looks for a job that saves to exactly this path.
  QFile::remove(saved);
  const Posted posted = Post(listener.port(), QJsonDocument(message).toJson(), OurOrigin(), token);
  QCOMPARE(posted.status, 200);
  QVERIFY2(posted.body.contains("\"ok\":true"), posted.body);
  // The 200 above only says that the task was taken. The download itself runs on, so its job is
  // looked up by save path until it is done; no such job yet counts as not done.
  const auto done = [&] {
    for (const auto& job : window.downloads()->jobs())
      if (job.save_path == saved) return job.state == tarnel_desktop::JobState::kDone;
    return false;
  };
  QTRY_VERIFY_WITH_TIMEOUT(done(), 60000);
  QFile whole(saved);
  QVERIFY(whole.open(QIODevice::ReadOnly));
  QVERIFY(whole.readAll() == QByteArray::fromStdString(body));
  bool seen = false;
  // A ranged download may ask for the file in several requests, and each of them has to carry the
  // browser's fields. The seen flag keeps the loop from passing when no request for the file came
  // at all.
  for (const tarnel_test::Request& request : server.Requests()) {
    if (request.target != "/files/posted.bin") continue;
    seen = true;
    QCOMPARE(request.Header("Cookie"), std::string("session=s1"));
    QCOMPARE(request.Header("Referer"), page.toStdString());
    QCOMPARE(request.Header("User-Agent"), std::string("Agent/7"));
  }
  QVERIFY(seen);
}

void ListenerTest::settingsPageShowsAndInstallsTheHosts() {
  QTemporaryDir home;
  const QByteArray kept_home = qgetenv("HOME");
  const QByteArray kept_config = qgetenv("XDG_CONFIG_HOME");
  // The page works out the browsers' folders from the environment. Both variables point into the
  // scratch home, as Chromium's manifest lands under .config and Firefox's under .mozilla, and the
  // real home stays untouched.
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
  {
    tarnel_desktop::BrowserPage page(nullptr, QStringLiteral(TARNEL_BROWSER_HOST_PATH),
                                     home.path() + "/token");
    QStringList states = page.host_states();
    // Without this check an empty list would pass the loop below.
    QVERIFY(!states.isEmpty());
    for (const QString& state : states)
      QVERIFY2(state.endsWith(": not installed"), qPrintable(state));
    QVERIFY(!page.token_edit()->text().isEmpty());
    const QString token = page.token_edit()->text();
    // click() runs the connected slots before it returns, so the new text can be read on the next
    // line.
    page.new_token_button()->click();
    QVERIFY(page.token_edit()->text() != token);
    page.install_button()->click();
    states = page.host_states();
    QVERIFY(states.contains("Chromium: installed"));
    QVERIFY(states.contains("Firefox: installed"));
    QVERIFY(QFile::exists(home.path() + "/.config/chromium/NativeMessagingHosts/" +
                          QString(browser_host::kHostName) + ".json"));
    QVERIFY(QFile::exists(home.path() + "/.mozilla/native-messaging-hosts/" +
                          QString(browser_host::kHostName) + ".json"));
    // A manifest written by the button is seen by a page opened afresh.
    tarnel_desktop::BrowserPage again(nullptr, QStringLiteral(TARNEL_BROWSER_HOST_PATH),
                                      home.path() + "/token");
    QVERIFY(again.host_states().contains("Chromium: installed"));
  }
  qputenv("HOME", kept_home);
  qputenv("XDG_CONFIG_HOME", kept_config);
}

// QTEST_MAIN makes the application object that widgets need. The moc file is included after it
// because the Q_OBJECT class is defined in this .cpp, and its generated code needs to see that
// definition.
QTEST_MAIN(ListenerTest)
#include "listener_test.moc"
