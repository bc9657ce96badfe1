// The catalog of the side list's, the details pane's, the queue's and the
// settings' texts (see desktop_text.h), which the window's catalog looks in
// after its own entries.
#ifndef TARNEL_DESKTOP_ORGANIZER_TEXT_H
#define TARNEL_DESKTOP_ORGANIZER_TEXT_H

#include "TextCatalog.h"

namespace tarnel_desktop {

const hostkit::TextCatalog& OrganizerCatalog();

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_ORGANIZER_TEXT_H
