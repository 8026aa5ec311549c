/*
 * Finds the code word in the body of a store's refusal and turns the known ones into fixed text.
 * The body is tried as XML, then as JSON, then as one plain word; the first marker found decides
 * the form, and the later forms are not tried even when that one yields nothing. explain filters
 * on the status first and then compares the result of codeWord with a small table.
 */
#include "cloud/StoreRefusal.h"

#include <cctype>
#include <cstring>

namespace Nimbulon { namespace StoreRefusal {

namespace {

constexpr size_t kMaxCodeWord = 64;

bool isCodeChar(char c) {
  // The cast is needed because std::isalnum is undefined for negative values, which bytes above
  // 127 become where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The code word starting at "at" (after blanks and an opening quote), or "".
std::string wordAt(const std::string& text, size_t at) {
  while (at < text.size() && (isBlank(text[at]) || text[at] == '"')) ++at;
  // The scan may run one character past the limit, so a word of 65 characters is seen to be too
  // long and gives "" instead of being cut to 64.
  size_t end = at;
  while (end < text.size() && end - at <= kMaxCodeWord && isCodeChar(text[end])) ++end;
  if (end == at || end - at > kMaxCodeWord) return std::string();
  return text.substr(at, end - at);
}

struct Known {
  const char* codeWord;
  const char* meaning;
};

// Refusals whose code word alone says what the administrator must change.
constexpr Known kKnown[] = {
    {"InvalidBucketName",
     "the store refused the container name: names must be 3 to 255 characters on this store"},
    {"TooManyBuckets", "the account holds as many containers as the store allows"},
};

}  // namespace

std::string codeWord(const std::string& body) {
  // XML: <Code>...</Code>
  const size_t xml = body.find("<Code>");
  if (xml != std::string::npos) return wordAt(body, xml + std::strlen("<Code>"));
  // JSON: "Code": "..."
  const size_t json = body.find("\"Code\"");
  if (json != std::string::npos) {
    size_t at = json + std::strlen("\"Code\"");
    while (at < body.size() && isBlank(body[at])) ++at;
    // For "Code" : "TooManyBuckets" the blank before the colon is skipped here, and wordAt skips
    // the blank and the quote after it. Without a colon there is no value to read.
    if (at < body.size() && body[at] == ':') return wordAt(body, at + 1);
    return std::string();
  }
  // Plain text: the whole body (blanks around it allowed) is one word.
  size_t begin = 0;
  size_t end = body.size();
  while (begin < end && isBlank(body[begin])) ++begin;
  while (end > begin && isBlank(body[end - 1])) --end;
  if (end == begin || end - begin > kMaxCodeWord) return std::string();
  for (size_t i = begin; i < end; ++i)
    if (!isCodeChar(body[i])) return std::string();
  return body.substr(begin, end - begin);
}

std::string explain(int32_t status, const std::string& body) {
  // Only the 4xx range is explained; for 399 or 500 the body is not even searched.
  if (status < 400 || status > 499) return std::string();
  const std::string word = codeWord(body);
  for (const Known& known : kKnown)
    if (word == known.codeWord) return known.meaning;
  return std::string();
}

}}  // namespace Nimbulon::StoreRefusal
