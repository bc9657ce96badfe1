// Internal: the loop that runs a split download's connections in the
// engine: turns of the reader jobs, asked for through the waiter's
// readiness set, its queue and its times, under keys of the download's slot.
#ifndef TARNEL_READER_SPLIT_LOOP_H
#define TARNEL_READER_SPLIT_LOOP_H

#include <memory>

#include "download/split_download.h"

namespace tarnel_reader {

// The loop of the split download of the task in slot index.
std::unique_ptr<SplitLoop> MakeSplitLoop(int index);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_SPLIT_LOOP_H
