// Fuzz target: the host's configuration text (set-config) on any text.
// A refused text comes with a printable reason; an accepted one gives a
// configuration whose own text (get-config) is accepted again with the same
// values, and whose file reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/FuzzConfigCheck.h"
#include "frontend/ConfigText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzzconfig;
  // The host hands over a C string: it ends at the first zero byte.
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto config = freshConfig();
  std::string message;
  const sts_err_t rv = Nimbulon::applyConfigText(*config, text.c_str(), message, nullptr, nullptr);
  if (rv != 0) {
    require(rv == STS_ESOFTWARE, "a refused text gives 2060022");
    require(!message.empty(), "a refused text comes with a reason");
    requirePrintable(message, "the reason is printable");
    return 0;
  }

  const std::string shown = config->genConfigString();
  auto again = freshConfig();
  std::string againMessage;
  require(Nimbulon::applyConfigText(*again, shown.c_str(), againMessage, nullptr, nullptr) == 0,
          "the text sent to the host is accepted back", shown + "\n" + againMessage);
  requireSameValues(*config, *again, "the text sent to the host gives the same values");
  require(again->genConfigString() == shown, "the text is built again the same");
  requireFileRoundTrip(*config);
  return 0;
}
