// Request and Response: one exchange with the store as values. A Request
// owns everything it sends except an upload's body and a ranged download's
// buffer, which stay the caller's (and must outlive the send), so it can be
// built on one thread and sent on another connection later. A Response holds
// what came back of the last try.
#ifndef NIMBULON_TRANSPORT_REQUEST_H
#define NIMBULON_TRANSPORT_REQUEST_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Nimbulon {

// libcurl's header-function signature.
using HeaderCallback = size_t (*)(char* line, size_t size, size_t count, void* userData);

// How much of an answer the client holds. Every bound lies far above what
// a valid answer of the store can need, so only a broken or hostile peer
// reaches one; the transfer then ends at once with 2060021.
//  - a listing page: 10 000 names of at most 1 KiB, each escaped (at most
//    6 bytes per byte) with its hash, size, type and date: under 8 KiB a
//    name, 80 MiB a page (also the bound of every other body not named here);
//  - a block map or reference object: 16 Mi lines of up to 64 bytes, 1 GiB
//    (an image of 160 TiB in data objects of the default 10 MiB);
//  - a login answer: 1 MiB; an error answer (a status outside 2xx): 4 MiB
//    (the store's own error texts are under 1 KiB);
//  - headers: 256 KiB and 1 000 lines per transfer (the store sends a few
//    dozen lines, its metadata is limited to 4 KiB).
constexpr uint64_t kMaxListingAnswerBytes = 10000ull * 8 * 1024;
constexpr uint64_t kMaxObjectAnswerBytes = 1ull << 30;
constexpr uint64_t kMaxShortAnswerBytes = 1ull << 20;
constexpr uint64_t kMaxErrorAnswerBytes = 4ull << 20;
constexpr uint64_t kMaxHeaderBytes = 256 * 1024;
constexpr uint64_t kMaxHeaderLines = 1000;

// Where the header lines of an answer go, besides the client's own guard.
// reset (when given) runs before every try, so that what a broken-off try
// delivered does not mix with the answer that counts.
struct HeaderSink {
  HeaderCallback callback = nullptr;
  void* data = nullptr;
  std::function<void()> reset;
};

struct Request {
  // The methods of the store's API. HEAD reads an answer's headers only;
  // POST sends upload (when given) as its body; COPY names its target in a
  // Destination header line.
  enum class Method { Get, Head, Put, Post, Delete, Copy };

  Method method = Method::Get;
  std::string url;
  // Whole header lines ("Name: value"), sent in this order. They may carry
  // the token or the key: they are overwritten when the request goes away.
  std::vector<std::string> headers;
  // PUT, POST: the body, kept alive by the caller until the send returns.
  const void* upload = nullptr;
  uint64_t uploadLength = 0;
  // A ranged GET: the answer's bytes go into rangeBuffer (rangeLength bytes,
  // the caller's), an error answer into the Response's body. The Range
  // header itself is one of the headers.
  void* rangeBuffer = nullptr;
  uint64_t rangeOffset = 0;
  uint64_t rangeLength = 0;
  // The most body bytes this request expects to hold in memory.
  uint64_t bodyLimit = kMaxListingAnswerBytes;
  // GET, HEAD and POST: header lines of the answer for the caller.
  HeaderSink headerSink;
  // GET of an object: when the answer carries the whole object (a 200, or a
  // range from byte 0 that covers it all), the body's MD5 must match the
  // answer's ETag; a body that does not is fetched again (another replica
  // may answer), then the request fails with 2060021.
  bool checkWholeObject = false;
  // A request that carries the session's token (appendTokenHeader): the
  // login generation of that token and the storage URL that url was built
  // on, so that the client can put a fresh login's pair in its place when
  // the store refuses the token. Empty for a login request.
  uint64_t loginGeneration = 0;
  std::string storageUrl;

  Request() = default;
  Request(const Request&) = default;
  Request(Request&&) = default;
  Request& operator=(const Request&) = default;
  Request& operator=(Request&&) = default;
  ~Request() {
    for (std::string& line : headers) std::fill(line.begin(), line.end(), '\0');
  }

  bool isRanged() const { return rangeBuffer != nullptr; }
  bool sendsBody() const { return method == Method::Put || method == Method::Post; }
};

// The method's name on the wire ("GET", "HEAD", ...).
inline const char* methodName(Request::Method method) {
  switch (method) {
    case Request::Method::Get: return "GET";
    case Request::Method::Head: return "HEAD";
    case Request::Method::Put: return "PUT";
    case Request::Method::Post: return "POST";
    case Request::Method::Delete: return "DELETE";
    case Request::Method::Copy: return "COPY";
  }
  return "GET";
}

struct Response {
  // 0, or the host code of a transfer that failed (no answer, a cut or
  // refused answer, a request that could not be built).
  int code = 0;
  // The HTTP status of the last answer; 0 when none came.
  int32_t status = 0;
  // The body of the answer (of an error answer, for a ranged GET).
  std::string body;
  // A ranged GET: the bytes written into the caller's buffer.
  uint64_t received = 0;
  // The wait in seconds the answer asked for in Retry-After (either form);
  // 0 when it asked for none.
  int64_t retryAfterSeconds = 0;
  // The ETag header of the last answer, quotes stripped and lower-cased;
  // empty when it carried none.
  std::string etag{};
  // A PUT: the MD5 (32 lower-case hex digits) of the body sent. A GET with
  // checkWholeObject: the MD5 of the body received when the answer carried
  // the whole object. Empty otherwise.
  std::string bodyMd5{};
  // The answer carried a whole object whose MD5 matched the answer's ETag.
  bool wholeObjectChecked = false;

  static Response failed(int code) {
    Response response;
    response.code = code;
    return response;
  }
};

}  // namespace Nimbulon

#endif
