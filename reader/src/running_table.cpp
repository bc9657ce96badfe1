#include "running_table.h"

namespace tarnel_reader {

VXDownloadDb& RunningTable() {
  // Made on first use, so that the objects of other files may use it while
  // they are constructed at load.
  static VXDownloadDb table;
  return table;
}

namespace {

// Opens the table while the library loads, in the directory the process
// started in, rather than at the first download.
const bool opened_at_load = (RunningTable(), true);

}  // namespace
}  // namespace tarnel_reader
