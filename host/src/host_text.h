// tarndown's own messages in the user's language: English, or Simplified
// Chinese when the language library's rule (the locale environment, read at
// each call) says Chinese, as the engine's captions and error boxes do.
//
// A message is looked up by its English text, so a call site reads as the
// English it prints, and a text with no Chinese entry (a server's or the
// engine's text, a file name) comes back as it was given. Each Chinese entry
// keeps its English one's printf conversions in the same order; a unit test
// checks that for the whole catalog.
//
// Translated: every text for people (usage and --help, errors, probe's and
// link's labels, "saved ...", the notices, the running table's own words).
// Not translated: data (links, paths, file names, numbers and their units
// "KB", "/s", time-left texts such as "1:02:03"), texts that come from
// servers, the engine (its cause texts; its captions and error boxes are
// already in the language) or errno, option and command names, and the
// shape scripts key on: the "tarndown: " prefix of every error, the
// "--version" line. Scripts that read probe's or get's lines should run
// with LANG=C (or LC_ALL=C), as with any localised tool.
//
// Thread safety: the catalog is constant; any thread may call these.
#ifndef TARNDOWN_HOST_TEXT_H
#define TARNDOWN_HOST_TEXT_H

#include <stddef.h>

#include <string>

#include "TextCatalog.h"

namespace tarndown {

// tarndown's own catalog, which looks in the host kit's shared one (see
// TextCatalog.h) for the texts it lacks; it lives as long as the program.
const hostkit::TextCatalog& Catalog();

// english in the user's language: its Chinese entry, or english itself (also
// for a text that is not in the catalog). The result lives as long as
// english does, or as the program for an entry.
const char* Tr(const char* english) __attribute__((format_arg(1)));
std::string Tr(const std::string& english);

// printf into a string with the user's language's form of english_format.
std::string Format(const char* english_format, ...) __attribute__((format(printf, 1, 2)));

// The usage texts of tarndown and of tarndown get, in English; the catalog
// holds their Chinese next to them, so that the two are edited together.
extern const char kMainUsage[];
extern const char kGetUsage[];
extern const char kResumeUsage[];
// Each other command's --help.
extern const char kListHelp[];
extern const char kRemoveHelp[];
extern const char kProbeHelp[];
extern const char kLinkHelp[];
extern const char kZipHelp[];
extern const char kUnzipHelp[];

}  // namespace tarndown

#endif  // TARNDOWN_HOST_TEXT_H
