// Md5: an MD5 digest built piece by piece (OpenSSL EVP). The store checks a
// PUT body against the MD5 sent as its ETag, so a body that changed on its
// way is refused instead of stored. Used by one thread at a time.
#ifndef NIMBULON_COMMON_MD5_H
#define NIMBULON_COMMON_MD5_H

#include <cstddef>
#include <string>

#include "common/Export.h"

namespace Nimbulon::Common {

class PLUGIN_COMMON_API Md5 {
 public:
  Md5();  // an empty digest, ready for update
  ~Md5();
  Md5(Md5&& other) noexcept;
  Md5& operator=(Md5&& other) noexcept;
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  // Starts again with no bytes.
  void reset();
  void update(const void* data, size_t length);
  // The digest of every byte so far as 32 lower-case hex digits; further
  // updates may follow. Empty when the digest cannot be had (no MD5 in this
  // OpenSSL, out of memory): the caller then sends no checksum.
  std::string hex() const;

  // The digest of one buffer (same form as hex()).
  static std::string of(const void* data, size_t length);

 private:
  void* context_ = nullptr;  // EVP_MD_CTX; null once it failed
};

}  // namespace Nimbulon::Common

#endif
