/*
 * Writes speed limits, in plain KiB/s below 1024 and through SpeedText() from there (1536 gives
 * 1.5 MiB/s), and converts date-times to and from text.
 */
#include "units.h"

#include <QLocale>

namespace tarnel_desktop {

QString LimitText(int kib_per_second) {
  if (kib_per_second < 1024) return QString::number(kib_per_second) + " KiB/s";
  return SpeedText(static_cast<double>(kib_per_second) * 1024);
}

QString DateTimeText(const QDateTime& when) {
  return QLocale().toString(when, QLocale::ShortFormat);
}

QDateTime RowDateTime(const QString& text) {
  return QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd-HH-mm"));
}

}  // namespace tarnel_desktop
