// Internal: the engine's steady clock and its shut-down flag, read by every
// floor above.
#ifndef TARNEL_READER_CLOCK_H
#define TARNEL_READER_CLOCK_H

#include <stdint.h>

namespace tarnel_reader {

// Milliseconds of a steady clock.
int64_t NowMs();

// Set by MultiUnInitialize: turns end as failed before their next read and
// reader jobs stop taking turns. Cleared by MultiInitialize.
bool ShutdownRequested();
void SetShutdownRequested(bool requested);

// A body chunk: at most kChunkRead bytes per read into kChunkBufferSize bytes.
constexpr int kChunkBufferSize = 4096;
constexpr int kChunkRead = kChunkBufferSize - 1;

}  // namespace tarnel_reader

#endif  // TARNEL_READER_CLOCK_H
