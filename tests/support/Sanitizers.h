// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose
// allocators abort on an impossible size instead of failing it: tests of a
// failed allocation skip there.
#ifndef NIMBULON_TESTS_SUPPORT_SANITIZERS_H
#define NIMBULON_TESTS_SUPPORT_SANITIZERS_H

namespace nimbtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace nimbtest

#endif
