// The store of accepted logins, and the answers to challenges.
#include "download/login_cache.h"

#include <algorithm>

#include "base/thread_annotations.h"
#include "http/digest_response.h"
#include "http/link_form.h"
#include "winport.h"

namespace tarnel_reader {
namespace {

struct StoredLogin {
  std::string key;     // the origin and the credentials' hash
  std::string folder;  // requests at or below it send the login at once
  AuthChallenge challenge;
  uint32_t nc = 0;  // Digest: the last nonce count sent with its nonce
  std::string cnonce;
  uint64_t used = 0;  // when it was last used, in uses of the store
};

// The store; nothing else is taken under it, and no hashing is done under
// it.
Mutex logins_mutex;
std::vector<StoredLogin> logins TARNEL_GUARDED_BY(logins_mutex);
uint64_t uses TARNEL_GUARDED_BY(logins_mutex) = 0;

std::string KeyOf(const OriginLogin& login) {
  return login.origin + "\n" +
         Sha256Hex(login.credentials.user + std::string(1, '\0') + login.credentials.password);
}

// The folder of a request target: up to its last "/" before any query
// (RFC 7617 section 2.2).
std::string FolderOf(const std::string& uri) {
  std::string path = uri.substr(0, uri.find('?'));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "/" : path.substr(0, slash + 1);
}

std::string LineFor(const AuthChallenge& challenge, const OriginLogin& login,
                    const std::string& uri, uint32_t nc, const std::string& cnonce) {
  if (challenge.scheme == "basic") {
    return BasicAuthorizationLine(login.credentials.user + ":" + login.credentials.password);
  }
  DigestRequest request;
  request.user = login.credentials.user;
  request.password = login.credentials.password;
  request.method = "GET";
  request.uri = uri;
  request.nc = nc;
  request.cnonce = cnonce;
  return DigestAuthorizationLine(challenge, request);
}

}  // namespace

std::string StoredAuthorization(const OriginLogin& login, const std::string& uri) {
  const std::string key = KeyOf(login);
  AuthChallenge challenge;
  uint32_t nc = 0;
  std::string cnonce;
  {
    MutexLock lock(logins_mutex);
    StoredLogin* best = nullptr;
    for (StoredLogin& stored : logins) {
      if (stored.key != key || uri.compare(0, stored.folder.size(), stored.folder) != 0) continue;
      if (best == nullptr || stored.folder.size() > best->folder.size()) best = &stored;
    }
    if (best == nullptr) return std::string();
    best->used = ++uses;
    nc = ++best->nc;
    challenge = best->challenge;
    cnonce = best->cnonce;
  }
  return LineFor(challenge, login, uri, nc, cnonce);
}

std::string AnswerChallenge(const AuthChallenge& challenge, const OriginLogin& login,
                            const std::string& uri, uint32_t* nc, std::string* cnonce) {
  *nc = 1;
  *cnonce = challenge.scheme == "digest" ? NewClientNonce() : std::string();
  return LineFor(challenge, login, uri, *nc, *cnonce);
}

void RememberLogin(const OriginLogin& login, const std::string& uri, const AuthChallenge& challenge,
                   uint32_t nc, const std::string& cnonce) {
  StoredLogin entry;
  entry.key = KeyOf(login);
  entry.folder = FolderOf(uri);
  entry.challenge = challenge;
  entry.nc = nc;
  entry.cnonce = cnonce;
  MutexLock lock(logins_mutex);
  entry.used = ++uses;
  for (StoredLogin& stored : logins) {
    if (stored.key == entry.key && stored.folder == entry.folder &&
        stored.challenge.Param("realm") == challenge.Param("realm")) {
      // Another download's later nonce count of the same nonce stays.
      if (stored.challenge.Param("nonce") == challenge.Param("nonce") && stored.nc > nc) {
        entry.nc = stored.nc;
        entry.cnonce = stored.cnonce;
      }
      stored = std::move(entry);
      return;
    }
  }
  if (logins.size() >= kMaxLogins) {
    auto oldest = std::min_element(
        logins.begin(), logins.end(),
        [](const StoredLogin& a, const StoredLogin& b) { return a.used < b.used; });
    logins.erase(oldest);
  }
  logins.push_back(std::move(entry));
}

void ForgetLogin(const OriginLogin& login) {
  const std::string key = KeyOf(login);
  MutexLock lock(logins_mutex);
  logins.erase(std::remove_if(logins.begin(), logins.end(),
                              [&key](const StoredLogin& stored) { return stored.key == key; }),
               logins.end());
}

std::string AnswerChallengeAt(const AuthChallenge& challenge, const OriginLogin& login,
                              const std::string& uri, uint32_t nc, const std::string& cnonce) {
  return LineFor(challenge, login, uri, nc, cnonce);
}

void ForgetAllLogins() {
  MutexLock lock(logins_mutex);
  logins.clear();
}

size_t StoredLoginCount() {
  MutexLock lock(logins_mutex);
  return logins.size();
}

}  // namespace tarnel_reader
