// Many finished rows in the history, written as the engine writes them, for
// the window's test and its event-loop benchmark of a long finished view.
#ifndef TARNEL_TESTS_SUPPORT_FINISHED_ROWS_H
#define TARNEL_TESTS_SUPPORT_FINISHED_ROWS_H

#include <stdio.h>
#include <time.h>

#include <string>

#include "VXDownDoneDb.h"

namespace tarnel_test {

// count rows row00000.iso, row00001.iso, ... of "700.0MB", saved in folder,
// all finished now, into the finished table of the database folder in use;
// false when one could not be written.
inline bool WriteFinishedRows(int count, const std::string& folder) {
  VXDownDoneDb table;
  table.Create();
  time_t now = time(nullptr);
  tm when;
  localtime_r(&now, &when);
  char size[] = "700.0MB\n", ext[] = ".iso";
  for (int i = 0; i < count; ++i) {
    char name[32];
    snprintf(name, sizeof name, "row%05d.iso", i);
    std::string path = folder + "/" + name;
    if (!table.Insert(name, size, ext, &path[0], &when)) return false;
  }
  return true;
}

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_SUPPORT_FINISHED_ROWS_H
