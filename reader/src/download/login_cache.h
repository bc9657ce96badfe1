// Internal: logins. The credentials a download has for each origin it
// reaches, and the engine's store of the logins that servers accepted, so
// that later requests of any download that has the same credentials send
// them at once instead of waiting for the 401.
//
// The store is the process's, safe from any thread. It holds no password:
// an entry is found by the origin and a SHA-256 of the user and password,
// and keeps how they were accepted (the scheme, the realm, a Digest
// challenge with its nonce count), so that a download without the
// credentials never gets them from it. It keeps at most kMaxLogins entries,
// the least recently used going first, for hosts that run for days.
#ifndef TARNEL_READER_LOGIN_CACHE_H
#define TARNEL_READER_LOGIN_CACHE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "download/netrc.h"
#include "http/auth_challenge.h"

namespace tarnel_reader {

constexpr size_t kMaxLogins = 256;

struct Credentials {
  std::string user;
  std::string password;
};

// The logins of one download, from the host's options.
struct LoginOptions {
  // For the first link's origin: the host's user and password. has_password
  // false: the password of the .netrc entry of that host with that login
  // (or none), else "".
  bool given = false;
  std::string user;
  std::string password;
  bool has_password = false;
  // The host's credentials go as Basic with the first request, unasked.
  bool at_once = false;
  // The .netrc entries, for the origins nothing else gives credentials for.
  std::vector<NetrcEntry> netrc;
};

// A login in use on one origin: what to send there, and what has been.
struct OriginLogin {
  std::string origin;  // "scheme://host:port"
  Credentials credentials;
};

// The line "Authorization: ...\r\n" that the store says to send at once
// with credentials on origin for the request target uri (a Basic one, or a
// Digest one with the next nonce count of the accepted nonce); "" when none
// was accepted there.
std::string StoredAuthorization(const OriginLogin& login, const std::string& uri);

// The line answering challenge (a fresh nonce count and client nonce for a
// Digest one); "" for a challenge that cannot be answered. *nc and *cnonce
// receive what a Digest line used.
std::string AnswerChallenge(const AuthChallenge& challenge, const OriginLogin& login,
                            const std::string& uri, uint32_t* nc, std::string* cnonce);

// The server accepted login's answer to challenge for uri: later requests
// on the origin at or below uri's folder send it at once.
void RememberLogin(const OriginLogin& login, const std::string& uri, const AuthChallenge& challenge,
                   uint32_t nc, const std::string& cnonce);

// The server refused login (or its nonce went stale): none of its entries
// is sent at once again.
void ForgetLogin(const OriginLogin& login);

// The line answering challenge with nonce count nc and client nonce cnonce
// (a Basic one for a Basic challenge); "" when it cannot be answered.
std::string AnswerChallengeAt(const AuthChallenge& challenge, const OriginLogin& login,
                              const std::string& uri, uint32_t nc, const std::string& cnonce);

// Empties the store.
void ForgetAllLogins();

// How many entries the store holds (tests).
size_t StoredLoginCount();

}  // namespace tarnel_reader

#endif  // TARNEL_READER_LOGIN_CACHE_H
