#include "main_window.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QToolBar>
#include <QVBoxLayout>
#include <memory>

#include "VXLanguage.h"
#include "desktop_text.h"
#include "file_actions.h"
#include "link_check.h"
#include "network_control.h"
#include "new_task_dialog.h"
#include "units.h"

namespace tarnel_desktop {
namespace {

// Reads exactly count entries; the table carries no length of its own here, so count must not
// exceed it.
QStringList FromTable(wchar_t** table, int count) {
  QStringList out;
  for (int i = 0; i < count; ++i) out << QString::fromWCharArray(table[i]);
  return out;
}

// These words are stored: as the value of window/view, which the constructor compares on the next
// start, and at the end of the columns/ keys. Changing one loses the view or column layout a user
// has saved.
const char* ViewKey(View view) {
  return view == View::kAll ? "all" : view == View::kDownloading ? "downloading" : "finished";
}

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), downloads_(std::make_unique<Downloads>()) {
  setWindowTitle(Tr("Tarnel Downloads"));
  setWindowIcon(QIcon::fromTheme("tarnel-desktop"));
  setAcceptDrops(true);
  // The rows come from the engine's snapshot and the history: the engine
  // is given no list control of the window's to fill.
  Downloads* downloads = downloads_.get();
  network_ = new NetworkControl(downloads, this, std::make_unique<SecretStore>());
  builder_ = std::make_unique<RowBuilder>([downloads] { return downloads->QueueViews(); },
                                          [this] {
                                            // On the builder's thread: the window applies each
                                            // result in turn. Called by name, so that the call Qt
                                            // queues holds nothing made here (its queue's lock is
                                            // one ThreadSanitizer cannot see); the results
                                            // themselves are handed over under the builder's lock.
                                            QMetaObject::invokeMethod(this, "TakeBuiltRows",
                                                                      Qt::QueuedConnection);
                                          });

  VXLanguage language;
  wchar_t** names = language.GetMainDialogButtonStringTable();
  auto* central = new QWidget(this);
  auto* buttons_row = new QHBoxLayout;
  for (int i = 0; i < 4; ++i) {
    buttons_[i] = new QPushButton(QString::fromWCharArray(names[i]), central);
    buttons_[i]->setAccessibleName(QString::fromWCharArray(names[i]));
    buttons_[i]->setCheckable(i > 0);
    buttons_[i]->setAutoExclusive(i > 0);
    buttons_row->addWidget(buttons_[i]);
  }
  buttons_row->addStretch(1);
  connect(buttons_[0], &QPushButton::clicked, this, [this] { NewTask(); });
  // The buttons show their views as they always have: no category, no search.
  connect(buttons_[1], &QPushButton::clicked, this, [this] { ShowView(View::kAll); });
  connect(buttons_[2], &QPushButton::clicked, this, [this] { ShowView(View::kDownloading); });
  connect(buttons_[3], &QPushButton::clicked, this, [this] { ShowView(View::kFinished); });

  model_ = new TaskModel(this);
  connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, &MainWindow::KeepSelection);
  connect(model_, &QAbstractItemModel::modelReset, this, &MainWindow::RestoreSelection);
  proxy_ = filter_ = new TaskFilterProxy(this);
  proxy_->setSourceModel(model_);
  proxy_->setSortRole(TaskModel::kSortRole);
  proxy_->setDynamicSortFilter(true);
  table_ = new QTableView(central);
  table_->setModel(proxy_);
  table_->setAccessibleName(Tr("Downloads"));
  table_->setSortingEnabled(true);
  table_->sortByColumn(0, Qt::AscendingOrder);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  table_->verticalHeader()->hide();
  // Rows of one height: the view lays 10 000 rows out without asking each.
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->verticalHeader()->setDefaultSectionSize(24);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setWordWrap(false);
  table_->setItemDelegate(new ProgressDelegate(table_));
  table_->horizontalHeader()->setAccessibleName(Tr("Columns"));
  table_->verticalHeader()->setAccessibleName(Tr("Rows"));
  for (QAbstractButton* corner : table_->findChildren<QAbstractButton*>())
    corner->setAccessibleName(Tr("Select all"));
  auto* layout = new QVBoxLayout(central);
  layout->addLayout(buttons_row);
  layout->addWidget(BuildOrganizer(central), 1);
  setCentralWidget(central);

  auto* tools = addToolBar(Tr("Actions"));
  tools->setObjectName("actions");
  tools->setAccessibleName(Tr("Actions"));
  continue_ = tools->addAction(Tr("Continue"), this, &MainWindow::ContinueSelected);
  continue_->setToolTip(Tr("Continue or retry the download (the file is checked first)"));
  continue_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  stop_ = tools->addAction(Tr("Stop"), this, &MainWindow::StopSelected);
  stop_->setToolTip(Tr("Stop the download; its partial file is kept for Continue"));
  stop_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
  remove_ = tools->addAction(Tr("Remove"), this, &MainWindow::AskRemoveSelected);
  remove_->setShortcut(QKeySequence::Delete);
  open_ = tools->addAction(Tr("Open"), this, &MainWindow::OpenSelected);
  open_->setShortcut(Qt::Key_Return);
  folder_ = tools->addAction(Tr("Show in folder"), this, &MainWindow::ShowSelectedInFolder);
  folder_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
  copy_ = tools->addAction(Tr("Copy link"), this, &MainWindow::CopySelectedLinks);
  copy_->setShortcut(QKeySequence::Copy);
  // Per download: in the rows' menu only (the toolbar fills the default width).
  limit_one_ = new QAction(Tr("Limit speed..."), this);
  limit_one_->setToolTip(Tr("The speed limit of each selected download; 0: none"));
  connect(limit_one_, &QAction::triggered, this, &MainWindow::AskLimitSelected);
  tools->addSeparator();
  watch_ = tools->addAction(Tr("Watch the clipboard"));
  watch_->setCheckable(true);
  watch_->setToolTip(Tr("Links copied to the clipboard open the new-task dialog"));
  connect(watch_, &QAction::toggled, this, &MainWindow::SetWatchClipboard);
  for (QAction* action : {continue_, stop_, remove_, open_, folder_, copy_, watch_}) {
    action->setShortcutContext(Qt::WindowShortcut);
    addAction(action);
    if (QWidget* button = tools->widgetForAction(action)) button->setAccessibleName(action->text());
  }
  tools->addSeparator();
  auto* limit_label = new QLabel(Tr("Speed limit:"), tools);
  limit_ = new QSpinBox(tools);
  limit_->setRange(0, 1000000);
  limit_->setSingleStep(64);
  limit_->setSuffix(" KiB/s");
  limit_->setSpecialValueText(Tr("No limit"));
  limit_->setAccelerated(true);
  // Applied once typed (Enter, or leaving the box) or stepped, not at each digit.
  limit_->setKeyboardTracking(false);
  limit_->setAccessibleName(Tr("Speed limit"));
  for (QLineEdit* edit : limit_->findChildren<QLineEdit*>())
    edit->setAccessibleName(Tr("Speed limit"));
  limit_->setToolTip(Tr("The speed limit for all downloads together; 0: none"));
  limit_label->setBuddy(limit_);
  // Beside the view buttons rather than in the toolbar, whose overflow menu
  // would hide it in a narrow window.
  limit_label->setParent(central);
  limit_->setParent(central);
  buttons_row->addWidget(limit_label);
  buttons_row->addWidget(limit_);
  connect(limit_, &QSpinBox::valueChanged, this, &MainWindow::SetSpeedLimit);
  AddQueueToolBar();
  // The toolbar's overflow button, shown when the window is narrow.
  for (QAbstractButton* more : tools->findChildren<QAbstractButton*>())
    if (more->accessibleName().isEmpty()) more->setAccessibleName(Tr("More actions"));
  statusBar()->setAccessibleName(Tr("Status"));
  connect(table_, &QTableView::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(this);
    menu.setAccessibleName(Tr("Actions"));
    menu.addActions({continue_, stop_, remove_, open_, folder_, copy_, limit_one_});
    menu.exec(table_->viewport()->mapToGlobal(at));
  });
  connect(table_, &QTableView::doubleClicked, this, [this] { OpenSelected(); });
  connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &MainWindow::UpdateActions);

  connect(downloads_.get(), &Downloads::jobsChanged, this, [this] {
    PumpQueue();
    Redraw();
    ScheduleTables();
  });
  // An end changes the history: its rows are read again.
  connect(downloads_.get(), &Downloads::ended, this, &MainWindow::OnEnded);
  // The engine's figures: the rows are made again (the builder reads the
  // snapshot itself).
  connect(downloads_.get(), &Downloads::statesChanged, this, &MainWindow::Redraw);
  connect(downloads_.get(), &Downloads::historyRead, this, [this](const SnapshotRows& rows) {
    // Copied on this thread before the builder reads them: the order of
    // the reading thread's writes, through this thread to the builder's,
    // is lost on ThreadSanitizer (Debian's Qt), and a copy of a few
    // thousand rows costs a millisecond or two.
    history_ = std::make_shared<const std::vector<hostkit::DownloadRow>>(*rows);
    Redraw();
  });
  connect(downloads_.get(), &Downloads::removeRefused, this, [this](const QString& path) {
    statusBar()->showMessage(Tr("%1: another download writes the file; stop it there first")
                                 .arg(QFileInfo(path).fileName()),
                             10000);
  });
  tables_timer_.setSingleShot(true);
  tables_timer_.setInterval(300);
  connect(&tables_timer_, &QTimer::timeout, this, [this] { downloads_->ReadHistory(); });

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(this);
    QIcon icon = windowIcon();
    tray_->setIcon(icon.isNull() ? style()->standardIcon(QStyle::SP_ArrowDown) : icon);
    connect(tray_, &QSystemTrayIcon::activated, this, [this] {
      showNormal();
      raise();
      activateWindow();
    });
    tray_->show();
  }
  connect(QApplication::clipboard(), &QClipboard::dataChanged, this,
          &MainWindow::OnClipboardChanged);

  QSettings settings;
  restoreGeometry(settings.value("window/geometry").toByteArray());
  if (!settings.contains("window/geometry")) resize(1200, 660);
  QString view = settings.value("window/view", "downloading").toString();
  ShowView(view == "all" ? View::kAll : view == "finished" ? View::kFinished : View::kDownloading);
  watch_->setChecked(settings.value("clipboard/watch", false).toBool());
  int limit = settings.value("speed_limit", 0).toInt();
  limit_->setValue(limit);
  SetSpeedLimit(limit_->value());
  failed_causes_ = LoadSession().failed;
  BuildFrame();
  UpdateActions();
}

// Serves both the box's signal and direct calls. A direct call with a new value moves the box
// first, which runs this method once more; that inner call finds the box equal and goes no deeper,
// and the outer one then sets the same limit again. The engine takes bytes per second: 64 becomes
// 65536.
void MainWindow::SetSpeedLimit(int kib_per_second) {
  kib_per_second = qBound(limit_->minimum(), kib_per_second, limit_->maximum());
  if (limit_->value() != kib_per_second) limit_->setValue(kib_per_second);  // applies it
  MultiTaskDown::SetRateLimit(static_cast<uint64_t>(kib_per_second) * 1024);
  QSettings().setValue("speed_limit", kib_per_second);
  UpdateStatus();
}

void MainWindow::SetWatchClipboard(bool on) {
  QSettings().setValue("clipboard/watch", on);
  // A direct call moves the check mark too. That emits toggled and enters this method again, where
  // the two agree and it ends.
  if (watch_->isChecked() != on) watch_->setChecked(on);
  // What the clipboard holds when watching begins is not new.
  if (on) last_clipboard_ = QApplication::clipboard()->text();
}

bool MainWindow::watch_clipboard() const { return watch_->isChecked(); }

void MainWindow::OnClipboardChanged() {
  if (!watch_->isChecked()) return;
  QString text = QApplication::clipboard()->text();
  // The signal may come again for the same text. The text is remembered before it is examined, so
  // that one turned down here is not unwrapped again.
  if (text == last_clipboard_) return;
  last_clipboard_ = text;
  QStringList links = LinksOf(text);
  // Each line is unwrapped on the window's thread, so a text of more than 1000 lines is passed
  // over whole.
  if (links.isEmpty() || links.size() > 1000) return;
  for (const QString& link : links) {
    QString plain = UnwrapLink(link);
    if (plain.isEmpty() || !IsDownloadable(plain)) return;  // not a list of links
  }
  // Never a second dialog over one that is open.
  if (QApplication::activeModalWidget() != nullptr) return;
  // Queued, because NewTask runs an event loop until its dialog closes, which should not happen
  // inside the clipboard's signal. The links go on as they were copied; the dialog's own check
  // unwraps them.
  QMetaObject::invokeMethod(
      this, [this, links] { NewTask(links); }, Qt::QueuedConnection);
}

void MainWindow::OnEnded(const QString& save_path, bool completed, bool stopped,
                         const QString& cause) {
  ScheduleTables();
  if (stopped || !settings_.notifications) return;
  QString name = QFileInfo(save_path).fileName();
  // A start into a folder that was refused before it named its file: the
  // name its link proposes.
  if (QFileInfo(save_path).isDir() || save_path.isEmpty()) {
    const Job* job = downloads_->JobOfPath(save_path);
    if (job != nullptr) name = ProposedName(job->link);
  }
  if (completed)
    Notify(Tr("Download finished"), name);
  else
    Notify(Tr("Download failed"), cause.isEmpty() ? name : name + ": " + cause);
}

void MainWindow::TakeBuiltRows() {
  if (builder_ == nullptr) return;  // the window is closing
  for (const std::shared_ptr<RowChanges>& changes : builder_->TakeResults()) ApplyRows(changes);
}

MainWindow::~MainWindow() {
  // The builder reads the queue's jobs until it ends.
  builder_.reset();
  remote_.reset();
  downloads_.reset();
}

// The counts are the numbers of captions taken from the language library's tables; Tr adds the
// columns those tables lack. The list becomes the model's headers in SetView, so its order has to
// match the model's columns for that view.
QStringList MainWindow::Captions(View view) const {
  VXLanguage language;
  switch (view) {
    case View::kAll:
      return FromTable(language.GetAllTaskDilogStringTable(), 6) << Tr("State");
    case View::kDownloading:
      return FromTable(language.GetDownloadingDilogStringTable(), 5)
             << Tr("Time left") << Tr("State");
    case View::kFinished:
      return FromTable(language.GetDownloadOKDilogStringTable(), 5);
  }
  return QStringList();
}

void MainWindow::ShowView(View view) {
  QSettings settings;
  if (model_->columnCount() > 0)
    settings.setValue(QString("columns/") + ViewKey(model_->view()),
                      table_->horizontalHeader()->saveState());
  settings.setValue("window/view", ViewKey(view));
  model_->SetView(view, Captions(view));
  if (filter_ != nullptr && side_ != nullptr) {
    filter_->SetCategory(Category::kAll);
    filter_->SetSearch(QString());
    search_->clear();
    side_->Mark(Category::kAll, view != View::kAll);
  }
  QByteArray columns = settings.value(QString("columns/") + ViewKey(view)).toByteArray();
  if (columns.isEmpty() || !table_->horizontalHeader()->restoreState(columns))
    SetDefaultColumnWidths();
  // The proxy sorts the new columns as the header shows.
  table_->sortByColumn(table_->horizontalHeader()->sortIndicatorSection(),
                       table_->horizontalHeader()->sortIndicatorOrder());
  buttons_[view == View::kAll ? 1 : view == View::kDownloading ? 2 : 3]->setChecked(true);
  // The rows known now are drawn at once, and again once the history is
  // read anew.
  downloads_->ReadHistory();
  Redraw();
}

void MainWindow::SetDefaultColumnWidths() {
  // Each column as wide as its caption and the widest text it usually
  // shows, in the user's language; the link or path takes what is left of
  // the window, so that the view fits without a horizontal scroll.
  QFontMetrics text(table_->font()), caption(table_->horizontalHeader()->font());
  const int padding = 2 * style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, table_) +
                      style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, table_) + 12;
  auto fit = [&](TaskModel::Field field, const QStringList& samples) {
    int column = model_->FieldColumn(field);
    if (column < 0) return 0;
    int width = caption.horizontalAdvance(
        model_->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString());
    for (const QString& sample : samples) width = qMax(width, text.horizontalAdvance(sample));
    table_->setColumnWidth(column, width + padding);
    return width + padding;
  };
  QStringList states;
  for (RowState state : {RowState::kDownloading, RowState::kStarting, RowState::kStopped,
                         RowState::kFailed, RowState::kFinished})
    states << StateText(state, QString());
  int used = fit(TaskModel::kName, {QString(22, 'n')}) +
             fit(TaskModel::kSize,
                 {"1023.9 MiB of 1023.9 MiB", Tr("%1 of %2").arg("1023.9 MiB", "1023.9 MiB")}) +
             fit(TaskModel::kSpeed, {"1023.9 KiB/s"}) + fit(TaskModel::kProgress, {"100% 100%"}) +
             fit(TaskModel::kExt, {".tar.gz"}) + fit(TaskModel::kTime, {"8888-88-88-88-88"}) +
             fit(TaskModel::kTimeLeft, {"88:88:88"}) + fit(TaskModel::kState, states);
  // The table's width less its frame and a vertical scroll bar (the window's
  // own before it is first laid out).
  int available =
      width() - 2 * style()->pixelMetric(QStyle::PM_LayoutLeftMargin) - 2 * table_->frameWidth() -
      style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, table_) - 4 - OrganizerWidth();
  int rest = qMax(160, available - used);
  for (TaskModel::Field field : {TaskModel::kLink, TaskModel::kPath})
    if (model_->FieldColumn(field) >= 0) table_->setColumnWidth(model_->FieldColumn(field), rest);
}

void MainWindow::ScheduleTables() {
  // A running timer is not started again: the read comes 300 ms after the first request, and a
  // steady stream of requests cannot put it off.
  if (!tables_timer_.isActive()) tables_timer_.start();
}

void MainWindow::Redraw() {
  RowInputs inputs;
  inputs.generation = model_->generation();
  inputs.view = model_->view();
  inputs.jobs = downloads_->jobs();
  inputs.dismissed = dismissed_;
  inputs.history = history_;
  inputs.failed = failed_causes_;
  inputs.queued.assign(order_.waiting().begin(), order_.waiting().end());
  builder_->Request(std::move(inputs));
}

void MainWindow::ApplyRows(const std::shared_ptr<RowChanges>& changes) {
  if (changes->generation != model_->generation()) return;  // made for another view
  model_->Apply(*changes);
  downloading_ = changes->downloading;
  bytes_per_second_ = changes->bytes_per_second;
  UpdateActions();
  UpdateStatus();
  UpdateDetails();
}

// Rows are noted by key, because row numbers and indexes do not hold across a model reset. The
// current row is kept apart from the selection, since it need not be part of it.
void MainWindow::KeepSelection() {
  kept_selection_.clear();
  kept_current_.clear();
  for (const TaskRow& row : SelectedRows()) kept_selection_.insert(row.key);
  QModelIndex current = proxy_->mapToSource(table_->currentIndex());
  if (current.isValid()) kept_current_.insert(model_->row(current.row()).key);
}

void MainWindow::RestoreSelection() {
  if (kept_selection_.isEmpty() && kept_current_.isEmpty()) return;
  QItemSelection selection;
  QModelIndex current;
  // One pass over the new rows finds the kept keys; a key that is gone is left out. The indexes
  // are mapped to the proxy's, as the view knows nothing of the source model's.
  for (int i = 0; i < model_->rowCount(); ++i) {
    const QString& key = model_->row(i).key;
    if (kept_selection_.contains(key)) {
      QModelIndex at = proxy_->mapFromSource(model_->index(i, 0));
      selection.select(at, at);
    }
    if (kept_current_.contains(key)) current = proxy_->mapFromSource(model_->index(i, 0));
  }
  kept_selection_.clear();
  kept_current_.clear();
  // NoUpdate moves the current row without changing the selection. The rows are then selected in
  // one call, so that selectionChanged does not run UpdateActions once per row.
  if (current.isValid())
    table_->selectionModel()->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
  table_->selectionModel()->select(selection,
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// Gives one entry per selected row, mapped back from the sorted order. These are copies, so
// callers may start, stop or remove downloads while the model changes.
std::vector<TaskRow> MainWindow::SelectedRows() const {
  std::vector<TaskRow> rows;
  for (const QModelIndex& index : table_->selectionModel()->selectedRows()) {
    QModelIndex source = proxy_->mapToSource(index);
    if (source.isValid()) rows.push_back(model_->row(source.row()));
  }
  return rows;
}

bool MainWindow::StillRunning(const TaskRow& row) const {
  if (row.state == RowState::kStarting || row.state == RowState::kDownloading ||
      row.state == RowState::kElsewhere)
    return true;
  // A stop asked for shows at once; the download is idle once it ended.
  const std::vector<Job>& jobs = downloads_->jobs();
  if (row.job < 0 || row.job >= static_cast<int>(jobs.size())) return false;
  // A start stopped while it connected may have been placed since its row
  // was drawn: it runs until its end comes.
  const Job& job = jobs[static_cast<size_t>(row.job)];
  return job.state == JobState::kStarting || job.state == JobState::kRunning;
}

void MainWindow::UpdateActions() {
  bool can_continue = false, can_stop = false, can_remove = false, can_open = false,
       has_path = false, has_link = false, can_limit = false;
  for (const TaskRow& row : SelectedRows()) {
    bool idle =
        (row.state == RowState::kStopped || row.state == RowState::kFailed) && !StillRunning(row);
    can_continue |= idle && !row.link.isEmpty();
    // A start still connecting is stopped too (see StopSelected).
    can_stop |= (row.state == RowState::kDownloading && row.id != 0) ||
                (row.state == RowState::kStarting && row.job >= 0);
    // A start in progress can be removed once it has a row of its own; a
    // file another program downloads is that program's.
    can_remove |= row.state != RowState::kStarting && row.state != RowState::kElsewhere;
    can_limit |= row.state == RowState::kDownloading && row.id != 0;
    can_open |= row.state == RowState::kFinished;
    has_path |= !row.path.isEmpty();
    has_link |= !row.link.isEmpty();
  }
  continue_->setEnabled(can_continue);
  stop_->setEnabled(can_stop);
  remove_->setEnabled(can_remove);
  open_->setEnabled(can_open);
  folder_->setEnabled(has_path);
  copy_->setEnabled(has_link);
  limit_one_->setEnabled(can_limit);
  bool queued = false;
  for (const TaskRow& row : SelectedRows()) queued |= row.state == RowState::kQueued;
  for (QAction* move : {up_, down_, top_})
    if (move != nullptr) move->setEnabled(queued);
}

QString MainWindow::StatusText() const {
  // The engine's snapshot counts every download of this run, whichever view
  // is shown; its speeds are bytes per second over the last second, every
  // connection of a download counted.
  const int running = downloading_;
  const double speed = bytes_per_second_;
  int limit = limit_->value();
  if (limit > 0)
    return Tr("%1 downloading, %2 (limit %3)").arg(running).arg(SpeedText(speed), LimitText(limit));
  return Tr("%1 downloading, %2").arg(running).arg(SpeedText(speed));
}

void MainWindow::UpdateStatus() {
  QString text = StatusText();
  statusBar()->showMessage(text);
  if (tray_ != nullptr) tray_->setToolTip(windowTitle() + "\n" + text);
}

void MainWindow::StartLinks(const QStringList& links) {
  // The folder last chosen (the new-task dialog remembers it).
  QSettings remembered;
  if (remembered.contains("save_folder"))
    settings_.folder = remembered.value("save_folder").toString();
  QString folder = settings_.folder;
  CheckedTask task;
  if (CheckTask(links.join('\n'), QString(), folder, &task) != CheckFailure::kNone) return;
  for (const QString& link : task.links)
    Enqueue(link, QString(),
            task.folder == settings_.folder ? settings_.FolderFor(ProposedName(link)) : task.folder,
            false);
}

void MainWindow::NewTask(const QStringList& links) {
  NewTaskDialog dialog(this);
  dialog.SetNameProbe(downloads_.get());
  dialog.SetLinks(links);
  if (dialog.exec() != QDialog::Accepted) return;
  const CheckedTask& task = dialog.task();
  for (const QString& link : task.links)
    Enqueue(link, task.save_path, task.save_path.isEmpty() ? task.folder : QString(), false,
            task.overwrite);
}

void MainWindow::ContinueSelected() {
  const std::vector<Job>& jobs = downloads_->jobs();
  for (const TaskRow& row : SelectedRows()) {
    if ((row.state != RowState::kStopped && row.state != RowState::kFailed) || row.link.isEmpty() ||
        StillRunning(row))
      continue;
    if (row.restart && row.job >= 0 && row.job < static_cast<int>(jobs.size())) {
      // The job as it is now, not as its row was drawn: a start stopped
      // while it connected may have been placed since (its file named and
      // partly written, its running-table row made) and ended.
      const Job job = jobs[static_cast<size_t>(row.job)];  // a copy: Start adds a job
      dismissed_.insert(row.key);
      failed_causes_.remove(job.save_path);
      if (!job.shown.isEmpty()) {
        Enqueue(job.link, job.save_path, QString(), true);
      } else {
        // Refused before the engine's table: started again as it was.
        QFileInfo target(job.save_path);
        Enqueue(job.link, target.isDir() ? QString() : job.save_path,
                target.isDir() ? job.save_path : QString(), false);
      }
    } else if (!row.path.isEmpty()) {
      failed_causes_.remove(row.path);
      Enqueue(row.link, row.path, QString(), true);
    }
  }
  Redraw();
}

void MainWindow::StopSelected() {
  for (const TaskRow& row : SelectedRows()) {
    if (row.state == RowState::kStarting && row.job >= 0)
      downloads_->StopJob(row.job);
    else if (row.state == RowState::kDownloading && row.id != 0)
      downloads_->Stop(row.id);
  }
}

void MainWindow::AskLimitSelected() {
  std::vector<uint64_t> ids;
  for (const TaskRow& row : SelectedRows())
    if (row.state == RowState::kDownloading && row.id != 0) ids.push_back(row.id);
  if (ids.empty()) return;
  auto* ask = new QInputDialog(this);
  ask->setObjectName("limit_dialog");
  ask->setAttribute(Qt::WA_DeleteOnClose);
  ask->setWindowTitle(Tr("Limit speed"));
  ask->setLabelText(Tr("Speed limit of the selected downloads in KiB/s (0: none):"));
  ask->setInputMode(QInputDialog::IntInput);
  ask->setIntRange(0, limit_->maximum());
  ask->setIntStep(64);
  ask->setIntValue(0);
  ask->setOkButtonText(Tr("OK"));
  ask->setCancelButtonText(Tr("Cancel"));
  for (QSpinBox* box : ask->findChildren<QSpinBox*>()) {
    box->setAccessibleName(Tr("Limit speed"));
    for (QLineEdit* edit : box->findChildren<QLineEdit*>())
      edit->setAccessibleName(Tr("Limit speed"));
  }
  for (QAbstractButton* button : ask->findChildren<QAbstractButton*>())
    button->setAccessibleName(button->text().remove('&'));
  // The rows chosen when asked: the selection may change while it is open.
  connect(ask, &QInputDialog::intValueSelected, this, [this, ids](int kib_per_second) {
    for (uint64_t id : ids) downloads_->SetLimit(id, static_cast<uint64_t>(kib_per_second) * 1024);
  });
  ask->open();
}

void MainWindow::RemoveSelected(bool with_file) {
  for (const TaskRow& row : SelectedRows()) {
    if (row.state == RowState::kQueued) {
      order_.Remove(row.ticket);
      continue;
    }
    if (row.state == RowState::kStarting || row.state == RowState::kElsewhere) continue;
    // The engine keeps its ended downloads for its snapshot: their rows go
    // from the list at once. A start that never reached the engine's table
    // left no rows or file.
    if (row.id != 0 || row.job >= 0) dismissed_.insert(row.key);
    failed_causes_.remove(row.path);
    if (row.restart || row.path.isEmpty()) continue;
    // Through the host kit: one that runs is stopped first, and its rows,
    // record, ranges and (asked) file go.
    downloads_->Remove(row.path, row.state == RowState::kFinished, with_file);
  }
  Redraw();
}

void MainWindow::AskRemoveSelected() {
  std::vector<TaskRow> rows = SelectedRows();
  if (rows.empty() || !remove_->isEnabled()) return;
  QMessageBox ask(QMessageBox::Question, Tr("Remove"),
                  Tr("Remove %1 download(s) from the list?").arg(rows.size()),
                  QMessageBox::NoButton, this);
  QPushButton* keep = ask.addButton(Tr("Remove, keep the file"), QMessageBox::AcceptRole);
  QPushButton* erase = ask.addButton(Tr("Remove with the file"), QMessageBox::DestructiveRole);
  ask.addButton(QMessageBox::Cancel);
  // Enter takes the choice that leaves the file on disk.
  ask.setDefaultButton(keep);
  ask.exec();
  // Cancel, or closing the box, matches neither button, and nothing is removed.
  if (ask.clickedButton() == keep) RemoveSelected(false);
  if (ask.clickedButton() == erase) RemoveSelected(true);
}

void MainWindow::OpenSelected() {
  for (const TaskRow& row : SelectedRows())
    if (row.state == RowState::kFinished) OpenFile(row.path);
}

void MainWindow::ShowSelectedInFolder() {
  for (const TaskRow& row : SelectedRows())
    if (!row.path.isEmpty()) ShowInFolder(row.path);
}

void MainWindow::CopySelectedLinks() {
  QStringList links;
  for (const TaskRow& row : SelectedRows())
    if (!row.link.isEmpty()) links << row.link;
  // Without a link in the selection the clipboard keeps what it holds.
  if (!links.isEmpty()) QApplication::clipboard()->setText(links.join('\n'));
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!quitting_) {
    const bool tray = tray_ != nullptr && tray_->isVisible();
    switch (AskClose(this, RunningCount(), tray)) {
      case CloseChoice::kCancel:
        event->ignore();
        return;
      case CloseChoice::kTray:
        hide();
        event->ignore();
        return;
      case CloseChoice::kQuit:
        break;
    }
  }
  quitting_ = false;
  // What runs now is continued at the next start (the engine stops it as
  // it shuts down, its rows and partial files kept).
  SaveSession(SessionAtQuit());
  QSettings settings;
  settings.setValue("window/geometry", saveGeometry());
  settings.setValue(QString("columns/") + ViewKey(model_->view()),
                    table_->horizontalHeader()->saveState());
  event->accept();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  // Qt sends neither move nor drop events to a widget that did not accept the enter event.
  if (event->mimeData()->hasText() || event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasText() || event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
  QStringList links;
  // URLs come first, as a browser often offers the same link as text too, and using both would
  // list it twice. Links that are not http or https are left for the dialog's check.
  if (event->mimeData()->hasUrls()) {
    for (const QUrl& url : event->mimeData()->urls()) links << url.toString(QUrl::FullyEncoded);
  } else {
    links = LinksOf(event->mimeData()->text());
  }
  event->acceptProposedAction();
  // Dropped links go through the dialog, so that the user sees them first.
  QMetaObject::invokeMethod(
      this, [this, links] { NewTask(links); }, Qt::QueuedConnection);
}

}  // namespace tarnel_desktop

namespace tarnel_desktop {

void ScreenshotsWhenDone(MainWindow* window, const QString& folder) {
  auto* poll = new QTimer(window);
  poll->start(200);
  auto running_shot = std::make_shared<bool>(false);
  QObject::connect(poll, &QTimer::timeout, window, [window, folder, poll, running_shot] {
    // The downloading view once while a download is under way.
    for (int i = 0; i < window->model()->rowCount() && !*running_shot; ++i) {
      const TaskRow& row = window->model()->row(i);
      int percent = PercentOf(row);
      if (window->view() == View::kDownloading && row.state == RowState::kDownloading &&
          percent > 0 && percent < 100) {
        QDir().mkpath(folder);
        window->grab().save(folder + "/view-running.png");
        SaveCloseQuestion(window, folder);
        *running_shot = true;
      }
    }
    const std::vector<Job>& jobs = window->downloads()->jobs();
    bool ended = !jobs.empty();
    for (const Job& job : jobs)
      ended &= job.state == JobState::kDone || job.state == JobState::kFailed;
    if (!ended) return;
    poll->stop();
    poll->deleteLater();
    QDir().mkpath(folder);
    struct Shot {
      View view;
      const char* name;
    };
    static const Shot kShots[] = {{View::kDownloading, "view-downloading.png"},
                                  {View::kFinished, "view-finished.png"},
                                  {View::kAll, "view-all.png"}};
    // Each view is given a moment to fill from the tables before its picture.
    for (int i = 0; i < 3; ++i) {
      QTimer::singleShot(900 * i, window, [window, i] { window->ShowView(kShots[i].view); });
      QTimer::singleShot(900 * i + 800, window, [window, folder, i] {
        window->table()->selectRow(0);
        window->grab().save(folder + "/" + kShots[i].name);
        if (i == 2) SaveNewTaskShots(window, folder, [] { QApplication::quit(); });
      });
    }
  });
}

}  // namespace tarnel_desktop
