// CurlClient: one libcurl easy handle performing one try of a Request. Every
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
#include "transport/Request.h"

namespace Nimbulon {

// Counts what an answer brings and says why it was refused.
struct AnswerGuard {
  uint64_t bodyLimit = kMaxListingAnswerBytes;
  uint64_t headerBytes = 0;
  uint64_t headerLines = 0;
  std::string refusal;       // empty while the answer is within bounds
  std::string contentRange;  // value of the last Content-Range header
  std::string etag;          // value of the last ETag header, as sent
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
  // One try of request: fills response (its status stays as it was when no
  // answer came to a ranged GET) and returns response.code.
  int perform(const Request& request, Response& response);

  // Percent-encodes every byte other than ASCII letters and digits.
  std::string escape(const std::string& text);
  // The same rule as a pure function: each other byte (NUL included) becomes
  // "%" and two upper-case hexadecimal digits.
  static std::string percentEncode(const std::string& text);

  // An ETag header's value as the Response gives it: blanks and quotes
  // around it stripped, lower-cased.
  static std::string normalizedEtag(const std::string& value);
  // An MD5 as the store writes it: 32 lower-case hexadecimal digits.
  static bool isMd5Hex(const std::string& text);

  // Why the last transfer was ended early (empty when it was not).
  const std::string& lastRefusal() const { return guard_.refusal; }

  int checkCurlCode(CURLcode code);
  static int mapCurlCode(CURLcode code);

  // The libcurl result of the last transfer (tests).
  CURLcode lastCurlCode() const { return lastCode_; }
  // Seconds without a byte moved after which a transfer counts as stalled:
  // the connect time-out, at most 60 (60 when the time-out is 0, libcurl's
  // "default").
  static long stallSeconds(uint64_t connectTimeout);

 private:
  bool curlLogging_;
  CURL* handle_ = nullptr;
  const sts_session_def_v7_t* hostSession_;
  ServerHandle* server_;
  Nimbulon::Common::Log* log_;
  // The steps of setupHandle: libcurl's defaults and this client's answer
  // state; HTTPS only, no redirects, no decoding; time-outs, stall limit and
  // address family; the trace when LOG_CURL is on; TLS; the proxy.
  void resetTransfer();
  void limitProtocols();
  void setTimeouts();
  void setTrace();
  void setTls();
  void setProxy();
  // The four shapes of a transfer.
  // headersOnly: a HEAD (no body is read).
  int get(const std::string& url, const char* customMethod, curl_slist* headers,
          Response& response, bool headersOnly);
  // post: a POST of the body instead of a PUT.
  int put(const std::string& url, curl_slist* headers, const void* data, uint64_t length,
          Response& response, bool post, HeaderCallback headerCallback = nullptr,
          void* headerData = nullptr);
  int getWithHeaders(const std::string& url, curl_slist* headers, HeaderCallback headerCallback,
                     void* headerData, Response& response, bool headersOnly,
                     const char* customMethod);
  // Writes at most length bytes into buffer; response.received says how
  // many arrived.
  int download(const std::string& url, curl_slist* headers, void* buffer, uint64_t offset,
               uint64_t length, Response& response);
  // Installs the header guard (forwarding to `forward`) for this transfer.
  void guardHeaders(HeaderCallback forward, void* forwardData);
  // checkCurlCode, but a transfer the guard ended is 2060021 with its cause.
  int finish(CURLcode code);

  CURLcode lastCode_ = CURLE_OK;
  uint64_t bodyLimit_ = kMaxListingAnswerBytes;
  bool checkWholeObject_ = false;  // the request's checkWholeObject, for this try
  AnswerGuard guard_;
  int64_t retryAfter_ = 0;
  char errorText_[CURL_ERROR_SIZE] = {};  // libcurl's detail of the last failure
};

}  // namespace Nimbulon

#endif
