// Internal: what the host's snapshot of the downloads shows
// (MultiTaskDown::GetDownloadStates), kept beside the task table.
#ifndef TARNEL_READER_DOWNLOAD_STATES_H
#define TARNEL_READER_DOWNLOAD_STATES_H

#include <stdint.h>

#include <string>

#include "MultiTaskDown.h"

namespace tarnel_reader {

// A start begins: a new entry in state STARTING (ended entries of the same
// save path are dropped). Returns its id, never 0.
uint64_t BeginState(const std::string& url, const std::string& save_path);
// The start placed its task: the link and path it writes, the bytes it
// starts from and the whole length (-1 unknown); state DOWNLOADING.
void PlaceState(uint64_t id, const std::string& url, const std::string& save_path,
                uint64_t received, int64_t total);
// A turn's figures; bytes_per_second < 0 keeps the last speed.
void ProgressState(uint64_t id, uint64_t received, int64_t total, int64_t bytes_per_second);
// The download (or its start) ended: FINISHED, STOPPED or FAILED with how.
void EndState(uint64_t id, int32_t state, const TarnelFailure& how);
// Asks a start still in progress for save_path to give up before it places
// its task. True when there was one.
bool RequestStartStop(const std::string& save_path);
bool StartStopRequested(uint64_t id);
// Forgets every entry (a new engine run).
void ClearStates();
// Copies at most capacity entries into states; returns how many there are.
int CopyStates(TarnelDownloadState* states, int capacity);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_DOWNLOAD_STATES_H
