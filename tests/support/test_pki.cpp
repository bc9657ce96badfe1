/*
 * Builds a small tree of key and certificate pairs in memory and lends them to TLS server
 * contexts. The constructor makes the two authorities before the server certificates they sign,
 * then writes the test authority's certificate to a temporary file and makes an empty folder
 * beside it. TrustTestCa points OpenSSL's environment variables at these two paths, while UseOn
 * picks one pair for a context. The destructor removes both paths when the process's single object
 * goes.
 */
#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tarnel_test {

// Complete only here, so code that destroys a unique_ptr to it, such as the destructor of TestPki,
// has to stay in this source.
struct TestPki::Pair {
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, CertFree> cert;
};

namespace {

constexpr long kDay = 24 * 60 * 60;

// The context gives OpenSSL the subject and issuer certificates, from which a value such as "hash"
// is worked out. X509_add_ext stores a copy, so ext is still ours to free.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("test certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for common_name; signed by issuer, or by itself when issuer
// is null. alt_names is a subjectAltName value, or null for a CA.
std::unique_ptr<TestPki::Pair> MakePair(const char* common_name, const char* alt_names,
                                        const TestPki::Pair* issuer, long not_before,
                                        long not_after) {
  // Counts up across calls, so that no two certificates of one issuer share a serial number. It
  // has no lock: the calls come from the constructor, which runs once inside Get.
  static long serial = 1;
  auto pair = std::make_unique<TestPki::Pair>();
  pair->key.reset(EVP_EC_gen("P-256"));
  pair->cert.reset(X509_new());
  X509* x = pair->cert.get();
  if (!pair->key || !x) throw std::runtime_error("test key");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Both limits are offsets in seconds from now; a negative one lies in the past.
  X509_gmtime_adj(X509_getm_notBefore(x), not_before);
  X509_gmtime_adj(X509_getm_notAfter(x), not_after);
  X509_set_pubkey(x, pair->key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tarnel tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate is its own issuer, so its subject name must be filled in
  // before it is copied as the issuer name below.
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  // The identifier is a hash of the public key, which must therefore be set already.
  AddExtension(x, issuer_cert, NID_subject_key_identifier, "hash");
  if (alt_names == nullptr) {
    AddExtension(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(x, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(x, issuer_cert, NID_key_usage, "critical,digitalSignature");
    AddExtension(x, issuer_cert, NID_ext_key_usage, "serverAuth");
    AddExtension(x, issuer_cert, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers every field and extension set above.
  EVP_PKEY* signer = issuer ? issuer->key.get() : pair->key.get();
  if (X509_sign(x, signer, EVP_sha256()) == 0) throw std::runtime_error("test signature");
  return pair;
}

}  // namespace

TestPki::TestPki() {
  const char* kLocalNames = "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:ip6-localhost,DNS:ip6-loopback";
  ca_ = MakePair("Tarnel Test CA", nullptr, nullptr, -kDay, 30 * kDay);
  untrusted_ca_ = MakePair("Tarnel Untrusted CA", nullptr, nullptr, -kDay, 30 * kDay);
  localhost_ = MakePair("localhost", kLocalNames, ca_.get(), -kDay, 30 * kDay);
  other_host_ = MakePair("other.test", "DNS:other.test", ca_.get(), -kDay, 30 * kDay);
  // Same names as localhost_, so a client that refuses it does so for its issuer and not for its
  // host name.
  untrusted_ = MakePair("localhost", kLocalNames, untrusted_ca_.get(), -kDay, 30 * kDay);
  // Valid from two days ago until one day ago, with names and issuer as in localhost_, which
  // leaves the dates as the only difference.
  expired_ = MakePair("localhost", kLocalNames, ca_.get(), -2 * kDay, -kDay);

  // mkstemp writes the chosen name over the X's, so this must be a writable array.
  char file_template[] = "/tmp/tarnel-test-ca-XXXXXX";
  int fd = mkstemp(file_template);
  if (fd < 0) throw std::runtime_error("test CA file");
  FILE* file = fdopen(fd, "w");
  PEM_write_X509(file, ca_->cert.get());
  fclose(file);
  ca_file_ = file_template;

  char dir_template[] = "/tmp/tarnel-test-certs-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("test CA folder");
  empty_dir_ = dir_template;
}

TestPki::~TestPki() {
  unlink(ca_file_.c_str());
  rmdir(empty_dir_.c_str());
}

const TestPki& TestPki::Get() {
  // A local static is built once even when several threads call first, and its destructor runs at
  // normal exit.
  static TestPki pki;
  return pki;
}

void TestPki::TrustTestCa() const {
  setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  setenv("SSL_CERT_DIR", empty_dir_.c_str(), 1);
}

bool TestPki::UseOn(SSL_CTX* ctx, ServerCert which) const {
  const Pair* pair = localhost_.get();
  switch (which) {
    case ServerCert::kLocalhost:
      break;
    case ServerCert::kOtherHost:
      pair = other_host_.get();
      break;
    case ServerCert::kUntrusted:
      pair = untrusted_.get();
      break;
    case ServerCert::kExpired:
      pair = expired_.get();
      break;
  }
  // The certificate goes in first, so that OpenSSL can check the key against it. The context takes
  // its own references, and the pair stays owned here.
  return SSL_CTX_use_certificate(ctx, pair->cert.get()) == 1 &&
         SSL_CTX_use_PrivateKey(ctx, pair->key.get()) == 1;
}

}  // namespace tarnel_test
