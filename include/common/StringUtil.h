// Small text helpers. All functions are pure and thread-safe.
#ifndef NIMBULON_COMMON_STRINGUTIL_H
#define NIMBULON_COMMON_STRINGUTIL_H

#include <string>
#include <vector>

#include "common/Export.h"

namespace Nimbulon::Common {

class PLUGIN_COMMON_API StringUtil {
 public:
  // Reversible encoding of a secret kept in memory (the account key): the
  // clear text is never stored. Keyed per process, so encoded values mean
  // nothing outside it. decode(encode(s)) == s for every byte string.
  static std::string encode(const std::string& clear);
  static std::string decode(const std::string& encoded);

  // Removes blanks, tabs, carriage returns and line feeds at both ends.
  static std::string trim(const std::string& text);
  // <0, 0, >0 like strcmp, ASCII letters compared without regard to case.
  static int compareIgnoreCase(const std::string& a, const std::string& b);
  static bool equalIgnoreCase(const std::string& a, const std::string& b);
  // ASCII letters in lower case, every other byte as it is.
  static std::string toLower(std::string text);
  // 2 * bytes lower-case hex digits from the system's cryptographic random
  // source; empty when it cannot give any.
  static std::string randomHexToken(size_t bytes);
  // True when text holds any of the characters.
  static bool containsAny(const std::string& text, const std::string& characters);
};

// Splits a text at any of the delimiter characters.
class PLUGIN_COMMON_API Tokenizer {
 public:
  Tokenizer(const std::string& text, const std::string& delimiters);
  // keepEmpty false: empty tokens are dropped ("a;;b" gives a, b);
  // keepEmpty true: every token is kept ("a,,b" gives a, "", b).
  // Tokens are appended to `tokens`; returns the number appended.
  size_t getTokens(std::vector<std::string>& tokens, bool keepEmpty) const;

 private:
  std::string text_;
  std::string delimiters_;
};

}  // namespace Nimbulon::Common

#endif
