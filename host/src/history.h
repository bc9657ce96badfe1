// Where tarndown keeps its history, the engine's task database files: one
// folder per user, whatever folder tarndown is started from.
#ifndef TARNDOWN_HISTORY_H
#define TARNDOWN_HISTORY_H

#include <string>
#include <vector>

namespace tarndown {

// The history folder, absolute: db_dir when given (--db-dir), else
// $TARNDOWN_DB_DIR, else $XDG_DATA_HOME/tarndown, else
// ~/.local/share/tarndown. Relative settings are taken from the current
// directory. "" when none can be made out (no home directory).
std::string HistoryFolder(const std::string& db_dir);

// Makes the history folder (private to the user, parents included) and moves
// the engine's database files into it. When the folder cannot be made or
// its files cannot be written, warns on standard error and returns false:
// downloads still run, without a history. Call it before the engine is
// initialised.
bool OpenHistory(const std::string& db_dir);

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
