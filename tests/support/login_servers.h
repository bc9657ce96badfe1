// Servers' sides of logins for tests, written apart from the engine's: a
// Digest protection space (RFC 7616) that checks each answer and its nonce
// count, and a Basic gate, each in front of a scripted answer.
#ifndef TARNEL_TESTS_LOGIN_SERVERS_H
#define TARNEL_TESTS_LOGIN_SERVERS_H

#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base64.h"
#include "test_server.h"

namespace tarnel_test {

// The server's side of Digest, written apart from the engine's: the
// parameters of an Authorization field.
inline std::map<std::string, std::string> DigestParams(const std::string& field) {
  std::map<std::string, std::string> params;
  if (field.compare(0, 7, "Digest ") != 0) return params;
  size_t at = 7;
  while (at < field.size()) {
    while (at < field.size() && (field[at] == ' ' || field[at] == ',')) ++at;
    const size_t eq = field.find('=', at);
    if (eq == std::string::npos) break;
    const std::string name = field.substr(at, eq - at);
    std::string value;
    at = eq + 1;
    if (at < field.size() && field[at] == '"') {
      for (++at; at < field.size() && field[at] != '"'; ++at) {
        if (field[at] == '\\') ++at;
        value.push_back(field[at]);
      }
      ++at;
    } else {
      const size_t end = std::min(field.find(',', at), field.size());
      value = field.substr(at, end - at);
      at = end;
    }
    params[name] = value;
  }
  return params;
}

inline std::string Hash(const std::string& algorithm, const std::string& text) {
  const EVP_MD* md = algorithm.compare(0, 7, "SHA-256") == 0 ? EVP_sha256() : EVP_md5();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, md, nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < size; ++i) {
    snprintf(two, sizeof(two), "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// A Digest protection space (RFC 7616) in front of files: each challenge
// gives a new nonce, and each answer is checked against the user's password
// and a nonce given, whose counts must grow. Safe from the server's threads.
class DigestSpace {
 public:
  DigestSpace(std::string user, std::string password, std::string algorithm)
      : user_(std::move(user)), password_(std::move(password)), algorithm_(std::move(algorithm)) {}

  // Answers request with ok once it carries a valid answer.
  Response Answer(const Request& request, const Response& ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, std::string> p = DigestParams(request.Header("Authorization"));
    bool stale = false;
    if (!p.empty()) {
      asked_.push_back(p);
      const std::string ha1_base = Hash(algorithm_, p["username"] + ":" + kRealm + ":" + password_);
      const bool sess =
          algorithm_.size() > 5 && algorithm_.substr(algorithm_.size() - 5) == "-sess";
      const std::string ha1 =
          sess ? Hash(algorithm_, ha1_base + ":" + p["nonce"] + ":" + p["cnonce"]) : ha1_base;
      const std::string ha2 = Hash(algorithm_, "GET:" + p["uri"]);
      const std::string expected = Hash(
          algorithm_, ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
      const unsigned long nc = strtoul(p["nc"].c_str(), nullptr, 16);
      const bool right = p["username"] == user_ && p["realm"] == kRealm &&
                         p["response"] == expected && p["qop"] == "auth" &&
                         p["uri"] == request.target && p["opaque"] == "op4que" &&
                         p["algorithm"] == algorithm_;
      auto given = nonces_.find(p["nonce"]);
      if (right && given != nonces_.end() && nc > given->second && !always_stale_) {
        given->second = nc;
        return ok;
      }
      // A right answer to a nonce no longer valid: the nonce is stale, not
      // the login.
      stale = right && (given == nonces_.end() || always_stale_);
    }
    ++challenges_;
    const std::string nonce = "n" + std::to_string(challenges_) + "-" +
                              Hash("MD5", std::to_string(challenges_) + password_);
    nonces_[nonce] = 0;
    Response refused;
    refused.status = "401 Unauthorized";
    refused.headers = {"WWW-Authenticate: Digest realm=\"" + std::string(kRealm) +
                       "\", qop=\"auth\", algorithm=" + algorithm_ + ", nonce=\"" + nonce +
                       "\", opaque=\"op4que\"" + (stale ? ", stale=true" : "")};
    refused.body = "no";
    return refused;
  }

  // Every nonce given so far is stale from now on.
  void ExpireNonce() {
    std::lock_guard<std::mutex> lock(mutex_);
    nonces_.clear();
  }
  void AlwaysStale() {
    std::lock_guard<std::mutex> lock(mutex_);
    always_stale_ = true;
  }
  int Challenges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return challenges_;
  }
  std::vector<std::map<std::string, std::string>> Asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

  static constexpr const char* kRealm = "files@loopback";

 private:
  const std::string user_, password_, algorithm_;
  std::mutex mutex_;
  std::map<std::string, unsigned long> nonces_;  // valid ones, and the last count of each
  bool always_stale_ = false;
  int challenges_ = 0;
  std::vector<std::map<std::string, std::string>> asked_;
};

// Basic in front of files: user:password, else a 401 with its challenge.
inline Response BasicGate(const Request& request, const std::string& credentials,
                          const Response& ok) {
  if (request.Header("Authorization") == "Basic " + Base64(credentials)) return ok;
  Response refused;
  refused.status = "401 Unauthorized";
  refused.headers = {"WWW-Authenticate: Basic realm=\"box\", charset=\"UTF-8\""};
  refused.body = "no";
  return refused;
}

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_LOGIN_SERVERS_H
