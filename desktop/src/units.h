// The window's own figures beyond bytes and speeds (unit_text.h): speed
// limits given in KiB/s, and dates and times in the locale's own short
// format.
#ifndef TARNEL_DESKTOP_UNITS_H
#define TARNEL_DESKTOP_UNITS_H

#include <QDateTime>
#include <QString>

#include "unit_text.h"

namespace tarnel_desktop {

// A speed limit given in KiB/s: "512 KiB/s", "1.5 MiB/s".
QString LimitText(int kib_per_second);
// The locale's short date and time.
QString DateTimeText(const QDateTime& when);
// The local date and time a history row's text ("2027-01-04-22-33", to the
// minute) gives; invalid for a text of another form.
QDateTime RowDateTime(const QString& text);

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_UNITS_H
