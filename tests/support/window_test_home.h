// A window test's own home: a temporary HOME with its XDG folders, the C
// locale, no tarndown history folder from outside, a single-instance socket
// of its own (so that its windows never meet the user's nor another copy's),
// a Downloads folder, and Qt settings under the test's own name.
#ifndef TARNEL_TEST_WINDOW_TEST_HOME_H
#define TARNEL_TEST_WINDOW_TEST_HOME_H

#include <QApplication>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

namespace tarnel_test {

// Points the process at home (a valid temporary folder) for the test called
// name; returns the Downloads folder made in it.
inline QString EnterWindowTestHome(const QTemporaryDir& home, const QString& name) {
  const QString path = home.path();
  qputenv("HOME", path.toUtf8());
  qputenv("XDG_DATA_HOME", (path + "/data").toUtf8());
  qputenv("XDG_CONFIG_HOME", (path + "/config").toUtf8());
  qunsetenv("TARNDOWN_DB_DIR");
  qputenv("LC_ALL", "C");
  qputenv("TARNEL_DESKTOP_INSTANCE",
          QString("%1-%2").arg(name).arg(QCoreApplication::applicationPid()).toUtf8());
  const QString downloads = path + "/Downloads";
  QDir().mkpath(downloads);
  QApplication::setOrganizationName("tarnel-test");
  QApplication::setApplicationName(name);
  return downloads;
}

}  // namespace tarnel_test

#endif  // TARNEL_TEST_WINDOW_TEST_HOME_H
