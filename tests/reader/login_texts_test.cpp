// The texts of logins: the challenges of a 401 and the one answered, Digest
// answers against RFC 7616's own examples, and .netrc files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/netrc.h"
#include "http/auth_challenge.h"
#include "http/digest_response.h"

namespace {

using tarnel_reader::AuthChallenge;
using tarnel_reader::ChallengesOfHead;
using tarnel_reader::ChosenChallenge;
using tarnel_reader::DigestAuthorizationLine;
using tarnel_reader::DigestRequest;
using tarnel_reader::NetrcEntry;
using tarnel_reader::NetrcEntryFor;
using tarnel_reader::ParseChallenges;
using tarnel_reader::ParseNetrc;

// A challenge list as "scheme{name=value;...}" per challenge, for tables.
std::string Shown(const std::vector<AuthChallenge>& challenges) {
  std::string out;
  for (const AuthChallenge& c : challenges) {
    out += c.scheme + "{";
    // The "#" sets a token68 apart from a parameter, so "Negotiate abc+/==" shows as
    // "negotiate{#abc+/==;}".
    if (!c.token68.empty()) out += "#" + c.token68 + ";";
    // The parameters come out in the order params iterates, which the tables expect to be by name:
    // "Digest realm=r, nonce=n" shows as "digest{nonce=n;realm=r;}", whatever order the server
    // wrote them in.
    for (const auto& param : c.params) out += param.first + "=" + param.second + ";";
    out += "}";
  }
  return out;
}

// The expected texts also fix the letter case: schemes and parameter names are lowered ("REALM"
// becomes "realm"), while values keep theirs ("UTF-8"). Input without any element, empty or only
// commas, gives an empty list rather than an unnamed challenge.
TEST(AuthChallengeParse, ReadsListsOfChallengesAndParameters) {
  struct Case {
    const char* value;
    const char* challenges;
  } const cases[] = {
      {"Basic realm=\"files\"", "basic{realm=files;}"},
      {"basic REALM=files, charset=\"UTF-8\"", "basic{charset=UTF-8;realm=files;}"},
      // Two challenges in one list, the second's parameters after commas.
      {"Basic realm=\"a\", Digest realm=\"b\", nonce=\"n1\", qop=\"auth,auth-int\"",
       "basic{realm=a;}digest{nonce=n1;qop=auth,auth-int;realm=b;}"},
      // Quoted strings keep commas, and undo their escapes.
      {"Digest realm=\"a, \\\"b\\\"\", nonce=x", "digest{nonce=x;realm=a, \"b\";}"},
      // Blanks around "=", empty elements.
      {"Digest realm = \"r\" ,, nonce= n", "digest{nonce=n;realm=r;}"},
      // A token68 stands alone.
      {"Negotiate abc+/==, Basic realm=x", "negotiate{#abc+/==;}basic{realm=x;}"},
      {"Bearer", "bearer{}"},
      // The first of a repeated parameter counts.
      {"Basic realm=one, realm=two", "basic{realm=one;}"},
      // A quoted string left open ends the challenge's parameters.
      {"Basic realm=\"open", "basic{}"},
      {"", ""},
      {", ,", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shown(ParseChallenges(c.value)), c.challenges) << c.value;
  }
}

// The field name has to match whole but in any letter case, so the "X-" line is passed over and
// the lower-case one is read. The indented line continues the Digest challenge before it, which is
// how its nonce gets there. The empty line ends the head, so the "body" challenge after it must
// not show up.
TEST(AuthChallengeParse, ReadsEveryWwwAuthenticateLineOfAHead) {
  const std::string head =
      "HTTP/1.1 401 Unauthorized\r\n"
      "Content-Length: 0\r\n"
      "WWW-Authenticate: Basic realm=\"a\"\r\n"
      "X-WWW-Authenticate: Basic realm=\"not this\"\r\n"
      "www-authenticate: Digest realm=\"b\",\r\n"
      "  nonce=\"n\"\r\n"
      "\r\n"
      "WWW-Authenticate: Basic realm=\"body\"\r\n";
  EXPECT_EQ(Shown(ChallengesOfHead(head)), "basic{realm=a;}digest{nonce=n;realm=b;}");
}

// The place in the list does not decide: Digest wins although Basic stands first, and SHA-256 wins
// although MD5 does. A Digest challenge that cannot be answered is passed over and does not block
// a Basic one beside it.
TEST(AuthChallengeChoice, StrongestSchemeTheEngineSpeaks) {
  struct Case {
    const char* value;
    const char* chosen;  // its scheme and algorithm, "" for none
  } const cases[] = {
      {"Basic realm=a", "basic"},
      {"Basic realm=a, Digest realm=a, nonce=n", "digest MD5"},
      {"Digest realm=a, nonce=n, algorithm=MD5, Digest realm=a, nonce=n, algorithm=SHA-256",
       "digest SHA-256"},
      {"Digest realm=a, nonce=n, algorithm=SHA-256-sess", "digest SHA-256-sess"},
      {"Digest realm=a, nonce=n, algorithm=SHA-512-256", "digest SHA-512-256"},
      // What cannot be answered: auth-int only, an unknown hash, no nonce.
      {"Digest realm=a, nonce=n, qop=auth-int", ""},
      {"Digest realm=a, nonce=n, qop=auth-int, Basic realm=a", "basic"},
      {"Digest realm=a, nonce=n, algorithm=SHA3", ""},
      {"Digest realm=a", ""},
      {"Negotiate abc, NTLM", ""},
  };
  for (const Case& c : cases) {
    // A named list, so that it outlives the returned pointer, which is read further down.
    std::vector<AuthChallenge> challenges = ParseChallenges(c.value);
    const AuthChallenge* chosen = ChosenChallenge(challenges);
    // Stays empty when nothing was chosen, which is what the "" rows of the table compare with.
    std::string shown;
    if (chosen != nullptr) {
      shown = chosen->scheme;
      if (chosen->scheme == "digest") {
        // A Digest challenge without an algorithm parameter means MD5, so "Digest realm=a,
        // nonce=n" shows as "digest MD5".
        shown += " " + (chosen->Param("algorithm").empty() ? std::string("MD5")
                                                           : chosen->Param("algorithm"));
      }
    }
    EXPECT_EQ(shown, c.chosen) << c.value;
  }
}

// The field's parameter name, as a server would read it.
std::string FieldParam(const std::string& line, const std::string& name) {
  // An Authorization value has the shape of a challenge, a scheme and then name=value pairs, so
  // the challenge parser can read it back and undo its quoting. The first colon is the one after
  // the field name; colons inside values come later and do no harm. For an empty line both
  // searches give npos, the sums wrap round to substr(0, npos), and the parser gets an empty text.
  const size_t colon = line.find(':');
  std::vector<AuthChallenge> read =
      ParseChallenges(line.substr(colon + 1, line.find("\r\n") - colon - 1));
  // "(none)" tells a line that held no scheme at all from one that merely lacks the parameter,
  // which reads as empty.
  return read.empty() ? std::string("(none)") : read[0].Param(name);
}

// RFC 7616 section 3.9.1: the same request answered with MD5 and SHA-256.
TEST(DigestResponse, MatchesTheRfcExamples) {
  struct Case {
    const char* algorithm;
    const char* response;
  } const cases[] = {
      {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
      {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  for (const Case& c : cases) {
    std::vector<AuthChallenge> challenge = ParseChallenges(
        std::string("Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
                    "algorithm=") +
        c.algorithm +
        ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
        "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
    // Stops here if parsing failed, since challenge[0] is used below.
    ASSERT_EQ(challenge.size(), 1u);
    DigestRequest request;
    request.user = "Mufasa";
    request.password = "Circle of Life";
    request.method = "GET";
    request.uri = "/dir/index.html";
    request.nc = 1;
    // The response hash covers the client nonce, the nonce count, the method and the uri, so each
    // must be exactly the example's or the expected response cannot come out.
    request.cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    const std::string line = DigestAuthorizationLine(challenge[0], request);
    SCOPED_TRACE(line);
    // 22 is the length of the expected prefix, its last blank included. Being an assertion, it
    // also guarantees that the line is long enough for size() - 2 below, which would wrap round on
    // an empty line.
    ASSERT_EQ(line.substr(0, 22), "Authorization: Digest ");
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_EQ(FieldParam(line, "response"), c.response);
    EXPECT_EQ(FieldParam(line, "username"), "Mufasa");
    EXPECT_EQ(FieldParam(line, "realm"), "http-auth@example.org");
    EXPECT_EQ(FieldParam(line, "uri"), "/dir/index.html");
    EXPECT_EQ(FieldParam(line, "nc"), "00000001");
    // The challenge offers "auth, auth-int"; the answer must name the single one it was computed
    // with.
    EXPECT_EQ(FieldParam(line, "qop"), "auth");
    EXPECT_EQ(FieldParam(line, "cnonce"), request.cnonce);
    EXPECT_EQ(FieldParam(line, "opaque"), "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS");
    EXPECT_EQ(FieldParam(line, "algorithm"), c.algorithm);
  }
}

// One request is reused throughout with only its user changed, so nc stays 255 and cnonce stays
// "c" down to the last check.
TEST(DigestResponse, NonceCountsUserHashAndUsersQuotesCannotCarry) {
  std::vector<AuthChallenge> plain = ParseChallenges("Digest realm=r, nonce=n, qop=auth");
  DigestRequest request;
  request.user = "a\"b";
  request.password = "p";
  request.method = "GET";
  request.uri = "/x";
  request.nc = 255;
  request.cnonce = "c";
  std::string line = DigestAuthorizationLine(plain[0], request);
  // The count is written as eight lower-case hex digits: 255 is ff, padded to 000000ff.
  EXPECT_EQ(FieldParam(line, "nc"), "000000ff");
  // FieldParam undoes escapes, so getting a"b back shows that the quote was escaped in the line; a
  // bare one would have ended the value after "a".
  EXPECT_EQ(FieldParam(line, "username"), "a\"b");
  // A user beyond ASCII goes as username* (RFC 8187).
  request.user = "J\xc3\xa4son";
  line = DigestAuthorizationLine(plain[0], request);
  // Looks at the raw line because the encoding itself is under test: the two UTF-8 bytes C3 and A4
  // each become a percent escape, and the value stands without quotes, straight before the comma.
  EXPECT_NE(line.find("username*=UTF-8''J%C3%A4son, "), std::string::npos) << line;
  // userhash: the user as the hash of "user:realm".
  std::vector<AuthChallenge> hashed =
      ParseChallenges("Digest realm=r, nonce=n, qop=auth, algorithm=SHA-256, userhash=true");
  request.user = "u";
  line = DigestAuthorizationLine(hashed[0], request);
  // The hash is the challenge's own algorithm, SHA-256 here, over user "u" and realm "r" joined by
  // a colon.
  EXPECT_EQ(FieldParam(line, "username"), tarnel_reader::Sha256Hex("u:r"));
  EXPECT_EQ(FieldParam(line, "userhash"), "true");
  // Without qop: the RFC 2069 form, no nc or cnonce.
  std::vector<AuthChallenge> old = ParseChallenges("Digest realm=r, nonce=n");
  line = DigestAuthorizationLine(old[0], request);
  // The request still carries a count, so its absence comes from the challenge. The search cannot
  // hit "nonce=" by mistake, as an "e" stands before the "=" there.
  EXPECT_EQ(line.find("nc="), std::string::npos) << line;
  EXPECT_EQ(line.find("qop="), std::string::npos) << line;
  // Nothing for a challenge that cannot be answered.
  EXPECT_EQ(DigestAuthorizationLine(ParseChallenges("Digest realm=r")[0], request), "");
}

// Entries are joined in list order without a separator. A login or password the file did not give
// shows as nothing between the marks, as in "machine a(,p)".
std::string Shown(const std::vector<NetrcEntry>& entries) {
  std::string out;
  for (const NetrcEntry& e : entries) {
    // A default entry is shown without a machine name, since it stands for any host.
    out += (e.is_default ? std::string("default") : "machine " + e.machine) + "(" + e.login + "," +
           e.password + ")";
  }
  return out;
}

// In the macro row the "machine evil" line belongs to the macro's body, and only the empty line
// after it lets machine b be read again. A "#" opens a comment at the start of a line but is an
// ordinary character in "#p". A file that ends after the word "login" still yields its machine,
// with both values empty.
TEST(NetrcParse, ReadsMachinesDefaultsAndSkipsMacros) {
  struct Case {
    const char* name;
    const char* text;
    const char* entries;
  } const cases[] = {
      {"one line", "machine a.example login u password p", "machine a.example(u,p)"},
      {"lines and tabs", "machine a\n\tlogin u\n\tpassword p\nmachine b login v password q\n",
       "machine a(u,p)machine b(v,q)"},
      {"default", "machine a login u password p\ndefault login anon password x",
       "machine a(u,p)default(anon,x)"},
      {"account dropped", "machine a login u account acc password p", "machine a(u,p)"},
      {"quoted words", "machine a login \"u s\" password \"p\\\"q w\"", "machine a(u s,p\"q w)"},
      {"macro skipped to its empty line",
       "machine a login u password p\nmacdef init\nmachine evil login x password y\n\n"
       "machine b login v password q",
       "machine a(u,p)machine b(v,q)"},
      {"comments", "# machine c login x password y\nmachine a login u password #p",
       "machine a(u,#p)"},
      {"password only", "machine a password p", "machine a(,p)"},
      {"cut short", "machine a login", "machine a(,)"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shown(ParseNetrc(c.text)), c.entries) << c.name;
  }
}

// The host matches "Files.Example" in spite of the letter case, and the first match wins: login
// "u", not the "second" of the later entry. The default serves only a host without a machine of
// its own, even though it stands before that later entry.
TEST(NetrcParse, HostFindsItsMachineElseTheDefault) {
  std::vector<NetrcEntry> entries = ParseNetrc(
      "machine Files.Example login u password p\ndefault login d password dp\n"
      "machine files.example login second password s");
  const NetrcEntry* found = NetrcEntryFor(entries, "files.example");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->login, "u");
  found = NetrcEntryFor(entries, "other.example");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->login, "d");
  // With neither a matching machine nor a default the result is null. The list is a temporary
  // here, which is fine because the pointer is only compared and not followed.
  EXPECT_EQ(NetrcEntryFor(ParseNetrc("machine a login u password p"), "b"), nullptr);
}

}  // namespace
