// The host's table of error codes and their texts. nimbctl is a client of the
// plug-in's interface and never links the plug-in, so it carries the table
// itself, the way the host does.
#ifndef NIMBCTL_ERRORTABLE_H
#define NIMBCTL_ERRORTABLE_H

#include <string>

#include "host/sts_errors.h"

namespace nimbctl {

// The host's text for `code` ("OK" for 0); "" for a code without a text.
const char* errorText(uint32_t code);

// "<code> <text>", or just the code when it has no text.
std::string describeError(uint32_t code);

}  // namespace nimbctl

#endif
