// HistoryFolder: where the hosts keep their history, the engine's task
// database files, and its opening: one folder per user, whatever folder a
// host is started from. tarndown and the window share it, and so does every
// host built on the kit.
//
// Thread safety: Locate may be called from any thread; Open points the
// engine at the folder and must run before the engine is initialised, with
// no other engine call running.
#ifndef TARNEL_HOSTKIT_HISTORY_FOLDER_H
#define TARNEL_HOSTKIT_HISTORY_FOLDER_H

#include <string>

namespace hostkit {

class HistoryFolder {
 public:
  // The history folder, absolute: db_dir when given (tarndown's --db-dir),
  // else $TARNDOWN_DB_DIR, else $XDG_DATA_HOME/tarndown, else
  // ~/.local/share/tarndown. Relative settings are taken from the current
  // directory. "" when none can be made out (no home directory).
  static std::string Locate(const std::string& db_dir);

  // What Open found.
  struct Opened {
    std::string folder;  // as Locate gives it; "" without a home directory
    bool usable = false;
    // Why the history cannot be used, in English (a TextCatalog key or an
    // errno text), prefixed by the file concerned when there is one; "" when
    // usable or without a folder.
    std::string why;
  };
  // Makes the history folder (private to the user, parents included), points
  // the engine's database files at it and checks that they can be written
  // there: the folder's path leaves room for the files' names, the folder and
  // any files in it can be written, a few pages can be written to the disk,
  // and both tables are there (made now when missing). Without a folder the
  // engine is left as it is (its files in the current directory). When the
  // folder is unusable the engine still points at it, so that it records
  // nothing rather than a second history elsewhere.
  static Opened Open(const std::string& db_dir);
};

}  // namespace hostkit

#endif  // TARNEL_HOSTKIT_HISTORY_FOLDER_H
