// The window's network settings: what each choice of the network page
// makes of a download's proxies, where passwords go (never into the
// settings file), the session-only keeping when no Secret Service runs,
// the login dialog's remember choice, and downloads and name checks of the
// window through proxies on loopback: a SOCKS5 proxy that alone knows the
// origin's name, and an HTTP proxy that asks for a login (407).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "base64.h"
#include "downloads.h"
#include "login_dialog.h"
#include "message_boxes.h"
#include "network_control.h"
#include "network_page.h"
#include "network_settings.h"
#include "secret_store.h"
#include "socks5_server.h"
#include "test_server.h"
#include "window_settings.h"
#include "window_test_home.h"

using tarnel_desktop::CurrentProxyOptions;
using tarnel_desktop::Downloads;
using tarnel_desktop::JobState;
using tarnel_desktop::KeepLogin;
using tarnel_desktop::Login;
using tarnel_desktop::LoginDialog;
using tarnel_desktop::NetworkControl;
using tarnel_desktop::NetworkPage;
using tarnel_desktop::NetworkSettings;
using tarnel_desktop::ProxyMode;
using tarnel_desktop::ProxyOptions;
using tarnel_desktop::ProxyOptionsOf;
using tarnel_desktop::ProxyType;
using tarnel_desktop::SecretKey;
using tarnel_desktop::SecretStore;

namespace {

// Both spellings are listed because the environment is case-sensitive. initTestCase clears them in
// the test process and Spawn in each child, so a proxy set in the caller's shell cannot change
// where the requests go.
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// A file that cannot be opened gives the same empty array as an empty file, so a check that some
// text is absent means something only beside a check that the file has content.
QByteArray FileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file under dir, read whole, one after another.
QByteArray AllFilesUnder(const QString& dir) {
  QByteArray all;
  // QDir::Hidden makes the walk list dot files and enter dot folders such as .config; without it a
  // password written there would go unnoticed.
  QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) all += FileBytes(it.next());
  return all;
}

// The same size and seed give the same bytes, so a downloaded file can be compared with what was
// served. Each step keeps bits 16 to 23 of a linear congruential generator, whose lowest bits
// repeat after short periods. With seed 0, x starts at 1 and becomes 1103527590 (0x41C67EA6), so
// the first byte is 0xC6.
std::string Pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  // Unsigned arithmetic wraps modulo 2^32, which is well defined. The odd multiplier maps
  // different seeds to different starting values.
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return data;
}

bool Executable(const char* path) { return access(path, X_OK) == 0; }

// Runs args with its output in dir/label.out and .err; the proxy
// variables of the test's environment are not handed on.
pid_t Spawn(const std::vector<std::string>& args, const QString& dir, const std::string& label) {
  const std::string folder = dir.toStdString();
  // The parent goes straight to the return and gets the child's pid without waiting; the caller
  // has to reap it, through WaitExit or a waitpid of its own.
  pid_t pid = fork();
  if (pid == 0) {
    // This runs in the child, so the environment of the test process stays as it was.
    for (const char* name : kProxyVariables) unsetenv(name);
    // _exit and not exit, so that the exit handlers and buffered output copied from the test
    // process do not run a second time. 127 is the shell's code for a command that could not be
    // run.
    if (chdir(folder.c_str()) != 0) _exit(127);
    int out = open((folder + "/" + label + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((folder + "/" + label + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || null < 0) _exit(127);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    // execv wants writable, null-terminated strings and a null pointer after the last one. The
    // pointers go into this copy, which therefore has to stay alive and unchanged until the call.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // No PATH search takes place, so args[0] must be the program's path. The call returns only on
    // failure, and then the line below ends the child.
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Blocks until the child ends and reaps it. A normal end gives the exit code, a signal gives 128
// plus its number, so SIGTERM (15) reads as 143.
int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A port on 127.0.0.1 free a moment ago, for a program that binds it.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  // The port in address is still 0, which asks the kernel to choose a free one; getsockname then
  // reads back which it was. If either call fails the result stays 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  // Closing frees the port for the program that is to bind it, but for any other process as well,
  // which is why Squid::Start checks the listener with ListensOn.
  close(fd);
  return port;
}

// Whether process pid itself holds the socket listening on the loopback
// port (another copy of the suite may take a port found free first).
bool ListensOn(pid_t pid, int port) {
  char local[32];
  // The form /proc/net/tcp uses on a little-endian machine: the four address bytes reversed, the
  // port in plain hex. Port 3128 gives "0100007F:0C38".
  snprintf(local, sizeof(local), "0100007F:%04X", port);
  std::set<std::string> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, here, there, state, queues, timer, retransmits, uid, timeout, inode;
    // Splitting at blanks makes the inode the tenth field, because the two queue sizes are joined
    // by a colon into one field, as are the timer and its expiry.
    fields >> slot >> here >> there >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    // State 0A is LISTEN. Connections already made through the port share its local address but
    // have other states. The text stored is what a link in /proc/PID/fd reads for a socket with
    // that inode.
    if (here == local && state == "0A") sockets.insert("socket:[" + inode + "]");
  }
  const QDir fds(QString("/proc/%1/fd").arg(pid));
  // A socket's link points to no real path, so Qt treats it as broken and lists it only with
  // QDir::System.
  for (const QString& name :
       fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
    char target[64];
    const std::string path = fds.filePath(name).toStdString();
    // readlink writes no terminator, so one byte of the buffer is held back for it. A descriptor
    // closed since the listing fails here and is skipped.
    const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (sockets.count(target) != 0) return true;
  }
  return false;
}

// Tells only that somebody listens on the port, not who. On loopback a port without a listener
// refuses at once, so this can be polled.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

// squid on a free loopback port of its own, asking for user:password
// (checked by its basic_ncsa_auth helper against an htpasswd file of dir);
// stopped when it goes.
class Squid {
 public:
  // A failed check returns from the test function early; the destructor still ends the process
  // then.
  ~Squid() { Stop(); }
  // "" when it started, else why not (a program missing: skip).
  QString Start(const QString& dir, const std::string& user, const std::string& password) {
    const char* helper = "/usr/lib/squid/basic_ncsa_auth";
    // windowDownloadsThroughSquid looks for the words "not installed" in the result: with them it
    // skips, with any other text it fails. Reworded messages here have to keep them.
    if (!Executable("/usr/sbin/squid") || !Executable(helper))
      return "squid is not installed (Debian: squid)";
    if (!Executable("/usr/bin/htpasswd"))
      return "htpasswd is not installed (Debian: apache2-utils)";
    const std::string folder = dir.toStdString();
    // squid as root drops to nobody, which writes its logs here too.
    chmod(folder.c_str(), 0777);
    // -c creates the file anew and -b takes the password from the command line, since standard
    // input is /dev/null and cannot answer a prompt.
    if (WaitExit(Spawn({"/usr/bin/htpasswd", "-bc", folder + "/squid.passwd", user, password}, dir,
                       "htpasswd")) != 0)
      return "htpasswd failed";
    // The login helper may run as another user than the one who created the file, so it is made
    // readable whatever the umask was.
    chmod((folder + "/squid.passwd").c_str(), 0644);
    // The port can be taken between FreePort and squid's bind, so a failed start is tried again
    // with a new port and a rewritten configuration, up to five times.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      std::ofstream conf(folder + "/squid.conf");
      // The http_access lines are taken in order: a request with a valid login is allowed,
      // anything else denied. With the cache off, a request cannot be answered from an earlier
      // one, and a shutdown lifetime of 0 lets Stop return soon.
      conf << "http_port 127.0.0.1:" << port_ << "\n"
           << "pid_filename " << folder << "/squid.pid\n"
           << "cache_effective_user nobody\n"
           << "cache deny all\ncache_mem 8 MB\n"
           << "access_log stdio:" << folder << "/squid_access.log\n"
           << "cache_log " << folder << "/squid_cache.log\n"
           << "cache_store_log none\ncoredump_dir " << folder << "\n"
           << "visible_hostname tarnel-test\npinger_enable off\n"
           << "dns_nameservers 127.0.0.1\nshutdown_lifetime 0 seconds\n"
           << "auth_param basic program " << helper << " " << folder << "/squid.passwd\n"
           << "acl authed proxy_auth REQUIRED\nhttp_access allow authed\n"
           << "http_access deny all\n";
      // Flushes the configuration to disk before squid is started to read it.
      conf.close();
      // -N keeps squid in the foreground as the process that was spawned. ListensOn and Stop rely
      // on pid_ being the very process that holds the port.
      pid_ = Spawn({"/usr/sbin/squid", "-N", "-f", folder + "/squid.conf"}, dir, "squid");
      // Polls every 20 ms until one of three things happens: our squid listens and Start succeeds,
      // a stranger answers on the port, or squid has exited. The last two lead to the next
      // attempt.
      for (;;) {
        if (Accepts(port_)) {
          if (ListensOn(pid_, port_)) return QString();
          Stop();  // another program took the port first
          break;
        }
        int status = 0;
        // The child is reaped by this call, so its pid may be given to another process. Setting
        // pid_ to -1 keeps Stop from signalling that one.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        usleep(20 * 1000);
      }
    }
    return "squid did not start: " + QString::fromUtf8(FileBytes(dir + "/squid_cache.log"));
  }
  void Stop() {
    // Lets Stop be called again, as the destructor does after an explicit call. It also matters
    // because kill with 0 or -1 would signal a whole group of processes, the test's own included.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waiting for the end, and not just sending the signal, means that on return the port is
    // released and the log is complete.
    WaitExit(pid_);
    pid_ = -1;
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace

// Qt Test runs the slots in the order declared, initTestCase first, and a slot named with _data
// fills the table for the one without it. The tests share the temporary home and the default
// QSettings file in it. settingsDialogHoldsTheNetworkPage expects no network settings there when
// it begins, so tests placed before it must not leave any behind.
class NetworkTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void settingsMakeRequestOptions_data();
  void settingsMakeRequestOptions();
  void settingsSurviveAReload();
  void passwordNeverInTheSettingsFile();
  void sessionOnlyWithoutSecretService_data();
  void sessionOnlyWithoutSecretService();
  void loginDialogRemembersOnlyWhenAsked_data();
  void loginDialogRemembersOnlyWhenAsked();
  void secretServiceKeepsPasswordsAcrossSessions();
  void settingsDialogHoldsTheNetworkPage();
  void windowDownloadsThroughProxies();
  void windowDownloadsThroughSquid();

 private:
  // Created in initTestCase and removed from disk with the test object, so it outlasts each test
  // that uses it.
  std::unique_ptr<QTemporaryDir> home_;
  QString downloads_;
};

void NetworkTest::initTestCase() {
  home_ = std::make_unique<QTemporaryDir>();
  QVERIFY(home_->isValid());
  downloads_ = tarnel_test::EnterWindowTestHome(*home_, "tarnel-desktop-network-test");
  for (const char* name : kProxyVariables) qunsetenv(name);
  tarnel_desktop::InstallMessageBoxes();
  // Nobody is there to press a button, and an unanswered modal box would hold up the test. Only
  // message boxes are accepted; another active modal widget, such as a login dialog, is left
  // alone.
  tarnel_desktop::SetBoxObserver([](QWidget*, const QString&, const QString&) {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->accept();
  });
}

using Environment = std::map<std::string, std::string>;
// Registers the type so that a QVariant, and with it a test table column, can hold it. The alias
// is needed because the comma in std::map<std::string, std::string> would split the macro's
// argument in two.
Q_DECLARE_METATYPE(Environment)
Q_DECLARE_METATYPE(NetworkSettings)

void NetworkTest::settingsMakeRequestOptions_data() {
  // The first three columns are the input, the other five what ProxyOptionsOf must return. Where
  // refused is true the four texts are empty too: a refused setting yields no usable part of a
  // proxy.
  QTest::addColumn<NetworkSettings>("network");
  QTest::addColumn<QString>("password");
  QTest::addColumn<Environment>("environment");
  QTest::addColumn<QString>("http");
  QTest::addColumn<QString>("https");
  QTest::addColumn<QString>("user");
  QTest::addColumn<QString>("no_proxy");
  QTest::addColumn<bool>("refused");

  // The two proxies differ in scheme and address, so a mix-up of http and https would show.
  const Environment environment = {{"http_proxy", "http://10.0.0.1:3128"},
                                   {"https_proxy", "socks5h://10.0.0.2:1080"},
                                   {"no_proxy", "intranet.test,.local"}};
  auto manual = [](ProxyType type, const QString& host, int port, const QString& user = {},
                   const QString& no_proxy = {}) {
    NetworkSettings n;
    n.mode = ProxyMode::kManual;
    n.type = type;
    n.host = host;
    n.port = port;
    n.user = user;
    n.no_proxy = no_proxy;
    return n;
  };
  NetworkSettings none;
  none.mode = ProxyMode::kNone;
  // A NetworkSettings left as constructed takes its proxies from the environment, which the next
  // rows rely on.
  NetworkSettings from_environment;  // the default
  QTest::newRow("none, whatever the environment says") << none << "" << environment << ""
                                                       << ""
                                                       << ""
                                                       << "" << false;
  QTest::newRow("the environment's proxies and no-proxy list")
      << from_environment << "" << environment << "http://10.0.0.1:3128"
      << "socks5h://10.0.0.2:1080"
      << ""
      << "intranet.test,.local" << false;
  // Only the lower-case http_proxy counts, the same rule as curl's.
  QTest::newRow("the environment's upper-case HTTP_PROXY is not taken")
      << from_environment << "" << Environment{{"HTTP_PROXY", "http://10.9.9.9:1"}} << ""
      << ""
      << ""
      << "" << false;
  QTest::newRow("the environment's all_proxy serves both")
      << from_environment << "" << Environment{{"all_proxy", "socks5://10.0.0.3:1080"}}
      << "socks5://10.0.0.3:1080"
      << "socks5://10.0.0.3:1080"
      << ""
      << "" << false;
  QTest::newRow("manual http, the environment ignored")
      << manual(ProxyType::kHttp, "proxy.corp.test", 8080) << "" << environment
      << "http://proxy.corp.test:8080"
      << "http://proxy.corp.test:8080"
      << ""
      << "" << false;
  // Port 0 stands for the usual port of the proxy type, here 443.
  QTest::newRow("manual https, its usual port")
      << manual(ProxyType::kHttps, "proxy.corp.test", 0) << "" << Environment{}
      << "https://proxy.corp.test:443"
      << "https://proxy.corp.test:443"
      << ""
      << "" << false;
  QTest::newRow("manual socks5") << manual(ProxyType::kSocks5, "127.0.0.1", 1080) << ""
                                 << Environment{} << "socks5://127.0.0.1:1080"
                                 << "socks5://127.0.0.1:1080"
                                 << ""
                                 << "" << false;
  // Without brackets the colons of the address could not be told from the one before the port.
  QTest::newRow("manual socks5h on an IPv6 address, bracketed")
      << manual(ProxyType::kSocks5h, "::1", 9050) << "" << Environment{} << "socks5h://[::1]:9050"
      << "socks5h://[::1]:9050"
      << ""
      << "" << false;
  // User and password are joined by a colon with nothing escaped: "pu" and "p:w s" give "pu:p:w
  // s". Reading up to the first colon gets the user back, even though the password has a colon of
  // its own.
  QTest::newRow("manual with a login: the password from the store beside the user")
      << manual(ProxyType::kHttp, "10.1.1.1", 3128, "pu") << "p:w s" << Environment{}
      << "http://10.1.1.1:3128"
      << "http://10.1.1.1:3128"
      << "pu:p:w s"
      << "" << false;
  // Blanks around the whole list are trimmed, those after the commas stay.
  QTest::newRow("manual with a no-proxy list")
      << manual(ProxyType::kHttp, "10.1.1.1", 3128, {}, " localhost, 10.0.0.0/8, ::1 ") << ""
      << Environment{} << "http://10.1.1.1:3128"
      << "http://10.1.1.1:3128"
      << ""
      << "localhost, 10.0.0.0/8, ::1" << false;
  // The environment is filled here on purpose: its proxies must not step in for the missing host
  // either.
  QTest::newRow("manual without a host is refused, not direct")
      << manual(ProxyType::kHttp, "", 3128) << "" << environment << ""
      << ""
      << ""
      << "" << true;
  QTest::newRow("manual with a host that is no host name is refused")
      << manual(ProxyType::kHttp, "a b/c@d", 3128) << "" << Environment{} << ""
      << ""
      << ""
      << "" << true;
  // "a:b" with "pw" would be joined to "a:b:pw", which reads back as user "a" with password
  // "b:pw".
  QTest::newRow("manual with a colon in the user is refused")
      << manual(ProxyType::kSocks5, "10.1.1.1", 1080, "a:b") << "pw" << Environment{} << ""
      << ""
      << ""
      << "" << true;
}

void NetworkTest::settingsMakeRequestOptions() {
  QFETCH(NetworkSettings, network);
  QFETCH(QString, password);
  QFETCH(Environment, environment);
  QFETCH(QString, http);
  QFETCH(QString, https);
  QFETCH(QString, user);
  QFETCH(QString, no_proxy);
  QFETCH(bool, refused);
  // The variables are looked up through this function, so a row needs no change to the real
  // environment. A null pointer stands for an unset variable, as with getenv. The returned text
  // belongs to the environment map, which outlives the call.
  const ProxyOptions proxy = ProxyOptionsOf(network, password, [&](const char* name) {
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
  });
  QCOMPARE(QString::fromStdString(proxy.http), http);
  QCOMPARE(QString::fromStdString(proxy.https), https);
  QCOMPARE(QString::fromStdString(proxy.user), user);
  QCOMPARE(QString::fromStdString(proxy.no_proxy), no_proxy);
  QCOMPARE(!proxy.problem.isEmpty(), refused);
}

void NetworkTest::settingsSurviveAReload() {
  const QString path = home_->filePath("reload.ini");
  SecretStore store(false);
  {
    NetworkPage page(&store);
    page.manual_button()->setChecked(true);
    // The entry is found by the enum value it carries, so the test depends neither on the order of
    // the list nor on its wording.
    page.type_box()->setCurrentIndex(
        page.type_box()->findData(static_cast<int>(ProxyType::kSocks5h)));
    page.host_edit()->setText("socks.corp.test");
    page.port_box()->setValue(9050);
    page.no_proxy_edit()->setText(".local");
    // Leaving the block destroys this QSettings, which writes its changes to the file. The second
    // page then starts from the stored values and not from the first page's widgets.
    QSettings settings(path, QSettings::IniFormat);
    QCOMPARE(page.Save(settings), QString());
  }
  NetworkPage again(&store);
  QSettings settings(path, QSettings::IniFormat);
  again.Load(settings);
  QVERIFY(again.manual_button()->isChecked());
  QCOMPARE(again.type_box()->currentData().toInt(), static_cast<int>(ProxyType::kSocks5h));
  QCOMPARE(again.host_edit()->text(), QString("socks.corp.test"));
  QCOMPARE(again.port_box()->value(), 9050);
  QCOMPARE(again.no_proxy_edit()->text(), QString(".local"));
  QCOMPARE(QString::fromStdString(CurrentProxyOptions(settings, &store).https),
           QString("socks5h://socks.corp.test:9050"));

  // A manual proxy the page cannot use is not saved at all.
  again.host_edit()->clear();
  // Save returns an empty text on success and otherwise the reason. After the refusal the earlier
  // host must still be stored, so the check comes before anything is written.
  QVERIFY(!again.Save(settings).isEmpty());
  QCOMPARE(tarnel_desktop::LoadNetworkSettings(settings).host, QString("socks.corp.test"));
}

void NetworkTest::passwordNeverInTheSettingsFile() {
  const QString path = home_->filePath("secret.ini");
  const QString password = "pw-that-must-not-be-written-7Q";
  SecretStore store(false);
  NetworkPage page(&store);
  page.manual_button()->setChecked(true);
  page.host_edit()->setText("10.2.2.2");
  page.port_box()->setValue(3128);
  page.user_edit()->setText("pu");
  page.password_edit()->setText(password);
  {
    QSettings settings(path, QSettings::IniFormat);
    QCOMPARE(page.Save(settings), QString());
  }
  const QByteArray written = FileBytes(path);
  // Shows first that the settings really reached the file; on an empty file the next check would
  // pass without proving anything.
  QVERIFY2(written.contains("10.2.2.2"), written.constData());
  QVERIFY2(!written.contains(password.toUtf8()), written.constData());
  // Nor in any file of the home folder (the window's other settings, its
  // history).
  QVERIFY(!AllFilesUnder(home_->path()).contains(password.toUtf8()));
  QSettings settings(path, QSettings::IniFormat);
  // The login is put together again from two places: the user from the settings and the password
  // from the store, so the same store has to be passed in.
  QCOMPARE(CurrentProxyOptions(settings, &store).user, ("pu:" + password).toStdString());
  NetworkPage shown(&store);
  shown.Load(settings);
  QCOMPARE(shown.password_edit()->text(), password);
  QCOMPARE(shown.password_edit()->echoMode(), QLineEdit::Password);

  // A cleared password field forgets the password.
  shown.password_edit()->clear();
  QCOMPARE(shown.Save(settings), QString());
  // The user stays in the settings, so the login becomes "pu:" with an empty password after the
  // colon.
  QCOMPARE(CurrentProxyOptions(settings, &store).user, std::string("pu:"));
}

void NetworkTest::sessionOnlyWithoutSecretService_data() {
  QTest::addColumn<QByteArray>("bus");
  QTest::addColumn<bool>("use_service");
  QTest::newRow("the service not asked for") << QByteArray("unix:path=/nonexistent/bus") << false;
  QTest::newRow("no session bus at all") << QByteArray() << true;
  // initTestCase has already run when the table is filled, so home_ exists. No socket is created
  // at this path, so connecting to it fails.
  QTest::newRow("a session bus nobody listens on")
      << ("unix:path=" + home_->filePath("no-such-bus").toUtf8()) << true;
}

void NetworkTest::sessionOnlyWithoutSecretService() {
  QFETCH(QByteArray, bus);
  QFETCH(bool, use_service);
  const QByteArray before = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty value in the table means that the variable is not set at all, which is a different
  // case from an address that leads nowhere.
  if (bus.isEmpty())
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  else
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
  // A key is made of the kind of login, the host, the port and the user;
  // loginDialogRemembersOnlyWhenAsked shows that changing the kind or the port alone gives a
  // different entry.
  const SecretKey key{"proxy", "10.3.3.3", 3128, "pu"};
  {
    SecretStore store(use_service);
    QVERIFY(store.SessionOnly());
    QVERIFY(store.Store(key, "session-pw") == SecretStore::Where::kSessionOnly);
    QString found;
    QVERIFY(store.Lookup(key, &found));
    QCOMPARE(found, QString("session-pw"));
    // The page and the login dialog say so.
    NetworkPage page(&store);
    QVERIFY2(page.note_label()->text().contains("session only"),
             qPrintable(page.note_label()->text()));
    LoginDialog dialog(key, store);
    QVERIFY(dialog.note_label()->text().contains("session only"));
  }
  // The next session knows nothing of it.
  SecretStore next(use_service);
  QString found;
  QVERIFY(!next.Lookup(key, &found));
  // The address is put back for the tests that follow, among them the Secret Service one, which
  // needs its private bus.
  if (before.isEmpty())
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  else
    qputenv("DBUS_SESSION_BUS_ADDRESS", before);
}

void NetworkTest::loginDialogRemembersOnlyWhenAsked_data() {
  QTest::addColumn<bool>("remember");
  QTest::newRow("remembered for this host") << true;
  QTest::newRow("used once, and one kept before forgotten") << false;
}

void NetworkTest::loginDialogRemembersOnlyWhenAsked() {
  QFETCH(bool, remember);
  SecretStore store(false);
  // The key asked for names no user, since that is known only once the dialog is filled in. The
  // user typed completes it, so KeepLogin has to act on the entry for "ann".
  const SecretKey asked{"server", "files.test", 443, ""};
  const SecretKey kept{"server", "files.test", 443, "ann"};
  // An older password under the same key makes both outcomes visible: remembering must replace it
  // by "new-pw", and not remembering must remove it.
  store.Store(kept, "old-pw");
  LoginDialog dialog(asked, store);
  QCOMPARE(dialog.remember_box()->text(), QString("Remember for this host"));
  QVERIFY(!dialog.remember_box()->isChecked());
  QTest::keyClicks(dialog.user_edit(), "ann");
  QTest::keyClicks(dialog.password_edit(), "new-pw");
  dialog.remember_box()->setChecked(remember);
  // The dialog is never run modally; accept is called directly and the result read afterwards.
  dialog.accept();
  QCOMPARE(dialog.result(), int(QDialog::Accepted));
  const Login login = dialog.login();
  QCOMPARE(login.user, QString("ann"));
  QCOMPARE(login.password, QString("new-pw"));
  KeepLogin(asked, login, &store);
  QString found;
  QCOMPARE(store.Lookup(kept, &found), remember);
  if (remember) QCOMPARE(found, QString("new-pw"));
  // Another host's login is another.
  QVERIFY(!store.Lookup(SecretKey{"server", "files.test", 8443, "ann"}, &found));
  QVERIFY(!store.Lookup(SecretKey{"proxy", "files.test", 443, "ann"}, &found));
}

void NetworkTest::secretServiceKeepsPasswordsAcrossSessions() {
  // Run by the suite's second entry, inside a private session bus with an
  // unlocked gnome-keyring of a temporary home.
  if (qgetenv("TARNEL_TEST_SECRET_SERVICE") != "1")
    QSKIP(
        "no private Secret Service here: the entry run with dbus-run-session and "
        "gnome-keyring (Debian: dbus, gnome-keyring) covers it");
  const SecretKey key{"proxy", "10.4.4.4", 3128, "pu"};
  const QString password = "keyring-pw-9Z";
  {
    // Built without an argument the store does use the Secret Service.
    SecretStore store;
    QVERIFY(!store.SessionOnly());
    QVERIFY(store.Store(key, password) == SecretStore::Where::kSecretService);
    LoginDialog dialog(key, store);
    QVERIFY(!dialog.note_label()->text().contains("session only"));
  }
  // A second store shares no memory with the first, so the password it finds can only come from
  // the service.
  SecretStore next;
  QString found;
  QVERIFY(next.Lookup(key, &found));
  QCOMPARE(found, password);
  next.Clear(key);
  // Asked through yet another store, to show that Clear reached the service and did not just drop
  // a copy held by next.
  QVERIFY(!SecretStore().Lookup(key, &found));
}

void NetworkTest::settingsDialogHoldsTheNetworkPage() {
  SecretStore store(false);
  tarnel_desktop::WindowSettings window;
  window.folder = downloads_;
  tarnel_desktop::SettingsDialog dialog(window, nullptr, &store);
  NetworkPage* page = dialog.network_page();
  QVERIFY(page != nullptr);
  // A manual proxy without a host keeps the dialog open, nothing saved.
  page->manual_button()->setChecked(true);
  page->host_edit()->clear();
  // open shows the dialog without blocking, so the test can go on and call accept itself. A
  // refused accept is seen from the dialog staying visible.
  dialog.open();
  dialog.accept();
  QVERIFY(dialog.isVisible());
  // Read through a new QSettings: the mode is still the default, so the choice of a manual proxy
  // was not written either.
  QCOMPARE(tarnel_desktop::LoadNetworkSettings(*std::make_unique<QSettings>()).mode,
           ProxyMode::kEnvironment);
  // Type and port are not touched, so the "http" and 3128 expected below are what the page offers
  // when nothing has been saved.
  page->host_edit()->setText("10.5.5.5");
  page->user_edit()->setText("pu");
  page->password_edit()->setText("dialog-pw-2M");
  dialog.accept();
  QVERIFY(!dialog.isVisible());
  QSettings settings;
  QCOMPARE(QString::fromStdString(CurrentProxyOptions(settings, &store).http),
           QString("http://10.5.5.5:3128"));
  QCOMPARE(CurrentProxyOptions(settings, &store).user, std::string("pu:dialog-pw-2M"));
  QVERIFY(!FileBytes(settings.fileName()).contains("dialog-pw-2M"));
  // Back to the default for the tests that follow.
  settings.remove("network");
}

void NetworkTest::windowDownloadsThroughProxies() {
  QSettings settings;
  // Writes the settings directly, without the page. A NetworkControl that already exists takes up
  // the change only with the Apply that follows each use.
  auto manual = [&](ProxyType type, int port) {
    NetworkSettings n;
    n.mode = ProxyMode::kManual;
    n.type = type;
    n.host = "127.0.0.1";
    n.port = port;
    tarnel_desktop::SaveNetworkSettings(n, settings);
    settings.sync();
  };
  const std::string body = Pattern(300 * 1024, 7);
  tarnel_test::TestServer origin;
  // The header's name differs from the "f.bin" of the link, so finding "named.bin" proves that the
  // server's answer was read.
  origin.Set("/f.bin", tarnel_test::Response::Ok(
                           body, {"Content-Disposition: attachment; filename=\"named.bin\""}));
  // A name only the SOCKS5 proxy resolves: a download that went around it
  // would not even find the origin.
  const std::string name = "files.proxy-only.test";
  const QString link =
      QString::fromStdString("http://" + name + ":" + std::to_string(origin.port()) + "/f.bin");

  QWidget window;
  Downloads downloads;
  // The control owns the store from here on; the test reaches it again through network.store().
  NetworkControl network(&downloads, &window, std::make_unique<SecretStore>(false));
  int answered = 0;
  // Stands in for the person at the dialog: it fills in the fields and returns true for a dialog
  // accepted. The count shows how often a login was asked for.
  network.SetAnswer([&](LoginDialog* dialog) {
    ++answered;
    dialog->user_edit()->setText("pu");
    dialog->password_edit()->setText("proxy-pw-3K");
    dialog->remember_box()->setChecked(true);
    return true;
  });
  // The spies must exist before the first start, as signals sent earlier are not recorded. Of the
  // arguments of ended, number 1 tells success and number 3 is the message; number 2 of nameProbed
  // is the name found.
  QSignalSpy ended(&downloads, &Downloads::ended);
  QSignalSpy probed(&downloads, &Downloads::nameProbed);
  {
    tarnel_test::Socks5Server socks({{name, "127.0.0.1"}});
    manual(ProxyType::kSocks5h, socks.port());
    network.Apply();
    // The name check goes through the proxy too.
    downloads.ProbeName(1, link);
    QTRY_COMPARE_WITH_TIMEOUT(probed.count(), 1, 60000);
    QCOMPARE(probed.at(0).at(2).toString(), QString("named.bin"));
    // With no target path the file goes into the given folder under the server's name for it. The
    // later calls do the reverse: a full path and no folder.
    downloads.Start(link, QString(), downloads_);
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 60000);
    QVERIFY2(ended.at(0).at(1).toBool(), qPrintable(ended.at(0).at(3).toString()));
    QCOMPARE(FileBytes(downloads_ + "/named.bin"), QByteArray::fromStdString(body));
    int through = 0;
    for (const std::string& asked : socks.Asked())
      through += asked == name + ":" + std::to_string(origin.port());
    // One request for the name check and one for the download. Both must ask the proxy for the
    // name itself, not for an address, which is what socks5h means.
    QCOMPARE(through, 2);
  }
  // The proxy gone: the download fails, and the origin hears nothing.
  const size_t hits = origin.Hits("/f.bin");
  // The SOCKS5 server went with the block above, while the settings still point to its port.
  downloads.Start(link, downloads_ + "/again.bin", QString());
  QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 2, 60000);
  QVERIFY(!ended.at(1).at(1).toBool());
  QCOMPARE(origin.Hits("/f.bin"), hits);
  QVERIFY(!QFile::exists(downloads_ + "/again.bin"));

  // An HTTP proxy that asks for a login: the dialog's answer is used for
  // the retry and remembered for that proxy, its password kept out of the
  // settings.
  const std::string wanted = "Basic " + tarnel_test::Base64("pu:proxy-pw-3K");
  tarnel_test::TestServer proxy;
  const std::string absolute = "http://" + name + "/g.bin";
  // A client sends an HTTP proxy the whole address as the request target, so an ordinary test
  // server can play the proxy when this address is its path. The link has no port, but the target
  // expected here carries the default 80.
  proxy.Set("http://" + name + ":80/g.bin", [&](const tarnel_test::Request& request) {
    if (request.Header("Proxy-Authorization") != wanted) {
      tarnel_test::Response refused;
      refused.status = "407 Proxy Authentication Required";
      refused.headers = {"Proxy-Authenticate: Basic realm=\"test\""};
      return refused;
    }
    return tarnel_test::Response::Ok(body);
  });
  manual(ProxyType::kHttp, proxy.port());
  network.Apply();
  downloads.Start(QString::fromStdString(absolute), downloads_ + "/g.bin", QString());
  // Two ends came from the SOCKS5 part; the attempt refused with 407 and its retry bring the count
  // to four.
  QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 4, 60000);
  QCOMPARE(answered, 1);
  QVERIFY(!ended.at(2).at(1).toBool());  // the 407
  QVERIFY2(ended.at(3).at(1).toBool(), qPrintable(ended.at(3).at(3).toString()));
  QCOMPARE(FileBytes(downloads_ + "/g.bin"), QByteArray::fromStdString(body));
  QString kept;
  // The login is filed under the proxy's own host and port, not under those of the link.
  QVERIFY(network.store()->Lookup(SecretKey{"proxy", "127.0.0.1", proxy.port(), "pu"}, &kept));
  settings.sync();
  QVERIFY(!FileBytes(settings.fileName()).contains("proxy-pw-3K"));
  QVERIFY(!FileBytes(settings.fileName()).isEmpty());

  // A server that asks for a login (401): the dialog's answer goes with the
  // retry, and a later file of that host takes it without asking again.
  NetworkSettings direct;
  // The proxy has to be switched off first, otherwise the requests to the next server would go
  // through it.
  direct.mode = ProxyMode::kNone;
  tarnel_desktop::SaveNetworkSettings(direct, settings);
  settings.sync();
  network.Apply();
  const std::string login = "Basic " + tarnel_test::Base64("ann:server-pw-5R");
  tarnel_test::TestServer server;
  auto guarded = [&](const tarnel_test::Request& request) {
    if (request.Header("Authorization") != login) {
      tarnel_test::Response refused;
      refused.status = "401 Unauthorized";
      refused.headers = {"WWW-Authenticate: Basic realm=\"files\""};
      return refused;
    }
    return tarnel_test::Response::Ok(body);
  };
  server.Set("/h1.bin", guarded);
  server.Set("/h2.bin", guarded);
  answered = 0;
  network.SetAnswer([&](LoginDialog* dialog) {
    ++answered;
    dialog->user_edit()->setText("ann");
    dialog->password_edit()->setText("server-pw-5R");
    dialog->remember_box()->setChecked(true);
    return true;
  });
  downloads.Start(QString::fromStdString(server.Url("/h1.bin")), downloads_ + "/h1.bin", QString());
  // Four ends so far, plus the 401 and its retry.
  QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 6, 60000);
  QCOMPARE(answered, 1);
  QVERIFY2(ended.at(5).at(1).toBool(), qPrintable(ended.at(5).at(3).toString()));
  QCOMPARE(FileBytes(downloads_ + "/h1.bin"), QByteArray::fromStdString(body));
  downloads.Start(QString::fromStdString(server.Url("/h2.bin")), downloads_ + "/h2.bin", QString());
  // A single further end: the stored login went along without a refused attempt being reported,
  // and the dialog count below stays at 1.
  QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 7, 60000);
  QVERIFY2(ended.at(6).at(1).toBool(), qPrintable(ended.at(6).at(3).toString()));
  QCOMPARE(answered, 1);
  QVERIFY(network.store()->Lookup(SecretKey{"server", "127.0.0.1", server.port(), "ann"}, &kept));
  QCOMPARE(kept, QString("server-pw-5R"));
  settings.sync();
  QVERIFY(!AllFilesUnder(home_->path()).contains("server-pw-5R"));
  QVERIFY(!AllFilesUnder(home_->path()).contains("proxy-pw-3K"));
  downloads.WaitIdle();
}

// squid, asking for a login, as the window's manual proxy with the user in
// the settings and the password in the store: the file as served, squid's
// log naming the request and the user, an origin that never saw the
// proxy's credentials, and with squid stopped nothing direct.
void NetworkTest::windowDownloadsThroughSquid() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // Declared after dir and so destroyed before it: squid has ended by the time its folder is
  // removed.
  Squid squid;
  const QString why = squid.Start(dir.path(), "pu", "squid-pw-4T");
  if (why.contains("not installed")) QSKIP(qPrintable(why));
  QVERIFY2(why.isEmpty(), qPrintable(why));
  const std::string body = Pattern(400 * 1024, 9);
  tarnel_test::TestServer origin;
  origin.Set("/s.bin", tarnel_test::Response::Ok(body));

  // The page uses the store through a plain pointer, so its block closes before the store is moved
  // into the control. The settings must be saved before the control is built as well, since no
  // Apply follows here.
  auto store = std::make_unique<SecretStore>(false);
  {
    NetworkPage page(store.get());
    page.manual_button()->setChecked(true);
    page.host_edit()->setText("127.0.0.1");
    page.port_box()->setValue(squid.port());
    page.user_edit()->setText("pu");
    page.password_edit()->setText("squid-pw-4T");
    QSettings settings;
    QCOMPARE(page.Save(settings), QString());
  }
  QWidget window;
  Downloads downloads;
  NetworkControl network(&downloads, &window, std::move(store));
  // The dialog is always turned down, so the download can succeed only with the password already
  // in the store.
  network.SetAnswer([](LoginDialog*) { return false; });
  QSignalSpy ended(&downloads, &Downloads::ended);
  downloads.Start(QString::fromStdString(origin.Url("/s.bin")), downloads_ + "/s.bin", QString());
  QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 60000);
  QVERIFY2(ended.at(0).at(1).toBool(), qPrintable(ended.at(0).at(3).toString()));
  QCOMPARE(FileBytes(downloads_ + "/s.bin"), QByteArray::fromStdString(body));
  squid.Stop();  // its log is whole once it has ended
  const QByteArray log = FileBytes(dir.filePath("squid_access.log"));
  // In squid's own log format the user comes right after the address. The blanks around "pu" make
  // it match as a whole field.
  QVERIFY2(log.contains(QByteArray::fromStdString("GET " + origin.Url("/s.bin") + " pu ")),
           log.constData());
  for (const tarnel_test::Request& request : origin.Requests()) {
    QCOMPARE(QString::fromStdString(request.Header("Proxy-Authorization")), QString());
    QCOMPARE(QString::fromStdString(request.Header("Authorization")), QString());
  }
  QVERIFY(!FileBytes(QSettings().fileName()).contains("squid-pw-4T"));

  const size_t hits = origin.Hits("/s.bin");
  downloads.Start(QString::fromStdString(origin.Url("/s.bin")), downloads_ + "/s2.bin", QString());
  QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 2, 60000);
  QVERIFY(!ended.at(1).at(1).toBool());
  // The message must name the proxy, so that the failure is the proxy's and not one met at the
  // origin.
  QVERIFY2(ended.at(1).at(3).toString().contains("proxy"),
           qPrintable(ended.at(1).at(3).toString()));
  QCOMPARE(origin.Hits("/s.bin"), hits);
  downloads.WaitIdle();
  QSettings().remove("network");
}

// Supplies main with the application object the widgets need. The class with Q_OBJECT is declared
// in a .cpp file, so the generated .moc has to be included after it.
QTEST_MAIN(NetworkTest)
#include "network_test.moc"
