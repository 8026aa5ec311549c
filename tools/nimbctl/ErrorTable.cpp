/*
 * Looks up a code's text in the host's table and joins it to the number for messages.
 */
#include "ErrorTable.h"

#include "host/sts_error_texts.h"

namespace nimbctl {

const char* errorText(uint32_t code) { return sts_error_text(code); }

std::string describeError(uint32_t code) {
  std::string text = errorText(code);
  std::string out = std::to_string(code);
  if (!text.empty()) out += " " + text;
  return out;
}

}  // namespace nimbctl
