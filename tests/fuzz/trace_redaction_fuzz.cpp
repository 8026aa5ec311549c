// The redaction of libcurl's header trace: whatever header block goes in, no
// line that the trace log prints (the redacted text split at every CR and LF)
// shows the value of a secret header or of a line folded into one.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzSupport.h"
#include "common/CurlSupport.h"

using Nimbulon::Common::CurlDebug;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isSecretName(std::string name) {
  const size_t end = name.find_last_not_of(" \t");
  name = end == std::string::npos ? std::string() : lower(name.substr(0, end + 1));
  for (const char* secret : {"x-auth-key", "x-auth-token", "x-storage-token", "x-storage-pass",
                             "authorization", "proxy-authorization"})
    if (name == secret) return true;
  return name.size() > 7 && name.compare(0, 7, "x-auth-") == 0;
}

// The text cut at every line end: CR LF, a lone LF or a lone CR. Empty lines
// stay, since an empty line ends a folded value.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(current);
      current.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

bool hidden(const std::string& value) {
  const size_t first = value.find_first_not_of(" \t");
  return first == std::string::npos || value.substr(first) == "*HIDDEN*";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string block(reinterpret_cast<const char*>(data), size);
  const std::string redacted = CurlDebug::redactHeaders(block);
  bool inSecret = false;
  for (const std::string& line : linesOf(redacted)) {
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (inSecret) FUZZ_CHECK(hidden(line));
      continue;
    }
    inSecret = false;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || !isSecretName(line.substr(0, colon))) continue;
    FUZZ_CHECK(hidden(line.substr(colon + 1)));
    inSecret = true;
  }
  // Text without secret headers passes unchanged.
  bool anySecret = false;
  for (const std::string& line : linesOf(block)) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && isSecretName(line.substr(0, colon))) anySecret = true;
  }
  if (!anySecret) FUZZ_CHECK(redacted == block);
  return 0;
}
