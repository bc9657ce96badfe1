// DbInterface: the task database as the host's list shows it. The running
// table fills the downloading view, the finished table the finished view of
// the list control that UiInterface drives.
//
// All members are static and report nothing; database failures only leave
// the list as it is. The host calls them on its own thread, and the engine's
// workers call QueueDownloadDb after every transfer turn. No lock is taken:
// the running table's connection is shared safely, and an interleaved view
// switch only shows the other view's rows until the next refresh.
#ifndef TARNEL_DBINTERFACE_H
#define TARNEL_DBINTERFACE_H

#include "tarnelreader_export.h"

class TARNELREADER_API DbInterface {
 public:
  // Creates the running table if its file has none.
  static void DbInterfaceInit();

  // The running table; the texts are lent for the call. Writes are stamped
  // with the local time of the call; updates and removals choose their rows
  // by downurl and by filename.
  static void WriteDownloadDb(char* filename, char* filesize, char* speed, char* progress,
                              char* downurl, char* save_path);
  static void UpdateDownloadDb(char* filename, char* filesize, char* speed, char* progress,
                               char* downurl, char* save_path);
  static void RemoveDownloadDb(char* filename);
  // Unless the finished view is active: empties the list if the downloading
  // view was active, makes that view active and adds every running row at the
  // top, so the list shows the rows in the reverse of the table's order.
  static void QueueDownloadDb();
  // Row callback of the running table: puts the first five columns into list
  // row 0. Returns 0 to go on. The context is not read.
  static int SqlDownloadCallback(void* context, int count, char** values, char** names);

  // Adds a row to the finished table (creating it if needed), stamped now.
  static void WriteDoneDb(char* filename, char* filesize, char* file_ext, char* savepath);
  // Empties the list, makes the finished view active and adds every finished
  // row at the top. Before the first download has finished the list stays empty.
  static void QueueDoneDb();
  // Row callback of the finished table, as SqlDownloadCallback.
  static int SqlDoneCallback(void* context, int count, char** values, char** names);

  // Empties the list and leaves both views inactive.
  static void StopAllDbAndUi();
  // Empties the list and makes the downloading view active.
  static void StopDoneDbAndUi();
};

#endif  // TARNEL_DBINTERFACE_H
