// DownloadSnapshot: every download a host shows, as typed rows: those of
// this process from the engine's snapshot (each by its id), the running
// table's rows that earlier runs or other processes left (by save path),
// and the finished table's rows (by save path). The figures are numbers
// taken from the engine and from what the history records of each file,
// never read back from the texts the tables show; hosts format them.
//
// Thread safety: any thread; the tables are read over connections of the
// kit's own, one read at a time.
#ifndef TARNEL_HOSTKIT_DOWNLOAD_SNAPSHOT_H
#define TARNEL_HOSTKIT_DOWNLOAD_SNAPSHOT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "MultiTaskDown.h"

namespace hostkit {

// What is left of a download at its save path: the engine's judgement
// (MultiTaskDown::CheckPartialFile) of the file, the record of its version
// and its ranges, for the link it would be continued from.
struct PartialFile {
  enum Kind {
    kMissing,      // no regular file there
    kOnDisk,       // a file that nothing vouches for: continuing it starts over
    kContinuable,  // continuing the link asks only for what the file lacks
  };
  Kind kind = kMissing;
  bool split = false;   // written at offsets: its size says nothing of its bytes
  uint64_t held = 0;    // bytes of the download it holds
  uint64_t total = 0;   // the length recorded for it, 0 when unknown
  bool in_use = false;  // another download, of this process or another, writes it now
};
PartialFile CheckPartialFile(const std::string& link, const std::string& save_path);

enum class RowSource {
  kEngine,    // a download of this process (its start included)
  kRunning,   // a running-table row of an earlier run or of another process
  kFinished,  // a finished-table row
};

enum class RowState {
  kStarting,     // its start connects, asks or follows redirects
  kDownloading,  // receiving its body in this process
  kElsewhere,    // another process's download holds its file now
  kStopped,      // stopped, cut off by a shut-down, or left by an earlier run
  kFailed,       // refused, or ended before it was whole
  kFinished,     // complete
};

struct DownloadRow {
  // Unique within a snapshot and kept from one to the next while the
  // download is the same: "id:N" for the engine's, "run:PATH" and
  // "done:PATH" for the tables' rows.
  std::string key;
  RowSource source = RowSource::kEngine;
  uint64_t id = 0;  // the engine's id; 0 for the tables' rows
  RowState state = RowState::kStopped;
  std::string name;               // the file's name as saved (the row's own when there is no path)
  std::string link;               // the last hop's, as the rows show it
  std::string save_path;          // "" while a start into a folder has not chosen it
  int64_t received = -1;          // bytes of the download written (or held on disk), -1 unknown
  int64_t total = -1;             // its whole length, -1 unknown
  uint64_t bytes_per_second = 0;  // every connection together; 0 unless downloading
  int connections = 0;            // in use now
  TarnelFailure how{};            // kStopped and kFailed of the engine's: why
  // The options the engine runs it with (the engine's rows only).
  int connections_asked = 0;
  bool insecure = false;
  uint64_t rate_limit = 0;
  // The tables' texts as they keep them: when the row was made (running) or
  // finished, a finished file's extension, and the size the finished table
  // recorded (for a file that is gone since); "" for none.
  std::string time;
  std::string ext;
  std::string recorded_size;
  // The tables' rows and the engine's ended ones: what is on disk.
  PartialFile partial;
};

struct SnapshotParts {
  bool engine = true;     // this process's downloads
  bool running = true;    // the running table's rows that no download of this process shows
  bool finished = false;  // the finished table's rows (an engine's finished download then
                          // shows as its row of the table once it has one)
};

// The rows of the parts asked for: the engine's in the order their starts
// began, then the running table's, then the finished table's, each in
// table order. The running table's rows of one file (older runs') show once.
std::vector<DownloadRow> TakeSnapshot(const SnapshotParts& parts = SnapshotParts());

// The engine's downloads alone, as TakeSnapshot gives them.
std::vector<DownloadRow> EngineDownloads();

// The history's rows alone: every file's running-table row (what is on disk
// of it checked) and, with finished, the finished table's rows.
std::vector<DownloadRow> HistoryRows(bool finished);

// engine (EngineDownloads) and history (HistoryRows) together, as
// TakeSnapshot shows them: a file that the engine shows keeps its engine
// row (with the time of its running-table row), and the engine's finished
// download shows as its finished row once there is one. A host that reads
// the engine more often than the tables merges the two as they come.
std::vector<DownloadRow> MergeSnapshot(std::vector<DownloadRow> engine,
                                       const std::vector<DownloadRow>& history);

}  // namespace hostkit

#endif  // TARNEL_HOSTKIT_DOWNLOAD_SNAPSHOT_H
