// Internal: the challenges of a 401 answer (WWW-Authenticate, RFC 9110
// section 11.6.1), read from its head, and the one the engine answers.
#ifndef TARNEL_READER_AUTH_CHALLENGE_H
#define TARNEL_READER_AUTH_CHALLENGE_H

#include <map>
#include <string>
#include <vector>

namespace tarnel_reader {

// One challenge: its scheme in lower case ("basic", "digest") and its
// parameters by lower-case name, quoted values unquoted (the first of a
// repeated name counts); token68 holds a value that is not a parameter list.
struct AuthChallenge {
  std::string scheme;
  std::map<std::string, std::string> params;
  std::string token68;
  // The parameter name's value, "" when absent.
  std::string Param(const std::string& name) const;
};

// The challenges of one field value, in order. Parameters of a challenge
// may be split among list elements ("Digest realm=\"a\", nonce=\"b\"" is one
// challenge); a malformed parameter ends its challenge's reading, never the
// list's.
std::vector<AuthChallenge> ParseChallenges(const std::string& value);

// The challenges of every WWW-Authenticate line of a response head (names
// at the start of a line, without regard to case; folded lines joined).
std::vector<AuthChallenge> ChallengesOfHead(const std::string& head);

// The scheme the engine answers among challenges: Digest with an algorithm
// it computes (SHA-512-256, SHA-256, MD5 and their -sess forms) and a qop of
// "auth" or none, strongest first, else Basic; null when there is none.
const AuthChallenge* ChosenChallenge(const std::vector<AuthChallenge>& challenges);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_AUTH_CHALLENGE_H
