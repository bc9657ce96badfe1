// Reading WWW-Authenticate: a comma list of challenges, each a scheme and
// either a token68 or a list of parameters (RFC 9110 section 11.6.1).
#include "http/auth_challenge.h"

#include <ctype.h>
#include <string.h>

#include "http/digest_response.h"
#include "winport.h"

namespace tarnel_reader {
namespace {

bool IsTokenChar(char c) {
  return isalnum(static_cast<unsigned char>(c)) || strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken68Char(char c) {
  return isalnum(static_cast<unsigned char>(c)) || strchr("-._~+/", c) != nullptr;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// Walks one field value.
class ChallengeReader {
 public:
  explicit ChallengeReader(const std::string& value) : text_(value) {}

  std::vector<AuthChallenge> Read() {
    std::vector<AuthChallenge> out;
    for (;;) {
      SkipSeparators();
      if (at_ >= text_.size()) break;
      std::string token = Token();
      if (token.empty()) {
        SkipElement();  // not a token: this element says nothing
        continue;
      }
      SkipBlanks();
      if (at_ < text_.size() && text_[at_] == '=' && !out.empty() && !broken_) {
        // A parameter of the challenge before.
        ++at_;
        SkipBlanks();
        std::string value;
        if (!Value(&value)) {
          broken_ = true;
          SkipElement();
          continue;
        }
        out.back().params.emplace(Lower(token), value);
        continue;
      }
      if (at_ < text_.size() && text_[at_] == '=') {
        SkipElement();
        continue;
      }
      AuthChallenge challenge;
      challenge.scheme = Lower(token);
      broken_ = false;
      // A token68 stands alone behind the scheme: it runs to the list's
      // next comma and ends in "="s only.
      size_t start = at_;
      while (at_ < text_.size() && IsToken68Char(text_[at_])) ++at_;
      size_t end = at_;
      while (at_ < text_.size() && text_[at_] == '=') ++at_;
      size_t after = at_;
      SkipBlanks();
      if (end > start && (at_ >= text_.size() || text_[at_] == ',')) {
        // "Negotiate abc==": what follows is the next challenge.
        challenge.token68 = text_.substr(start, after - start);
      } else {
        at_ = start;
      }
      out.push_back(challenge);
    }
    return out;
  }

 private:
  void SkipBlanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  void SkipSeparators() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == ','))
      ++at_;
  }
  // To the next comma outside a quoted string.
  void SkipElement() {
    bool quoted = false;
    for (; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (quoted && c == '\\') {
        ++at_;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        return;
      }
    }
  }
  std::string Token() {
    size_t start = at_;
    while (at_ < text_.size() && IsTokenChar(text_[at_])) ++at_;
    return text_.substr(start, at_ - start);
  }
  // A token or a quoted string, its escapes undone, then blanks and the end
  // of the element.
  bool Value(std::string* value) {
    if (at_ < text_.size() && text_[at_] == '"') {
      ++at_;
      for (;;) {
        if (at_ >= text_.size()) return false;
        char c = text_[at_++];
        if (c == '"') break;
        if (c == '\\') {
          if (at_ >= text_.size()) return false;
          c = text_[at_++];
        }
        value->push_back(c);
      }
    } else {
      *value = Token();
      if (value->empty()) return false;
    }
    SkipBlanks();
    return at_ >= text_.size() || text_[at_] == ',';
  }

  const std::string& text_;
  size_t at_ = 0;
  bool broken_ = false;  // the current challenge's parameters stopped being readable
};

}  // namespace

std::string AuthChallenge::Param(const std::string& name) const {
  auto found = params.find(name);
  return found == params.end() ? std::string() : found->second;
}

std::vector<AuthChallenge> ParseChallenges(const std::string& value) {
  return ChallengeReader(value).Read();
}

std::vector<AuthChallenge> ChallengesOfHead(const std::string& head) {
  static const char kName[] = "www-authenticate:";
  constexpr size_t kNameLength = sizeof(kName) - 1;
  std::vector<std::string> values;
  bool in_field = false;           // the line before was one of them: a fold continues it
  size_t start = head.find('\n');  // the status line is no field
  while (start != std::string::npos && start + 1 < head.size()) {
    ++start;
    size_t end = head.find('\n', start);
    std::string line =
        head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (in_field) values.back() += " " + line;
    } else if (line.size() >= kNameLength && _strnicmp(line.c_str(), kName, kNameLength) == 0) {
      values.push_back(line.substr(kNameLength));
      in_field = true;
    } else {
      in_field = false;
    }
    start = end;
  }
  std::vector<AuthChallenge> out;
  for (const std::string& value : values) {
    for (AuthChallenge& challenge : ParseChallenges(value)) out.push_back(std::move(challenge));
  }
  return out;
}

const AuthChallenge* ChosenChallenge(const std::vector<AuthChallenge>& challenges) {
  const AuthChallenge* best = nullptr;
  int best_strength = 0;
  for (const AuthChallenge& challenge : challenges) {
    // Basic counts least: a Digest the engine can answer never sends the
    // password itself.
    const int strength = challenge.scheme == "digest"  ? DigestStrength(challenge)
                         : challenge.scheme == "basic" ? 1
                                                       : 0;
    if (strength > best_strength) {
      best = &challenge;
      best_strength = strength;
    }
  }
  return best;
}

}  // namespace tarnel_reader
