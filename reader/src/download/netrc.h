// Internal: the .netrc file (the format of ftp(1), as curl and wget read
// it): machines with the login and password to use there.
#ifndef TARNEL_READER_NETRC_H
#define TARNEL_READER_NETRC_H

#include <string>
#include <vector>

namespace tarnel_reader {

struct NetrcEntry {
  std::string machine;  // "" for the default entry
  bool is_default = false;
  std::string login;
  std::string password;
};

// The entries of a .netrc text, in order: "machine NAME" or "default" begins
// one, "login", "password" and "account" take the next word ("account" is
// dropped), "macdef NAME" and its lines up to the next empty line are
// skipped, and "#" before a keyword comments out the rest of the line.
// Words are separated by blanks and line ends; a word in double quotes may
// hold them, with "\" escaping the next character. Nothing after an
// unknown word counts until the next "machine" or "default".
std::vector<NetrcEntry> ParseNetrc(const std::string& text);

// The entry for host: the first "machine" of that name (without regard to
// case), else the "default" entry; null when neither is there.
const NetrcEntry* NetrcEntryFor(const std::vector<NetrcEntry>& entries, const std::string& host);

// The entries of the file at path; none when it cannot be read, or holds
// more than 1 MiB.
std::vector<NetrcEntry> ReadNetrcFile(const std::string& path);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_NETRC_H
