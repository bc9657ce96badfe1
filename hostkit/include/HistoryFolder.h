// Where the hosts keep their history, the engine's task database files: one
// folder per user, whatever folder a host is started from. tarndown and the
// window share it.
#ifndef TARNEL_HOSTKIT_HISTORY_FOLDER_H
#define TARNEL_HOSTKIT_HISTORY_FOLDER_H

#include <string>

namespace hostkit {

// The history folder, absolute: db_dir when given (tarndown's --db-dir), else
// $TARNDOWN_DB_DIR, else $XDG_DATA_HOME/tarndown, else
// ~/.local/share/tarndown. Relative settings are taken from the current
// directory. "" when none can be made out (no home directory).
std::string HistoryFolder(const std::string& db_dir);

}  // namespace hostkit

#endif  // TARNEL_HOSTKIT_HISTORY_FOLDER_H
