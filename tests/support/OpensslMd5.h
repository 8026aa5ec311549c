// The MD5 of some bytes as 32 lower-case hex digits, straight from OpenSSL:
// what a test compares the plug-in's own digests (and the ETag it sends)
// against, without going through the code under test.
#ifndef NIMBULON_TESTS_SUPPORT_OPENSSLMD5_H
#define NIMBULON_TESTS_SUPPORT_OPENSSLMD5_H

#include <cstddef>
#include <string>

#include <openssl/evp.h>

namespace nimbtest {

inline std::string opensslMd5(const void* data, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

inline std::string opensslMd5(const std::string& bytes) {
  return opensslMd5(bytes.data(), bytes.size());
}

}  // namespace nimbtest

#endif
