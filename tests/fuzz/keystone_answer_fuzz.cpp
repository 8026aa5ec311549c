// The identity service's token answers through parseKeystoneAnswer and the
// endpoint choice: nothing throws; a token read whole has a project id and
// an expiry that its text gives again; every error text and every chosen URL
// is printable ASCII (log lines quote them); a chosen URL is one of the
// catalogue's object-store endpoints of that interface.
#include <cstdint>
#include <string>

#include "tests/fuzz/FuzzSupport.h"
#include "transport/KeystoneAnswer.h"

using Nimbulon::EndpointChoice;
using Nimbulon::KeystoneAnswer;
using Nimbulon::KeystoneEndpoint;

namespace {

bool printable(const std::string& text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  return true;
}

void checkChoice(const KeystoneAnswer& answer, const std::string& region,
                 const std::string& endpointInterface) {
  const EndpointChoice choice =
      Nimbulon::pickObjectStoreEndpoint(answer.token.endpoints, region, endpointInterface);
  FUZZ_CHECK(choice.ok() != choice.url.empty());
  FUZZ_CHECK(printable(choice.error));
  if (!choice.ok()) return;
  FUZZ_CHECK(printable(choice.url));
  bool listed = false;
  for (const KeystoneEndpoint& e : answer.token.endpoints)
    listed = listed || (e.type == "object-store" && e.endpointInterface == endpointInterface &&
                        (region.empty() || e.regionId == region) && e.url == choice.url);
  FUZZ_CHECK(listed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const KeystoneAnswer answer =
      Nimbulon::parseKeystoneAnswer(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(printable(answer.error));
  if (!answer.ok()) {
    FUZZ_CHECK(answer.token.endpoints.empty() || answer.errorCode == 0);
    return 0;
  }
  FUZZ_CHECK(answer.errorCode == 0);
  FUZZ_CHECK(!answer.token.projectId.empty());
  int64_t again = 0;
  FUZZ_CHECK(Nimbulon::parseIsoTime(answer.token.expiresAtText, again));
  FUZZ_CHECK(again == answer.token.expiresAtMs);
  checkChoice(answer, "", "public");
  for (const KeystoneEndpoint& e : answer.token.endpoints) checkChoice(answer, e.regionId, e.endpointInterface);
  return 0;
}
