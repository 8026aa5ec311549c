// The login answer's header lines through parseAuthHeader, one call per line
// as libcurl makes them: the callback consumes every line, and the storage URL
// and token are the values of the last lines that carry them, without line end
// and leading blanks.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzLines.h"
#include "tests/fuzz/FuzzSupport.h"
#include "transport/StoreClient.h"

using Nimbulon::AuthResponse;
using Nimbulon::StoreClient;
using Nimbulon::V1Authenticator;

namespace {

// What a header line says, read on its own terms: false for a line that is
// not "name:value" with something after the colon.
bool headerOf(const std::string& line, std::string& name, std::string& value) {
  const std::string text = nimbfuzz::withoutLineEnd(line);
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  name = text.substr(0, colon);
  size_t first = colon + 1;
  while (first < text.size() && text[first] == ' ') ++first;
  value = text.substr(first);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string block(reinterpret_cast<const char*>(data), size);
  AuthResponse response;
  std::string url, token;
  for (std::string line : nimbfuzz::headerLines(block)) {
    const size_t length = line.size();
    // libcurl hands the line as size 1 times count bytes, not terminated.
    std::vector<char> copy(line.begin(), line.end());
    FUZZ_CHECK(V1Authenticator::parseAuthHeader(copy.data(), 1, length, &response) == length);
    std::string name, value;
    if (!headerOf(line, name, value)) continue;
    if (name == "X-Storage-Url") url = value;
    if (name == "X-Auth-Token") token = value;
  }
  FUZZ_CHECK(response.storageUrl == url);
  FUZZ_CHECK(response.authToken == token);
  // Null arguments are consumed without effect.
  char dummy[2] = {'x', ':'};
  FUZZ_CHECK(V1Authenticator::parseAuthHeader(nullptr, 1, size, &response) == size);
  FUZZ_CHECK(V1Authenticator::parseAuthHeader(dummy, 1, sizeof dummy, nullptr) == sizeof dummy);
  FUZZ_CHECK(response.storageUrl == url && response.authToken == token);
  return 0;
}
