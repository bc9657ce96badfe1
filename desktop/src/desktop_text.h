// The window's own texts in the user's language: English, or Simplified
// Chinese when the language library's rule (the locale environment, read at
// each call) says Chinese, as the engine's captions and error boxes do.
//
// A text is looked up by its English, in the window's catalog and then in
// the host kit's shared one (TextCatalog.h); one with no entry (a server's
// or the engine's text, a file name) comes back as given. Entries keep their
// English's %1, %2 places. The catalog is constant: any thread may call.
#ifndef TARNEL_DESKTOP_DESKTOP_TEXT_H
#define TARNEL_DESKTOP_DESKTOP_TEXT_H

#include <stddef.h>

#include <QString>

#include "TextCatalog.h"

namespace tarnel_desktop {

// The window's own catalog; it lives as long as the program.
const hostkit::TextCatalog& Catalog();

QString Tr(const char* english);

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_DESKTOP_TEXT_H
