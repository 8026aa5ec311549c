// Large backups of generated data through the host's entry points, for the
// fault tests that run whole backups (relay and node outage): the data is a
// function of (seed, offset), so hundreds of MiB are written and checked
// without being held in memory; the digest of what was written is compared
// with the digest of what reads back, and every byte that does not read back
// is counted as lost.
#ifndef NIMBULON_TESTS_FAULTS_GENERATEDIMAGE_H
#define NIMBULON_TESTS_FAULTS_GENERATEDIMAGE_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "tests/engine/EngineFixture.h"

namespace generatedimage {

constexpr uint64_t kMiB = 1048576;

// Bytes [offset, offset + n) of the image of `seed`; offset and n are
// multiples of 8.
inline void fill(uint64_t seed, uint64_t offset, unsigned char* out, size_t n) {
  for (size_t i = 0; i < n; i += 8) {
    // splitmix64 of the word's index: fast and without state.
    uint64_t z = seed * 0x9E3779B97F4A7C15ull + (offset + i) / 8 + 1;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out + i, &z, 8);
  }
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(const unsigned char* data, size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

inline enginetest::Host& host() { return enginetest::Host::get(); }

struct WriteResult {
  sts_err_t rv = 0;      // first failure of create, write or close; 0 when stored
  bool created = false;  // create returned 0
  std::string digest;    // SHA-256 of everything handed to the plug-in
  std::string step;      // where it failed ("create", "write at <offset>", "close")
};

// A backup as a host runs it: create, write `size` bytes in pieces of
// `piece`, close as complete; after a failed write the image is closed
// without the complete flag. afterPiece(bytesWritten) runs after every
// successful piece (tests hook outages in there).
inline WriteResult writeImage(sts_lsu_handle_t lsu, const std::string& image, uint64_t size,
                              uint64_t piece, uint64_t seed,
                              const std::function<void(uint64_t)>& afterPiece = nullptr) {
  WriteResult result;
  const sts_image_def_v10_t def = enginetest::def10(image);
  sts_image_handle_t h = nullptr;
  result.rv = host().v11<stspi_create_image_v10_fn>(STS_SLOT_CREATE_IMAGE)(lsu, &def, 0, &h);
  if (result.rv != 0) {
    result.step = "create";
    return result;
  }
  result.created = true;
  Sha256 sha;
  std::vector<unsigned char> buffer(piece);
  for (uint64_t at = 0; at < size; at += piece) {
    const size_t n = static_cast<size_t>(std::min(piece, size - at));
    fill(seed, at, buffer.data(), n);
    sha.update(buffer.data(), n);
    uint64_t written = 0;
    result.rv = host().v11<stspi_write_image_fn>(STS_SLOT_WRITE_IMAGE)(h, 0, buffer.data(), n,
                                                                       at, &written);
    if (result.rv == 0 && written != n) result.rv = STS_ESYS;
    if (result.rv != 0) {
      result.step = "write at " + std::to_string(at);
      host().v11<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE)(h, 0, 0);
      return result;
    }
    if (afterPiece) afterPiece(at + n);
  }
  result.digest = sha.hex();
  result.rv = host().v11<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE)(h, 1, 0);
  if (result.rv != 0) result.step = "close";
  return result;
}

struct ReadResult {
  sts_err_t rv = 0;          // open, or the last failing read after every try
  uint64_t bytesLost = 0;    // bytes that did not read back as written
  uint64_t hostRetries = 0;  // reads the host had to repeat
  std::string digest;        // SHA-256 of what was read
};

// Reads the image back in pieces of `piece` and compares each with the
// generated data. A failing read is repeated up to `tries` times in all, as
// a host repeats a failed restore step.
inline ReadResult readImageBack(sts_lsu_handle_t lsu, const std::string& image, uint64_t size,
                                uint64_t piece, uint64_t seed, int tries = 3) {
  ReadResult result;
  const sts_image_def_v10_t def = enginetest::def10(image);
  sts_image_handle_t h = nullptr;
  result.rv = host().v11<stspi_open_image_v10_fn>(STS_SLOT_OPEN_IMAGE)(lsu, &def, STS_OPEN_READ,
                                                                       &h);
  if (result.rv != 0) {
    result.bytesLost = size;
    return result;
  }
  Sha256 sha;
  std::vector<unsigned char> got(piece);
  std::vector<unsigned char> want(piece);
  for (uint64_t at = 0; at < size; at += piece) {
    const size_t n = static_cast<size_t>(std::min(piece, size - at));
    fill(seed, at, want.data(), n);
    uint64_t delivered = 0;
    sts_err_t rv = 1;
    for (int t = 0; t < tries && rv != 0; ++t) {
      if (t > 0) ++result.hostRetries;
      delivered = 0;
      rv = host().v11<stspi_read_image_fn>(STS_SLOT_READ_IMAGE)(h, got.data(), n, at, &delivered);
    }
    if (rv != 0) result.rv = rv;
    if (delivered > n) delivered = n;
    sha.update(got.data(), static_cast<size_t>(delivered));
    result.bytesLost += n - delivered;
    for (size_t i = 0; i < delivered; ++i) result.bytesLost += got[i] != want[i];
  }
  host().v11<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE)(h, 0, 0);
  result.digest = sha.hex();
  return result;
}

inline sts_err_t deleteImage(sts_lsu_handle_t lsu, const std::string& image) {
  const sts_image_def_v10_t def = enginetest::def10(image);
  return host().v11<stspi_delete_image_v10_fn>(STS_SLOT_DELETE_IMAGE)(lsu, &def, 0);
}

// "true"/"1"/"yes" in NIMBULON_LONG_TESTS turns on the long variants.
inline bool longTests() {
  const char* v = std::getenv("NIMBULON_LONG_TESTS");
  if (v == nullptr) return false;
  const std::string s = v;
  return s == "1" || s == "true" || s == "yes";
}

}  // namespace generatedimage

#endif
