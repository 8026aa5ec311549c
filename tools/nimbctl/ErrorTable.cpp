#include "ErrorTable.h"

#include "Failure.h"
#include "host/sts_error_texts.h"

namespace nimbctl {

const char* errorText(uint32_t code) { return sts_error_text(code); }

std::string describeError(uint32_t code) {
  std::string text = errorText(code);
  std::string out = std::to_string(code);
  if (!text.empty()) out += " " + text;
  return out;
}

int exitCodeFor(uint32_t code) {
  // A login refused for another reason than the credentials (a wrong path,
  // an answer that cannot be used) is told apart by the caller, which knows
  // the plug-in's cause.
  struct Rule {
    uint32_t code;
    int exit;
  };
  static const Rule kRules[] = {
      {STS_ENOENT, EXIT_NOT_FOUND},      {STS_EAUTH, EXIT_REFUSED},
      {STS_ENET, EXIT_UNAVAILABLE},      {STS_EDNS, EXIT_UNAVAILABLE},
      {STS_ECONNLIMIT, EXIT_UNAVAILABLE}, {STS_ESHUTDOWN, EXIT_UNAVAILABLE},
      // The plug-in's answer to a request that timed out.
      {STS_EABORT, EXIT_UNAVAILABLE},
  };
  for (const Rule& rule : kRules)
    if (rule.code == code) return rule.exit;
  return EXIT_FAILED;
}

}  // namespace nimbctl
