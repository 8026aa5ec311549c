// Throw-away certificate authorities for tests, made in memory with OpenSSL
// when first asked for. Nothing is read from or left on disk except the CA's
// PEM file, which lives in a temporary directory removed at process exit.
//
//   const nimbtest::TestCa& ca = nimbtest::TestCa::shared();
//   curl_easy_setopt(h, CURLOPT_CAINFO, ca.caFile().c_str());
//   auto id = ca.issue({"localhost"}, {"127.0.0.1"});   // for a TLS server
//
// All members may be called from several threads.
#ifndef NIMBULON_TESTS_SUPPORT_TESTCA_H
#define NIMBULON_TESTS_SUPPORT_TESTCA_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace nimbtest {

// When a certificate is valid, in seconds from now (negative: in the past).
struct Validity {
  long notBefore = -3600;
  long notAfter = 2 * 24 * 3600;
  // Ended a day ago: what a server presents after nobody renewed it.
  static Validity expired() { return Validity{-3 * 24 * 3600, -24 * 3600}; }
};

// A server certificate with its private key.
struct TlsIdentity {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> key;
  std::string certificatePem;
};

class TestCa {
 public:
  // The CA that signs the test servers' certificates.
  static const TestCa& shared();
  // A second CA that signed nothing any test server presents: a client that
  // trusts only this one must refuse every test server.
  static const TestCa& unrelated();

  // The CA certificate as a PEM file (for CURLOPT_CAINFO).
  const std::string& caFile() const { return caFile_; }
  const std::string& caPem() const { return caPem_; }

  // A certificate for the given DNS names and IP addresses (subject
  // alternative names; the first name is also the common name), valid from
  // an hour ago for two days unless `validity` says otherwise, signed by
  // this CA. All certificates of one CA share one RSA server key, made at the
  // first call, so later calls are cheap.
  TlsIdentity issue(const std::vector<std::string>& dnsNames,
                    const std::vector<std::string>& ipAddresses,
                    const Validity& validity = Validity()) const;

  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  ~TestCa();

 private:
  explicit TestCa(const std::string& commonName);

  std::shared_ptr<EVP_PKEY> caKey_;
  std::shared_ptr<X509> caCertificate_;
  mutable std::mutex mutex_;      // guards serverKey_, made at the first issue()
  mutable std::mutex signMutex_;  // one signature at a time with the CA key
  mutable std::shared_ptr<EVP_PKEY> serverKey_;
  std::string caPem_;
  std::string directory_;
  std::string caFile_;
};

}  // namespace nimbtest

#endif
