// The host's error texts, as the plug-in reports them.
#include "registration/Registration.h"
#include "host/sts_error_texts.h"

namespace Nimbulon {

const char* errorText(sts_err_t code) { return sts_error_text(code); }

}  // namespace Nimbulon
