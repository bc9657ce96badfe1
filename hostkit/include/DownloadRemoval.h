// Removing a download as every host removes it: through the engine, which
// forgets its running-table rows, the record of its file's version and its
// ranges, and (as asked) its finished rows and its file; the options kept
// beside its row go too. A download this
// process runs is stopped first and its end waited for; one that another
// process runs is refused, its file and rows left as they are.
//
// Thread safety: any thread but the engine's end callback; Remove may wait
// for a stopped download's end, so a host whose window thread the engine's
// workers wait for calls it off that thread.
#ifndef TARNEL_HOSTKIT_DOWNLOAD_REMOVAL_H
#define TARNEL_HOSTKIT_DOWNLOAD_REMOVAL_H

#include <chrono>
#include <string>

#include "MultiTaskDown.h"

namespace hostkit {

class DownloadOptionsStore;

struct RemoveRequest {
  std::string save_path;
  bool finished_rows = false;  // the finished table's rows of the file too
  bool delete_file = false;    // and the file
  // How long a download of this process that is stopped first may take to
  // end before the removal gives up.
  std::chrono::milliseconds wait{10000};
  // The options kept beside the download's row, forgotten with it; null:
  // none kept.
  DownloadOptionsStore* options = nullptr;
};

struct RemoveResult {
  enum Outcome {
    kRemoved,       // forgotten as asked
    kElsewhere,     // another process's download writes the file: nothing removed
    kStillRunning,  // stopped, but it did not end in time: nothing removed
    kNotWritten,    // the history could not be written: the file kept
    kFileKept,      // the rows are gone, the file could not be deleted (error)
  };
  Outcome outcome = kRemoved;
  bool stopped = false;  // a download of this process was stopped first
  bool deleted = false;  // delete_file, and there was a file that is gone now
  int error = 0;         // kFileKept: the errno
};

// Removes the download of request.save_path; manager is the host's engine
// (it stops a download of this process first).
RemoveResult Remove(MultiTaskDown& manager, const RemoveRequest& request);

}  // namespace hostkit

#endif  // TARNEL_HOSTKIT_DOWNLOAD_REMOVAL_H
