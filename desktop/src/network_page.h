// The network page of the window's settings: the proxy of every download
// and name check (none, the environment's, or one given here), its login
// and the hosts reached directly. The password goes to the secret store,
// everything else to QSettings.
#ifndef TARNEL_DESKTOP_NETWORK_PAGE_H
#define TARNEL_DESKTOP_NETWORK_PAGE_H

#include <QWidget>

#include "network_settings.h"
#include "secret_store.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSettings;
class QSpinBox;

namespace tarnel_desktop {

class NetworkPage : public QWidget {
  Q_OBJECT

 public:
  NetworkPage(SecretStore* store, QWidget* parent = nullptr);

  // Shows what settings and the store keep.
  void Load(QSettings& settings);
  // Keeps what the page shows; returns what is wrong with it instead (and
  // keeps nothing) when the manual proxy cannot be used.
  QString Save(QSettings& settings);

  NetworkSettings shown() const;
  void Show(const NetworkSettings& network, const QString& password);

  QRadioButton* none_button() const { return none_; }
  QRadioButton* environment_button() const { return environment_; }
  QRadioButton* manual_button() const { return manual_; }
  QComboBox* type_box() const { return type_; }
  QLineEdit* host_edit() const { return host_; }
  QSpinBox* port_box() const { return port_; }
  QLineEdit* user_edit() const { return user_; }
  QLineEdit* password_edit() const { return password_; }
  QLineEdit* no_proxy_edit() const { return no_proxy_; }
  QLabel* note_label() const { return note_; }

 private:
  void Enable();

  SecretStore* store_;
  QRadioButton* none_;
  QRadioButton* environment_;
  QRadioButton* manual_;
  QComboBox* type_;
  QLineEdit* host_;
  QSpinBox* port_;
  QLineEdit* user_;
  QLineEdit* password_;
  QLineEdit* no_proxy_;
  QLabel* note_;
};

// The secret store's key of the manual proxy's password.
SecretKey ProxySecretKey(const NetworkSettings& network);

// The proxies the window's starts and name checks take now: the settings
// kept, with the manual proxy's password from the store.
ProxyOptions CurrentProxyOptions(QSettings& settings, SecretStore* store);

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_NETWORK_PAGE_H
