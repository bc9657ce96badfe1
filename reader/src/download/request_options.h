// Internal: a host's request options (TarnelRequestOptions) as the walk's.
#ifndef TARNEL_READER_REQUEST_OPTIONS_H
#define TARNEL_READER_REQUEST_OPTIONS_H

#include "MultiTaskDown.h"
#include "download/redirect_walk.h"

namespace tarnel_reader {

// Puts options' fields and receive time-out into *walk; null options are
// none. False, with *why, for an option that is refused.
bool ReadRequestOptions(const TarnelRequestOptions* options, WalkOptions* walk, TarnelFailure* why);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_REQUEST_OPTIONS_H
