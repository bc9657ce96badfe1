/*
 * Turns byte counts into short texts by dividing by 1024 until the value fits its unit, with TiB
 * as the last; speeds and "done of total" texts are built on the same function.
 */
#include "unit_text.h"

#include <QLocale>

#include "desktop_text.h"

namespace tarnel_desktop {

QString BytesText(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return QString("%1 B").arg(bytes);
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  // What rounds up to the next unit is shown in it (1 048 575 B: 1.0 MiB).
  if (value >= 1023.95 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return QLocale().toString(value, 'f', 1) + " " + kUnits[unit];
}

// Zero, negative and NaN speeds all fail the comparison and read "0 B/s", so the cast never sees a
// negative value.
QString SpeedText(double bytes_per_second) {
  return BytesText(bytes_per_second > 0 ? static_cast<uint64_t>(bytes_per_second) : 0) + "/s";
}

QString DoneOfText(int64_t done, int64_t total) {
  if (done >= 0 && total >= 0)
    return Tr("%1 of %2")
        .arg(BytesText(static_cast<uint64_t>(done)), BytesText(static_cast<uint64_t>(total)));
  if (total >= 0) return BytesText(static_cast<uint64_t>(total));
  if (done >= 0) return BytesText(static_cast<uint64_t>(done));
  return QString();
}

}  // namespace tarnel_desktop
