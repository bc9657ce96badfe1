// The window's settings, kept with QSettings, and the one dialog that
// changes them. The window applies a change at once: the limit of
// downloads at once and the speed limit also to what runs, the connections
// to downloads started from then on, the language at the next start.
#ifndef TARNEL_DESKTOP_WINDOW_SETTINGS_H
#define TARNEL_DESKTOP_WINDOW_SETTINGS_H

#include <QDialog>
#include <QString>

#include "download_queue.h"
#include "file_types.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QTabWidget;
class QTimeEdit;

namespace tarnel_desktop {

class NetworkPage;
class SecretStore;

enum class Language { kSystem, kEnglish, kChinese };

struct WindowSettings {
  QString folder;                  // the default save folder
  bool ask_where_to_save = false;  // links handed over or watched open the dialog first
  int connections = 8;             // per download, 1 to 16
  int at_once = 4;                 // downloads at once, 1 to 64
  int speed_limit_kib = 0;         // every download together, KiB/s, 0: none
  bool notifications = true;
  bool watch_clipboard = false;
  bool start_minimised = false;
  Language language = Language::kSystem;
  // Remote control: the window's downloads over aria2's JSON-RPC on
  // loopback's port, behind the window's secret.
  bool remote_control = false;
  int remote_port = 6800;                // 0: one the system picks
  QString type_folders[kFileTypeCount];  // "" : the default folder
  Schedule schedule;

  static constexpr int kMostConnections = 16;
  static constexpr int kMostAtOnce = 64;
  // A file of this many bytes or more takes every connection asked for; a
  // smaller one fewer (no range split off is below this / connections).
  static constexpr uint64_t kSplitFrom = 8u << 20;

  static WindowSettings Load();
  void Save() const;
  // The folder a download of name goes to when started into the default
  // folder: its type's own when set.
  QString FolderFor(const QString& name) const;
};

// Points the language rule (the locale environment) at the language the
// settings name, before the first text is made; "system" leaves it alone.
void ApplyLanguageSetting();

class SettingsDialog : public QDialog {
  Q_OBJECT

 public:
  // With store, the network page shows the proxy settings and keeps them
  // (its password in store) when the dialog is accepted.
  explicit SettingsDialog(const WindowSettings& settings, QWidget* parent = nullptr,
                          SecretStore* store = nullptr);
  WindowSettings settings() const;
  // Keeps the network page's settings first: a manual proxy that cannot be
  // used keeps the dialog open on that page.
  void accept() override;
  NetworkPage* network_page() const { return network_page_; }

  QSpinBox* connections_box() const { return connections_; }
  QSpinBox* at_once_box() const { return at_once_; }
  QSpinBox* limit_box() const { return limit_; }
  QLineEdit* folder_edit() const { return folder_; }
  QComboBox* language_box() const { return language_; }
  QCheckBox* remote_box() const { return remote_; }
  QSpinBox* remote_port_box() const { return remote_port_; }
  QLineEdit* secret_edit() const { return secret_; }

 private:
  WindowSettings base_;
  QLineEdit* folder_;
  QCheckBox* ask_;
  QSpinBox* connections_;
  QSpinBox* at_once_;
  QSpinBox* limit_;
  QCheckBox* notifications_;
  QCheckBox* clipboard_;
  QCheckBox* minimised_;
  QComboBox* language_;
  QCheckBox* remote_;
  QSpinBox* remote_port_;
  QLineEdit* secret_;
  QLineEdit* type_folders_[kFileTypeCount];
  QCheckBox* start_on_;
  QTimeEdit* start_at_;
  QCheckBox* stop_on_;
  QTimeEdit* stop_at_;
  QTabWidget* tabs_ = nullptr;
  NetworkPage* network_page_ = nullptr;
  QLabel* network_problem_ = nullptr;
};

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_WINDOW_SETTINGS_H
