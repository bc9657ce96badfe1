#include "sqlite_status.h"

#include <sqlite3.h>

namespace tarnel_taskdb {

DbStatus StatusOf(int sqlite_code) {
  // Extended codes carry the primary code in their low byte.
  switch (sqlite_code & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
      return DbStatus::kOk;
    case SQLITE_ROW:
      return DbStatus::kRow;
    default:
      return DbStatus::kError;
  }
}

}  // namespace tarnel_taskdb
