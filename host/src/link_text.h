// Links as users paste them: other download tools' wrapped forms, and links
// inside a piece of text.
#ifndef TARNDOWN_LINK_TEXT_H
#define TARNDOWN_LINK_TEXT_H

#include <string>

namespace tarndown {

// The plain link that a thunder://, Flashget://, qqdl:// or fs2you:// link
// carries (unwrapping nested forms too), or link itself when it is not
// wrapped. Empty when a wrapped link does not decode.
std::string UnwrapLink(const std::string& link);

// True for a link the engine downloads: http:// or https:// (any case) and
// something after it.
bool IsDownloadable(const std::string& link);

// The first link of a known scheme in text, with its letters as they stand in
// text. Empty when there is none.
std::string FirstLinkIn(const std::string& text);

// The system's own kivo:// form of link, empty when it has none.
std::string KivoLink(const std::string& link);

// link without its "user:password@", for showing it: a password typed into
// a link is never printed back.
std::string WithoutUserinfo(const std::string& link);

}  // namespace tarndown

#endif  // TARNDOWN_LINK_TEXT_H
