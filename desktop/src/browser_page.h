// The settings dialog's page of the browsers: whether each browser's host
// manifest is installed for the user (with a button that installs them),
// and the loopback listener for sandboxed browsers: on or off, its port, and
// the token to give the extension (with a button that makes a new one).
#ifndef TARNEL_DESKTOP_BROWSER_PAGE_H
#define TARNEL_DESKTOP_BROWSER_PAGE_H

#include <QString>
#include <QVector>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QSpinBox;

namespace tarnel_desktop {

// The port the listener takes unless the user picks another.
constexpr int kDefaultListenerPort = 47811;

class BrowserPage : public QWidget {
  Q_OBJECT

 public:
  // host_path: the tarnel-browser-host the manifests name ("" : the one
  // beside this program); token_path: the token file.
  explicit BrowserPage(QWidget* parent = nullptr, QString host_path = QString(),
                       QString token_path = QString());
  void Load(const QSettings& settings);
  void Save(QSettings& settings) const;

  // Reads each place's manifest again.
  void Refresh();
  // Writes every browser's manifest; shows what went wrong, if anything.
  void Install();
  void RenewToken();

  // One line per browser: "<browser>: installed" or "... not installed".
  QStringList host_states() const;
  QPushButton* install_button() const { return install_; }
  QPushButton* new_token_button() const { return new_token_; }
  QLineEdit* token_edit() const { return token_; }
  QCheckBox* listen_box() const { return listen_; }
  QSpinBox* port_box() const { return port_; }

 private:
  QString host_path_;
  QString token_path_;
  QVector<QLabel*> states_;
  QLabel* problem_;
  QPushButton* install_;
  QCheckBox* listen_;
  QSpinBox* port_;
  QLineEdit* token_;
  QPushButton* new_token_;
};

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_BROWSER_PAGE_H
