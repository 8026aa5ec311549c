// The reason a store gives in the body of a refusal, in words an
// administrator can act on. Stores name the reason with a code word: the
// whole body as plain text ("InvalidBucketName"), an XML error document
// (<Error><Code>TooManyBuckets</Code>...) or a JSON one ({"Code": "..."}).
// Pure functions of their input, so they can be fuzzed and tested alone.
#ifndef NIMBULON_CLOUD_STOREREFUSAL_H
#define NIMBULON_CLOUD_STOREREFUSAL_H

#include <cstdint>
#include <string>

namespace Nimbulon { namespace StoreRefusal {

// The code word of a refusal's body, or "" when the body names none. Only
// letters, digits, '_' and '-' make a code word (nothing else is copied out
// of the answer).
std::string codeWord(const std::string& body);

// What the refusal means for the administrator, or "" for a code word this
// plug-in does not know (the status and the code word are logged anyway).
std::string explain(int32_t status, const std::string& body);

}}  // namespace Nimbulon::StoreRefusal

#endif
