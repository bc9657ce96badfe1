// The main window's side list, search box, details pane, queue, schedule
// and settings.
#include <QAbstractButton>
#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>

#include "MultiTaskDown.h"
#include "desktop_text.h"
#include "link_check.h"
#include "main_window.h"
#include "network_control.h"

namespace tarnel_desktop {
namespace {

// Lays out the side column, the table and the details pane, and decides when downloads start.
// Enqueue, StartAll, ApplySettings and a start by the schedule all reach PumpQueue, which hands
// entries of order_ to downloads_ while the limit leaves room. Holding the queue is a state of
// order_, set by StopAll and lifted by StartAll or the schedule. BuildOrganizer comes first: it
// loads settings_ and makes the widgets, actions and timers the other methods use.
constexpr int kSideWidth = 150;  // the side list's column at first

}  // namespace

// Expects downloads_ and a table_ that already has its model, since setting a model later would
// replace the selection model connected below. The settings are loaded first because
// ApplyRemoteControl reads them.
QWidget* MainWindow::BuildOrganizer(QWidget* table_parent) {
  settings_ = WindowSettings::Load();
  downloads_->SetConnections(settings_.connections, WindowSettings::kSplitFrom);
  ApplyRemoteControl();

  auto* split = organizer_ = new QSplitter(Qt::Horizontal, table_parent);
  split->setObjectName("organizer");
  auto* side_column = new QWidget(split);
  auto* side_layout = new QVBoxLayout(side_column);
  side_layout->setContentsMargins(0, 0, 0, 0);
  search_ = new QLineEdit(side_column);
  search_->setObjectName("search");
  search_->setPlaceholderText(Tr("Search names and links"));
  search_->setAccessibleName(Tr("Search"));
  search_->setClearButtonEnabled(true);
  // The clear button is an inner child of the line edit, which has no accessor for it, so it is
  // found among the children.
  for (QWidget* clear : search_->findChildren<QWidget*>())
    if (clear->accessibleName().isEmpty()) clear->setAccessibleName(Tr("Clear"));
  side_ = new SideList(side_column);
  side_layout->addWidget(search_);
  side_layout->addWidget(side_);
  connect(search_, &QLineEdit::textChanged, this,
          [this](const QString& text) { filter_->SetSearch(text); });
  connect(side_, &SideList::categoryChosen, this, &MainWindow::ShowCategory);

  auto* right = new QSplitter(Qt::Vertical, split);
  table_->setParent(right);
  right->addWidget(table_);
  details_ = new DetailsPane(right);
  right->addWidget(details_);
  right->setStretchFactor(0, 3);
  right->setStretchFactor(1, 1);
  split->addWidget(side_column);
  split->addWidget(right);
  // With stretch 0 against 1, extra width from resizing the window goes to the table's side, and
  // the side list keeps its own.
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 1);
  split->setSizes({kSideWidth, 800});

  find_ = new QAction(Tr("Search"), this);
  find_->setShortcut(QKeySequence::Find);
  connect(find_, &QAction::triggered, this, [this] {
    search_->setFocus();
    search_->selectAll();
  });
  addAction(find_);
  settings_action_ = new QAction(Tr("Settings..."), this);
  settings_action_->setShortcut(QKeySequence::Preferences);
  connect(settings_action_, &QAction::triggered, this, &MainWindow::OpenSettings);
  start_all_ = new QAction(Tr("Start all"), this);
  start_all_->setToolTip(Tr("Start the queue and continue every stopped or failed download"));
  connect(start_all_, &QAction::triggered, this, &MainWindow::StartAll);
  stop_all_ = new QAction(Tr("Stop all"), this);
  stop_all_->setToolTip(Tr("Stop every download and hold the queue"));
  connect(stop_all_, &QAction::triggered, this, &MainWindow::StopAll);
  up_ = new QAction(Tr("Move up"), this);
  connect(up_, &QAction::triggered, this, [this] { MoveSelected(Move::kUp); });
  down_ = new QAction(Tr("Move down"), this);
  connect(down_, &QAction::triggered, this, [this] { MoveSelected(Move::kDown); });
  top_ = new QAction(Tr("Move to the top"), this);
  connect(top_, &QAction::triggered, this, [this] { MoveSelected(Move::kTop); });
  connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          &MainWindow::UpdateDetails);
  connect(downloads_.get(), &Downloads::factsRead, this,
          [this](const QString& path, const FileFacts& facts) { details_->SetFacts(path, facts); });
  // A running download's ranges are recorded about once a second.
  facts_timer_.setInterval(1000);
  // Only the interval and the handler are set here; UpdateDetails starts the timer while the
  // current row is downloading, and stops it otherwise.
  connect(&facts_timer_, &QTimer::timeout, this, [this] {
    if (!details_->path().isEmpty()) downloads_->ReadFacts(details_->path());
  });
  schedule_timer_.setInterval(15000);
  connect(&schedule_timer_, &QTimer::timeout, this, &MainWindow::CheckSchedule);
  // Set before the first tick, so that the first check covers only the time since the window was
  // built. A turn is noticed up to about 15 seconds late.
  last_check_ = clock_();
  schedule_timer_.start();
  return split;
}

// Uses actions made by BuildOrganizer and has to run after it.
void MainWindow::AddQueueToolBar() {
  // On a line of its own below the row actions, so that neither hides the
  // other's buttons.
  addToolBarBreak();
  auto* queue_tools = addToolBar(Tr("Queue"));
  queue_tools->setObjectName("queue");
  queue_tools->setAccessibleName(Tr("Queue"));
  for (QAction* action : {start_all_, stop_all_, up_, down_, top_, settings_action_}) {
    queue_tools->addAction(action);
    if (QWidget* button = queue_tools->widgetForAction(action))
      button->setAccessibleName(action->text());
  }
  // The loop above has named the actions' buttons, so those still without a name are the toolbar's
  // own, such as its overflow button.
  for (QAbstractButton* more : queue_tools->findChildren<QAbstractButton*>())
    if (more->accessibleName().isEmpty()) more->setAccessibleName(Tr("More actions"));
}

// While the splitter is hidden the initial width stands in: with a handle of 5 pixels the result
// is 150 + 5 = 155.
int MainWindow::OrganizerWidth() const {
  if (organizer_ == nullptr) return 0;
  // Before the window is first laid out the splitter has not placed it yet.
  const QList<int> sizes = organizer_->sizes();
  const int side = organizer_->isVisible() && !sizes.isEmpty() ? sizes.first() : kSideWidth;
  return side + organizer_->handleWidth();
}

void MainWindow::ShowCategory(Category category) {
  if (model_->view() != View::kAll) ShowView(View::kAll);
  filter_->SetCategory(category);
  side_->Mark(category);
}

// settings_ is replaced first because ApplyRemoteControl and PumpQueue read it. The queue is
// pumped last, so starts let in by a higher limit already use the new connections. A lower limit
// stops nothing that runs; it only holds back further starts.
void MainWindow::ApplySettings(const WindowSettings& settings) {
  settings_ = settings;
  settings_.Save();
  downloads_->SetConnections(settings_.connections, WindowSettings::kSplitFrom);
  SetSpeedLimit(settings_.speed_limit_kib);
  SetWatchClipboard(settings_.watch_clipboard);
  ApplyRemoteControl();
  PumpQueue();
}

void MainWindow::ApplyRemoteControl() {
  const quint16 port = static_cast<quint16>(settings_.remote_port);
  if (!settings_.remote_control) {
    remote_.reset();
    return;
  }
  // With port 0 a running listener is kept whatever port it has; with a fixed port it is kept only
  // if the port matches.
  if (remote_ && (port == 0 || remote_->port() == port)) return;
  // The old listener goes before the new one is tried. If Listen fails, remote_ stays empty and
  // remote_port() gives 0.
  remote_.reset();
  auto remote = std::make_unique<RemoteControl>(*downloads_, settings_.folder);
  QString why;
  if (!remote->Listen(port, &why)) {
    statusBar()->showMessage(Tr("Remote control cannot listen on port %1: %2").arg(port).arg(why));
    return;
  }
  remote_ = std::move(remote);
}

void MainWindow::OpenSettings() {
  if (settings_dialog_ != nullptr) {
    settings_dialog_->raise();
    return;
  }
  WindowSettings current = settings_;
  // The speed limit and clipboard watching can also be changed outside the dialog. Their live
  // values are filled in, or accepting the dialog would put older ones back.
  current.speed_limit_kib = limit_->value();
  current.watch_clipboard = watch_clipboard();
  auto* dialog = new SettingsDialog(current, this, network_->store());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  settings_dialog_ = dialog;
  connect(dialog, &QDialog::accepted, this, [this, dialog] {
    ApplySettings(dialog->settings());
    network_->Apply();
  });
  // The dialog deletes itself on closing; clearing the pointer then lets the next call open a new
  // one.
  connect(dialog, &QObject::destroyed, this, [this] { settings_dialog_ = nullptr; });
  dialog->open();
}

// Even a start there is room for goes through order_, so the limit and a held queue apply to it as
// well.
void MainWindow::Enqueue(const QString& link, const QString& save_path, const QString& folder,
                         bool continuation, bool overwrite) {
  QueuedStart start;
  start.overwrite = overwrite;
  start.link = link;
  start.save_path = save_path;
  start.folder = folder;
  start.continuation = continuation;
  order_.Add(std::move(start));
  PumpQueue();
  Redraw();
}

void MainWindow::PumpQueue() {
  // One at a time: each start tells of its job at once (jobsChanged), which
  // comes back here before the next is taken.
  bool any = false;
  for (;;) {
    // Active() is read again on each turn, so starts made by a nested call are counted. With a
    // limit of 3 and one active, two turns each start one and the third finds nothing to take.
    // ready is local, so a nested call cannot invalidate start.
    std::vector<QueuedStart> ready = order_.Take(downloads_->Active(), settings_.at_once, 1);
    if (ready.empty()) break;
    any = true;
    const QueuedStart& start = ready.front();
    if (start.continuation) {
      downloads_->Continue(start.link, start.save_path);
    } else {
      if (!start.folder.isEmpty()) QDir().mkpath(start.folder);
      downloads_->Start(start.link, start.save_path, start.folder, start.overwrite);
    }
  }
  if (any) Redraw();
}

void MainWindow::StartAll() {
  order_.SetPaused(false);
  // Every stopped or failed row, continued in the list's order.
  std::vector<TaskRow> idle;
  // Going through the proxy gives the rows in the order shown. They are copied, because continuing
  // them can change the model.
  for (int i = 0; i < proxy_->rowCount(); ++i) {
    const TaskRow& row = model_->row(proxy_->mapToSource(proxy_->index(i, 0)).row());
    if ((row.state == RowState::kStopped || row.state == RowState::kFailed) &&
        !row.link.isEmpty() && !StillRunning(row))
      idle.push_back(row);
  }
  if (!idle.empty()) {
    // ContinueSelected acts on the selection, so the idle rows replace what the user had selected.
    // They are looked up again by key, which does not depend on their position.
    table_->clearSelection();
    for (const TaskRow& row : idle) {
      for (int i = 0; i < model_->rowCount(); ++i)
        if (model_->row(i).key == row.key)
          table_->selectionModel()->select(proxy_->mapFromSource(model_->index(i, 0)),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    ContinueSelected();
  }
  // Needed when no row was idle: starts already waiting would otherwise stay put after the hold is
  // lifted.
  PumpQueue();
  Redraw();
}

void MainWindow::StopAll() {
  // Held before any job is stopped, or the places that come free would be filled by waiting
  // starts. Those stay in the queue.
  order_.SetPaused(true);
  const std::vector<Job>& jobs = downloads_->jobs();
  for (int i = 0; i < static_cast<int>(jobs.size()); ++i)
    if (jobs[static_cast<size_t>(i)].state == JobState::kStarting ||
        jobs[static_cast<size_t>(i)].state == JobState::kRunning)
      downloads_->StopJob(i);
  Redraw();
}

void MainWindow::MoveSelected(Move move) {
  std::vector<int> tickets;
  for (const TaskRow& row : SelectedRows())
    if (row.state == RowState::kQueued) tickets.push_back(row.ticket);
  // In queue order: moved up or to the top from the front, down from the back.
  std::sort(tickets.begin(), tickets.end(),
            [this](int a, int b) { return order_.PlaceOf(a) < order_.PlaceOf(b); });
  // The order of the moves keeps the selected rows in sequence. In A B C D with B and C selected,
  // moving up takes B first and gives B C A D; C first would end in A B C D again. Moving down
  // takes C first and gives A D B C. Moving to the top also takes C first, then B, and gives B C A
  // D.
  if (move == Move::kDown) std::reverse(tickets.begin(), tickets.end());
  if (move == Move::kTop) std::reverse(tickets.begin(), tickets.end());
  for (int ticket : tickets) {
    if (move == Move::kUp) order_.MoveUp(ticket);
    if (move == Move::kDown) order_.MoveDown(ticket);
    if (move == Move::kTop) order_.MoveTop(ticket);
  }
  Redraw();
}

void MainWindow::SetClock(Clock clock) {
  clock_ = std::move(clock);
  // Restarts the interval on the new clock; otherwise the next check would span from the old
  // clock's time to the new one's and could find a turn that never came.
  last_check_ = clock_();
}

void MainWindow::CheckSchedule() {
  const QDateTime now = clock_();
  const ScheduleTurn turn = TurnBetween(settings_.schedule, last_check_, now);
  // Moved on before the turn is acted on, so the next check begins where this one ended. Between
  // turns a manual StartAll or StopAll stands.
  last_check_ = now;
  if (turn == ScheduleTurn::kStart) {
    order_.SetPaused(false);
    PumpQueue();
    Redraw();
  } else if (turn == ScheduleTurn::kStop) {
    StopAll();
  }
}

void MainWindow::UpdateDetails() {
  QModelIndex current = proxy_->mapToSource(table_->currentIndex());
  if (!current.isValid()) {
    details_->SetRow(nullptr);
    facts_timer_.stop();
    return;
  }
  const TaskRow& row = model_->row(current.row());
  // Read before SetRow, which changes the pane's path. Comparing the two limits the immediate read
  // to a change of file; the timer does the repeated ones.
  const QString before = details_->path();
  details_->SetRow(&row);
  if (row.path.isEmpty() || row.state == RowState::kQueued) {
    facts_timer_.stop();
    return;
  }
  if (row.path != before) downloads_->ReadFacts(row.path);
  if (row.state == RowState::kDownloading) {
    // Starting an active QTimer begins its interval anew, so calls coming faster than once a
    // second would keep it from ever firing.
    if (!facts_timer_.isActive()) facts_timer_.start();
  } else {
    facts_timer_.stop();
  }
}

}  // namespace tarnel_desktop
