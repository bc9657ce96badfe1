#include "history.h"

#include <stdio.h>
#include <sys/stat.h>

#include "HistoryFolder.h"
#include "MultiTaskDown.h"
#include "VXDownloadDb.h"
#include "host_text.h"

namespace tarndown {
namespace {

// The folder OpenHistory opened, when it can be used; set once, on the main
// thread, before anything else reads it.
std::string g_usable_folder;

}  // namespace

bool OpenHistory(const std::string& db_dir) {
  hostkit::HistoryFolder::Opened opened = hostkit::HistoryFolder::Open(db_dir);
  if (opened.folder.empty()) {
    fputs(Tr("tarndown: warning: no home directory for the history; it stays in the current "
             "directory\n"),
          stderr);
    return false;
  }
  if (!opened.usable) {
    fprintf(stderr, Tr("tarndown: warning: history folder %s: %s; downloads are not recorded\n"),
            opened.folder.c_str(), Tr(opened.why).c_str());
    return false;
  }
  g_usable_folder = opened.folder;
  return true;
}

std::string UsableHistoryFolder() { return g_usable_folder; }

namespace {

// The running table's query hands its rows to a callback without a context;
// tarndown reads it on one thread, one query at a time.
std::vector<RunningRow>* g_collecting = nullptr;

int CollectRow(void*, int count, char** values, char**) {
  if (values == nullptr || count < 6 || g_collecting == nullptr) return 0;
  auto text = [values](int i) { return std::string(values[i] != nullptr ? values[i] : ""); };
  g_collecting->push_back({text(0), text(1), text(2), text(3), text(4), text(5)});
  return 0;
}

}  // namespace

std::vector<RunningRow> RunningRows() {
  std::vector<RunningRow> rows;
  VXDownloadDb table;
  g_collecting = &rows;
  table.Queue(CollectRow);
  g_collecting = nullptr;
  return rows;
}

}  // namespace tarndown
