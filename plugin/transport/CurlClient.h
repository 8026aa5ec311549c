// CurlClient: one libcurl easy handle and the four kinds of transfer. Every
// transfer starts from libcurl's defaults plus the session's connection
// settings. The handle comes from the server's connection pool and goes back
// to it when the client is destroyed. Used by one thread at a time.
#ifndef NIMBULON_TRANSPORT_CURLCLIENT_H
#define NIMBULON_TRANSPORT_CURLCLIENT_H

#include <cstdint>
#include <string>

#include <curl/curl.h>

#include "common/Log.h"
#include "records/ServerHandle.h"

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

// Counts what an answer brings and says why it was refused.
struct AnswerGuard {
  uint64_t bodyLimit = kMaxListingAnswerBytes;
  uint64_t headerBytes = 0;
  uint64_t headerLines = 0;
  std::string refusal;       // empty while the answer is within bounds
  std::string contentRange;  // value of the last Content-Range header
  HeaderCallback forward = nullptr;  // the caller's header callback
  void* forwardData = nullptr;
};

// State of a transfer from or into memory.
struct BufferCursor {
  uint64_t length = 0;
  uint64_t position = 0;
  unsigned char* data = nullptr;
};

class CurlClient {
 public:
  explicit CurlClient(ServerHandle* server);
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  int setupHandle();
  int get(const std::string& url, const char* customMethod, curl_slist* headers,
          std::string& body, int32_t& httpStatus);
  int put(const std::string& url, curl_slist* headers, const void* data, uint64_t length,
          std::string& body, int32_t& httpStatus);
  int getWithHeaders(const std::string& url, curl_slist* headers, HeaderCallback headerCallback,
                     void* headerData, std::string& body, int32_t& httpStatus);
  // Writes at most length bytes into buffer; *received (when given) says
  // how many arrived.
  int download(const std::string& url, curl_slist* headers, void* buffer, uint64_t offset,
               uint64_t length, std::string& body, int32_t& httpStatus,
               uint64_t* received = nullptr);

  // Percent-encodes every byte other than ASCII letters and digits.
  std::string escape(const std::string& text);
  // The same rule as a pure function: each other byte (NUL included) becomes
  // "%" and two upper-case hexadecimal digits.
  static std::string percentEncode(const std::string& text);

  // The bound of a body in memory for the following transfers of this
  // client (kMaxListingAnswerBytes until set).
  void setBodyLimit(uint64_t bytes) { bodyLimit_ = bytes; }
  uint64_t bodyLimit() const { return bodyLimit_; }
  // Why the last transfer was ended early (empty when it was not).
  const std::string& lastRefusal() const { return guard_.refusal; }

  int checkCurlCode(CURLcode code);
  static int mapCurlCode(CURLcode code);

  // The libcurl result of the last transfer (tests).
  CURLcode lastCurlCode() const { return lastCode_; }
  // The wait in seconds that the last answer asked for in Retry-After
  // (either form); 0 when it asked for none.
  int64_t retryAfterSeconds() const { return retryAfter_; }
  // Seconds without a byte moved after which a transfer counts as stalled:
  // the connect time-out, at most 60 (60 when the time-out is 0, libcurl's
  // "default").
  static long stallSeconds(uint64_t connectTimeout);

 private:
  bool curlLogging_;
  CURL* handle_ = nullptr;
  const sts_session_def_v7_t* hostSession_;
  ServerHandle* server_;
  Quillon::Plugin::Common::Log* log_;
  // Installs the header guard (forwarding to `forward`) for this transfer.
  void guardHeaders(HeaderCallback forward, void* forwardData);
  // checkCurlCode, but a transfer the guard ended is 2060021 with its cause.
  int finish(CURLcode code);

  CURLcode lastCode_ = CURLE_OK;
  uint64_t bodyLimit_ = kMaxListingAnswerBytes;
  AnswerGuard guard_;
  int64_t retryAfter_ = 0;
  char errorText_[CURL_ERROR_SIZE] = {};  // libcurl's detail of the last failure
};

}  // namespace Nimbulon

#endif
