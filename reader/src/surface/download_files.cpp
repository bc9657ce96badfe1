// What the hosts ask of a download's file beside its transfer: whether its
// partial file can be continued, the record of its version, and its removal
// with everything the engine keeps of it.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "MultiTaskDown.h"
#include "VXDownDoneDb.h"
#include "VXDownloadDb.h"
#include "VXResumeDb.h"
#include "download/task_record.h"
#include "engine/download_states.h"
#include "history/resume_record.h"
#include "history/running_table.h"

int MultiTaskDown::CheckPartialFile(const char* url, const char* save_path,
                                    TarnelPartialFile* partial) {
  if (url == nullptr || save_path == nullptr || partial == nullptr) return -1;
  const tarnel_reader::PartialState found = tarnel_reader::PartialOf(url, save_path);
  partial->kind = found.kind == tarnel_reader::PartialState::kContinuable
                      ? TARNEL_PARTIAL_CONTINUABLE
                  : found.kind == tarnel_reader::PartialState::kOnDisk ? TARNEL_PARTIAL_ON_DISK
                                                                       : TARNEL_PARTIAL_MISSING;
  partial->split = found.split ? 1 : 0;
  partial->held = found.held;
  partial->total = found.total;
  partial->in_use = found.kind != tarnel_reader::PartialState::kMissing &&
                            tarnel_reader::SaveFileHeldElsewhere(save_path)
                        ? 1
                        : 0;
  return 0;
}

namespace {

char* HeapText(const std::string& text) {
  char* out = static_cast<char*>(malloc(text.size() + 1));
  if (out != nullptr) memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace

int MultiTaskDown::GetFileRecord(const char* save_path, TarnelFileRecord* record) {
  if (save_path == nullptr || record == nullptr) return -1;
  tarnel_reader::FileRecord found;
  const bool known = tarnel_reader::ReadFileRecord(save_path, &found);
  *record = TarnelFileRecord{};
  record->start_link = HeapText(found.start_url);
  record->final_link = HeapText(found.final_url);
  record->etag = HeapText(found.etag);
  record->last_modified = HeapText(found.last_modified);
  record->total = found.total;
  record->split = found.split ? 1 : 0;
  if (!found.done.empty()) {
    record->spans =
        static_cast<TarnelByteSpan*>(malloc(found.done.size() * sizeof(TarnelByteSpan)));
    if (record->spans != nullptr) {
      for (size_t i = 0; i < found.done.size(); ++i)
        record->spans[i] = TarnelByteSpan{found.done[i].first, found.done[i].end};
      record->span_count = static_cast<int32_t>(found.done.size());
    }
  }
  return known ? 1 : 0;
}

void MultiTaskDown::FreeFileRecord(TarnelFileRecord* record) {
  if (record == nullptr) return;
  free(record->start_link);
  free(record->final_link);
  free(record->etag);
  free(record->last_modified);
  free(record->spans);
  *record = TarnelFileRecord{};
}

int MultiTaskDown::RemoveDownload(const char* save_path, int flags, int* error) {
  if (error != nullptr) *error = 0;
  if (save_path == nullptr || *save_path == '\0') return TARNEL_REMOVE_NOT_WRITTEN;
  // A download of this process is stopped by its host first: its last turn
  // would write its row back, and its ranges.
  if (tarnel_reader::PathRunning(save_path)) return TARNEL_REMOVE_RUNNING;
  // Another process's download writes the file still.
  if (tarnel_reader::SaveFileHeldElsewhere(save_path)) return TARNEL_REMOVE_IN_USE;
  char* path = const_cast<char*>(save_path);
  if (!tarnel_reader::RunningTable().RemoveSavePath(path)) return TARNEL_REMOVE_NOT_WRITTEN;
  // Without the record the file is never continued against it again; a
  // table that is not there yet holds none.
  VXResumeDb& records = tarnel_reader::ResumeTable();
  if (!records.Remove(save_path) && !(records.Create() && records.Remove(save_path))) {
    return TARNEL_REMOVE_NOT_WRITTEN;
  }
  if ((flags & TARNEL_REMOVE_FINISHED_ROWS) != 0 &&
      !tarnel_reader::FinishedTable().RemoveSavePath(path)) {
    return TARNEL_REMOVE_NOT_WRITTEN;
  }
  // The snapshot forgets how its downloads of the file ended.
  tarnel_reader::ForgetEnded(save_path);
  if ((flags & TARNEL_REMOVE_FILE) == 0) return TARNEL_REMOVED;
  // Only a regular file, as a download writes: never a folder, and a
  // symbolic link put in its place goes without what it points at.
  std::error_code failed;
  const std::filesystem::file_status status = std::filesystem::symlink_status(save_path, failed);
  if (status.type() == std::filesystem::file_type::not_found) return TARNEL_REMOVED;
  int why = failed                                      ? failed.value()
            : std::filesystem::is_directory(status)     ? EISDIR
            : remove(save_path) != 0 && errno != ENOENT ? errno
                                                        : 0;
  if (why == 0) return TARNEL_REMOVED;
  if (error != nullptr) *error = why;
  return TARNEL_REMOVE_FILE_KEPT;
}
