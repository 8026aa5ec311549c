// The requests sent to the store after login: each builds its URL and header
// list, sends through the retry wrapper and hands back the status unjudged.
#include <cinttypes>
#include <limits>
#include <string>

#include "records/Codes.h"
#include "transport/HeaderList.h"
#include "transport/LogExcerpt.h"
#include "transport/NimbRestRequest.h"

namespace Nimbulon {

using namespace Codes;

namespace {

constexpr const char* kTokenHeader = "X-Auth-Token";

unsigned long long u64(uint64_t v) { return static_cast<unsigned long long>(v); }

// An MD5 as the store writes it: 32 lower-case hexadecimal digits.
bool isMd5Hex(const std::string& text) {
  if (text.size() != 32) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Adds "ETag: <md5>" when an MD5 is given. 0, or 2060001 for an MD5 that is
// not 32 lower-case hex digits or a line that cannot be allocated.
int appendEtag(HeaderList& list, const std::string* md5) {
  if (md5 == nullptr || md5->empty()) return kOk;
  if (!isMd5Hex(*md5)) return kInvalid;
  return list.append("ETag: " + *md5) ? kOk : kInvalid;
}

}  // namespace

// --- building blocks ---

int NimbRestRequest::appendTokenHeader(curl_slist** list) {
  if (list == nullptr || server_ == nullptr) return kInvalid;
  std::string line = std::string(kTokenHeader) + ": " + server_->authToken();
  curl_slist* fresh = curl_slist_append(nullptr, line.c_str());
  wipe(line);
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Built header: '%s: *HIDDEN*'", kTokenHeader);
  if (fresh == nullptr) return kInvalid;
  *list = fresh;
  return kOk;
}

// Without a storage URL the session never logged in (or its last login
// failed): that is an authorization failure, so the caller logs in again
// instead of sending a request to a URL without a host.
int NimbRestRequest::requireStorageUrl(const std::string& storageUrl) {
  if (!storageUrl.empty()) return kOk;
  log_.logmsg(server_->hostSession, SEV_ERROR,
              "Error: the session has no storage URL (not logged in) (rv = %d)", kAuth);
  return kAuth;
}

int NimbRestRequest::containerUrl(const std::string& container, std::string& url) {
  if (server_ == nullptr) return kInvalid;
  const std::string escaped = client_->escape(container);
  if (escaped.empty()) return kInvalid;
  const std::string storageUrl = server_->storageUrl();
  if (const int rv = requireStorageUrl(storageUrl)) return rv;
  url = storageUrl + "/" + escaped;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon URL: %s", url.c_str());
  return kOk;
}

int NimbRestRequest::objectUrl(const std::string& container, const std::string& object,
                               std::string& url) {
  if (server_ == nullptr) return kInvalid;
  const std::string escapedContainer = client_->escape(container);
  const std::string escapedObject = client_->escape(object);
  if (escapedContainer.empty() || escapedObject.empty()) return kInvalid;
  const std::string storageUrl = server_->storageUrl();
  if (const int rv = requireStorageUrl(storageUrl)) return rv;
  url = storageUrl + "/" + escapedContainer + "/" + escapedObject;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon URL: %s", url.c_str());
  return kOk;
}

std::string NimbRestRequest::joinPath(const std::string& a, const std::string& b) {
  return a + "/" + b;
}

// The "&marker=..." part of a listing URL; false when the marker escapes to
// nothing.
static bool appendMarker(CurlClient& client, const std::string& marker, std::string& url) {
  if (marker.empty()) return true;
  const std::string escaped = client.escape(marker);
  if (escaped.empty()) return false;
  url += "&";
  url += "marker";
  url += "=";
  url += escaped;
  return true;
}

// --- listings ---

int NimbRestRequest::getContainers(const std::string& baseUrl, const std::string& marker,
                                   std::string& body, int32_t& httpStatus) {
  if (server_ == nullptr) return kInvalid;
  if (const int rv = requireStorageUrl(baseUrl)) return rv;
  std::string url = baseUrl + "?format=xml";
  if (!appendMarker(*client_, marker, url)) return kInvalid;
  HeaderList list;
  const int built = appendTokenHeader(list.out());
  if (built != 0) {
    log_.logmsg(server_->hostSession, SEV_ERROR,
                "Could not construct GET containers request headers");
    return built;
  }
  return performGet(url, nullptr, list.get(), body, httpStatus);
}

int NimbRestRequest::listContainer(const char* container, const std::string& marker,
                                   std::string& body, int32_t& httpStatus) {
  if (server_ == nullptr || container == nullptr) return kInvalid;
  HeaderList list;
  const int built = appendTokenHeader(list.out());
  if (built != 0) {
    log_.logmsg(server_->hostSession, SEV_ERROR,
                "Could not construct LIST container request headers");
    return built;
  }
  std::string url;
  if (const int rv = containerUrl(container, url)) return rv;
  url += "?";
  url += "format=xml";
  if (!appendMarker(*client_, marker, url)) return kInvalid;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon URL: %s", url.c_str());
  return performGet(url, nullptr, list.get(), body, httpStatus);
}

int NimbRestRequest::listObjects(const char* container, const std::string& marker,
                                 const std::string& prefixSuffix, const std::string& prefix,
                                 std::string& body, int32_t& httpStatus) {
  body.clear();
  if (server_ == nullptr || container == nullptr) return kInvalid;
  HeaderList list;
  const int built = appendTokenHeader(list.out());
  if (built != 0) {
    log_.logmsg(server_->hostSession, SEV_ERROR,
                "Could not construct LIST objects request headers");
    return built;
  }
  std::string url;
  if (const int rv = containerUrl(container, url)) return rv;
  const std::string escapedPrefix = client_->escape(prefix + prefixSuffix);
  if (escapedPrefix.empty()) return kInvalid;
  url += "?";
  url += "prefix=";
  url += escapedPrefix;
  url += "&";
  url += "format=xml";
  if (!appendMarker(*client_, marker, url)) return kInvalid;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon URL: %s", url.c_str());
  return performGet(url, nullptr, list.get(), body, httpStatus);
}

// --- containers ---

int NimbRestRequest::createContainer(const char* container, std::string& body,
                                     int32_t& httpStatus) {
  if (server_ == nullptr || container == nullptr) return kInvalid;
  const sts_session_def_v7_t* session = server_->hostSession;
  HeaderList list;
  int built = appendTokenHeader(list.out());
  if (built != 0) {
    log_.logmsg(session, SEV_ERROR, "Could not construct Create Container request headers");
    return built;
  }
  built = appendContainerTagHeader(list.out(), log_, session);
  if (built != 0) {
    log_.logmsg(session, SEV_ERROR,
                "Could not append Quillon storage tag to Create Container request headers");
    return built;
  }
  std::string url;
  if (const int rv = containerUrl(container, url)) return rv;
  log_.logmsg(session, SEV_PROGRESS, "Nimbulon URL: %s", url.c_str());
  return performPut(url, list.get(), nullptr, 0, body, httpStatus);
}

int NimbRestRequest::deleteContainer(const char* container, std::string& body,
                                     int32_t& httpStatus) {
  if (server_ == nullptr || container == nullptr) return kInvalid;
  HeaderList list;
  const int built = appendTokenHeader(list.out());
  if (built != 0) {
    log_.logmsg(server_->hostSession, SEV_ERROR,
                "Could not construct Delete Container request headers");
    return built;
  }
  std::string url;
  if (const int rv = containerUrl(container, url)) return rv;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon URL: %s", url.c_str());
  return performGet(url, "DELETE", list.get(), body, httpStatus);
}

// --- uploads ---

int NimbRestRequest::putObject(const std::string& container, const std::string& object,
                               const void* data, uint64_t length, std::string& body,
                               int32_t& httpStatus, const std::string* md5) {
  if (server_ == nullptr) return kInvalid;
  std::string url;
  if (const int rv = objectUrl(container, object, url)) return rv;
  HeaderList list;
  int built = appendTokenHeader(list.out());
  if (built == 0) built = appendEtag(list, md5);
  if (built != 0) {
    log_.logmsg(server_->hostSession, SEV_ERROR, "Could not construct PUT object request headers");
    return built;
  }
  return performPut(url, list.get(), data, length, body, httpStatus);
}

int NimbRestRequest::putReference(const std::string& container, const std::string& object,
                                  const void* data, uint64_t length, std::string& body,
                                  int32_t& httpStatus, const std::string* md5) {
  if (server_ == nullptr) return kInvalid;
  std::string url;
  if (const int rv = objectUrl(container, object, url)) return rv;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon reference upload URL: %s", url.c_str());
  HeaderList list;
  int built = appendTokenHeader(list.out());
  if (built == 0) built = appendEtag(list, md5);
  if (built != 0) return built;
  return performPut(url, list.get(), data, length, body, httpStatus);
}

int NimbRestRequest::putImageProperties(const std::string& container, const std::string& object,
                                        const std::string& content,
                                        const ImageProperties& properties,
                                        ImagePropertiesMask mask, std::string& body,
                                        int32_t& httpStatus) {
  if (server_ == nullptr) return kInvalid;
  const sts_session_def_v7_t* session = server_->hostSession;
  std::string url;
  if (const int rv = objectUrl(container, object, url)) return rv;
  log_.logmsg(session, SEV_PROGRESS, "Nimbulon URL: %s", url.c_str());
  HeaderList list;
  int built = appendTokenHeader(list.out());
  if (built == 0) built = buildMetadataHeaders(list.out(), mask, properties);
  if (built != 0) {
    log_.logmsg(session, SEV_ERROR, "Could not construct PUT image properties request headers");
    return built;
  }
  return performPut(url, list.get(), content.data(), content.size(), body, httpStatus);
}

// --- reads ---

int NimbRestRequest::getProperties(const char* container, const char* object,
                                   ImageProperties* properties, std::string& body,
                                   int32_t& httpStatus) {
  if (server_ == nullptr || container == nullptr || properties == nullptr) return kInvalid;
  std::string url;
  const int built = object != nullptr ? objectUrl(container, object, url)
                                      : containerUrl(container, url);
  if (built != 0) return built;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon URL: %s", url.c_str());
  HeaderList list;
  const int token = appendTokenHeader(list.out());
  if (token != 0) {
    log_.logmsg(server_->hostSession, SEV_ERROR,
                "Could not construct HEAD image properties request headers");
    return token;
  }
  // A try that is repeated must not leave values of its answer behind.
  const ImageProperties initial = *properties;
  return performGetWithHeaders(url, list.get(), &parseMetadataHeader, properties, body,
                               httpStatus, [&] { *properties = initial; });
}

int NimbRestRequest::getObject(const char* container, const char* imageName,
                               const char* leafName, std::string& body, int32_t& httpStatus) {
  if (server_ == nullptr || container == nullptr || imageName == nullptr || leafName == nullptr)
    return kInvalid;
  const std::string object = joinPath(imageName, leafName);
  HeaderList list;
  const int built = appendTokenHeader(list.out());
  if (built != 0) {
    log_.logmsg(server_->hostSession, SEV_ERROR,
                "Could not construct Get Blockmap object request headers");
    return built;
  }
  std::string url;
  if (const int rv = objectUrl(container, object, url)) return rv;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon URL: %s", url.c_str());
  // Block maps and reference objects are the largest texts the plug-in
  // reads whole.
  const uint64_t previous = client_->bodyLimit();
  client_->setBodyLimit(kMaxObjectAnswerBytes);
  const int result = performGet(url, nullptr, list.get(), body, httpStatus);
  client_->setBodyLimit(previous);
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon GET Response xml(%s)",
              logExcerpt(body).c_str());
  return result;
}

int NimbRestRequest::downloadObject(const char* container, const char* imageName,
                                    const char* leafName, void* buffer, uint64_t offset,
                                    uint64_t length, std::string& body, int32_t& httpStatus) {
  if (server_ == nullptr || container == nullptr || imageName == nullptr ||
      leafName == nullptr || buffer == nullptr || length == 0 ||
      offset > std::numeric_limits<uint64_t>::max() - (length - 1))
    return kInvalid;
  const sts_session_def_v7_t* session = server_->hostSession;
  HeaderList list;
  const int built = appendTokenHeader(list.out());
  if (built != 0) {
    log_.logmsg(session, SEV_ERROR, "Could not construct Download Object request headers");
    return built;
  }
  const std::string object = joinPath(imageName, leafName);
  std::string url;
  if (const int rv = objectUrl(container, object, url)) return rv;
  log_.logmsg(session, SEV_PROGRESS, "Nimbulon URL: %s", url.c_str());
  if (!list.append("x-im-version: 1.0")) return kInvalid;
  if (!list.append("Range: bytes=" + std::to_string(offset) + "-" +
                   std::to_string(offset + length - 1)))
    return kInvalid;

  const int result = sendWithRetry(RequestKind::RangedGet, url, nullptr, list.get(), nullptr,
                                   nullptr, buffer, 0, offset, length, body, httpStatus);
  list.reset();
  log_.logmsg(session, SEV_PROGRESS, "Nimbulon download Response xml(%s) httpCode(%d)",
              logExcerpt(body).c_str(), httpStatus);
  // A store that answers with fewer bytes than asked would otherwise leave
  // the rest of the caller's buffer unwritten and report success.
  if (result == kOk && (httpStatus == 200 || httpStatus == 206) && lastReceived_ < length) {
    log_.logmsg(session, SEV_ERROR,
                "Error: Download of object (/%s/%s) at offset %llu returned %llu of %llu bytes "
                "asked, HTTP code %d (rv = %d)",
                container, object.c_str(), u64(offset), u64(lastReceived_), u64(length),
                httpStatus, kSystem);
    return kSystem;
  }
  return result;
}

// --- deletion ---

int NimbRestRequest::deleteObject(const char* object, const char* container, std::string& body,
                                  int32_t& httpStatus) {
  if (server_ == nullptr || object == nullptr || container == nullptr) return kInvalid;
  HeaderList list;
  const int built = appendTokenHeader(list.out());
  if (built != 0) {
    log_.logmsg(server_->hostSession, SEV_ERROR,
                "Could not construct DELETE object request headers");
    return built;
  }
  std::string url;
  if (const int rv = objectUrl(container, object, url)) return rv;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon URL: %s", url.c_str());
  return performGet(url, "DELETE", list.get(), body, httpStatus);
}

}  // namespace Nimbulon
