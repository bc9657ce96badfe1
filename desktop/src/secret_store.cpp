#include "secret_store.h"

#include <stdlib.h>

#include "desktop_text.h"

// libsecret pulls in GLib, whose headers name members "signals", a word
// Qt's headers make a keyword; nothing below uses it.
#undef signals
#include <libsecret/secret.h>

namespace tarnel_desktop {
namespace {

const SecretSchema* Schema() {
  static const SecretSchema schema = {"org.tarnel.Password",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"host", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
                                          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// The attributes of key, for the life of the object.
struct Attributes {
  explicit Attributes(const SecretKey& key)
      : kind(key.kind.toUtf8()),
        host(key.host.toLower().toUtf8()),
        user(key.user.toUtf8()),
        port(key.port) {}
  QByteArray kind, host, user;
  int port;
};

// True when a Secret Service answers on the session bus; none is started
// for the asking beyond what the bus itself activates.
bool ServiceRuns() {
  // Only a session's own bus: no bus is launched for the asking (on X11
  // the library could start one of its own that outlives the window).
  const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || bus[0] == '\0') return false;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (service == nullptr) return false;
  g_object_unref(service);
  return true;
}

}  // namespace

SecretStore::SecretStore(bool use_service) : use_service_(use_service && ServiceRuns()) {}

SecretStore::Where SecretStore::where() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return use_service_ ? Where::kSecretService : Where::kSessionOnly;
}

QString SecretStore::MemoryKey(const SecretKey& key) {
  return key.kind + QLatin1Char('\n') + key.host.toLower() + QLatin1Char('\n') +
         QString::number(key.port) + QLatin1Char('\n') + key.user;
}

SecretStore::Where SecretStore::Store(const SecretKey& key, const QString& password) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool service = use_service_;
  memory_.insert(MemoryKey(key), password);
  lock.unlock();
  if (!service) return Where::kSessionOnly;
  const Attributes a(key);
  const QByteArray label = QStringLiteral("Tarnel: %1 %2:%3 (%4)")
                               .arg(key.kind, key.host)
                               .arg(key.port)
                               .arg(key.user)
                               .toUtf8();
  const QByteArray secret = password.toUtf8();
  GError* error = nullptr;
  const gboolean stored = secret_password_store_sync(
      Schema(), SECRET_COLLECTION_DEFAULT, label.constData(), secret.constData(), nullptr, &error,
      "kind", a.kind.constData(), "host", a.host.constData(), "port", a.port, "user",
      a.user.constData(), nullptr);
  if (error != nullptr) g_error_free(error);
  if (stored) {
    // Kept by the service: the session's copy is not needed.
    lock.lock();
    memory_.remove(MemoryKey(key));
    return Where::kSecretService;
  }
  // The service refused (a locked keyring, say): this one and the later
  // ones are kept for the session only, as the dialogs now say.
  lock.lock();
  use_service_ = false;
  return Where::kSessionOnly;
}

bool SecretStore::Lookup(const SecretKey& key, QString* password) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = memory_.constFind(MemoryKey(key));
  if (it != memory_.constEnd()) {
    *password = it.value();
    return true;
  }
  const bool service = use_service_;
  lock.unlock();
  if (!service) return false;
  const Attributes a(key);
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(Schema(), nullptr, &error, "kind", a.kind.constData(),
                                             "host", a.host.constData(), "port", a.port, "user",
                                             a.user.constData(), nullptr);
  if (error != nullptr) g_error_free(error);
  if (found == nullptr) return false;
  *password = QString::fromUtf8(found);
  secret_password_free(found);
  return true;
}

void SecretStore::Clear(const SecretKey& key) {
  std::unique_lock<std::mutex> lock(mutex_);
  memory_.remove(MemoryKey(key));
  const bool service = use_service_;
  lock.unlock();
  if (!service) return;
  const Attributes a(key);
  GError* error = nullptr;
  secret_password_clear_sync(Schema(), nullptr, &error, "kind", a.kind.constData(), "host",
                             a.host.constData(), "port", a.port, "user", a.user.constData(),
                             nullptr);
  if (error != nullptr) g_error_free(error);
}

QString SecretStore::Note() const {
  return SessionOnly() ? Tr("No secret store runs on this desktop: the password is kept for this "
                            "session only.")
                       : Tr("The password is kept in the desktop's secret store.");
}

}  // namespace tarnel_desktop
