// The entries of the kit's shared catalog (TextCatalog::Shared).
#ifndef TARNEL_HOSTKIT_SHARED_TEXTS_H
#define TARNEL_HOSTKIT_SHARED_TEXTS_H

#include <stddef.h>

#include "TextCatalog.h"

namespace hostkit {

// Constant entries that live as long as the program.
const TextEntry* SharedTextEntries(size_t* count);

}  // namespace hostkit

#endif  // TARNEL_HOSTKIT_SHARED_TEXTS_H
