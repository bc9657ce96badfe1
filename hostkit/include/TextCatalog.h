// TextCatalog: a host's texts for people in the user's language: English,
// or Simplified Chinese when the language library's rule (the locale
// environment, read at each call) says Chinese, as the engine's captions and
// error boxes do.
//
// A text is looked up by its English, so a call site reads as the English it
// shows, and a text with no entry (a server's or the engine's text, a file
// name) comes back as it was given. A host's catalog names the kit's shared
// one (Shared()) as the next to look in, so that the texts every host shows
// alike (why a download failed, the start queue's notices) are written once.
// Each Chinese entry keeps its English one's printf conversions (or Qt's %1,
// %2 places) in the same order.
//
// Thread safety: a catalog is constant once made; any thread may call it.
#ifndef TARNEL_HOSTKIT_TEXT_CATALOG_H
#define TARNEL_HOSTKIT_TEXT_CATALOG_H

#include <stdarg.h>
#include <stddef.h>

#include <string>
#include <unordered_map>

namespace hostkit {

struct TextEntry {
  const char* english;
  const char* chinese;
};

class TextCatalog {
 public:
  // count entries, which live as long as the program; next (borrowed, for
  // as long as this catalog) is asked for a text these entries lack, or null.
  TextCatalog(const TextEntry* entries, size_t count, const TextCatalog* next);
  TextCatalog(const TextCatalog&) = delete;
  TextCatalog& operator=(const TextCatalog&) = delete;

  // This catalog's own entries (not next's).
  const TextEntry* Entries(size_t* count) const;

  // english in the user's language: its Chinese entry here or in the next
  // catalogs, or english itself. The result lives as long as english does,
  // or as the program for an entry.
  const char* Tr(const char* english) const __attribute__((format_arg(2)));
  std::string Tr(const std::string& english) const;
  // printf into a string with the user's language's form of english_format.
  std::string Format(const char* english_format, ...) const __attribute__((format(printf, 2, 3)));
  std::string VFormat(const char* english_format, va_list args) const;

  // True when the hosts speak Chinese now.
  static bool SpeaksChinese();
  // The texts that every host shows alike: see HostTexts.
  static const TextCatalog& Shared();

 private:
  // english's Chinese entry here or further on, null when there is none.
  const char* Chinese(const char* english) const;

  const TextEntry* const entries_;
  const size_t count_;
  const TextCatalog* const next_;
  std::unordered_map<std::string, const char*> chinese_;  // by English; made once
};

}  // namespace hostkit

#endif  // TARNEL_HOSTKIT_TEXT_CATALOG_H
