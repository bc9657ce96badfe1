#include "units.h"

#include <QLocale>
#include <cmath>

namespace tarnel_desktop {

QString BytesText(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return QString::number(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit + 1 < 5) {
    value /= 1024;
    ++unit;
  }
  // Rounding up to the next unit is shown in that unit (1023.96 KiB is 1.0 MiB).
  if (std::round(value * 10) / 10 >= 1024 && unit + 1 < 5) {
    value /= 1024;
    ++unit;
  }
  const int decimals = unit >= 2 && value < 10 ? 2 : 1;
  return QLocale().toString(value, 'f', decimals) + " " + kUnits[unit];
}

QString SpeedText(double bytes_per_second) {
  if (!(bytes_per_second > 0)) return BytesText(0) + "/s";
  return BytesText(static_cast<uint64_t>(bytes_per_second)) + "/s";
}

QString LimitText(int kib_per_second) {
  if (kib_per_second < 1024) return QString::number(kib_per_second) + " KiB/s";
  return SpeedText(static_cast<double>(kib_per_second) * 1024);
}

QString DateTimeText(const QDateTime& when) {
  return QLocale().toString(when, QLocale::ShortFormat);
}

}  // namespace tarnel_desktop
