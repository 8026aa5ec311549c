// The body of an identity service's version-3 token answer (POST
// /v3/auth/tokens), read as a pure function of a buffer: the token's expiry,
// its project, and the catalogue's endpoints; and the choice of the object
// store's endpoint for a region and an interface. Nothing here sends a
// request, logs or throws: every outcome is a value whose error text names
// what is missing or wrong, for the caller's log line.
//
// JSON is read with nlohmann-json (Debian's nlohmann-json3-dev), through its
// event (SAX) interface and a document builder of our own that refuses
// nesting deeper than kKeystoneMaxDepth and a key given twice in one object.
// Of the three JSON libraries Debian keeps, it was chosen because it rejects
// invalid UTF-8 and numbers that overflow a double while parsing, parses
// without recursion (so depth costs memory we bound, not stack), is header
// only (the Windows build needs no library built for it), is actively kept,
// and its errors can be caught at this file's edge. rapidjson (faster, but
// its last release is from 2016, and a type mismatch is an assertion that
// aborts the process) and jsoncpp (a depth limit and a duplicate-key check of
// its own, but no UTF-8 check and a compiled library for each build) fit
// less. An answer is a few kilobytes once per login, so speed is no concern.
#ifndef NIMBULON_TRANSPORT_KEYSTONEANSWER_H
#define NIMBULON_TRANSPORT_KEYSTONEANSWER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Nimbulon {

// A login answer is a few kilobytes; a larger body is refused unread.
constexpr size_t kKeystoneMaxAnswerBytes = 1u << 20;
// A token answer nests six levels deep; hostile nesting stops at this many.
constexpr size_t kKeystoneMaxDepth = 32;

// One endpoint of the catalogue, with the type of the service it belongs to.
struct KeystoneEndpoint {
  std::string type;       // "object-store", "identity", ...
  std::string regionId;   // empty when the endpoint has no region
  std::string endpointInterface;  // "public", "internal", "admin"
  std::string url;
};

// What a token answer says, when it says it whole.
struct KeystoneToken {
  // token.expires_at as sent, and as milliseconds since 1970-01-01 UTC.
  std::string expiresAtText;
  int64_t expiresAtMs = 0;
  std::string projectId;
  std::string projectName;
  // Every endpoint of every catalogue entry, in the answer's order; empty
  // when the answer has no catalogue.
  std::vector<KeystoneEndpoint> endpoints;
};

struct KeystoneAnswer {
  KeystoneToken token;
  // Empty when the answer was read whole; otherwise what is wrong with it.
  std::string error;
  // The code of an error answer ({"error": {"code": 401, ...}}), 0 otherwise.
  int errorCode = 0;
  bool ok() const { return error.empty(); }
};

// Reads a token answer's body. An error answer of the service is not a
// token: error then quotes its code, title and message (cut short).
KeystoneAnswer parseKeystoneAnswer(const char* data, size_t size);
KeystoneAnswer parseKeystoneAnswer(const std::string& body);

// ISO 8601 time as the service writes it ("2027-01-04T05:30:11.000000Z"; a
// fraction of any length, "Z" or an offset "+hh:mm") as milliseconds since
// 1970-01-01 UTC; false for anything else, an impossible date included.
bool parseIsoTime(const std::string& text, int64_t& millisecondsOut);

struct EndpointChoice {
  std::string url;
  // Empty when one endpoint matched; otherwise what is missing or ambiguous.
  std::string error;
  bool ok() const { return error.empty(); }
};

// The object store's endpoint of `interface` in region `regionId` (an empty
// region matches every region). Entries that repeat the same URL count as
// one; different URLs that match are ambiguous and refused, as is a URL that
// is not http(s) with a host.
EndpointChoice pickObjectStoreEndpoint(const std::vector<KeystoneEndpoint>& endpoints,
                                       const std::string& regionId,
                                       const std::string& endpointInterface);

}  // namespace Nimbulon

#endif
