// The reason word of a refusal's body: any bytes give a short word of letters,
// digits, '_' and '-' (or none), and the explanation is one of the known ones.
#include <cstdint>
#include <string>

#include "tests/fuzz/FuzzSupport.h"
#include "cloud/StoreRefusal.h"

namespace SR = Nimbulon::StoreRefusal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string word = SR::codeWord(body);
  FUZZ_CHECK(word.size() <= 64);
  for (const char c : word)
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-');
  // The word comes out of the body as it stands.
  FUZZ_CHECK(word.empty() || body.find(word) != std::string::npos);
  const std::string meaning = SR::explain(400, body);
  FUZZ_CHECK(meaning.empty() || !word.empty());
  FUZZ_CHECK(SR::explain(200, body).empty());
  return 0;
}
