/*
 * Computes MD5 digests as 32 lowercase hex characters, using a libcrypto context that each Md5
 * object owns. The constructor starts the context, update() feeds it and hex() finishes a copy of
 * it. A null context is the failed or moved-from state: update() then does nothing and hex()
 * returns an empty string, so a failure shows only in the result. reset() leaves that state by
 * starting a new context.
 */
#include "common/Md5.h"

#include <openssl/evp.h>

namespace Nimbulon::Common {

namespace {

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// A fresh context started on MD5, or null.
EVP_MD_CTX* startContext() {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c == nullptr) return nullptr;
  if (EVP_DigestInit_ex(c, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    return nullptr;
  }
  return c;
}

}  // namespace

Md5::Md5() : context_(startContext()) {}

Md5::~Md5() { EVP_MD_CTX_free(ctx(context_)); }

Md5::Md5(Md5&& other) noexcept : context_(other.context_) { other.context_ = nullptr; }

Md5& Md5::operator=(Md5&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx(context_));
    context_ = other.context_;
    other.context_ = nullptr;
  }
  return *this;
}

void Md5::reset() {
  // Freeing a null context does nothing, so a lost context and a failed restart share this path.
  if (context_ == nullptr || EVP_DigestInit_ex(ctx(context_), EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx(context_));
    context_ = startContext();
  }
}

void Md5::update(const void* data, size_t length) {
  if (context_ == nullptr || length == 0) return;
  if (EVP_DigestUpdate(ctx(context_), data, length) != 1) {
    // A digest that missed bytes must never be sent.
    EVP_MD_CTX_free(ctx(context_));
    context_ = nullptr;
  }
}

std::string Md5::hex() const {
  if (context_ == nullptr) return std::string();
  // Finished on a copy, so that more bytes can still be added.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr) return std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool ok = EVP_MD_CTX_copy_ex(copy, ctx(context_)) == 1 &&
                  EVP_DigestFinal_ex(copy, digest, &size) == 1 && size == 16;
  EVP_MD_CTX_free(copy);
  if (!ok) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (unsigned i = 0; i < 16; ++i) {
    // The high half of the byte comes first: 0xA7 at i = 1 puts 'a' at position 2 and '7' at 3.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string Md5::of(const void* data, size_t length) {
  Md5 digest;
  digest.update(data, length);
  return digest.hex();
}

}  // namespace Nimbulon::Common
