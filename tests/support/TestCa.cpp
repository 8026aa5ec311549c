/*
 * Builds certificates in memory with OpenSSL: a CA that signs itself and server certificates
 * signed by it. Both start in newCertificate, gain their extensions through addExtension and are
 * signed last, because a signature covers the content present at that moment. The constructor also
 * writes the CA certificate to a PEM file in a directory of its own, which the destructor removes.
 * In issue(), one lock covers the making of the shared server key and a second one the work with
 * the CA's certificate and key.
 */
#include "tests/support/TestCa.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace nimbtest {

namespace {

// Being noreturn, it can end a function that has a return value, as in uniqueDirectory.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("TestCa: " + what);
}

// The CA signs with a P-256 key (made in a moment); servers present RSA keys,
// which every TLS version and cipher list can use.
std::shared_ptr<EVP_PKEY> newCaKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) fail("CA key generation failed");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

std::shared_ptr<EVP_PKEY> newServerKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) fail("server key generation failed");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The context gives OpenSSL both certificates: "hash" is worked out from the public key of cert,
// and "keyid:always" copies the key identifier of issuer. Both must therefore be in place before
// the call. For the CA itself, cert and issuer are the same.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate skeleton: random serial, validity, subject and issuer names.
std::shared_ptr<X509> newCertificate(const std::string& commonName, X509* issuer,
                                     EVP_PKEY* publicKey, const Validity& validity) {
  X509* cert = X509_new();
  if (cert == nullptr) fail("X509_new failed");
  std::shared_ptr<X509> owned(cert, X509_free);
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Keeps the number within 16 bytes when encoded: a first byte such as 0xF3 would need a zero
  // byte before it to stay positive, while 0x73 does not.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), validity.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), validity.notAfter);
  X509_set_pubkey(cert, publicKey);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("nimbulon tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                             0);
  // Without an issuer the certificate names itself, so the subject has to be complete by now.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return owned;
}

std::string toPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // The data pointer leads into the BIO's own memory, so the text is copied before the BIO is
  // freed.
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

std::string uniqueDirectory() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto path = base / ("nimbtest-ca-" + std::to_string(random()) + "-" +
                              std::to_string(counter++));
    std::error_code error;
    // True only if this call made the directory; one that already exists gives false and another
    // name is tried. The destructor may therefore delete the whole directory as its own.
    if (std::filesystem::create_directory(path, error)) return path.string();
  }
  fail("cannot create a temporary directory");
}

}  // namespace

TestCa::TestCa(const std::string& commonName) {
  caKey_ = newCaKey();
  caCertificate_ = newCertificate(commonName, nullptr, caKey_.get(), Validity());
  X509* ca = caCertificate_.get();
  addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() depends on this identifier: the authority key identifier of each server certificate is
  // copied from it.
  addExtension(ca, ca, NID_subject_key_identifier, "hash");
  if (X509_sign(ca, caKey_.get(), EVP_sha256()) == 0) fail("cannot sign the CA");
  caPem_ = toPem(ca);

  directory_ = uniqueDirectory();
  caFile_ = (std::filesystem::path(directory_) / "ca.pem").string();
  std::ofstream out(caFile_, std::ios::binary);
  out << caPem_;
  if (!out) fail("cannot write " + caFile_);
}

TestCa::~TestCa() {
  std::error_code ignored;
  // The overload with an error code reports a failure there instead of throwing out of a
  // destructor.
  std::filesystem::remove_all(directory_, ignored);
}

const TestCa& TestCa::shared() {
  // Made at the first call, by one thread even if several arrive together, and destroyed at
  // process exit.
  static TestCa ca("nimbulon test CA");
  return ca;
}

const TestCa& TestCa::unrelated() {
  static TestCa ca("nimbulon unrelated test CA");
  return ca;
}

TlsIdentity TestCa::issue(const std::vector<std::string>& dnsNames,
                          const std::vector<std::string>& ipAddresses,
                          const Validity& validity) const {
  const std::string commonName =
      !dnsNames.empty() ? dnsNames.front()
                        : (!ipAddresses.empty() ? ipAddresses.front() : std::string("server"));
  std::shared_ptr<EVP_PKEY> serverKey;
  {
    // Held just for the key, so threads that arrive together wait for a single RSA generation and
    // then share its result.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!serverKey_) serverKey_ = newServerKey();
    serverKey = serverKey_;
  }
  // Held until the return, as the steps below read the CA certificate as well as sign with its
  // key.
  std::lock_guard<std::mutex> lock(signMutex_);
  std::shared_ptr<X509> cert = newCertificate(commonName, caCertificate_.get(), serverKey.get(), validity);
  X509* raw = cert.get();
  std::string names;
  for (const auto& dns : dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  addExtension(raw, caCertificate_.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(raw, caCertificate_.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(raw, caCertificate_.get(), NID_ext_key_usage, "serverAuth");
  if (!names.empty()) addExtension(raw, caCertificate_.get(), NID_subject_alt_name, names);
  addExtension(raw, caCertificate_.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(raw, caKey_.get(), EVP_sha256()) == 0) fail("cannot sign a server certificate");
  TlsIdentity identity;
  identity.certificate = cert;
  identity.key = serverKey;
  identity.certificatePem = toPem(raw);
  return identity;
}

}  // namespace nimbtest
