// The host's error texts for nimbctl's messages. nimbctl never links the
// plug-in; the table itself is the host header's (host/sts_error_texts.h).
#ifndef NIMBCTL_ERRORTABLE_H
#define NIMBCTL_ERRORTABLE_H

#include <string>

#include "host/sts_errors.h"

namespace nimbctl {

// The host's text for `code` ("OK" for 0); "" for a code without a text.
const char* errorText(uint32_t code);

// "<code> <text>", or just the code when it has no text.
std::string describeError(uint32_t code);

// The exit status for a failure with the host code `code` (0: nimbctl's
// own failure): the one table from host codes to exit statuses.
int exitCodeFor(uint32_t code);

}  // namespace nimbctl

#endif
