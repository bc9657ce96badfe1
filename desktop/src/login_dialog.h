// The dialog a server's 401 or a proxy's 407 opens: user, password and
// whether to remember the password for that host, with a line saying where
// a remembered password is kept.
#ifndef TARNEL_DESKTOP_LOGIN_DIALOG_H
#define TARNEL_DESKTOP_LOGIN_DIALOG_H

#include <QDialog>

#include "secret_store.h"

class QCheckBox;
class QLabel;
class QLineEdit;

namespace tarnel_desktop {

struct Login {
  QString user;
  QString password;
  bool remember = false;
};

class LoginDialog : public QDialog {
  Q_OBJECT

 public:
  // key names who asks (kind "proxy" or "server", its host and port) and
  // the user proposed; store says where a remembered password goes.
  LoginDialog(const SecretKey& key, const SecretStore& store, QWidget* parent = nullptr);

  Login login() const;

  QLineEdit* user_edit() const { return user_; }
  QLineEdit* password_edit() const { return password_; }
  QCheckBox* remember_box() const { return remember_; }
  QLabel* note_label() const { return note_; }

 private:
  QLineEdit* user_;
  QLineEdit* password_;
  QCheckBox* remember_;
  QLabel* note_;
};

// Keeps the password of an accepted login for key's kind, host and port
// when it is to be remembered; forgets one kept before for that user when
// it is not.
void KeepLogin(const SecretKey& where, const Login& login, SecretStore* store);

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_LOGIN_DIALOG_H
