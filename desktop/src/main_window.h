// The main window: New Task and the three view buttons, the list of
// downloads drawn from the engine's snapshot and the history, row actions
// and a status line.
#ifndef TARNEL_DESKTOP_MAIN_WINDOW_H
#define TARNEL_DESKTOP_MAIN_WINDOW_H

#include <QMainWindow>
#include <QSet>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "categories.h"
#include "details_pane.h"
#include "download_queue.h"
#include "downloads.h"
#include "remote_control.h"
#include "row_builder.h"
#include "session.h"
#include "task_model.h"
#include "window_settings.h"

class QAction;
class QLineEdit;
class QMenu;
class QSplitter;
class QPushButton;
class QSpinBox;
class QSystemTrayIcon;
class QSortFilterProxyModel;
class QTableView;

namespace tarnel_desktop {

class NetworkControl;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // Starts links into the remembered save folder (links handed over by a
  // second instance).
  void StartLinks(const QStringList& links);
  // Opens the new-task dialog (links filled in) and starts what it accepts.
  void NewTask(const QStringList& links = QStringList());
  void ShowView(View view);
  View view() const { return model_->view(); }

  // The selected rows (source rows of the model).
  std::vector<TaskRow> SelectedRows() const;
  // Row actions on the selected rows.
  void ContinueSelected();
  // Stops the selected downloads that run (off the window's thread).
  void StopSelected();
  // Without asking; a running download is stopped first.
  void RemoveSelected(bool with_file);
  void AskRemoveSelected();
  void OpenSelected();
  void ShowSelectedInFolder();
  void CopySelectedLinks();
  // Asks (in a dialog of this window's, not waited for) a speed limit in
  // KiB/s for the selected downloads that run, 0 lifting it, and applies it
  // to each of them off this thread.
  void AskLimitSelected();

  TaskModel* model() const { return model_; }
  QSortFilterProxyModel* proxy() const { return proxy_; }
  QTableView* table() const { return table_; }
  QPushButton* view_button(int entry) const { return buttons_[entry]; }
  Downloads* downloads() const { return downloads_.get(); }
  // The port the remote control listens on, 0 while it is off.
  quint16 remote_port() const { return remote_ ? remote_->port() : 0; }
  NetworkControl* network() const { return network_; }
  // Clipboard watching (off by default): links copied while it is on open
  // the new-task dialog with them.
  void SetWatchClipboard(bool on);
  bool watch_clipboard() const;
  // The engine's speed limit for all downloads together, in KiB/s (0: none);
  // applied at once, also to running downloads, and remembered.
  void SetSpeedLimit(int kib_per_second);
  QSpinBox* limit_box() const { return limit_; }
  QAction* stop_action() const { return stop_; }
  QAction* remove_action() const { return remove_; }
  QAction* limit_action() const { return limit_one_; }
  QAction* watch_action() const { return watch_; }
  // Null without a system tray.
  QSystemTrayIcon* tray() const { return tray_; }

  // The menu bar's menus (File, Edit, View, Tasks, Help) and the actions
  // the toolbar does not show.
  QMenu* file_menu() const { return file_menu_; }
  QMenu* edit_menu() const { return edit_menu_; }
  QMenu* view_menu() const { return view_menu_; }
  QMenu* tasks_menu() const { return tasks_menu_; }
  QMenu* help_menu() const { return help_menu_; }
  QAction* new_action() const { return new_; }
  QAction* paste_action() const { return paste_; }
  QAction* select_all_action() const { return select_all_; }
  QAction* refresh_action() const { return refresh_; }
  QAction* quit_action() const { return quit_; }
  QAction* about_action() const { return about_; }
  // The File menu's place for more entries: actions inserted before it.
  QAction* settings_slot() const { return settings_slot_; }

  // Takes up the downloads that ran when the window last quit (each
  // continued with the options it was started with), once.
  void ResumeSession();
  // Opens the new-task dialog with the clipboard's links.
  void PasteLinks();
  // Quits (asking first while downloads run).
  void Quit();
  // Downloads of this run that are under way (starting or receiving).
  int RunningCount() const;
  // What the next start takes up if the window quits now.
  Session SessionAtQuit() const;
  // The status line's (and the tray's) text.
  QString StatusText() const;

  // The side list, the search box, the details pane and the queue
  // (main_window_organizer.cpp).
  SideList* side_list() const { return side_; }
  QLineEdit* search_box() const { return search_; }
  DetailsPane* details() const { return details_; }
  TaskFilterProxy* filter() const { return filter_; }
  // Shows the rows of category (in the All view's columns).
  void ShowCategory(Category category);
  const StartOrder& queue() const { return order_; }
  const WindowSettings& settings() const { return settings_; }
  // Applies settings at once (the queue's limit, the speed limit, the
  // connections of the starts that follow) and remembers them.
  void ApplySettings(const WindowSettings& settings);
  // Opens the settings dialog (not waited for); null when none is open.
  void OpenSettings();
  QDialog* settings_dialog() const { return settings_dialog_; }
  // Lets the queue start again and continues every stopped or failed
  // download through it; stops every download of this run and holds the
  // queue.
  void StartAll();
  void StopAll();
  // Moves the selected queued downloads up, down or to the front.
  enum class Move { kUp, kDown, kTop };
  void MoveSelected(Move move);
  // The clock the schedule reads (a test's own); checks it at once.
  void SetClock(Clock clock);
  // Starts or stops the queue as the schedule says for the time since the
  // last check.
  void CheckSchedule();
  QAction* settings_action() const { return settings_action_; }
  QAction* find_action() const { return find_; }
  QAction* start_all_action() const { return start_all_; }
  QAction* stop_all_action() const { return stop_all_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;

 private:
  // Applies the rows the builder made (called by name from its thread).
  Q_INVOKABLE void TakeBuiltRows();
  // Asks for the rows again (made off this thread; ApplyRows follows).
  void Redraw();
  void ApplyRows(const std::shared_ptr<RowChanges>& changes);
  // Keeps the selection (by row) across a reset of the model.
  void KeepSelection();
  void RestoreSelection();
  void UpdateActions();
  void SetDefaultColumnWidths();
  // Whether the row's download (of this run) has not ended yet, though it
  // may show as stopped.
  bool StillRunning(const TaskRow& row) const;
  void UpdateStatus();
  void ScheduleTables();
  // The menu bar and the actions' icons (main_window_frame.cpp).
  void BuildFrame();
  void OnClipboardChanged();
  void OnEnded(const QString& save_path, bool completed, bool stopped, const QString& cause);
  QStringList Captions(View view) const;
  // main_window_organizer.cpp
  QWidget* BuildOrganizer(QWidget* table_parent);
  void AddQueueToolBar();  // after the row actions' toolbar
  // Queues a start (or a continuation) and starts what the limit allows;
  // with overwrite a start into a folder replaces a file of its name.
  void Enqueue(const QString& link, const QString& save_path, const QString& folder,
               bool continuation, bool overwrite = false);
  void PumpQueue();
  void UpdateDetails();
  // The width the side list takes beside the list.
  int OrganizerWidth() const;

  std::unique_ptr<Downloads> downloads_;
  // The window's downloads over aria2's JSON-RPC while the setting is on.
  std::unique_ptr<RemoteControl> remote_;
  void ApplyRemoteControl();
  NetworkControl* network_;  // a child of the window
  std::unique_ptr<RowBuilder> builder_;
  TaskModel* model_;
  QSortFilterProxyModel* proxy_;
  QTableView* table_;
  QPushButton* buttons_[4];
  QAction* continue_;
  QAction* stop_;
  QAction* remove_;
  QAction* open_;
  QAction* folder_;
  QAction* copy_;
  QAction* limit_one_;
  QAction* watch_;
  QSpinBox* limit_;
  QMenu* file_menu_ = nullptr;
  QMenu* edit_menu_ = nullptr;
  QMenu* view_menu_ = nullptr;
  QMenu* tasks_menu_ = nullptr;
  QMenu* help_menu_ = nullptr;
  QAction* new_ = nullptr;
  QAction* paste_ = nullptr;
  QAction* select_all_ = nullptr;
  QAction* refresh_ = nullptr;
  QAction* quit_ = nullptr;
  QAction* about_ = nullptr;
  QAction* settings_slot_ = nullptr;
  QAction* view_actions_[3] = {nullptr, nullptr, nullptr};
  // Failures of earlier runs, by save path, with their causes: their rows
  // show them until they are continued or removed.
  QHash<QString, QString> failed_causes_;
  bool quitting_ = false;  // asked already: the close goes through
  QSystemTrayIcon* tray_ = nullptr;
  QString last_clipboard_;
  QTimer tables_timer_;
  SnapshotRows history_;                         // the history's rows as last read
  QSet<QString> dismissed_;                      // keys of rows the user took off the list
  QSet<QString> kept_selection_, kept_current_;  // keys, across a reset
  TaskFilterProxy* filter_ = nullptr;
  SideList* side_ = nullptr;
  QSplitter* organizer_ = nullptr;
  QLineEdit* search_ = nullptr;
  DetailsPane* details_ = nullptr;
  QDialog* settings_dialog_ = nullptr;
  QAction* settings_action_ = nullptr;
  QAction* find_ = nullptr;
  QAction* start_all_ = nullptr;
  QAction* stop_all_ = nullptr;
  QAction* up_ = nullptr;
  QAction* down_ = nullptr;
  QAction* top_ = nullptr;
  StartOrder order_;
  WindowSettings settings_;
  Clock clock_ = SystemNow;
  QDateTime last_check_;
  QTimer schedule_timer_;
  QTimer facts_timer_;  // the pane's record, read again while its download runs
  // The engine's downloads receiving, and their speed, as the last rows
  // were made.
  int downloading_ = 0;
  double bytes_per_second_ = 0;
};

// Waits until every download started so far has ended, then saves the
// window in each view as folder/view-all.png, view-downloading.png and
// view-finished.png and quits the application; view-running.png shows the
// downloading view while a download is under way.
void ScreenshotsWhenDone(MainWindow* window, const QString& folder);

// Pictures of the frame's dialogs into folder: the close question as it is
// asked now (quit-question.png), and, one after another, the new-task
// dialog refusing a name and a missing folder (new-task-refusal.png) and
// listing several links (new-task-links.png); then done is called.
void SaveCloseQuestion(MainWindow* window, const QString& folder);
void SaveNewTaskShots(MainWindow* window, const QString& folder, std::function<void()> done);

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_MAIN_WINDOW_H
