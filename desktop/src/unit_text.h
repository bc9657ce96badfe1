// Byte counts and speeds in one unit system (B, KiB, MiB, GiB, TiB and
// "/s"), with the locale's decimal sign, for the window's own texts.
#ifndef TARNEL_DESKTOP_UNIT_TEXT_H
#define TARNEL_DESKTOP_UNIT_TEXT_H

#include <stdint.h>

#include <QString>

namespace tarnel_desktop {

// "512 B", "1.5 KiB", "23.4 MiB".
QString BytesText(uint64_t bytes);
QString SpeedText(double bytes_per_second);
// "1.5 MiB of 4.0 MiB"; "1.5 MiB" when the whole is unknown; "" when
// neither is known.
QString DoneOfText(int64_t done, int64_t total);

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_UNIT_TEXT_H
