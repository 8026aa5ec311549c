// SHA-256 through OpenSSL's EVP interface.
#ifndef NIMBCTL_DIGEST_H
#define NIMBCTL_DIGEST_H

#include <cstddef>
#include <string>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace nimbctl {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t length);
  // Lower-case hex of the digest; ends the computation.
  std::string hex();

  // True for 64 hex digits (either case).
  static bool isHexDigest(const std::string& text);

 private:
  ::evp_md_ctx_st* context_;
  std::string result_;
};

}  // namespace nimbctl

#endif
