// Internal: what the transfer turns of both kinds share.
#ifndef TARNEL_READER_TASK_TURN_H
#define TARNEL_READER_TASK_TURN_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "CSWrapper.h"
#include "MultiTaskDown.h"
#include "TASK_INFO.h"
#include "base/clock.h"
#include "base/thread_annotations.h"
#include "engine/engine_access.h"

namespace tarnel_reader {

// Bytes one turn reads at most, so that a fast connection hands its worker
// back to the others now and then.
constexpr uint64_t kTurnShare = 4 * 1024 * 1024;
// How long a reader job's turn waits for more bytes on the connection it
// just drained before it hands the task back.
constexpr int kTurnLingerMs = 2;
// A connection whose last bytes came longer ago than this when its turn
// begins trickles: it gets no linger, and a read that takes fewer bytes than
// it asked for ends the turn, as the connection is empty then.
constexpr int64_t kTrickleGapMs = 20;

// The progress column's text: the share received, or for a body of unknown
// length the bytes received. Malloc'ed, like FormatProgressText's.
char* ProgressText(const TASK_INFO& info);

// The end of a download for the snapshot and the host's end callback, kept
// until no lock is held any more.
struct EndNotice {
  std::string url;
  std::string save_path;
  bool completed;
  TarnelFailure how;
  uint64_t state_id;  // its entry in the snapshot (download_states.h)
  int32_t state;      // FINISHED, STOPPED or FAILED
};
// Posts each notice to the history writer and empties the list: after the
// rows that the download's end posted before, the snapshot shows the end
// and the end callback is called, on the writer's thread. So a host that
// hears of an end finds its rows (the finished row, the running row left)
// written.
void DeliverEnds(std::vector<EndNotice>* notices);

// The list's refill after ends. On a reader job's thread (MarkReaderJob) an
// end does not refill the list at once: a burst of ends refills it once,
// kEndQuietMs after the last end of the burst and at most kEndLatestMs after
// its first. Elsewhere an end refills it at once.
constexpr int64_t kEndQuietMs = 100;
constexpr int64_t kEndLatestMs = 1000;
void MarkReaderJob();
// When (NowMs) the refill that ends asked for is due; 0 when none is waiting.
// Read without ccs, to bound a reader job's wait.
int64_t RefillDueMs();
// The refill that ends asked for, if due by now (or at once when now_anyway);
// takes the turns' lock.
void RefillIfDue(bool now_anyway) TARNEL_EXCLUDES(Engine::Turns());

// Holds a CSWrapper for its scope.
class TARNEL_SCOPED_CAPABILITY ScopedCs {
 public:
  explicit ScopedCs(CSWrapper& cs) TARNEL_ACQUIRE(cs) : cs_(cs) { cs_.Lock(); }
  ~ScopedCs() TARNEL_RELEASE() { cs_.Unlock(); }
  ScopedCs(const ScopedCs&) = delete;
  ScopedCs& operator=(const ScopedCs&) = delete;

 private:
  CSWrapper& cs_;
};

}  // namespace tarnel_reader

#endif  // TARNEL_READER_TASK_TURN_H
