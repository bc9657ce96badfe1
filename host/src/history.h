// Where tarndown keeps its history, the engine's task database files: one
// folder per user, whatever folder tarndown is started from.
#ifndef TARNDOWN_HISTORY_H
#define TARNDOWN_HISTORY_H

#include <string>
#include <vector>

namespace tarndown {

// The history folder is the host kit's (HistoryFolder::Locate): --db-dir,
// else $TARNDOWN_DB_DIR, else $XDG_DATA_HOME/tarndown, else
// ~/.local/share/tarndown.

// Makes the history folder (private to the user, parents included) and moves
// the engine's database files into it. When the folder cannot be made or
// its files cannot be written, warns on standard error and returns false:
// downloads still run, without a history. Call it before the engine is
// initialised.
bool OpenHistory(const std::string& db_dir);

// The folder OpenHistory opened, when the history can be used there; ""
// otherwise.
std::string UsableHistoryFolder();

// A row of the running table, as the engine wrote it.
struct RunningRow {
  std::string filename, filesize, speed, progress, downurl, save_path;
};

// Every row of the running table, in table order; none when it cannot be read.
std::vector<RunningRow> RunningRows();

// What is left of a row's download on disk: hostkit::CheckPartialFile, which
// asks the engine.

}  // namespace tarndown

#endif  // TARNDOWN_HISTORY_H
