// Text helpers and the in-memory encoding of secrets.
#include "common/StringUtil.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include <openssl/rand.h>

#include "common/Platform.h"

namespace Nimbulon::Common {

namespace {

// Shared by both ends of trim(), so leading and trailing text are cut by the same set.
const char kBlanks[] = " \t\r\n";

// Works on byte values without the locale, so bytes above 0x7F, such as parts of a UTF-8 sequence,
// pass through unchanged.
inline unsigned char lowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// A strong 64-bit mixer (the finaliser of SplitMix64).
inline uint64_t mix(uint64_t z) {
  // Every step here can be undone, so two different inputs never give the same result; encode()
  // relies on this to keep its nonces apart.
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The per-process key. It comes from the system's random source; should that
// be unavailable, from values that differ between processes. There is no
// built-in key.
struct ProcessKey {
  uint64_t word[4];
  ProcessKey() {
    try {
      std::random_device device;
      for (auto& w : word) {
        // One draw yields an unsigned int, so two draws fill the upper and lower half of the word.
        w = (static_cast<uint64_t>(device()) << 32) ^ static_cast<uint64_t>(device());
      }
    } catch (...) {
      uint64_t seed = static_cast<uint64_t>(
          std::chrono::high_resolution_clock::now().time_since_epoch().count());
      seed ^= Platform::processId() << 32;
      seed ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
      // Each word is mixed from the one before it, so a single seed still gives four
      // different-looking words.
      for (auto& w : word) w = seed = mix(seed);
    }
  }
};

// The key is made on first use and lives as long as the process. encode() and decode() must see
// the same one, so encoded text has no meaning in another process or after a restart.
const ProcessKey& processKey() {
  static const ProcessKey key;
  return key;
}

std::atomic<uint64_t> gNonceCounter{0};

// XORs text with the key stream for nonce (the same call encodes and decodes).
void applyKeyStream(uint64_t nonce, std::string& text) {
  const ProcessKey& key = processKey();
  uint64_t base = mix(key.word[0] ^ mix(nonce ^ key.word[1]));
  uint64_t block = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // One 64-bit block serves eight bytes, lowest byte first: byte 10 uses block 1 shifted right
    // by 16. The position and nonce alone decide the stream, which is why a second pass restores
    // the text.
    if (i % 8 == 0) block = mix(base ^ mix((i / 8) + key.word[2]) ^ key.word[3]);
    text[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^
                                static_cast<unsigned char>(block >> (8 * (i % 8))));
  }
}

const char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The result is 16 hex digits of nonce followed by two digits for each byte, so a 5-byte text
// becomes 26 digits. Encoding the same text twice gives different results, so encoded forms cannot
// be compared for equality.
std::string StringUtil::encode(const std::string& clear) {
  // An empty secret stays empty, so "no password" remains recognisable.
  if (clear.empty()) return std::string();
  const ProcessKey& key = processKey();
  // The counter only has to hand each caller a different number, which relaxed ordering already
  // guarantees across threads.
  uint64_t nonce = mix(gNonceCounter.fetch_add(1, std::memory_order_relaxed) ^ key.word[3]);
  std::string body = clear;
  applyKeyStream(nonce, body);

  std::string out;
  out.reserve(16 + 2 * body.size());
  // The nonce is written lowest byte first; decode() reassembles it in the same order.
  for (int i = 0; i < 8; ++i) {
    unsigned char b = static_cast<unsigned char>(nonce >> (8 * i));
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
  for (unsigned char b : body) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
  return out;
}

// Malformed input and an encoded empty text both come back as an empty string, so the caller
// cannot tell them apart here.
std::string StringUtil::decode(const std::string& encoded) {
  // Fewer than 16 digits cannot hold the nonce; this also covers the empty string that encode()
  // returns for an empty text.
  if (encoded.size() < 16 || encoded.size() % 2 != 0) return std::string();
  std::string bytes;
  bytes.reserve(encoded.size() / 2);
  for (size_t i = 0; i < encoded.size(); i += 2) {
    int high = hexValue(encoded[i]);
    int low = hexValue(encoded[i + 1]);
    if (high < 0 || low < 0) return std::string();
    bytes += static_cast<char>((high << 4) | low);
  }
  uint64_t nonce = 0;
  for (int i = 0; i < 8; ++i) nonce |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  std::string body = bytes.substr(8);
  applyKeyStream(nonce, body);
  return body;
}

std::string StringUtil::trim(const std::string& text) {
  std::string::size_type first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  // A non-blank character was found above, so this search succeeds too: for " ab " first is 1 and
  // last is 2, giving length 2.
  std::string::size_type last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Bytes are compared as unsigned values, so those above 0x7F sort after ASCII. When one text is a
// prefix of the other, the shorter comes first: "ab" against "ABC" gives -1.
int StringUtil::compareIgnoreCase(const std::string& a, const std::string& b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = lowerAscii(static_cast<unsigned char>(a[i]));
    unsigned char cb = lowerAscii(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool StringUtil::equalIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && compareIgnoreCase(a, b) == 0;
}

bool StringUtil::containsAny(const std::string& text, const std::string& characters) {
  return !characters.empty() && text.find_first_of(characters) != std::string::npos;
}

Tokenizer::Tokenizer(const std::string& text, const std::string& delimiters)
    : text_(text), delimiters_(delimiters) {}

// Appends to tokens without clearing it and returns only the number added. "a,,b" split at commas
// gives three tokens with keepEmpty and two without.
size_t Tokenizer::getTokens(std::vector<std::string>& tokens, bool keepEmpty) const {
  // An empty text holds no tokens, in either mode.
  if (text_.empty()) return 0;
  size_t appended = 0;
  std::string::size_type start = 0;
  while (true) {
    std::string::size_type end = text_.find_first_of(delimiters_, start);
    std::string::size_type stop = end == std::string::npos ? text_.size() : end;
    if (keepEmpty || stop > start) {
      tokens.push_back(text_.substr(start, stop - start));
      ++appended;
    }
    if (end == std::string::npos) break;
    // After a trailing delimiter start equals the text size; the next round then yields one last
    // empty token, kept only with keepEmpty, and ends.
    start = end + 1;
  }
  return appended;
}

std::string StringUtil::toLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string StringUtil::randomHexToken(size_t bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> raw(bytes);
  // A failed draw gives an empty string rather than a token of undefined bytes; callers must check
  // for it.
  if (bytes == 0 || RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) return std::string();
  std::string text;
  text.reserve(bytes * 2);
  for (const unsigned char b : raw) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  return text;
}

}  // namespace Nimbulon::Common
