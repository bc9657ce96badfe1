#include "done_day_text.h"

#include <stdio.h>

namespace tarnel_taskdb {

void FormatDoneDay(const tm& time, char (&text)[kDoneDayTextSize]) {
  // tm_year counts from 1900; years before it would give a negative remainder.
  int year = ((time.tm_year % 100) + 100) % 100;
  snprintf(text, sizeof text, "20%02d-%02d-%02d-%02d-%02d", year, time.tm_mon + 1, time.tm_mday,
           time.tm_hour, time.tm_min);
}

}  // namespace tarnel_taskdb
