// Digest access authentication (RFC 7616): the hashes by name, the response
// of section 3.4.1 and the Authorization field's parameters.
#include "http/digest_response.h"

#include <ctype.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <sstream>

#include "winport.h"

namespace tarnel_reader {
namespace {

struct Algorithm {
  const char* name;  // as a challenge names it, without "-sess"
  const EVP_MD* (*md)();
  int strength;
};

const Algorithm kAlgorithms[] = {
    {"SHA-512-256", EVP_sha512_256, 4},
    {"SHA-256", EVP_sha256, 3},
    {"MD5", EVP_md5, 2},
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// The challenge's algorithm (MD5 when it names none) and whether it is a
// -sess one; null for one the engine does not compute.
const Algorithm* AlgorithmOf(const AuthChallenge& challenge, bool* sess) {
  std::string name = Upper(challenge.Param("algorithm"));
  if (name.empty()) name = "MD5";
  *sess = name.size() > 5 && name.compare(name.size() - 5, 5, "-SESS") == 0;
  if (*sess) name.resize(name.size() - 5);
  for (const Algorithm& algorithm : kAlgorithms)
    if (name == algorithm.name) return &algorithm;
  return nullptr;
}

// Whether the challenge's qop list holds "auth"; *any: it has a qop at all.
bool OffersAuth(const AuthChallenge& challenge, bool* any) {
  auto found = challenge.params.find("qop");
  *any = found != challenge.params.end();
  if (!*any) return false;
  std::stringstream list(found->second);
  for (std::string item; std::getline(list, item, ',');) {
    size_t first = item.find_first_not_of(" \t");
    size_t last = item.find_last_not_of(" \t");
    if (first != std::string::npos && item.substr(first, last - first + 1) == "auth") return true;
  }
  return false;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string Hex(const unsigned char* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

std::string HashHex(const EVP_MD* md, const std::string& text) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    return std::string();
  }
  return Hex(digest, size);
}

// value as a quoted string (RFC 9110 section 5.6.4).
std::string Quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    // A server's value with a line break must not end the field.
    if (c == '\r' || c == '\n' || c == '\0') continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// A user name a quoted string carries as it is: printable ASCII.
bool PlainText(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

// RFC 8187's ext-value: UTF-8, every byte but attr-chars as %XX.
std::string ExtValue(const std::string& text) {
  std::string out = "UTF-8''";
  for (unsigned char c : text) {
    if (isalnum(c) || strchr("!#$&+-.^_`|~", c) != nullptr) {
      out.push_back(static_cast<char>(c));
    } else {
      char escape[4];
      snprintf(escape, sizeof(escape), "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

}  // namespace

int DigestStrength(const AuthChallenge& challenge) {
  bool sess = false;
  const Algorithm* algorithm = AlgorithmOf(challenge, &sess);
  bool any_qop = false;
  const bool auth = OffersAuth(challenge, &any_qop);
  if (algorithm == nullptr || (any_qop && !auth) || challenge.Param("nonce").empty()) return 0;
  // Above Basic's 1 whatever the hash.
  return 1 + algorithm->strength;
}

std::string DigestAuthorizationLine(const AuthChallenge& challenge, const DigestRequest& request) {
  if (DigestStrength(challenge) == 0) return std::string();
  bool sess = false;
  const Algorithm* algorithm = AlgorithmOf(challenge, &sess);
  const EVP_MD* md = algorithm->md();
  bool any_qop = false;
  const bool qop = OffersAuth(challenge, &any_qop);
  const std::string realm = challenge.Param("realm");
  const std::string nonce = challenge.Param("nonce");
  char nc[9];
  snprintf(nc, sizeof(nc), "%08x", request.nc);
  std::string ha1 = HashHex(md, request.user + ":" + realm + ":" + request.password);
  if (sess) ha1 = HashHex(md, ha1 + ":" + nonce + ":" + request.cnonce);
  const std::string ha2 = HashHex(md, request.method + ":" + request.uri);
  const std::string response =
      qop ? HashHex(md, ha1 + ":" + nonce + ":" + nc + ":" + request.cnonce + ":auth:" + ha2)
          : HashHex(md, ha1 + ":" + nonce + ":" + ha2);
  if (ha1.empty() || ha2.empty() || response.empty()) return std::string();

  std::string user_param;
  const bool userhash = _stricmp(challenge.Param("userhash").c_str(), "true") == 0;
  if (userhash) {
    user_param = "username=" + Quoted(HashHex(md, request.user + ":" + realm)) + ", ";
  } else if (PlainText(request.user)) {
    user_param = "username=" + Quoted(request.user) + ", ";
  } else {
    user_param = "username*=" + ExtValue(request.user) + ", ";
  }
  std::string line =
      "Authorization: Digest " + user_param + "realm=" + Quoted(realm) +
      ", uri=" + Quoted(request.uri) + ", algorithm=" +
      (challenge.Param("algorithm").empty() ? std::string("MD5") : challenge.Param("algorithm")) +
      ", nonce=" + Quoted(nonce);
  if (qop) line += std::string(", nc=") + nc + ", cnonce=" + Quoted(request.cnonce) + ", qop=auth";
  line += ", response=" + Quoted(response);
  if (challenge.params.count("opaque") != 0)
    line += ", opaque=" + Quoted(challenge.Param("opaque"));
  if (userhash) line += ", userhash=true";
  return line + "\r\n";
}

std::string NewClientNonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return std::string();
  return Hex(bytes, sizeof(bytes));
}

std::string Sha256Hex(const std::string& text) { return HashHex(EVP_sha256(), text); }

}  // namespace tarnel_reader
