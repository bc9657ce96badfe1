#include "TextCatalog.h"

#include <stdio.h>

#include "language_rule.h"
#include "shared_texts.h"

namespace hostkit {

TextCatalog::TextCatalog(const TextEntry* entries, size_t count, const TextCatalog* next)
    : entries_(entries), count_(count), next_(next) {
  for (size_t i = 0; i < count; ++i) chinese_.emplace(entries[i].english, entries[i].chinese);
}

const TextEntry* TextCatalog::Entries(size_t* count) const {
  *count = count_;
  return entries_;
}

const char* TextCatalog::Chinese(const char* english) const {
  for (const TextCatalog* catalog = this; catalog != nullptr; catalog = catalog->next_) {
    auto found = catalog->chinese_.find(english);
    if (found != catalog->chinese_.end()) return found->second;
  }
  return nullptr;
}

const char* TextCatalog::Tr(const char* english) const {
  if (english == nullptr || !SpeaksChinese()) return english;
  const char* chinese = Chinese(english);
  return chinese != nullptr ? chinese : english;
}

std::string TextCatalog::Tr(const std::string& english) const {
  if (!SpeaksChinese()) return english;
  const char* chinese = Chinese(english.c_str());
  return chinese != nullptr ? std::string(chinese) : english;
}

std::string TextCatalog::Format(const char* english_format, ...) const {
  va_list args;
  va_start(args, english_format);
  std::string out = VFormat(english_format, args);
  va_end(args);
  return out;
}

std::string TextCatalog::VFormat(const char* english_format, va_list args) const {
  const char* format = Tr(english_format);
  va_list again;
  va_copy(again, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int length = vsnprintf(nullptr, 0, format, args);
  std::string out;
  if (length > 0) {
    out.resize(static_cast<size_t>(length) + 1);
    vsnprintf(&out[0], out.size(), format, again);
    out.resize(static_cast<size_t>(length));
  }
#pragma GCC diagnostic pop
  va_end(again);
  return out;
}

bool TextCatalog::SpeaksChinese() { return tarnel_language::SystemIsChinese(); }

const TextCatalog& TextCatalog::Shared() {
  static const TextCatalog* const shared = [] {
    size_t count = 0;
    const TextEntry* entries = SharedTextEntries(&count);
    return new TextCatalog(entries, count, nullptr);
  }();
  return *shared;
}

}  // namespace hostkit
