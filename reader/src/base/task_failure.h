// Internal: the causes of refused starts and of the ends of downloads, and
// the host's end callback.
#ifndef TARNEL_READER_TASK_FAILURE_H
#define TARNEL_READER_TASK_FAILURE_H

#include <stdint.h>

#include <string>

#include "MultiTaskDown.h"

namespace tarnel_reader {

// A failure of cause with detail, and text, or the cause's own text when
// text is empty.
TarnelFailure MakeFailure(TarnelCause cause, int32_t detail = 0, const std::string& text = "");
// The cause of a connection that could not be made, from its Windows
// Sockets code (a failed look-up, a refusal, a time-out, another error).
TarnelFailure SocketFailure(int code);

// The calling thread's last start.
void SetLastStartError(const TarnelFailure& failure);
// The delay a refused answer's Retry-After asked for, for GetLastRetryAfter:
// seconds as RetryAfterSeconds reads them (http/retry_after.h), -1 for none.
// Set with every start's cause.
void SetLastRetryAfter(int64_t seconds);
int64_t LastRetryAfter();
// What the calling thread's last start that succeeded placed in the table.
void SetLastStart(const char* url, const char* save_path, int64_t length);
// The id of the calling thread's last start, placed or refused.
void SetLastStartId(uint64_t id);

// Calls the host's end callback, if one is set.
void NotifyEnd(const char* url, const char* save_path, bool completed, const TarnelFailure& how);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_TASK_FAILURE_H
