// The window's passwords: kept in the desktop's secret store through the
// Secret Service where one runs, otherwise in this process's memory for the
// session only. Never in a settings file nor any other plain file.
#ifndef TARNEL_DESKTOP_SECRET_STORE_H
#define TARNEL_DESKTOP_SECRET_STORE_H

#include <QHash>
#include <QString>
#include <mutex>

namespace tarnel_desktop {

// Whose password: a proxy's or a server's, on host and port, for user.
struct SecretKey {
  QString kind;  // "proxy" or "server"
  QString host;
  int port = 0;
  QString user;
};

class SecretStore {
 public:
  enum class Where { kSecretService, kSessionOnly };

  // With use_service false the Secret Service is never asked: every
  // password is kept for the session only.
  explicit SecretStore(bool use_service = true);
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // Where passwords are kept: the Secret Service once it has answered,
  // the session's memory when none runs or it refused a password.
  Where where() const;
  bool SessionOnly() const { return where() == Where::kSessionOnly; }

  // Keeps password for key, replacing one kept before; returns where it went.
  Where Store(const SecretKey& key, const QString& password);
  // The password kept for key; false when none is.
  bool Lookup(const SecretKey& key, QString* password);
  // Forgets the password of key, wherever it was kept.
  void Clear(const SecretKey& key);

  // The sentence a dialog shows beside a password field.
  QString Note() const;

 private:
  static QString MemoryKey(const SecretKey& key);

  mutable std::mutex mutex_;
  bool use_service_;                // guarded by mutex_
  QHash<QString, QString> memory_;  // guarded by mutex_: passwords of this session
};

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_SECRET_STORE_H
