// The plug-in's spelling of the one error-code type (common/Codes.h) and of
// the host's log severities: Codes::kInvalid, Codes::SEV_ERROR.
#ifndef NIMBULON_RECORDS_CODES_H
#define NIMBULON_RECORDS_CODES_H

#include "common/Codes.h"
#include "common/Log.h"

namespace Nimbulon {
namespace Codes {

using namespace Nimbulon::Common::Codes;

using Nimbulon::Common::SEV_ERROR;
using Nimbulon::Common::SEV_PROGRESS;
using Nimbulon::Common::SEV_WARNING;

}  // namespace Codes
}  // namespace Nimbulon

#endif
