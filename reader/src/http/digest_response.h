// Internal: the answer to a Digest challenge (RFC 7616), hashed with
// OpenSSL's EVP digests.
#ifndef TARNEL_READER_DIGEST_RESPONSE_H
#define TARNEL_READER_DIGEST_RESPONSE_H

#include <stdint.h>

#include <string>

#include "http/auth_challenge.h"

namespace tarnel_reader {

// How strongly challenge (a "digest" one) can be answered: 0 when its
// algorithm or its qop cannot be (auth-int alone, an unknown algorithm, no
// nonce), else higher for a stronger hash.
int DigestStrength(const AuthChallenge& challenge);

// What a Digest answer depends on besides the challenge.
struct DigestRequest {
  std::string user;
  std::string password;
  std::string method;  // "GET"
  std::string uri;     // the request target as sent ("/dir/index.html")
  uint32_t nc = 1;     // the nonce count: 1 for a nonce's first request
  std::string cnonce;  // the client nonce; NewClientNonce makes one
};

// The header line "Authorization: Digest ...\r\n" answering challenge
// (section 3.4): qop=auth when the challenge offers it, else the RFC 2069
// form; the userhash when the challenge asks for it; username* (RFC 8187)
// for a user that a quoted string cannot carry. "" when DigestStrength is 0.
std::string DigestAuthorizationLine(const AuthChallenge& challenge, const DigestRequest& request);

// 16 random bytes (OpenSSL's generator) in hex.
std::string NewClientNonce();

// The hex SHA-256 of text: what the engine keeps of a secret when it needs
// only to tell it again.
std::string Sha256Hex(const std::string& text);

}  // namespace tarnel_reader

#endif  // TARNEL_READER_DIGEST_RESPONSE_H
