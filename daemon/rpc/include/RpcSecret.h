// RpcSecret: the secret every request of the remote interface carries as
// its first parameter ("token:SECRET"). One is made on first start, kept in
// a file that only its owner can read, and compared in constant time.
#ifndef TARNEL_RPC_RPC_SECRET_H
#define TARNEL_RPC_RPC_SECRET_H

#include <string>

namespace tarnel_rpc {

// $XDG_CONFIG_HOME/tarnel/rpc-secret, else ~/.config/tarnel/rpc-secret; ""
// without a home folder.
std::string DefaultSecretFile();

// The secret kept in path, made there (32 random bytes as hex, the file
// 0600 and its folder 0700 when missing) on first use. A file that others
// can read or write, that is not the user's, or that is a symbolic link is
// refused: false, with why in English.
bool LoadOrCreateSecret(const std::string& path, std::string* secret, std::string* why);

// Whether given is secret, in time that does not depend on where they differ
// or on their lengths (both are hashed first).
bool SameSecret(const std::string& given, const std::string& secret);

// SameSecret against one secret, its hash made once.
class SecretMatcher {
 public:
  explicit SecretMatcher(const std::string& secret);
  bool Matches(const std::string& given) const;

 private:
  unsigned char hash_[32];
  bool usable_;  // a secret was given and hashed
};

}  // namespace tarnel_rpc

#endif  // TARNEL_RPC_RPC_SECRET_H
