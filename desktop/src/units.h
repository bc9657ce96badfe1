// The window's figures in one unit system: bytes in B, KiB, MiB, GiB and
// TiB (powers of 1024), speeds with "/s", and dates and times in the
// locale's own short format.
#ifndef TARNEL_DESKTOP_UNITS_H
#define TARNEL_DESKTOP_UNITS_H

#include <stdint.h>

#include <QDateTime>
#include <QString>

namespace tarnel_desktop {

// "0 B", "999 B", "1.0 KiB", "12.3 MiB", "4.00 GiB": below 10 of a unit two
// decimals for GiB and TiB, else one; plain bytes without decimals.
QString BytesText(uint64_t bytes);
// BytesText(bytes_per_second) + "/s".
QString SpeedText(double bytes_per_second);
// A speed limit given in KiB/s: "512 KiB/s", "1.5 MiB/s".
QString LimitText(int kib_per_second);
// The locale's short date and time.
QString DateTimeText(const QDateTime& when);

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_UNITS_H
