// The rule for container names that a user asks for (a storage unit that
// nimbctl or the configuration creates): 3 to 255 characters, no control
// character and none of kForbiddenContainerCharacters. Header-only, so that
// nimbctl, which links no part of the plug-in, checks the very same rule.
#ifndef NIMBULON_COMMON_CONTAINERNAME_H
#define NIMBULON_COMMON_CONTAINERNAME_H

#include <cstddef>
#include <string>

namespace Nimbulon::Common::ContainerName {

// In the order the messages list them: brackets and braces opening first,
// the comma and the space last.
constexpr const char* kForbiddenCharacters = "\\/:?|*\"<>[]{}~`@#$%^&()+=, ";
constexpr size_t kMinLength = 3;
constexpr size_t kMaxLength = 255;

inline bool hasForbiddenCharacters(const std::string& name) {
  return name.find_first_of(kForbiddenCharacters) != std::string::npos;
}

inline bool hasControlCharacters(const std::string& name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

inline bool hasValidLength(const std::string& name) {
  return name.size() >= kMinLength && name.size() <= kMaxLength;
}

// What is wrong with `name`, in words; "" for a name the rule allows.
inline std::string problem(const std::string& name) {
  if (!hasValidLength(name))
    return "it has " + std::to_string(name.size()) + " characters, a name needs 3 to 255";
  if (hasControlCharacters(name)) return "it contains a control character";
  if (hasForbiddenCharacters(name))
    return std::string("it contains '") + name[name.find_first_of(kForbiddenCharacters)] +
           "'; none of " + kForbiddenCharacters + " may appear in a name";
  return "";
}

}  // namespace Nimbulon::Common::ContainerName

#endif
