// Reading .netrc: words, the entries they make, and the entry of a host.
#include "download/netrc.h"

#include <stdio.h>

#include <memory>

#include "winport.h"

namespace tarnel_reader {
namespace {

constexpr size_t kMaxNetrcBytes = 1024 * 1024;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// A forward-only cursor over the text: each call resumes where the last one stopped. It holds a
// reference, so the text must outlive it.
class Words {
 public:
  explicit Words(const std::string& text) : text_(text) {}

  // The next word; false at the end.
  bool Next(std::string* word, bool* quoted = nullptr) {
    while (at_ < text_.size() && Blank(text_[at_])) ++at_;
    if (at_ >= text_.size()) return false;
    word->clear();
    // Lets the caller tell a quoted "#x" from the start of a comment.
    if (quoted != nullptr) *quoted = text_[at_] == '"';
    if (text_[at_] == '"') {
      ++at_;
      while (at_ < text_.size() && text_[at_] != '"') {
        // A backslash drops out and the next character is taken as it is, so a\"b inside quotes
        // gives a"b; a backslash that ends the text is kept.
        if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
        word->push_back(text_[at_++]);
      }
      if (at_ < text_.size()) ++at_;  // the closing quote
      // True even for "", so an empty quoted value still counts as a word.
      return true;
    }
    while (at_ < text_.size() && !Blank(text_[at_])) word->push_back(text_[at_++]);
    return true;
  }

  void SkipLine() {
    while (at_ < text_.size() && text_[at_] != '\n') ++at_;
  }

  // A macro's lines run to the first empty line.
  void SkipMacro() {
    // The rest of the "macdef" line, the macro's name included, goes first.
    SkipLine();
    while (at_ < text_.size()) {
      ++at_;  // the line end
      size_t end = text_.find('\n', at_);
      std::string line =
          text_.substr(at_, end == std::string::npos ? std::string::npos : end - at_);
      // A line of only spaces, tabs or a CR counts as empty, so CR LF files end their macros too.
      if (line.find_first_not_of(" \t\r") == std::string::npos) return;
      if (end == std::string::npos) {
        at_ = text_.size();
        return;
      }
      at_ = end;
    }
  }

 private:
  const std::string& text_;
  size_t at_ = 0;
};

}  // namespace

std::vector<NetrcEntry> ParseNetrc(const std::string& text) {
  std::vector<NetrcEntry> entries;
  Words words(text);
  bool in_entry = false;  // the words go to entries.back()
  std::string word;
  bool quoted = false;
  while (words.Next(&word, &quoted)) {
    if (!quoted && !word.empty() && word[0] == '#') {
      words.SkipLine();
    } else if (word == "machine") {
      NetrcEntry entry;
      // A "machine" with no name after it adds no entry.
      if (!words.Next(&entry.machine)) break;
      entries.push_back(entry);
      in_entry = true;
    } else if (word == "default") {
      NetrcEntry entry;
      entry.is_default = true;
      entries.push_back(entry);
      in_entry = true;
    } else if (word == "macdef") {
      words.SkipMacro();
      in_entry = false;
    } else if (in_entry && (word == "login" || word == "password" || word == "account")) {
      // The value is read before its keyword is looked at, so a password such as "machine" or "#1"
      // is not taken for a keyword or comment, and an account's value is used up.
      std::string value;
      if (!words.Next(&value)) break;
      if (word == "login") entries.back().login = value;
      if (word == "password") entries.back().password = value;
    } else {
      in_entry = false;
    }
  }
  return entries;
}

const NetrcEntry* NetrcEntryFor(const std::vector<NetrcEntry>& entries, const std::string& host) {
  const NetrcEntry* fallback = nullptr;
  for (const NetrcEntry& entry : entries) {
    if (entry.is_default) {
      // Only remembered: a "machine" further down still wins over it.
      if (fallback == nullptr) fallback = &entry;
    } else if (_stricmp(entry.machine.c_str(), host.c_str()) == 0) {
      // The pointer leads into entries, and holds only while that vector lives unchanged.
      return &entry;
    }
  }
  return fallback;
}

std::vector<NetrcEntry> ReadNetrcFile(const std::string& path) {
  struct FileClose {
    void operator()(FILE* file) const { fclose(file); }
  };
  std::unique_ptr<FILE, FileClose> file(fopen(path.c_str(), "rb"));
  if (!file) return {};
  std::string text;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof(buffer), file.get())) > 0;) {
    text.append(buffer, got);
    // Checked after each block, so text never outgrows the limit by more than one buffer.
    if (text.size() > kMaxNetrcBytes) return {};
  }
  return ParseNetrc(text);
}

}  // namespace tarnel_reader
