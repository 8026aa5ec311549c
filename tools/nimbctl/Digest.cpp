/*
 * Feeds data into one OpenSSL digest context and turns the finished digest into text. Any number
 * of update calls may come before hex, which ends the computation and keeps its answer in result_;
 * from then on result_ alone decides what both methods do.
 */
#include "Digest.h"

#include <openssl/evp.h>

#include <cctype>

#include "Failure.h"

namespace nimbctl {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1)
    throw Failure("start SHA-256", 0, "OpenSSL could not set up the digest");
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* data, size_t length) {
  // A non-empty result_ means the context is finished, so later data is dropped without an error.
  if (!result_.empty()) return;
  if (length > 0 && EVP_DigestUpdate(context_, data, length) != 1)
    throw Failure("compute SHA-256", 0, "OpenSSL refused the data");
}

std::string Sha256::hex() {
  if (!result_.empty()) return result_;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest, &length) != 1)
    throw Failure("compute SHA-256", 0, "OpenSSL could not finish the digest");
  static const char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xAF gives a, then f.
    result_.push_back(kHex[digest[i] >> 4]);
    result_.push_back(kHex[digest[i] & 15]);
  }
  return result_;
}

bool Sha256::isHexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace nimbctl
