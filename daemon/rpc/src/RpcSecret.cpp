#include "RpcSecret.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel_rpc {
namespace {

std::string Hex(const unsigned char* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

bool Sha256(const std::string& text, unsigned char* out) {
  unsigned int size = 0;
  return EVP_Digest(text.data(), text.size(), out, &size, EVP_sha256(), nullptr) == 1 && size == 32;
}

// Makes each missing folder of path's parents, the last ones 0700.
bool MakeParents(const std::string& path, std::string* why) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      *why = folder + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

std::string DefaultSecretFile() {
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/tarnel/rpc-secret";
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] != '/') return "";
  return std::string(home) + "/.config/tarnel/rpc-secret";
}

bool LoadOrCreateSecret(const std::string& path, std::string* secret, std::string* why) {
  if (path.empty() || path[0] != '/') {
    *why = "no folder for the secret file (set HOME, or give --rpc-secret-file)";
    return false;
  }
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (!MakeParents(path, why)) return false;
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      *why = "no random bytes for a secret";
      return false;
    }
    const std::string made = Hex(bytes, sizeof bytes);
    OPENSSL_cleanse(bytes, sizeof bytes);
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out >= 0) {
      const std::string line = made + "\n";
      bool written = write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      written = fsync(out) == 0 && written;
      close(out);
      if (!written) {
        unlink(path.c_str());
        *why = path + ": the secret could not be written";
        return false;
      }
    } else if (errno != EEXIST) {  // another start made it meanwhile: read that one
      *why = path + ": " + strerror(errno);
      return false;
    }
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    *why = path + ": " + strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    close(fd);
    *why = path + ": must be a regular file of yours that only you can read (chmod 600)";
    return false;
  }
  char buffer[512];
  ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0) {
    *why = path + ": empty";
    return false;
  }
  std::string text(buffer, static_cast<size_t>(got));
  OPENSSL_cleanse(buffer, sizeof buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) {
    *why = path + ": empty";
    return false;
  }
  *secret = text;
  return true;
}

SecretMatcher::SecretMatcher(const std::string& secret)
    : usable_(!secret.empty() && Sha256(secret, hash_)) {}

bool SecretMatcher::Matches(const std::string& given) const {
  unsigned char hash[32];
  if (!Sha256(given, hash)) return false;
  return CRYPTO_memcmp(hash, hash_, sizeof hash) == 0 && usable_;
}

bool SameSecret(const std::string& given, const std::string& secret) {
  unsigned char a[32], b[32];
  if (!Sha256(given, a) || !Sha256(secret, b)) return false;
  return CRYPTO_memcmp(a, b, sizeof a) == 0 && !secret.empty();
}

}  // namespace tarnel_rpc
