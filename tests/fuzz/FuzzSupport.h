// Shared pieces of the fuzz targets: a check that aborts (so libFuzzer and the
// replay driver both see a failure as a crash), a reader that turns the input
// bytes into values, and a quiet log.
#ifndef NIMBULON_TESTS_FUZZ_FUZZSUPPORT_H
#define NIMBULON_TESTS_FUZZ_FUZZSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/Log.h"

#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace nimbfuzz {

// Hands out the input front to back; once it is used up every value is 0 or
// empty, so a target never reads past the input.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  size_t remaining() const { return size_ - pos_; }

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }

  uint32_t u32() { return static_cast<uint32_t>(u64() >> 32); }

  // A number that is often small, sometimes near the top of the range.
  uint64_t number() {
    const uint8_t kind = byte();
    if (kind < 128) return kind;
    if (kind < 224) return u64() >> (kind % 64);
    return UINT64_MAX - (kind - 224);
  }

  // Up to `max` bytes, ended early by a 0 byte (which is not part of it).
  std::string text(size_t max) {
    std::string out;
    while (out.size() < max && pos_ < size_) {
      const char c = static_cast<char>(data_[pos_++]);
      if (c == '\0') break;
      out.push_back(c);
    }
    return out;
  }

  std::string rest() {
    std::string out(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_);
    pos_ = size_;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Parsers log every refused input; thousands of runs a second must not fill
// the log file.
inline void quietLog() {
  Nimbulon::Common::Log::setIdentity({"nimbulon: ", "nimbulon.log", "NIMBULON_LOG", ""});
  setenv("NIMBULON_LOG", "/dev/null", 1);
  Nimbulon::Common::Log::reopen();
}

}  // namespace nimbfuzz

#endif
