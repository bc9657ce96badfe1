/*
 * Asks for a login and files the answer. The dialog itself saves nothing: once it is accepted,
 * login() copies the fields out, and KeepLogin then stores or clears the password.
 */
#include "login_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "desktop_text.h"

namespace tarnel_desktop {

LoginDialog::LoginDialog(const SecretKey& key, const SecretStore& store, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(Tr("Login"));
  const QString where = key.host + QLatin1Char(':') + QString::number(key.port);
  auto* asks = new QLabel(key.kind == QLatin1String("proxy")
                              ? Tr("The proxy %1 asks for a login.").arg(where)
                              : Tr("The server %1 asks for a login.").arg(where),
                          this);
  // Plain text shows a host name as it is, even if it contains markup.
  asks->setTextFormat(Qt::PlainText);
  asks->setWordWrap(true);
  user_ = new QLineEdit(key.user, this);
  user_->setAccessibleName(Tr("User"));
  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  password_->setAccessibleName(Tr("Password"));
  remember_ = new QCheckBox(Tr("Remember for this host"), this);
  note_ = new QLabel(store.Note(), this);
  note_->setWordWrap(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // Nothing checks the fields, so an empty user or password is accepted too.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* form = new QFormLayout;
  form->addRow(Tr("User:"), user_);
  form->addRow(Tr("Password:"), password_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(asks);
  layout->addLayout(form);
  layout->addWidget(remember_);
  layout->addWidget(note_);
  layout->addWidget(buttons);
  // With the user filled in already, only the password is left to type.
  if (!key.user.isEmpty()) password_->setFocus();
}

Login LoginDialog::login() const {
  return Login{user_->text(), password_->text(), remember_->isChecked()};
}

void KeepLogin(const SecretKey& where, const Login& login, SecretStore* store) {
  SecretKey key = where;
  // The entry goes under the user typed, not the one proposed: with "guest" proposed and "admin"
  // typed, only admin's entry is stored or cleared.
  key.user = login.user;
  if (login.remember)
    store->Store(key, login.password);
  else
    store->Clear(key);
}

}  // namespace tarnel_desktop
