// The host's configuration text (what get-config sends and set-config takes
// back) applied to a configuration, and the rule for container names that the
// user asks for. Pure functions of what they are given: no file, no network.
#ifndef NIMBULON_FRONTEND_CONFIGTEXT_H
#define NIMBULON_FRONTEND_CONFIGTEXT_H

#include <cstddef>
#include <string>

#include "common/ConfigFile.h"
#include "common/ContainerName.h"
#include "common/Log.h"
#include "host/sts_errors.h"
#include "host/sts_types.h"

namespace Nimbulon {

// Container names that the user asks for: 3 to 255 characters, none of the
// characters of kForbiddenContainerCharacters.
extern const char* const kForbiddenContainerCharacters;
constexpr size_t kMinContainerName = Nimbulon::Common::ContainerName::kMinLength;
constexpr size_t kMaxContainerName = Nimbulon::Common::ContainerName::kMaxLength;
bool hasForbiddenContainerCharacters(const std::string& name);
bool hasValidContainerLength(const std::string& name);
// Control characters cannot be kept in the configuration file either.
bool hasControlCharacters(const std::string& name);

// Applies a configuration text to `config`: records separated by ";" (a
// record that starts with "#" is a comment), fields by ","; the key follows
// the "=" of the first field and the value the "=" of the fourth. Every
// value is checked as set-config checks it, container names by the rule
// above, and at the end the proxy settings as a whole. 0 when all of it is
// acceptable; otherwise the code of the first refusal, with the reasons in
// `message`, and `config` must not be written. `log` may be nullptr.
sts_err_t applyConfigText(Nimbulon::Common::ConfigFile& config, const char* text,
                          std::string& message, const Nimbulon::Common::Log* log,
                          const sts_session_def_v7_t* session);

}  // namespace Nimbulon

#endif
