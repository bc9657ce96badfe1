// Internal: what the host's snapshot of the downloads shows
// (MultiTaskDown::GetDownloadStates and GetDownloadStatesEx), kept beside
// the task table, and its revision that hosts wait on.
#ifndef TARNEL_READER_DOWNLOAD_STATES_H
#define TARNEL_READER_DOWNLOAD_STATES_H

#include <stdint.h>

#include <string>

#include "MultiTaskDown.h"

namespace tarnel_reader {

// The options a download runs with, as the snapshot shows them.
struct StateOptions {
  int32_t connections = 1;  // the most connections it may use
  uint64_t rate_limit = 0;  // its own speed limit, 0: none
  bool insecure = false;    // TLS certificates not verified
};

// A start begins: a new entry in state STARTING (ended entries of the same
// save path are dropped). Returns its id, never 0.
uint64_t BeginState(const std::string& url, const std::string& save_path,
                    const StateOptions& options);
// The start placed its task: the link and path it writes, the bytes it
// starts from and the whole length (-1 unknown); state DOWNLOADING.
void PlaceState(uint64_t id, const std::string& url, const std::string& save_path,
                uint64_t received, int64_t total);
// A turn's figures: the bytes written so far (every connection's), the
// length, the speed over every connection (< 0 keeps the last one) and the
// connections in use.
void ProgressState(uint64_t id, uint64_t received, int64_t total, int64_t bytes_per_second,
                   int32_t connections);
// The download's own speed limit changed.
void RateLimitState(uint64_t id, uint64_t rate_limit);
// The download (or its start) ended: FINISHED, STOPPED or FAILED with how.
void EndState(uint64_t id, int32_t state, const TarnelFailure& how);
// Asks a start still in progress for save_path (or with id) to give up
// before it places its task. True when there was one.
bool RequestStartStop(const std::string& save_path);
bool RequestStartStop(uint64_t id);
bool StartStopRequested(uint64_t id);
// True while a download of this process (or its start) writes save_path.
bool PathRunning(const std::string& save_path);
// Forgets the ended entries of save_path (its download was removed).
void ForgetEnded(const std::string& save_path);
// Forgets every entry (a new engine run).
void ClearStates();
// Copies at most capacity entries into states; returns how many there are.
int CopyStates(TarnelDownloadState* states, int capacity);
// The same into records of record_size bytes each (the fields that fit).
int CopyStatesEx(TarnelDownloadStateEx* states, int capacity, uint32_t record_size);
// The snapshot's revision, which grows with every change of an entry, and
// the wait for it to pass revision (timeout_ms < 0: without a time-out).
uint64_t StatesRevision();
uint64_t WaitStates(uint64_t revision, int timeout_ms);
// Ends every wait in progress at once, as if its time-out had passed.
void WakeStateWaiters();

}  // namespace tarnel_reader

#endif  // TARNEL_READER_DOWNLOAD_STATES_H
