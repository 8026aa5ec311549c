#include "transport/CurlClient.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/CurlSupport.h"
#include "common/Md5.h"
#include "common/StringUtil.h"
#include "records/Codes.h"
#include "records/LogIdentity.h"
#include "transport/HeaderList.h"
#include "transport/LogExcerpt.h"
#include "transport/TransportTesting.h"

namespace Nimbulon {

using Nimbulon::Common::CurlDebug;
using Nimbulon::Common::CurlProxy;
using Nimbulon::Common::Log;
using Nimbulon::Common::Md5;
using Nimbulon::Common::StringUtil;
using namespace Codes;

namespace {

// Suites for TLS 1.2 (TLS 1.3 keeps OpenSSL's own, all of them AEAD). The
// forward-secret AEAD suites that modern stores insist on come first; the
// CBC suites after them only reach old stores that know nothing better. No
// 3DES: it is broken (Sweet32) and OpenSSL 3 no longer offers it anyway.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES256-SHA:DHE-DSS-AES256-SHA:AES256-SHA";

// Used when a server handle comes without its log (never in a real session).
Log& fallbackLog() {
  static Log log(kLogComponent);
  return log;
}

long toCurlLong(uint64_t value) {
  return value > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(value);
}

long ipResolveFor(const std::string& setting) {
  if (StringUtil::equalIgnoreCase(setting, "IPV4")) return CURL_IPRESOLVE_V4;
  if (StringUtil::equalIgnoreCase(setting, "IPV6")) return CURL_IPRESOLVE_V6;
  return CURL_IPRESOLVE_WHATEVER;
}

// The bound of the body now arriving: an error answer gets the small one.
uint64_t bodyLimitFor(CURL* handle, const AnswerGuard& guard) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::min(guard.bodyLimit, kMaxErrorAnswerBytes);
  return guard.bodyLimit;
}

// True (and the reason in the guard) when `incoming` more bytes would take
// a body already holding `held` bytes past `limit`. Before the first byte
// the length the answer announces is checked, so an answer too large is
// refused before any of it is held.
bool refuseBody(CURL* handle, AnswerGuard& guard, uint64_t limit, uint64_t held,
                size_t incoming) {
  if (held == 0) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<uint64_t>(announced) > limit) {
      guard.refusal = "the answer announces " + std::to_string(announced) +
                      " bytes, more than the " + std::to_string(limit) + " it may bring";
      return true;
    }
  }
  if (held > limit || incoming > limit - held) {
    guard.refusal = "the answer grew past " + std::to_string(limit) + " bytes, more than it may bring";
    return true;
  }
  return false;
}

// An answer into memory, within its bound. digest (when given) takes every
// byte as it arrives.
struct StringSink {
  std::string* body;
  AnswerGuard* guard;
  CURL* handle;
  Md5* digest = nullptr;
};

size_t stringSink(char* data, size_t size, size_t count, void* userData) {
  auto* sink = static_cast<StringSink*>(userData);
  const size_t total = size * count;
  const uint64_t limit = bodyLimitFor(sink->handle, *sink->guard);
  if (refuseBody(sink->handle, *sink->guard, limit, sink->body->size(), total)) return 0;
  sink->body->append(data, total);
  if (sink->digest != nullptr) sink->digest->update(data, total);
  return total;
}

bool startsWithIgnoreCase(const char* text, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// Every header line of every transfer passes here first: the total of
// lines and bytes is bounded, Content-Range is kept for ranged downloads,
// and the caller's own callback (when there is one) sees the line after.
size_t headerGuard(char* line, size_t size, size_t count, void* userData) {
  auto* guard = static_cast<AnswerGuard*>(userData);
  const size_t total = size * count;
  guard->headerBytes += total;
  ++guard->headerLines;
  if (guard->headerLines > kMaxHeaderLines) {
    guard->refusal = "the answer has more than " + std::to_string(kMaxHeaderLines) +
                     " header lines";
    return 0;
  }
  if (guard->headerBytes > kMaxHeaderBytes) {
    guard->refusal = "the answer's headers exceed " + std::to_string(kMaxHeaderBytes) + " bytes";
    return 0;
  }
  if (startsWithIgnoreCase(line, total, "http/")) {
    guard->contentRange.clear();  // a new answer (after 100 Continue, a proxy's own)
    guard->etag.clear();
  } else if (startsWithIgnoreCase(line, total, "content-range:")) {
    std::string value(line + 14, total - 14);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    const size_t first = value.find_first_not_of(" \t");
    guard->contentRange = first == std::string::npos ? std::string() : value.substr(first);
  } else if (startsWithIgnoreCase(line, total, "etag:")) {
    guard->etag.assign(line + 5, total - 5);
  }
  if (guard->forward != nullptr) return guard->forward(line, size, count, guard->forwardData);
  return total;
}

size_t uploadSource(char* out, size_t size, size_t count, void* userData) {
  auto* cursor = static_cast<BufferCursor*>(userData);
  const uint64_t room = static_cast<uint64_t>(size) * count;
  const uint64_t left = cursor->length - cursor->position;
  const size_t n = static_cast<size_t>(std::min(room, left));
  if (n > 0) std::memcpy(out, cursor->data + cursor->position, n);
  cursor->position += n;
  return n;
}

// libcurl rewinds an upload when it has to send the request again, for
// instance on a fresh connection after a kept-alive one turned out dead.
int uploadSeek(void* userData, curl_off_t offset, int origin) {
  auto* cursor = static_cast<BufferCursor*>(userData);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > cursor->length)
    return CURL_SEEKFUNC_CANTSEEK;
  cursor->position = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// A ranged download: a successful answer fills the caller's buffer; an error
// answer (4xx, 5xx) goes to the body text, so the buffer never holds an
// error page and the caller can read what the store said.
struct RangedSink {
  BufferCursor cursor;
  CURL* handle;
  std::string* body;
  AnswerGuard* guard;
  bool overflow = false;  // the answer brought more than the range asked for
  Md5* digest = nullptr;  // takes the bytes written into the buffer
};

bool parseContentRange(const std::string& text, uint64_t& first, uint64_t& last,
                       uint64_t* size = nullptr);

size_t bufferSink(char* data, size_t size, size_t count, void* userData) {
  auto* sink = static_cast<RangedSink*>(userData);
  const size_t total = size * count;
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    const uint64_t limit = bodyLimitFor(sink->handle, *sink->guard);
    if (refuseBody(sink->handle, *sink->guard, limit, sink->body->size(), total)) return 0;
    sink->body->append(data, total);
    return total;
  }
  // Never a byte past the range asked for: the buffer is exactly that long.
  BufferCursor& cursor = sink->cursor;
  const uint64_t left = cursor.length - cursor.position;
  const size_t n = static_cast<size_t>(std::min(static_cast<uint64_t>(total), left));
  if (n > 0) std::memcpy(cursor.data + cursor.position, data, n);
  // The answer's Content-Range is known before its first byte: a part of an
  // object cannot be checked, so its bytes are not hashed.
  if (sink->digest != nullptr && cursor.position == 0 && status == 206) {
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t whole = 0;
    if (!parseContentRange(sink->guard->contentRange, first, last, &whole) || first != 0 ||
        last + 1 != whole)
      sink->digest = nullptr;
  }
  if (n > 0 && sink->digest != nullptr) sink->digest->update(data, n);
  cursor.position += n;
  if (n < total) sink->overflow = true;
  return n;  // less than handed: libcurl ends the transfer (too much data)
}

// "bytes <first>-<last>/<size>" (size may be "*"). False for anything else.
// With size given, the size must be a number ending the text.
bool parseContentRange(const std::string& text, uint64_t& first, uint64_t& last,
                       uint64_t* size) {
  if (text.compare(0, 6, "bytes ") != 0) return false;
  size_t at = 6;
  auto number = [&text, &at](uint64_t& out) {
    const size_t begin = at;
    uint64_t v = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
      if (v > (UINT64_MAX - digit) / 10) return false;
      v = v * 10 + digit;
      ++at;
    }
    out = v;
    return at > begin;
  };
  if (!number(first) || at >= text.size() || text[at] != '-') return false;
  ++at;
  if (!number(last) || at >= text.size() || text[at] != '/') return false;
  ++at;
  if (size != nullptr && (!number(*size) || at != text.size())) return false;
  return last >= first;
}

// A ranged answer from byte 0 carried the whole object: a 200 (the store
// sent the object instead of a part) with as many bytes as it announced, or
// a 206 of "bytes 0-<n-1>/<n>" with all n bytes.
bool carriedWholeObject(CURL* handle, int32_t httpStatus, const std::string& contentRange,
                        uint64_t received) {
  if (httpStatus == 200) {
    curl_off_t announced = -1;
    return curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
               CURLE_OK &&
           announced >= 0 && static_cast<uint64_t>(announced) == received;
  }
  if (httpStatus != 206) return false;
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t size = 0;
  return parseContentRange(contentRange, first, last, &size) && first == 0 &&
         last + 1 == size && received == size;
}

void readStatus(CURL* handle, int32_t& httpStatus) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  httpStatus = static_cast<int32_t>(status);
}

// libcurl reads Retry-After in both forms (seconds, or an HTTP date turned
// into seconds from now); a date in the past asks for no wait.
int64_t readRetryAfter(CURL* handle) {
  curl_off_t seconds = 0;
  if (curl_easy_getinfo(handle, CURLINFO_RETRY_AFTER, &seconds) != CURLE_OK) return 0;
  return seconds > 0 ? static_cast<int64_t>(seconds) : 0;
}

constexpr uint64_t kMaxStallSeconds = 60;

// Transfer buffers stay at libcurl's defaults (16 KiB received, 64 KiB sent
// per pass): 512 KiB / 1 MiB measured no faster here (1 GiB restore with
// the read cache within the run-to-run spread) and cost 1.5 MiB on each
// pooled connection, which pipelined images hold several of.

}  // namespace

CurlClient::CurlClient(ServerHandle* server)
    : curlLogging_(server != nullptr && server->settings.logCurl),
      hostSession_(server != nullptr ? server->hostSession : nullptr),
      server_(server),
      log_(server != nullptr && server->log != nullptr ? server->log.get() : &fallbackLog()) {}

CurlClient::~CurlClient() {
  if (handle_ != nullptr) {
    // The handle keeps its connection for the next request of the session.
    server_->connections.release(handle_);
    handle_ = nullptr;
  }
}

int CurlClient::setupHandle() {
  if (handle_ == nullptr && server_ != nullptr) handle_ = server_->connections.acquire();
  if (handle_ == nullptr) {
    log_->logmsg(hostSession_, SEV_ERROR, "Failed to obtain a CURL handle");
    return kSystem;
  }
  resetTransfer();
  limitProtocols();
  setTimeouts();
  setTrace();
  setTls();
  setProxy();
  return kOk;
}

void CurlClient::resetTransfer() {
  // Every transfer starts from libcurl's defaults; only the connection, TLS
  // session and DNS caches stay.
  curl_easy_reset(handle_);
  errorText_[0] = '\0';
  retryAfter_ = 0;
  guard_ = AnswerGuard();
  guard_.bodyLimit = bodyLimit_;
  guardHeaders(nullptr, nullptr);
  curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorText_);
}

void CurlClient::limitProtocols() {
  // The token travels with every request: only HTTPS may carry it, whatever
  // URL a login answer or a hostile relay hands us, and a 3xx answer is
  // never followed (the cloud layer judges it as an unexpected status).
  // The proxy is still reached by its own protocol; this limits the
  // transfer URL only.
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
  curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);

  // No Accept-Encoding is sent and a body is taken as the bytes that came:
  // an unasked-for "Content-Encoding: gzip" is never inflated (a small
  // answer could otherwise unpack to any size).
  curl_easy_setopt(handle_, CURLOPT_ACCEPT_ENCODING, static_cast<char*>(nullptr));
  curl_easy_setopt(handle_, CURLOPT_HTTP_CONTENT_DECODING, 0L);

  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 1L);
}

void CurlClient::setTimeouts() {
  curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, toCurlLong(server_->settings.connectTimeout));
  const uint64_t testMillis = TransportTesting::transferTimeoutMillis();
  if (testMillis != 0) {
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, toCurlLong(testMillis));
  } else {
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT, toCurlLong(server_->settings.transferTimeout));
  }

  // A transfer that moves no byte for this long is stalled: it ends as a
  // time-out and is tried again, instead of hanging until CURL_TIMEOUT.
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, stallSeconds(server_->settings.connectTimeout));

  curl_easy_setopt(handle_, CURLOPT_IPRESOLVE, ipResolveFor(server_->settings.ipProtocol));
}

void CurlClient::setTrace() {
  if (curlLogging_) {
    // The common library's trace replaces every secret header value.
    curl_easy_setopt(handle_, CURLOPT_DEBUGFUNCTION, &CurlDebug::trace);
    curl_easy_setopt(handle_, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle_, CURLOPT_DEBUGDATA,
                     const_cast<sts_session_def_v7_t*>(hostSession_));
  }
}

void CurlClient::setTls() {
  // Every session uses TLS (USE_SSL is shown, never taken); TLS 1.0 and 1.1
  // are refused outright, whatever the cipher list.
  curl_easy_setopt(handle_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(handle_, CURLOPT_SSL_CIPHER_LIST, kCipherList);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle_, CURLOPT_CAINFO, server_->caFile.c_str());
}

void CurlClient::setProxy() {
  if (server_->settings.proxyType != 0) {
    const long type = CurlProxy::toLibcurlType(server_->settings.proxyType);
    if (!server_->settings.proxyIp.empty() && server_->settings.proxyPort != 0) {
      log_->logmsg(hostSession_, SEV_PROGRESS,
                   "Setting proxy ip: %s; port = %d; proxy type: %s(%d)", server_->settings.proxyIp.c_str(),
                   static_cast<int>(server_->settings.proxyPort), CurlProxy::libcurlTypeToStr(type),
                   static_cast<int>(type));
      curl_easy_setopt(handle_, CURLOPT_PROXYTYPE, type);
      curl_easy_setopt(handle_, CURLOPT_PROXY, server_->settings.proxyIp.c_str());
      curl_easy_setopt(handle_, CURLOPT_PROXYPORT, static_cast<long>(server_->settings.proxyPort));
      if (TransportTesting::proxyTunnel()) {
        log_->logmsg(hostSession_, SEV_PROGRESS, "Setting HTTP Tunneling");
        curl_easy_setopt(handle_, CURLOPT_HTTPPROXYTUNNEL, 1L);
      }
    }
  }
}

int CurlClient::get(const std::string& url, const char* customMethod, curl_slist* headers,
                    Response& response, bool headersOnly) {
  std::string& body = response.body;
  int32_t& httpStatus = response.status;
  const int setup = setupHandle();
  if (setup != 0) return setup;
  Md5 digest;
  StringSink sink{&body, &guard_, handle_, checkWholeObject_ ? &digest : nullptr};
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &stringSink);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
  // A HEAD: libcurl then waits for no body, whatever Content-Length says.
  if (headersOnly) curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
  if (customMethod != nullptr && *customMethod != '\0')
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, customMethod);

  const CURLcode code = curl_easy_perform(handle_);
  log_->logmsg(hostSession_, SEV_PROGRESS, "response from Nimbulon :%s",
               logExcerpt(body).c_str());
  const int result = finish(code);
  readStatus(handle_, httpStatus);
  if (sink.digest != nullptr && result == kOk && httpStatus == 200)
    response.bodyMd5 = digest.hex();
  retryAfter_ = readRetryAfter(handle_);
  curl_easy_reset(handle_);
  return result;
}

int CurlClient::put(const std::string& url, curl_slist* headers, const void* data,
                    uint64_t length, Response& response, bool post,
                    HeaderCallback headerCallback, void* headerData) {
  std::string& body = response.body;
  int32_t& httpStatus = response.status;
  const int setup = setupHandle();
  if (setup != 0) return setup;
  BufferCursor cursor;
  StringSink sink{&body, &guard_, handle_};
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &stringSink);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
  // A POST login answers with its token in a header line.
  if (headerCallback != nullptr) guardHeaders(headerCallback, headerData);
  if (post) {
    // The body comes from the read function below, its size given up front.
    curl_easy_setopt(handle_, CURLOPT_POST, 1L);
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(data != nullptr ? length : 0));
  } else {
    curl_easy_setopt(handle_, CURLOPT_UPLOAD, 1L);
  }
  if (data != nullptr && length > 0) {
    cursor.length = length;
    cursor.data = static_cast<unsigned char*>(const_cast<void*>(data));
    if (!post)
      curl_easy_setopt(handle_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
  }
  // libcurl sends a request again on a fresh connection when a kept-alive
  // one turns out closed; a body already on its way must then start over.
  curl_easy_setopt(handle_, CURLOPT_SEEKFUNCTION, &uploadSeek);
  curl_easy_setopt(handle_, CURLOPT_SEEKDATA, &cursor);
  // Without data the empty cursor ends the body at once; libcurl's default
  // source would read the process's standard input.
  curl_easy_setopt(handle_, CURLOPT_READDATA, &cursor);
  curl_easy_setopt(handle_, CURLOPT_READFUNCTION, &uploadSource);

  const CURLcode code = curl_easy_perform(handle_);
  readStatus(handle_, httpStatus);
  retryAfter_ = readRetryAfter(handle_);
  curl_easy_reset(handle_);
  return finish(code);
}

int CurlClient::getWithHeaders(const std::string& url, curl_slist* headers,
                               HeaderCallback headerCallback, void* headerData,
                               Response& response, bool headersOnly,
                               const char* customMethod) {
  std::string& body = response.body;
  int32_t& httpStatus = response.status;
  const int setup = setupHandle();
  if (setup != 0) return setup;
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle_, CURLOPT_NOBODY, headersOnly ? 1L : 0L);
  if (customMethod != nullptr && *customMethod != '\0')
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, customMethod);
  Md5 digest;
  StringSink sink{&body, &guard_, handle_, checkWholeObject_ ? &digest : nullptr};
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &stringSink);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink);
  guardHeaders(headerCallback, headerData);

  const CURLcode code = curl_easy_perform(handle_);
  const int result = finish(code);
  readStatus(handle_, httpStatus);
  if (sink.digest != nullptr && result == kOk && httpStatus == 200)
    response.bodyMd5 = digest.hex();
  retryAfter_ = readRetryAfter(handle_);
  curl_easy_reset(handle_);
  return result;
}

int CurlClient::download(const std::string& url, curl_slist* headers, void* buffer,
                         uint64_t offset, uint64_t length, Response& response) {
  std::string& body = response.body;
  int32_t& httpStatus = response.status;
  uint64_t* received = &response.received;
  *received = 0;
  log_->logmsg(hostSession_, SEV_PROGRESS, "Download: url(%s)", url.c_str());
  const int setup = setupHandle();
  if (setup != 0) return setup;
  RangedSink sink{BufferCursor{length, 0, static_cast<unsigned char*>(buffer)}, handle_, &body,
                  &guard_};
  // Only a range from the first byte can turn out to be the whole object.
  Md5 digest;
  if (checkWholeObject_ && offset == 0) sink.digest = &digest;
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &bufferSink);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);

  const CURLcode code = curl_easy_perform(handle_);
  if (received != nullptr) *received = sink.cursor.position;
  if (sink.overflow)
    log_->logmsg(hostSession_, SEV_ERROR,
                 "Error: the answer brings more than the %llu bytes asked for; the transfer is "
                 "ended (rv = %d)",
                 static_cast<unsigned long long>(length), kSystem);
  const int result = finish(code);
  if (result != 0) return result;
  readStatus(handle_, httpStatus);
  // The caller's Range header asked for [offset, offset + length): bytes
  // from anywhere else would land in the buffer as if they were those.
  if (httpStatus == 206 && sink.cursor.position > 0) {
    std::string refusal;
    uint64_t first = 0;
    uint64_t last = 0;
    if (!guard_.contentRange.empty() &&
        (!parseContentRange(guard_.contentRange, first, last) || first != offset ||
         last - first >= length)) {
      refusal = "its Content-Range '" + logExcerpt(guard_.contentRange, 128) +
                "' is not the range asked for, which starts at byte " + std::to_string(offset);
    }
    if (!refusal.empty()) {
      if (received != nullptr) *received = 0;
      log_->logmsg(hostSession_, SEV_ERROR, "Error: answer refused: %s (rv = %d)",
                   refusal.c_str(), kProtocol);
      guard_.refusal = refusal;
      curl_easy_reset(handle_);
      return kProtocol;
    }
  }
  if (sink.digest != nullptr &&
      carriedWholeObject(handle_, httpStatus, guard_.contentRange, sink.cursor.position))
    response.bodyMd5 = digest.hex();
  retryAfter_ = readRetryAfter(handle_);
  curl_easy_reset(handle_);
  return kOk;
}

int CurlClient::perform(const Request& request, Response& response) {
  // The header lines live in a libcurl list for this try only; the list
  // overwrites them when it is freed.
  HeaderList list;
  for (const std::string& line : request.headers) {
    if (!list.append(line)) {
      log_->logmsg(hostSession_, SEV_ERROR, "Could not allocate a request header line");
      response.code = kInvalid;
      return response.code;
    }
  }
  // An upload's body follows its header lines at once. libcurl would first
  // ask for "100 Continue" and wait for it: a round trip, and the store's
  // setting up of the write, before every object's first byte. A store that
  // refuses the request (an expired token) still answers at once, and
  // libcurl then stops sending.
  if (request.sendsBody() && !list.append("Expect:")) {
    log_->logmsg(hostSession_, SEV_ERROR, "Could not allocate a request header line");
    response.code = kInvalid;
    return response.code;
  }
  bodyLimit_ = request.bodyLimit;
  checkWholeObject_ = request.checkWholeObject;
  // What this try learns of the object; nothing of an earlier try stays.
  response.etag.clear();
  response.bodyMd5.clear();
  response.wholeObjectChecked = false;
  guard_.etag.clear();
  int result;
  if (request.isRanged()) {
    result = download(request.url, list.get(), request.rangeBuffer, request.rangeOffset,
                      request.rangeLength, response);
  } else if (request.sendsBody()) {
    result = put(request.url, list.get(), request.upload, request.uploadLength, response,
                 request.method == Request::Method::Post, request.headerSink.callback,
                 request.headerSink.data);
  } else {
    // DELETE and COPY are GETs by another name: no body goes out.
    const bool renamed =
        request.method == Request::Method::Delete || request.method == Request::Method::Copy;
    const char* customMethod = renamed ? methodName(request.method) : nullptr;
    const bool headersOnly = request.method == Request::Method::Head;
    if (request.headerSink.callback != nullptr) {
      result = getWithHeaders(request.url, list.get(), request.headerSink.callback,
                              request.headerSink.data, response, headersOnly, customMethod);
    } else {
      result = get(request.url, customMethod, list.get(), response, headersOnly);
    }
  }
  response.retryAfterSeconds = retryAfter_;
  response.etag = normalizedEtag(guard_.etag);
  response.code = result;
  return result;
}

std::string CurlClient::normalizedEtag(const std::string& value) {
  const char* const kAround = " \t\r\n\"";
  const size_t first = value.find_first_not_of(kAround);
  if (first == std::string::npos) return std::string();
  const size_t last = value.find_last_not_of(kAround);
  return StringUtil::toLower(value.substr(first, last - first + 1));
}

bool CurlClient::isMd5Hex(const std::string& text) {
  if (text.size() != 32) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

long CurlClient::stallSeconds(uint64_t connectTimeout) {
  if (connectTimeout == 0 || connectTimeout > kMaxStallSeconds)
    return static_cast<long>(kMaxStallSeconds);
  return static_cast<long>(connectTimeout);
}

std::string CurlClient::escape(const std::string& text) { return percentEncode(text); }

std::string CurlClient::percentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9')) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

void CurlClient::guardHeaders(HeaderCallback forward, void* forwardData) {
  guard_.forward = forward;
  guard_.forwardData = forwardData;
  curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &headerGuard);
  curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &guard_);
}

int CurlClient::finish(CURLcode code) {
  if (guard_.refusal.empty()) return checkCurlCode(code);
  lastCode_ = code;
  log_->logmsg(hostSession_, SEV_ERROR, "Error: answer refused: %s (rv = %d)",
               guard_.refusal.c_str(), kProtocol);
  return kProtocol;
}

int CurlClient::checkCurlCode(CURLcode code) {
  lastCode_ = code;
  if (code == CURLE_OK) return kOk;
  log_->logmsg(hostSession_, SEV_ERROR, "Error returned from libcurl: %s (%d)",
               curl_easy_strerror(code), static_cast<int>(code));
  if (errorText_[0] != '\0')
    log_->logmsg(hostSession_, SEV_ERROR, "libcurl detail: %s", errorText_);
  return mapCurlCode(code);
}

int CurlClient::mapCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return kOk;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_AGAIN:
      return kNetwork;
    case CURLE_OPERATION_TIMEDOUT:
      return kAborted;
    default:
      return kSystem;
  }
}

}  // namespace Nimbulon
