#include "Failure.h"

#include "ErrorTable.h"

namespace nimbctl {

Failure::Failure(std::string step, uint32_t code, std::string detail, int exitCode)
    : std::runtime_error(format(step, code, detail)),
      step_(std::move(step)),
      code_(code),
      detail_(std::move(detail)),
      exitCode_(exitCode >= 0 ? exitCode : exitCodeFor(code)) {}

std::string Failure::format(const std::string& step, uint32_t code, const std::string& detail) {
  std::string text = step + " failed";
  if (code != 0) {
    text += ": " + describeError(code);
    if (!detail.empty()) text += ": " + detail;
  } else if (!detail.empty()) {
    text += ": " + detail;
  }
  return text;
}

}  // namespace nimbctl
