// Fuzz target: the configuration file reader on any bytes. Whatever the
// input, the reader returns 0 or 2060022, its refusal reason is one
// printable line, and the values it kept are written and read back unchanged.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/FuzzConfigCheck.h"
#include "host/sts_errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzzconfig;
  auto config = freshConfig();
  const int rv = config->readText(reinterpret_cast<const char*>(data), size);
  require(rv == 0 || rv == static_cast<int>(STS_ESOFTWARE), "readText returns 0 or 2060022");
  require((rv == 0) == config->getLastErrorString().empty(), "a refusal comes with a reason");
  requirePrintable(config->getLastErrorString(), "the refusal reason is printable");
  require(config->getLastErrorString().size() < 8192, "the refusal reason is bounded");

  // The same bytes read the same way a second time.
  auto twice = freshConfig();
  require(twice->readText(reinterpret_cast<const char*>(data), size) == rv, "the read is repeatable");
  requireSameValues(*config, *twice, "the read is repeatable");

  requireFileRoundTrip(*config);
  return 0;
}
