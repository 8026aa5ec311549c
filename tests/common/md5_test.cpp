// Md5: the checksum sent as ETag. Known digests, and a digest built piece by
// piece equals the one of the whole, however the pieces fall.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/Md5.h"

namespace {

using Nimbulon::Common::Md5;

TEST(Md5, KnownDigests) {
  struct Case {
    std::string text;
    const char* md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5::of(c.text.data(), c.text.size()), c.md5) << c.text;
}

TEST(Md5, PiecesGiveTheDigestOfTheWholeAndHexDoesNotEndIt) {
  std::mt19937 rng(7);
  std::string data(100000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const std::string whole = Md5::of(data.data(), data.size());
  for (int round = 0; round < 20; ++round) {
    Md5 digest;
    size_t at = 0;
    while (at < data.size()) {
      const size_t n = std::min<size_t>(rng() % 5000, data.size() - at);
      digest.update(data.data() + at, n);
      at += n;
      // Reading the digest half way leaves it open for more bytes.
      if (rng() % 4 == 0) {
        EXPECT_EQ(digest.hex(), Md5::of(data.data(), at));
      }
    }
    EXPECT_EQ(digest.hex(), whole) << round;
  }
}

TEST(Md5, ResetAndMoveStartOver) {
  Md5 digest;
  digest.update("xyz", 3);
  digest.reset();
  digest.update("abc", 3);
  EXPECT_EQ(digest.hex(), "900150983cd24fb0d6963f7d28e17f72");
  Md5 moved(std::move(digest));
  EXPECT_EQ(moved.hex(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(digest.hex(), "");  // a moved-from digest gives no checksum
  digest.reset();               // and can start again
  EXPECT_EQ(digest.hex(), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
