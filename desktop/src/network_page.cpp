/*
 * Edits the proxy settings in a form and moves them between the widgets, QSettings and the secret
 * store. Load reads both places and fills the form through Show, while Save takes the form's state
 * from shown, checks it, and writes the password and the rest to their separate places. The
 * password is tied to the proxy's host, port and user, so Save must compare the old settings with
 * the new before overwriting them. CurrentProxyOptions reads the kept values rather than the form,
 * so unsaved edits have no effect on it.
 */
#include "network_page.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>

#include "desktop_text.h"

namespace tarnel_desktop {

// The store is borrowed and must outlive the page, which asks it for its note and for passwords
// later on.
NetworkPage::NetworkPage(SecretStore* store, QWidget* parent) : QWidget(parent), store_(store) {
  none_ = new QRadioButton(Tr("No proxy"), this);
  environment_ =
      new QRadioButton(Tr("The proxy of the environment (http_proxy, https_proxy...)"), this);
  manual_ = new QRadioButton(Tr("This proxy:"), this);
  type_ = new QComboBox(this);
  type_->setAccessibleName(Tr("Proxy type"));
  type_->addItem(QStringLiteral("HTTP"), static_cast<int>(ProxyType::kHttp));
  type_->addItem(QStringLiteral("HTTPS"), static_cast<int>(ProxyType::kHttps));
  type_->addItem(QStringLiteral("SOCKS5"), static_cast<int>(ProxyType::kSocks5));
  type_->addItem(Tr("SOCKS5, names resolved by the proxy"), static_cast<int>(ProxyType::kSocks5h));
  host_ = new QLineEdit(this);
  host_->setAccessibleName(Tr("Proxy host"));
  port_ = new QSpinBox(this);
  port_->setRange(0, 65535);
  // The box shows this text in place of its minimum, 0, which the settings take to mean the usual
  // port of the proxy type.
  port_->setSpecialValueText(Tr("usual"));
  port_->setAccessibleName(Tr("Proxy port"));
  user_ = new QLineEdit(this);
  user_->setAccessibleName(Tr("Proxy user"));
  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  password_->setAccessibleName(Tr("Proxy password"));
  note_ = new QLabel(store_->Note(), this);
  note_->setWordWrap(true);
  no_proxy_ = new QLineEdit(this);
  no_proxy_->setAccessibleName(Tr("Hosts reached directly"));
  no_proxy_->setPlaceholderText(Tr("example.org, .local, 10.0.0.0/8, ::1"));

  auto* manual = new QFormLayout;
  manual->addRow(Tr("Type:"), type_);
  manual->addRow(Tr("Host:"), host_);
  manual->addRow(Tr("Port:"), port_);
  manual->addRow(Tr("User:"), user_);
  manual->addRow(Tr("Password:"), password_);
  manual->addRow(QString(), note_);
  manual->addRow(Tr("No proxy for:"), no_proxy_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(none_);
  layout->addWidget(environment_);
  layout->addWidget(manual_);
  layout->addLayout(manual);
  layout->addStretch();
  // Checked before the buttons are connected, so no signal reaches Enable here and it is called
  // once by hand below.
  environment_->setChecked(true);
  for (QRadioButton* button : {none_, environment_, manual_})
    connect(button, &QRadioButton::toggled, this, &NetworkPage::Enable);
  Enable();
}

// Greyed fields keep their contents, so switching to another mode and back loses nothing, and Save
// still keeps them.
void NetworkPage::Enable() {
  const bool on = manual_->isChecked();
  for (QWidget* field :
       std::initializer_list<QWidget*>{type_, host_, port_, user_, password_, no_proxy_, note_})
    field->setEnabled(on);
}

NetworkSettings NetworkPage::shown() const {
  NetworkSettings network;
  // The environment is the fallback, matching the default of NetworkSettings. The password is not
  // part of the result and is read from its field by Save.
  network.mode = none_->isChecked()     ? ProxyMode::kNone
                 : manual_->isChecked() ? ProxyMode::kManual
                                        : ProxyMode::kEnvironment;
  network.type = static_cast<ProxyType>(type_->currentData().toInt());
  network.host = host_->text().trimmed();
  network.port = port_->value();
  network.user = user_->text();
  network.no_proxy = no_proxy_->text().trimmed();
  return network;
}

void NetworkPage::Show(const NetworkSettings& network, const QString& password) {
  // The buttons exclude one another, and Qt ignores unchecking the one that is checked. The single
  // call with true therefore makes the switch: going from none to manual, the first call does
  // nothing and the third moves the mark.
  none_->setChecked(network.mode == ProxyMode::kNone);
  environment_->setChecked(network.mode == ProxyMode::kEnvironment);
  manual_->setChecked(network.mode == ProxyMode::kManual);
  // The index is found by the stored enum value, so the entries can be reordered or translated
  // without changing what is loaded.
  type_->setCurrentIndex(type_->findData(static_cast<int>(network.type)));
  host_->setText(network.host);
  port_->setValue(network.port);
  user_->setText(network.user);
  password_->setText(password);
  no_proxy_->setText(network.no_proxy);
  note_->setText(store_->Note());
  Enable();
}

void NetworkPage::Load(QSettings& settings) {
  const NetworkSettings network = LoadNetworkSettings(settings);
  QString password;
  // Without a user there is no key to look up. The field is then emptied, as it is when the store
  // has no password.
  if (!network.user.isEmpty()) store_->Lookup(ProxySecretKey(network), &password);
  Show(network, password);
}

// The check comes before any write, so a refused page leaves settings and store as they were. Only
// manual mode is checked, and half-filled proxy fields do not block saving another mode.
QString NetworkPage::Save(QSettings& settings) {
  const NetworkSettings network = shown();
  if (network.mode == ProxyMode::kManual) {
    const QString problem = ManualProxyProblem(network);
    if (!problem.isEmpty()) return problem;
  }
  // The password of the proxy kept before goes when its proxy or user
  // changes.
  const NetworkSettings before = LoadNetworkSettings(settings);
  const SecretKey old_key = ProxySecretKey(before);
  const SecretKey key = ProxySecretKey(network);
  // Keys carry the resolved port, so for an HTTP proxy changing port 0 to 3128 is the same login
  // and keeps its password. Changing the type to SOCKS5 with port 0 moves the key from 3128 to
  // 1080, and the old password is cleared.
  const bool same =
      old_key.host == key.host && old_key.port == key.port && old_key.user == key.user;
  if (!before.user.isEmpty() && !same) store_->Clear(old_key);
  if (!network.user.isEmpty()) {
    // An emptied password field removes the stored password instead of storing an empty one.
    if (password_->text().isEmpty())
      store_->Clear(key);
    else
      store_->Store(key, password_->text());
  }
  SaveNetworkSettings(network, settings);
  settings.sync();
  // Read again after the store calls, in case they changed what the store has to say.
  note_->setText(store_->Note());
  return QString();
}

// The page, the downloads and NetworkControl find the same password only if the host's case and
// the default port are settled the same way, so both are normalised here.
SecretKey ProxySecretKey(const NetworkSettings& network) {
  SecretKey key;
  key.kind = QStringLiteral("proxy");
  key.host = network.host.trimmed().toLower();
  key.port = network.port != 0 ? network.port : DefaultProxyPort(network.type);
  key.user = network.user;
  return key;
}

ProxyOptions CurrentProxyOptions(QSettings& settings, SecretStore* store) {
  const NetworkSettings network = LoadNetworkSettings(settings);
  QString password;
  // The store is asked only when a manual login needs it. If it has no password the lookup's
  // result is ignored and the user goes out with an empty one.
  if (network.mode == ProxyMode::kManual && !network.user.isEmpty())
    store->Lookup(ProxySecretKey(network), &password);
  return ProxyOptionsOf(network, password);
}

}  // namespace tarnel_desktop
