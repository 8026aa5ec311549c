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
  CURLcode lastCode_ = CURLE_OK;
  int64_t retryAfter_ = 0;
  char errorText_[CURL_ERROR_SIZE] = {};  // libcurl's detail of the last failure
};

}  // namespace Nimbulon

#endif
