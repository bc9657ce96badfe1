// The thread's last error, as GetLastError reports it.
#include "winport.h"

namespace {
thread_local DWORD t_last_error = ERROR_SUCCESS;
}

extern "C" {

DWORD GetLastError(void) { return t_last_error; }

void SetLastError(DWORD code) { t_last_error = code; }

}  // extern "C"
