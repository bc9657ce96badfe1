// The certificates of the TLS test server, made with OpenSSL when first asked
// for, once per process; no key is ever stored in the repository.
//
// There are two certificate authorities: the test CA, which TrustTestCa makes
// the only root OpenSSL's default verify paths know, and an untrusted CA that
// no one trusts. Server certificates:
//   kLocalhost  issued by the test CA for the loopback addresses and names
//               (127.0.0.1, ::1, localhost, ip6-localhost, ip6-loopback);
//   kOtherHost  issued by the test CA for "other.test" only;
//   kUntrusted  issued by the untrusted CA for the loopback addresses and
//               names;
//   kExpired    issued by the test CA for the loopback addresses and names,
//               expired yesterday.
// The object is immutable after construction; any thread may use it.
#ifndef TARNEL_TESTS_TEST_PKI_H
#define TARNEL_TESTS_TEST_PKI_H

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace tarnel_test {

enum class ServerCert { kLocalhost, kOtherHost, kUntrusted, kExpired };

class TestPki {
 public:
  // The process's certificates, made on the first call.
  static const TestPki& Get();

  // Path of a PEM file holding the test CA's certificate; removed at exit.
  const std::string& ca_file() const { return ca_file_; }

  // Sets SSL_CERT_FILE to ca_file() and SSL_CERT_DIR to an empty folder, so
  // that every SSL_CTX_set_default_verify_paths made afterwards trusts the
  // test CA and nothing else. Call it before clients start threads.
  void TrustTestCa() const;

  // Installs the certificate and its key into a server context; true on success.
  bool UseOn(SSL_CTX* ctx, ServerCert cert) const;

  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  struct Pair;  // a key and its certificate; internal

 private:
  TestPki();

  std::unique_ptr<Pair> ca_, untrusted_ca_, localhost_, other_host_, untrusted_, expired_;
  std::string ca_file_;
  std::string empty_dir_;
};

}  // namespace tarnel_test

#endif  // TARNEL_TESTS_TEST_PKI_H
