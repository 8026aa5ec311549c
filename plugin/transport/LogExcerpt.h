// The part of a server's answer that a log line quotes. Answers can be
// megabytes long (a block map, a listing page, a hostile peer's body); the
// log keeps their beginning and their length only.
#ifndef NIMBULON_TRANSPORT_LOGEXCERPT_H
#define NIMBULON_TRANSPORT_LOGEXCERPT_H

#include <cstddef>
#include <cstring>
#include <string>

namespace Nimbulon {

constexpr size_t kLogExcerptBytes = 1024;

// text when it holds at most `limit` bytes; otherwise its first bytes (cut
// before a UTF-8 continuation byte, so no character is split) followed by
// "... (N bytes)" with the length of the whole text.
inline std::string logExcerptOf(const char* text, size_t length,
                                size_t limit = kLogExcerptBytes) {
  if (text == nullptr) return std::string();
  if (length <= limit) return std::string(text, length);
  size_t cut = limit;
  for (int back = 0; back < 3 && cut > 0 &&
                     (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++back)
    --cut;
  return std::string(text, cut) + "... (" + std::to_string(length) + " bytes)";
}

inline std::string logExcerpt(const std::string& text, size_t limit = kLogExcerptBytes) {
  return logExcerptOf(text.data(), text.size(), limit);
}

inline std::string logExcerpt(const char* text) {
  return text == nullptr ? std::string() : logExcerptOf(text, std::strlen(text));
}

}  // namespace Nimbulon

#endif
