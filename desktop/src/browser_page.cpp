#include "browser_page.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>

#include "browser_listener.h"
#include "desktop_text.h"
#include "host_manifests.h"

namespace tarnel_desktop {
namespace {

std::vector<browser_host::ManifestPlace> Places() {
  const QByteArray home = qgetenv("HOME");
  const QByteArray config = qgetenv("XDG_CONFIG_HOME");
  return browser_host::UserManifestPlaces(
      home.toStdString(), config.startsWith('/') ? config.toStdString() : std::string());
}

QString HostBesideThisProgram() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return QString();
  QString path = QString::fromLocal8Bit(self, static_cast<int>(n));
  return path.left(path.lastIndexOf('/')) + QStringLiteral("/tarnel-browser-host");
}

}  // namespace

BrowserPage::BrowserPage(QWidget* parent, QString host_path, QString token_path)
    : QWidget(parent),
      host_path_(host_path.isEmpty() ? HostBesideThisProgram() : std::move(host_path)),
      token_path_(token_path.isEmpty() ? DefaultTokenPath() : std::move(token_path)) {
  setObjectName("browser_page");
  auto* layout = new QVBoxLayout(this);

  auto* hosts = new QGroupBox(Tr("The browser host"), this);
  auto* hosts_layout = new QVBoxLayout(hosts);
  for (size_t i = 0; i < Places().size(); ++i) {
    auto* state = new QLabel(hosts);
    state->setTextFormat(Qt::PlainText);
    states_ << state;
    hosts_layout->addWidget(state);
  }
  install_ = new QPushButton(Tr("Install for every browser"), hosts);
  install_->setObjectName("install_hosts");
  connect(install_, &QPushButton::clicked, this, &BrowserPage::Install);
  hosts_layout->addWidget(install_);
  problem_ = new QLabel(hosts);
  problem_->setTextFormat(Qt::PlainText);
  problem_->setWordWrap(true);
  problem_->hide();
  hosts_layout->addWidget(problem_);
  layout->addWidget(hosts);

  auto* sandboxed = new QGroupBox(Tr("Browsers in a sandbox (Flatpak, Snap)"), this);
  auto* form = new QFormLayout(sandboxed);
  listen_ = new QCheckBox(Tr("Take downloads on 127.0.0.1"), sandboxed);
  form->addRow(listen_);
  port_ = new QSpinBox(sandboxed);
  port_->setRange(1024, 65535);
  port_->setValue(kDefaultListenerPort);
  form->addRow(Tr("Port:"), port_);
  auto* token_row = new QHBoxLayout;
  token_ = new QLineEdit(sandboxed);
  token_->setReadOnly(true);
  token_->setObjectName("listener_token");
  new_token_ = new QPushButton(Tr("New token"), sandboxed);
  connect(new_token_, &QPushButton::clicked, this, &BrowserPage::RenewToken);
  token_row->addWidget(token_, 1);
  token_row->addWidget(new_token_);
  form->addRow(Tr("Token for the extension:"), token_row);
  layout->addWidget(sandboxed);
  layout->addStretch(1);

  QString why;
  token_->setText(QString::fromLatin1(LoadOrMakeToken(token_path_, &why)));
  if (!why.isEmpty()) token_->setPlaceholderText(why);
  Refresh();
}

void BrowserPage::Load(const QSettings& settings) {
  listen_->setChecked(settings.value("browser/listen", false).toBool());
  port_->setValue(settings.value("browser/port", kDefaultListenerPort).toInt());
}

void BrowserPage::Save(QSettings& settings) const {
  settings.setValue("browser/listen", listen_->isChecked());
  settings.setValue("browser/port", port_->value());
}

void BrowserPage::Refresh() {
  const auto places = Places();
  for (int i = 0; i < states_.size() && i < static_cast<int>(places.size()); ++i) {
    const bool installed = browser_host::ManifestInstalled(places[static_cast<size_t>(i)]);
    states_[i]->setText(
        QStringLiteral("%1: %2").arg(QString::fromStdString(places[static_cast<size_t>(i)].browser),
                                     installed ? Tr("installed") : Tr("not installed")));
  }
}

void BrowserPage::Install() {
  QStringList problems;
  if (host_path_.isEmpty() || access(host_path_.toLocal8Bit().constData(), X_OK) != 0) {
    problems << Tr("%1 is missing").arg(host_path_);
  } else {
    for (const auto& outcome : browser_host::InstallManifests(Places(), host_path_.toStdString()))
      if (!outcome.error.empty())
        problems << QStringLiteral("%1: %2").arg(QString::fromStdString(outcome.browser),
                                                 QString::fromStdString(outcome.error));
  }
  problem_->setText(problems.join('\n'));
  problem_->setVisible(!problems.isEmpty());
  Refresh();
}

void BrowserPage::RenewToken() {
  QString why;
  const QByteArray token = tarnel_desktop::RenewToken(token_path_, &why);
  if (!token.isEmpty()) token_->setText(QString::fromLatin1(token));
  problem_->setText(why);
  problem_->setVisible(!why.isEmpty());
}

QStringList BrowserPage::host_states() const {
  QStringList out;
  for (const QLabel* state : states_) out << state->text();
  return out;
}

}  // namespace tarnel_desktop
