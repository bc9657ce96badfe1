// The date-time text of the doneday columns.
#ifndef TARNEL_TASKDB_DONE_DAY_TEXT_H
#define TARNEL_TASKDB_DONE_DAY_TEXT_H

#include <time.h>

namespace tarnel_taskdb {

constexpr int kDoneDayTextSize = 64;

// "20YY-MM-DD-hh-mm" from a broken-down local time: the year modulo 100 after
// a fixed "20", every field two digits with a leading zero, no seconds. For
// 9 January 2014 at 06:39 it is "2014-01-09-06-39".
void FormatDoneDay(const tm& time, char (&text)[kDoneDayTextSize]);

}  // namespace tarnel_taskdb

#endif  // TARNEL_TASKDB_DONE_DAY_TEXT_H
