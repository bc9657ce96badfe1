// The main window's frame: its menu bar and the icons of its actions, the
// question asked when it closes with downloads running, and the session
// taken up at the next start.
#include <QAbstractButton>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTimer>
#include <QToolBar>

#include "desktop_text.h"
#include "frame.h"
#include "link_check.h"
#include "main_window.h"
#include "new_task_dialog.h"

namespace tarnel_desktop {

// Puts one set of actions into the menu bar, the tray's menu and the window's shortcuts, then
// handles quitting and the session carried to the next start. BuildFrame reads buttons_, table_,
// tray_ and actions such as continue_, find_ and settings_action_, so these must be set before it
// runs. At a quit SessionAtQuit turns the jobs and the waiting queue into a Session; ResumeSession
// feeds the running part of the saved one back through Enqueue. The two functions at the end save
// pictures of the dialogs.
void MainWindow::BuildFrame() {
  struct Icon {
    QAction* action;
    const char* theme;
    Glyph glyph;
  };
  new_ = new QAction(buttons_[0]->text(), this);
  new_->setShortcut(QKeySequence::New);
  connect(new_, &QAction::triggered, this, [this] { NewTask(); });
  paste_ = new QAction(Tr("Paste links"), this);
  paste_->setShortcut(QKeySequence::Paste);
  paste_->setToolTip(Tr("A new task for each link of the clipboard"));
  connect(paste_, &QAction::triggered, this, &MainWindow::PasteLinks);
  select_all_ = new QAction(Tr("Select all"), this);
  select_all_->setShortcut(QKeySequence::SelectAll);
  connect(select_all_, &QAction::triggered, table_, &QTableView::selectAll);
  refresh_ = new QAction(Tr("Refresh"), this);
  refresh_->setShortcut(QKeySequence::Refresh);
  connect(refresh_, &QAction::triggered, this, [this] {
    downloads_->ReadHistory();
    Redraw();
  });
  quit_ = new QAction(Tr("Quit"), this);
  quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit_->setMenuRole(QAction::QuitRole);
  connect(quit_, &QAction::triggered, this, &MainWindow::Quit);
  about_ = new QAction(Tr("About Tarnel"), this);
  about_->setMenuRole(QAction::AboutRole);
  connect(about_, &QAction::triggered, this, [this] { ShowAbout(this); });
  // An action's shortcut works only once the action belongs to a widget, so those with a shortcut
  // are added to the window itself and not just to a menu. about_ has none and is left out.
  for (QAction* action : {new_, paste_, select_all_, refresh_, quit_}) {
    action->setShortcutContext(Qt::WindowShortcut);
    addAction(action);
  }
  // Each pointer here is dereferenced, so an action added to this table must already exist,
  // wherever it is made.
  for (const Icon& icon :
       {Icon{new_, "document-new", Glyph::kNew}, Icon{paste_, "edit-paste", Glyph::kPaste},
        Icon{continue_, "media-playback-start", Glyph::kStart},
        Icon{stop_, "media-playback-stop", Glyph::kStop},
        Icon{remove_, "edit-delete", Glyph::kRemove}, Icon{open_, "document-open", Glyph::kOpen},
        Icon{folder_, "folder-open", Glyph::kFolder}, Icon{copy_, "edit-copy", Glyph::kCopy},
        Icon{watch_, "view-visible", Glyph::kWatch},
        Icon{select_all_, "edit-select-all", Glyph::kSelectAll},
        Icon{refresh_, "view-refresh", Glyph::kRefresh},
        Icon{quit_, "application-exit", Glyph::kQuit}, Icon{about_, "help-about", Glyph::kAbout},
        Icon{find_, "edit-find", Glyph::kFind}})
    icon.action->setIcon(ActionIcon(icon.theme, icon.glyph));
  // Has to follow the loop above, which gives new_ its icon.
  buttons_[0]->setIcon(new_->icon());
  if (auto* tools = findChild<QToolBar*>("actions")) {
    tools->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    tools->setIconSize(QSize(16, 16));
  }

  // The tray's menu: the window back, or a quit (asked as the window asks).
  if (tray_ != nullptr) {
    // QSystemTrayIcon does not take ownership of its context menu, so the window is made the
    // menu's parent and deletes it.
    auto* menu = new QMenu(this);
    QAction* show = menu->addAction(Tr("Show the window"));
    connect(show, &QAction::triggered, this, [this] {
      showNormal();
      raise();
      activateWindow();
    });
    menu->addAction(new_);
    menu->addSeparator();
    menu->addAction(quit_);
    tray_->setContextMenu(menu);
  }

  QMenuBar* bar = menuBar();
  bar->setAccessibleName(Tr("Menu"));
  file_menu_ = bar->addMenu(Tr("&File"));
  file_menu_->setObjectName("file_menu");
  file_menu_->addAction(new_);
  file_menu_->addAction(paste_);
  file_menu_->addSeparator();
  file_menu_->addAction(settings_action_);
  // The separator is kept because inserting an action needs an existing one to go before. Entries
  // put there land between the settings and Quit.
  settings_slot_ = file_menu_->addSeparator();
  settings_slot_->setObjectName("settings_slot");
  file_menu_->addAction(quit_);
  edit_menu_ = bar->addMenu(Tr("&Edit"));
  edit_menu_->setObjectName("edit_menu");
  edit_menu_->addAction(copy_);
  edit_menu_->addAction(select_all_);
  edit_menu_->addAction(remove_);
  edit_menu_->addSeparator();
  edit_menu_->addAction(find_);
  view_menu_ = bar->addMenu(Tr("&View"));
  view_menu_->setObjectName("view_menu");
  auto* views = new QActionGroup(this);
  for (int i = 0; i < 3; ++i) {
    // buttons_[0] is New Task, so the views start at 1: i = 0 pairs the first view entry with
    // buttons_[1].
    QPushButton* button = buttons_[i + 1];
    QAction* action = view_menu_->addAction(button->text());
    action->setCheckable(true);
    action->setActionGroup(views);
    // The menu entry only clicks the button, which keeps a single path for changing the view. The
    // way back uses setChecked, which does not emit triggered, so the two connections cannot loop.
    connect(action, &QAction::triggered, button, &QPushButton::click);
    connect(button, &QPushButton::toggled, action, &QAction::setChecked);
    // The toggled connection reports later changes only; the state at the start has to be copied.
    action->setChecked(button->isChecked());
    view_actions_[i] = action;
  }
  view_menu_->addSeparator();
  view_menu_->addAction(refresh_);
  tasks_menu_ = bar->addMenu(Tr("&Tasks"));
  tasks_menu_->setObjectName("tasks_menu");
  for (QAction* action : {continue_, stop_, limit_one_}) tasks_menu_->addAction(action);
  tasks_menu_->addSeparator();
  for (QAction* action : {start_all_, stop_all_, up_, down_, top_}) tasks_menu_->addAction(action);
  tasks_menu_->addSeparator();
  for (QAction* action : {open_, folder_}) tasks_menu_->addAction(action);
  tasks_menu_->addSeparator();
  tasks_menu_->addAction(watch_);
  help_menu_ = bar->addMenu(Tr("&Help"));
  help_menu_->setObjectName("help_menu");
  help_menu_->addAction(about_);
  QAction* about_qt = help_menu_->addAction(Tr("About Qt"));
  connect(about_qt, &QAction::triggered, qApp, &QApplication::aboutQt);
  for (QMenu* menu : {file_menu_, edit_menu_, view_menu_, tasks_menu_, help_menu_})
    menu->setAccessibleName(menu->title().remove('&'));
  // The menu bar's overflow button, shown when the window is narrow.
  for (QAbstractButton* more : bar->findChildren<QAbstractButton*>())
    if (more->accessibleName().isEmpty()) more->setAccessibleName(Tr("More menus"));
}

void MainWindow::PasteLinks() {
  QStringList links = LinksOf(QApplication::clipboard()->text());
  NewTask(links);
}

// A cancelled question leaves everything as it was. quitting_ has to be set before close(),
// because the close event is handled inside that call and would otherwise ask a second time.
void MainWindow::Quit() {
  if (AskClose(this, RunningCount(), false) == CloseChoice::kCancel) return;
  quitting_ = true;
  close();
  QApplication::quit();
}

// Starts still waiting in the queue count too, while a job already told to stop does not. With two
// waiting, one receiving and one receiving but told to stop, the result is 3.
int MainWindow::RunningCount() const {
  int running = static_cast<int>(order_.waiting().size());
  for (const Job& job : downloads_->jobs())
    running +=
        (job.state == JobState::kRunning || job.state == JobState::kStarting) && !job.stop_wanted;
  return running;
}

// Begins with the failures of earlier runs and lets this run's jobs, then the queue, overrule them
// path by path. Jobs that completed or were stopped end up in neither list.
Session MainWindow::SessionAtQuit() const {
  Session session;
  session.failed = failed_causes_;
  // A file's latest start says how it stands; starts into a folder that
  // have not named their file yet are each their own.
  QHash<QString, int> latest;
  const std::vector<Job>& jobs = downloads_->jobs();
  // insert() replaces an earlier value, so the highest index wins: if jobs 0 and 2 share a path,
  // latest holds 2 and job 0 is skipped below.
  for (int i = 0; i < static_cast<int>(jobs.size()); ++i) latest.insert(jobs[i].save_path, i);
  for (int i = 0; i < static_cast<int>(jobs.size()); ++i) {
    const Job& job = jobs[static_cast<size_t>(i)];
    if (latest.value(job.save_path) != i && !QFileInfo(job.save_path).isDir()) continue;
    // Whatever became of this run's job, it replaces the old failure; a new one is entered again
    // just below, if its file exists.
    session.failed.remove(job.save_path);
    if ((job.state == JobState::kRunning || job.state == JobState::kStarting) && !job.stop_wanted)
      session.running.push_back({job.link, job.save_path});
    else if (job.state == JobState::kFailed && QFileInfo(job.save_path).isFile())
      session.failed.insert(job.save_path, job.cause);
  }
  // Those still waiting for their turn are taken up in their order.
  for (const QueuedStart& start : order_.waiting()) {
    // A single path is stored for either kind of start. ResumeSession tells them apart by testing
    // whether it is a folder.
    const QString path = start.save_path.isEmpty() ? start.folder : start.save_path;
    session.failed.remove(path);
    session.running.push_back({start.link, path});
  }
  return session;
}

// The session is loaded into a local copy before the running list is cleared, and the loop works
// on that copy. Each start goes through the queue, so the limit on simultaneous downloads holds
// here too.
void MainWindow::ResumeSession() {
  Session session = LoadSession();
  ClearRunning();
  for (const SessionDownload& download : session.running) {
    failed_causes_.remove(download.save_path);
    // A start that had not named its file yet starts again into its folder;
    // one that had continues its file. Both wait their turn in the queue.
    if (QFileInfo(download.save_path).isDir())
      Enqueue(download.link, QString(), download.save_path, false);
    else
      Enqueue(download.link, download.save_path, QString(), true);
  }
  Redraw();
}

void SaveCloseQuestion(MainWindow* window, const QString& folder) {
  QWidget* ask = MakeCloseQuestion(window, window->RunningCount(), window->tray() != nullptr);
  ask->show();
  ask->grab().save(folder + "/quit-question.png");
  ask->deleteLater();
}

void SaveNewTaskShots(MainWindow* window, const QString& folder, std::function<void()> done) {
  QStringList links;
  for (const Job& job : window->downloads()->jobs()) links << job.link;
  const QString save_folder = QSettings().value("save_folder").toString();
  auto* refusal = new NewTaskDialog(window);
  // mid(0, 1) gives one link, or an empty list when there are no jobs, where indexing would fail.
  refusal->SetLinks(links.mid(0, 1));
  refusal->name_edit()->setText("reports/2027.pdf");
  refusal->folder_edit()->setText(save_folder + "/new");
  refusal->show();
  QTimer::singleShot(600, window, [=] {
    refusal->grab().save(folder + "/new-task-refusal.png");
    delete refusal;
    auto* several = new NewTaskDialog(window);
    several->SetLinks(QStringList(links) << "ftp://127.0.0.1/old.iso");
    several->folder_edit()->setText(save_folder);
    several->show();
    QTimer::singleShot(600, window, [=] {
      several->grab().save(folder + "/new-task-links.png");
      delete several;
      done();
    });
  });
}

}  // namespace tarnel_desktop
