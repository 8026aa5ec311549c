// NimbRestRequest: one cloud operation's way to the store. Every transfer goes
// through sendWithRetry (socket errors and "try again" answers up to 10
// tries, time-outs up to 3); authenticate logs in; the catalogue builds each
// request's URL and headers. Used by the thread that created it; the server handle's
// login is read through its guarded accessors.
#ifndef NIMBULON_TRANSPORT_NIMBRESTREQUEST_H
#define NIMBULON_TRANSPORT_NIMBRESTREQUEST_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "common/Log.h"
#include "records/ServerHandle.h"
#include "transport/CurlClient.h"
#include "transport/MetadataCodec.h"

namespace Nimbulon {

enum class RequestKind { Get = 1, Put = 2, GetWithHeaders = 3, RangedGet = 4 };

struct AuthResponse {
  std::string storageUrl;
  std::string authToken;
};

class NimbRestRequest {
 public:
  explicit NimbRestRequest(ServerHandle* server);
  ~NimbRestRequest();
  NimbRestRequest(const NimbRestRequest&) = delete;
  NimbRestRequest& operator=(const NimbRestRequest&) = delete;

  // Tries the transfer until it gets an answer to judge:
  //  - socket errors: 2 seconds apart, up to 10 tries;
  //  - time-outs (stalls included): 2 seconds apart, up to 3 tries;
  //  - answers 408, 429, 500, 502, 503, 504: within the same 10 tries,
  //    waiting what Retry-After asks (at most 60 s), else 2 s doubling up to
  //    32 s; after the last try the call returns 0 with that status;
  //  - 422 to a PUT (the body did not match its ETag): like a socket error.
  // Each try starts with an empty body, so the caller sees one complete
  // answer; beforeEachTry (when given) lets a header callback's data start
  // afresh too.
  int sendWithRetry(RequestKind kind, const std::string& url, const char* customMethod,
                    curl_slist* headers, HeaderCallback headerCallback, void* headerData,
                    const void* data, uint64_t putLength, uint64_t offset, uint64_t getLength,
                    std::string& body, int32_t& httpStatus,
                    const std::function<void()>& beforeEachTry = nullptr);
  int performGet(const std::string& url, const char* customMethod, curl_slist* headers,
                 std::string& body, int32_t& httpStatus);
  int performGet(const std::string& url, curl_slist* headers, std::string& body,
                 int32_t& httpStatus);
  int performPut(const std::string& url, curl_slist* headers, const void* data, uint64_t length,
                 std::string& body, int32_t& httpStatus);
  int performGetWithHeaders(const std::string& url, curl_slist* headers,
                            HeaderCallback headerCallback, void* headerData, std::string& body,
                            int32_t& httpStatus,
                            const std::function<void()>& beforeEachTry = nullptr);

  // Version 1.0 token login; stores the storage URL and token on the server
  // handle (both empty after a failure).
  int authenticate(std::string authUrl, std::string user, std::string key, std::string& body,
                   int32_t& httpStatus);
  static size_t parseAuthHeader(char* line, size_t size, size_t count, void* authResponse);

  // --- building blocks ---
  int appendTokenHeader(curl_slist** list);
  int containerUrl(const std::string& container, std::string& url);
  int objectUrl(const std::string& container, const std::string& object, std::string& url);
  static std::string joinPath(const std::string& a, const std::string& b);

  // --- the catalogue; HTTP statuses are returned, never judged ---
  int getContainers(const std::string& baseUrl, const std::string& marker, std::string& body,
                    int32_t& httpStatus);
  int listContainer(const char* container, const std::string& marker, std::string& body,
                    int32_t& httpStatus);
  int listObjects(const char* container, const std::string& marker,
                  const std::string& prefixSuffix, const std::string& prefix, std::string& body,
                  int32_t& httpStatus);
  int createContainer(const char* container, std::string& body, int32_t& httpStatus);
  int deleteContainer(const char* container, std::string& body, int32_t& httpStatus);
  // Uploads take the object's full name in the container (the layout of an
  // image's objects is the caller's). md5 (when given and not empty): the
  // body's MD5 as 32 lower-case hex digits, sent as ETag so that the store
  // refuses (422) a body that arrived different.
  int putObject(const std::string& container, const std::string& object, const void* data,
                uint64_t length, std::string& body, int32_t& httpStatus,
                const std::string* md5 = nullptr);
  int putReference(const std::string& container, const std::string& object, const void* data,
                   uint64_t length, std::string& body, int32_t& httpStatus,
                   const std::string* md5 = nullptr);
  // An object whose body is content and whose metadata carries the masked
  // properties.
  int putImageProperties(const std::string& container, const std::string& object,
                         const std::string& content, const ImageProperties& properties,
                         ImagePropertiesMask mask, std::string& body, int32_t& httpStatus);
  // The properties in the metadata of an object, or of the container when
  // object is nullptr.
  int getProperties(const char* container, const char* object, ImageProperties* properties,
                    std::string& body, int32_t& httpStatus);
  // The whole object <imageName>/<leafName>, up to the largest text the
  // plug-in reads whole.
  int getObject(const char* container, const char* imageName, const char* leafName,
                std::string& body, int32_t& httpStatus);
  // A 200/206 answer with fewer bytes than asked is a failure (2060017).
  int downloadObject(const char* container, const char* imageName, const char* leafName,
                     void* buffer, uint64_t offset, uint64_t length, std::string& body,
                     int32_t& httpStatus);
  int deleteObject(const char* object, const char* container, std::string& body,
                   int32_t& httpStatus);

  CurlClient* client() { return client_.get(); }
  // Bytes that the last ranged download put into the caller's buffer.
  uint64_t lastReceived() const { return lastReceived_; }

 private:
  // 0, or 2060029 when there is no storage URL to send to.
  int requireStorageUrl(const std::string& storageUrl);

  std::unique_ptr<CurlClient> client_;
  ServerHandle* server_;
  Quillon::Plugin::Common::Log log_;
  AuthResponse authResponse_;
  uint64_t lastReceived_ = 0;
};

}  // namespace Nimbulon

#endif
