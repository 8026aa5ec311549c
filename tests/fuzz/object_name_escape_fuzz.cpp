// Escaping of container and object names in URLs: every byte other than an
// ASCII letter or digit becomes %XX, libcurl's decoder gives the name back,
// and a URL built from two escaped names parses (as libcurl reads it for the
// transfer) into a path whose last two segments decode to the two names.
#include <cctype>
#include <cstdint>
#include <string>

#include <curl/curl.h>

#include "tests/fuzz/FuzzSupport.h"
#include "transport/CurlClient.h"

using Nimbulon::CurlClient;

namespace {

CURL* handle = nullptr;

std::string unescape(const std::string& text) {
  int length = 0;
  char* raw = curl_easy_unescape(handle, text.data(), static_cast<int>(text.size()), &length);
  FUZZ_CHECK(raw != nullptr);
  std::string out(raw, static_cast<size_t>(length));
  curl_free(raw);
  return out;
}

bool isAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void checkEscaped(const std::string& name, const std::string& escaped) {
  size_t expected = 0;
  for (const char c : name) expected += isAlnum(static_cast<unsigned char>(c)) ? 1 : 3;
  FUZZ_CHECK(escaped.size() == expected);
  for (size_t i = 0; i < escaped.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(escaped[i]);
    if (c == '%') {
      FUZZ_CHECK(i + 2 < escaped.size());
      for (size_t k = i + 1; k <= i + 2; ++k) {
        const char h = escaped[k];
        FUZZ_CHECK((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'));
      }
      i += 2;
    } else {
      FUZZ_CHECK(isAlnum(c));
    }
  }
  FUZZ_CHECK(unescape(escaped) == name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  handle = curl_easy_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbfuzz::ByteReader in(data, size);
  const std::string container = in.text(256);
  const std::string object = in.rest();
  const std::string c = CurlClient::percentEncode(container);
  const std::string o = CurlClient::percentEncode(object);
  checkEscaped(container, c);
  checkEscaped(object, o);
  if (container.empty() || object.empty()) return 0;

  const std::string url = "https://store.example/v1/AUTH_test/" + c + "/" + o;
  CURLU* parsed = curl_url();
  FUZZ_CHECK(parsed != nullptr);
  FUZZ_CHECK(curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK);
  char* path = nullptr;
  FUZZ_CHECK(curl_url_get(parsed, CURLUPART_PATH, &path, 0) == CURLUE_OK && path != nullptr);
  const std::string p(path);
  curl_free(path);
  char* query = nullptr;
  // Nothing of a name may turn into a query or a fragment.
  FUZZ_CHECK(curl_url_get(parsed, CURLUPART_QUERY, &query, 0) == CURLUE_NO_QUERY);
  curl_free(query);
  curl_url_cleanup(parsed);
  FUZZ_CHECK(p == "/v1/AUTH_test/" + c + "/" + o);
  const size_t last = p.rfind('/');
  const size_t before = p.rfind('/', last - 1);
  FUZZ_CHECK(unescape(p.substr(last + 1)) == object);
  FUZZ_CHECK(unescape(p.substr(before + 1, last - before - 1)) == container);
  return 0;
}
