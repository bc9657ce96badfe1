// The texts of logins that come from outside: a 401's WWW-Authenticate
// lines, the Digest answer made to the challenge chosen among them, and a
// .netrc file. Input: a head, NUL, a .netrc text.
#include <string>
#include <vector>

#include "download/netrc.h"
#include "fuzz_input.h"
#include "http/auth_challenge.h"
#include "http/digest_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = tarnel_fuzz::SplitAtNul(data, size, 2);
  const std::string head = "HTTP/1.1 401 Unauthorized\r\n" + parts[0];
  const std::string netrc = parts.size() > 1 ? parts[1] : std::string();

  const std::vector<tarnel_reader::AuthChallenge> challenges =
      tarnel_reader::ChallengesOfHead(head);
  for (const auto& challenge : challenges) {
    FUZZ_CHECK(!challenge.scheme.empty());
    for (char c : challenge.scheme) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }
  const tarnel_reader::AuthChallenge* chosen = tarnel_reader::ChosenChallenge(challenges);
  if (chosen != nullptr && chosen->scheme == "digest") {
    tarnel_reader::DigestRequest request;
    request.user = "user\r\nX: y";
    request.password = "pw";
    request.method = "GET";
    request.uri = "/x";
    request.cnonce = "c";
    const std::string line = tarnel_reader::DigestAuthorizationLine(*chosen, request);
    FUZZ_CHECK(!line.empty());
    // One field line, whatever the server's values held.
    FUZZ_CHECK(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0);
    FUZZ_CHECK(line.find_first_of(std::string("\r\n\0", 3)) == line.size() - 2);
  }

  const std::vector<tarnel_reader::NetrcEntry> entries = tarnel_reader::ParseNetrc(netrc);
  FUZZ_CHECK(entries.size() <= netrc.size());
  for (const auto& entry : entries) {
    if (entry.is_default) FUZZ_CHECK(entry.machine.empty());
  }
  return 0;
}
