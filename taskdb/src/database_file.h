// Opening a table's database file: in the process's current directory, or in
// the folder a host chose with VXDownloadDb::SetDatabaseFolder.
#ifndef TARNEL_TASKDB_DATABASE_FILE_H
#define TARNEL_TASKDB_DATABASE_FILE_H

#include <memory>
#include <string>

struct sqlite3;

namespace tarnel_taskdb {

// The database folder (the current directory unless one was chosen), the
// native separator and file_name. When the current directory cannot be read
// or the whole path would be MAX_PATH characters or longer, shows the
// "database path" message box (owned by the calling thread's active window;
// once for a folder, until another folder is refused) and returns false.
bool BuildDatabasePath(const char* file_name, std::string* path);

// The folder the files are opened in from now on; "" is the current
// directory. Safe from any thread.
void SetDatabaseFolder(const std::string& folder);
std::string DatabaseFolder();

// True when path is, however spelled, one of the files of the tables in the
// database folder or their SQLite companions (-journal, -wal, -shm).
bool IsDatabaseFile(const std::string& path);

// Opens (creating it if missing) the database file_name in the database
// folder: serialized threading mode, so that one connection can be shared
// by threads, a busy time-out, so that a second connection or process that
// holds the file's lock for a moment is waited for, and write-ahead logging
// without a disk flush per commit. The last owner closes the
// connection. Null when the path is refused or the file cannot be opened.
// Never throws.
std::shared_ptr<sqlite3> OpenDatabaseInCurrentDirectory(const char* file_name) noexcept;

}  // namespace tarnel_taskdb

#endif  // TARNEL_TASKDB_DATABASE_FILE_H
