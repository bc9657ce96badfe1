/*
 * Removes what is kept of the downloads to one save path: running ones are stopped and waited for,
 * then the engine is asked to drop the rows and, if requested, the file, and its return code
 * becomes the outcome. The wait comes first and can end the call early, so a timeout removes
 * nothing although the stops were already asked for.
 */
#include "DownloadRemoval.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "DownloadOptionsStore.h"
#include "DownloadSnapshot.h"

namespace hostkit {
namespace {

// The engine's downloads of save_path that have not ended.
std::vector<uint64_t> RunningIds(const std::string& save_path) {
  std::vector<uint64_t> ids;
  for (const DownloadRow& row : EngineDownloads()) {
    if (row.save_path == save_path &&
        (row.state == RowState::kStarting || row.state == RowState::kDownloading)) {
      ids.push_back(row.id);
    }
  }
  return ids;
}

}  // namespace

RemoveResult Remove(MultiTaskDown& manager, const RemoveRequest& request) {
  RemoveResult result;
  const std::string& path = request.save_path;
  std::vector<uint64_t> running = RunningIds(path);
  if (!running.empty()) {
    // Stopped first: its last turn would write its row and ranges back.
    result.stopped = true;
    for (uint64_t id : running) manager.StopDownloadById(id);
    const auto deadline = std::chrono::steady_clock::now() + request.wait;
    // Taken before the table is read again, so that a change after that read is newer than the
    // revision handed to the wait.
    uint64_t seen = MultiTaskDown::GetDownloadStatesRevision();
    while (!(running = RunningIds(path)).empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Whole milliseconds only: 0.6 ms left counts as 0 and gives up. A wait of zero still reads
      // the table once after the stops.
      if (left.count() <= 0) {
        result.outcome = RemoveResult::kStillRunning;
        return result;
      }
      seen = MultiTaskDown::WaitDownloadStates(seen, static_cast<int>(left.count()));
    }
  }
  std::error_code failed;
  // Looked up before the removal, since afterwards the file may be gone. The path itself is
  // examined, not a link's target, so a dangling symbolic link counts too.
  const bool had_file =
      request.delete_file && std::filesystem::exists(std::filesystem::symlink_status(path, failed));
  int flags = (request.finished_rows ? TARNEL_REMOVE_FINISHED_ROWS : 0) |
              (request.delete_file ? TARNEL_REMOVE_FILE : 0);
  int error = 0;
  const int removed = MultiTaskDown::RemoveDownload(path.c_str(), flags, &error);
  // Once the rows are gone, so are the options kept beside them.
  if ((removed == TARNEL_REMOVED || removed == TARNEL_REMOVE_FILE_KEPT) &&
      request.options != nullptr)
    request.options->Forget(path);
  switch (removed) {
    case TARNEL_REMOVED:
      result.outcome = RemoveResult::kRemoved;
      result.deleted = had_file;
      break;
    case TARNEL_REMOVE_IN_USE:
      result.outcome = RemoveResult::kElsewhere;
      break;
    case TARNEL_REMOVE_RUNNING:
      // Started again meanwhile.
      result.outcome = RemoveResult::kStillRunning;
      break;
    case TARNEL_REMOVE_FILE_KEPT:
      result.outcome = RemoveResult::kFileKept;
      result.error = error;
      break;
    default:
      result.outcome = RemoveResult::kNotWritten;
      break;
  }
  return result;
}

}  // namespace hostkit
