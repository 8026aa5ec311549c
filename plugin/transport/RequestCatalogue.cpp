// The requests sent to the store after login: each builder fills a Request
// (URL, header lines, body or range), and its catalogue call sends it
// through the retry wrapper and hands back the Response unjudged.
#include <cinttypes>
#include <limits>
#include <string>

#include "records/Codes.h"
#include "transport/HeaderList.h"
#include "transport/Request.h"
#include "transport/LogExcerpt.h"
#include "transport/StoreClient.h"

namespace Nimbulon {

using namespace Codes;

namespace {

// Turns the store operations needed after login into HTTP requests. A builder checks its
// arguments, combines the storage URL with escaped names, adds the token header and fills the
// caller's Request; the matching call builds and sends in one go. Login data is read from the
// server handle while building, except that the container listing gets its base URL from the
// caller. A non-zero code from a builder can leave the Request half filled, token included, so it
// must not be sent. HTTP statuses go back unjudged; only a download that came up short is turned
// into a failure code.
constexpr const char* kTokenHeader = "X-Auth-Token";

// The log formats use %llu, while uint64_t is unsigned long on some platforms; the cast makes
// argument and format agree on all of them.
unsigned long long u64(uint64_t v) { return static_cast<unsigned long long>(v); }

// Adds "ETag: <md5>" when an MD5 is given. 0, or 2060001 for an MD5 that is
// not 32 lower-case hex digits.
int appendEtag(Request& request, const std::string* md5) {
  if (md5 == nullptr || md5->empty()) return kOk;
  if (!CurlClient::isMd5Hex(*md5)) return kInvalid;
  request.headers.push_back("ETag: " + *md5);
  return kOk;
}

}  // namespace

// --- building blocks ---

int StoreClient::appendTokenHeader(Request& request) {
  if (server_ == nullptr) return kInvalid;
  ServerHandle::Login current = server_->login();
  std::string line = std::string(kTokenHeader) + ": " + current.authToken;
  request.headers.push_back(line);
  wipe(line);
  wipe(current.authToken);
  request.loginGeneration = current.generation;
  request.storageUrl = current.storageUrl;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Built header: '%s: *HIDDEN*'", kTokenHeader);
  return kOk;
}

// Without a storage URL the session never logged in (or its last login
// failed): that is an authorization failure, so the caller logs in again
// instead of sending a request to a URL without a host.
int StoreClient::requireStorageUrl(const std::string& storageUrl) {
  if (!storageUrl.empty()) return kOk;
  log_.logmsg(server_->hostSession, SEV_ERROR,
              "Error: the session has no storage URL (not logged in) (rv = %d)", kAuth);
  return kAuth;
}

int StoreClient::containerUrl(const std::string& container, std::string& url) {
  if (server_ == nullptr) return kInvalid;
  const std::string escaped = client_->escape(container);
  if (escaped.empty()) return kInvalid;
  const std::string storageUrl = server_->storageUrl();
  if (const int rv = requireStorageUrl(storageUrl)) return rv;
  url = storageUrl + "/" + escaped;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon URL: %s", url.c_str());
  return kOk;
}

int StoreClient::objectUrl(const std::string& container, const std::string& object,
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

std::string StoreClient::joinPath(const std::string& a, const std::string& b) {
  return a + "/" + b;
}

// The "&marker=..." part of a listing URL; false when the marker escapes to
// nothing.
static bool appendMarker(CurlClient& client, const std::string& marker, std::string& url) {
  // An empty marker adds nothing and is no error. Otherwise the text starts with "&", so the URL
  // must already have its "?" part: "?format=xml" with marker "c9" becomes
  // "?format=xml&marker=c9".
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

int StoreClient::getContainersRequest(const std::string& baseUrl, const std::string& marker,
                                          Request& request) {
  if (server_ == nullptr) return kInvalid;
  if (const int rv = requireStorageUrl(baseUrl)) return rv;
  request.url = baseUrl + "?format=xml";
  if (!appendMarker(*client_, marker, request.url)) return kInvalid;
  const int built = appendTokenHeader(request);
  if (built != 0) {
    log_.logmsg(server_->hostSession, SEV_ERROR,
                "Could not construct GET containers request headers");
    return built;
  }
  return kOk;
}

int StoreClient::listContainerRequest(const char* container, const std::string& marker,
                                          Request& request) {
  if (server_ == nullptr || container == nullptr) return kInvalid;
  const int built = appendTokenHeader(request);
  if (built != 0) {
    log_.logmsg(server_->hostSession, SEV_ERROR,
                "Could not construct LIST container request headers");
    return built;
  }
  std::string& url = request.url;
  if (const int rv = containerUrl(container, url)) return rv;
  url += "?";
  url += "format=xml";
  if (!appendMarker(*client_, marker, url)) return kInvalid;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon URL: %s", url.c_str());
  return kOk;
}

int StoreClient::listObjectsRequest(const char* container, const std::string& marker,
                                        const std::string& prefixSuffix,
                                        const std::string& prefix, Request& request) {
  if (server_ == nullptr || container == nullptr) return kInvalid;
  const int built = appendTokenHeader(request);
  if (built != 0) {
    log_.logmsg(server_->hostSession, SEV_ERROR,
                "Could not construct LIST objects request headers");
    return built;
  }
  std::string& url = request.url;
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
  return kOk;
}

// --- containers ---

int StoreClient::createContainerRequest(const char* container, Request& request) {
  if (server_ == nullptr || container == nullptr) return kInvalid;
  const sts_session_def_v7_t* session = server_->hostSession;
  int built = appendTokenHeader(request);
  if (built != 0) {
    log_.logmsg(session, SEV_ERROR, "Could not construct Create Container request headers");
    return built;
  }
  built = appendContainerTagHeader(request.headers, log_, session);
  if (built != 0) {
    log_.logmsg(session, SEV_ERROR,
                "Could not append Quillon storage tag to Create Container request headers");
    return built;
  }
  if (const int rv = containerUrl(container, request.url)) return rv;
  log_.logmsg(session, SEV_PROGRESS, "Nimbulon URL: %s", request.url.c_str());
  request.method = Request::Method::Put;
  return kOk;
}

int StoreClient::deleteContainerRequest(const char* container, Request& request) {
  if (server_ == nullptr || container == nullptr) return kInvalid;
  const int built = appendTokenHeader(request);
  if (built != 0) {
    log_.logmsg(server_->hostSession, SEV_ERROR,
                "Could not construct Delete Container request headers");
    return built;
  }
  if (const int rv = containerUrl(container, request.url)) return rv;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon URL: %s", request.url.c_str());
  request.method = Request::Method::Delete;
  return kOk;
}

// --- uploads ---

int StoreClient::putObjectRequest(const std::string& container, const std::string& object,
                                      const void* data, uint64_t length, const std::string* md5,
                                      Request& request) {
  if (server_ == nullptr) return kInvalid;
  if (const int rv = objectUrl(container, object, request.url)) return rv;
  int built = appendTokenHeader(request);
  if (built == 0) built = appendEtag(request, md5);
  if (built != 0) {
    log_.logmsg(server_->hostSession, SEV_ERROR, "Could not construct PUT object request headers");
    return built;
  }
  request.method = Request::Method::Put;
  request.upload = data;
  request.uploadLength = length;
  return kOk;
}

int StoreClient::putReferenceRequest(const std::string& container, const std::string& object,
                                         const void* data, uint64_t length,
                                         const std::string* md5, Request& request) {
  if (server_ == nullptr) return kInvalid;
  if (const int rv = objectUrl(container, object, request.url)) return rv;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon reference upload URL: %s",
              request.url.c_str());
  int built = appendTokenHeader(request);
  if (built == 0) built = appendEtag(request, md5);
  if (built != 0) return built;
  request.method = Request::Method::Put;
  request.upload = data;
  request.uploadLength = length;
  return kOk;
}

int StoreClient::putImagePropertiesRequest(const std::string& container,
                                               const std::string& object,
                                               const std::string& content,
                                               const ImageProperties& properties,
                                               ImagePropertiesMask mask, Request& request,
                                               bool onlyIfAbsent) {
  if (server_ == nullptr) return kInvalid;
  const sts_session_def_v7_t* session = server_->hostSession;
  if (const int rv = objectUrl(container, object, request.url)) return rv;
  log_.logmsg(session, SEV_PROGRESS, "Nimbulon URL: %s", request.url.c_str());
  int built = appendTokenHeader(request);
  if (built == 0) built = buildMetadataHeaders(request.headers, mask, properties);
  if (built != 0) {
    log_.logmsg(session, SEV_ERROR, "Could not construct PUT image properties request headers");
    return built;
  }
  if (onlyIfAbsent) request.headers.push_back("If-None-Match: *");
  request.method = Request::Method::Put;
  request.upload = content.data();
  request.uploadLength = content.size();
  return kOk;
}

// --- reads ---

int StoreClient::getPropertiesRequest(const char* container, const char* object,
                                          ImageProperties* properties, Request& request,
                                          bool headersOnly) {
  if (server_ == nullptr || container == nullptr || properties == nullptr) return kInvalid;
  const int built = object != nullptr ? objectUrl(container, object, request.url)
                                      : containerUrl(container, request.url);
  if (built != 0) return built;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon URL: %s", request.url.c_str());
  const int token = appendTokenHeader(request);
  if (token != 0) {
    log_.logmsg(server_->hostSession, SEV_ERROR,
                "Could not construct HEAD image properties request headers");
    return token;
  }
  // A try that is repeated must not leave values of its answer behind.
  const ImageProperties initial = *properties;
  request.headerSink.callback = &parseMetadataHeader;
  request.headerSink.data = properties;
  request.headerSink.reset = [properties, initial] { *properties = initial; };
  if (headersOnly) request.method = Request::Method::Head;
  // An object's answer carries its body; a container's is its listing.
  request.checkWholeObject = object != nullptr && !headersOnly;
  return kOk;
}

int StoreClient::getObjectRequest(const char* container, const char* imageName,
                                      const char* leafName, Request& request) {
  if (server_ == nullptr || container == nullptr || imageName == nullptr || leafName == nullptr)
    return kInvalid;
  const std::string object = joinPath(imageName, leafName);
  const int built = appendTokenHeader(request);
  if (built != 0) {
    log_.logmsg(server_->hostSession, SEV_ERROR,
                "Could not construct Get Blockmap object request headers");
    return built;
  }
  if (const int rv = objectUrl(container, object, request.url)) return rv;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon URL: %s", request.url.c_str());
  // Block maps and reference objects are the largest texts the plug-in
  // reads whole.
  request.bodyLimit = kMaxObjectAnswerBytes;
  request.checkWholeObject = true;
  return kOk;
}

int StoreClient::downloadObjectRequest(const char* container, const char* imageName,
                                           const char* leafName, void* buffer, uint64_t offset,
                                           uint64_t length, Request& request) {
  if (server_ == nullptr || container == nullptr || imageName == nullptr ||
      leafName == nullptr || buffer == nullptr || length == 0 ||
      offset > std::numeric_limits<uint64_t>::max() - (length - 1))
    return kInvalid;
  const sts_session_def_v7_t* session = server_->hostSession;
  const int built = appendTokenHeader(request);
  if (built != 0) {
    log_.logmsg(session, SEV_ERROR, "Could not construct Download Object request headers");
    return built;
  }
  const std::string object = joinPath(imageName, leafName);
  if (const int rv = objectUrl(container, object, request.url)) return rv;
  log_.logmsg(session, SEV_PROGRESS, "Nimbulon URL: %s", request.url.c_str());
  request.headers.push_back("x-im-version: 1.0");
  request.headers.push_back("Range: bytes=" + std::to_string(offset) + "-" +
                            std::to_string(offset + length - 1));
  request.rangeBuffer = buffer;
  request.rangeOffset = offset;
  request.rangeLength = length;
  // Checked when the range turns out to be the whole object.
  request.checkWholeObject = true;
  return kOk;
}

// --- deletion ---

int StoreClient::deleteObjectRequest(const char* container, const char* object,
                                     Request& request) {
  if (server_ == nullptr || object == nullptr || container == nullptr) return kInvalid;
  const int built = appendTokenHeader(request);
  if (built != 0) {
    log_.logmsg(server_->hostSession, SEV_ERROR,
                "Could not construct DELETE object request headers");
    return built;
  }
  if (const int rv = objectUrl(container, object, request.url)) return rv;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon URL: %s", request.url.c_str());
  request.method = Request::Method::Delete;
  return kOk;
}

// --- the catalogue: build, then send ---

Response StoreClient::getContainers(const std::string& baseUrl, const std::string& marker) {
  // A session without a storage URL lists the account of its fresh login.
  return send([&](Request& request) {
    return getContainersRequest(baseUrl.empty() ? server_->storageUrl() : baseUrl, marker,
                                request);
  });
}

Response StoreClient::listContainer(const char* container, const std::string& marker) {
  return send([&](Request& request) { return listContainerRequest(container, marker, request); });
}

Response StoreClient::listObjects(const char* container, const std::string& marker,
                                  const std::string& prefixSuffix, const std::string& prefix) {
  return send([&](Request& request) {
    return listObjectsRequest(container, marker, prefixSuffix, prefix, request);
  });
}

Response StoreClient::createContainer(const char* container) {
  return send([&](Request& request) { return createContainerRequest(container, request); });
}

Response StoreClient::deleteContainer(const char* container) {
  return send([&](Request& request) { return deleteContainerRequest(container, request); });
}

Response StoreClient::putObject(const std::string& container, const std::string& object,
                                const void* data, uint64_t length, const std::string* md5) {
  return send([&](Request& request) {
    return putObjectRequest(container, object, data, length, md5, request);
  });
}

Response StoreClient::putReference(const std::string& container, const std::string& object,
                                   const void* data, uint64_t length, const std::string* md5) {
  return send([&](Request& request) {
    return putReferenceRequest(container, object, data, length, md5, request);
  });
}

Response StoreClient::putImageProperties(const std::string& container, const std::string& object,
                                         const std::string& content,
                                         const ImageProperties& properties,
                                         ImagePropertiesMask mask, bool onlyIfAbsent) {
  return send([&](Request& request) {
    return putImagePropertiesRequest(container, object, content, properties, mask, request,
                                     onlyIfAbsent);
  });
}

Response StoreClient::getProperties(const char* container, const char* object,
                                    ImageProperties* properties, bool headersOnly) {
  return send([&](Request& request) {
    return getPropertiesRequest(container, object, properties, request, headersOnly);
  });
}

Response StoreClient::getObject(const char* container, const char* imageName,
                                const char* leafName) {
  bool built = false;
  Response response = send([&](Request& request) {
    const int rv = getObjectRequest(container, imageName, leafName, request);
    built = rv == kOk;
    return rv;
  });
  if (!built) return response;
  log_.logmsg(server_->hostSession, SEV_PROGRESS, "Nimbulon GET Response xml(%s)",
              logExcerpt(response.body).c_str());
  return response;
}

Response StoreClient::downloadObject(const char* container, const char* imageName,
                                         const char* leafName, void* buffer, uint64_t offset,
                                         uint64_t length) {
  bool built = false;
  Response response = send([&](Request& request) {
    const int rv =
        downloadObjectRequest(container, imageName, leafName, buffer, offset, length, request);
    built = rv == kOk;
    return rv;
  });
  if (!built) return response;
  const sts_session_def_v7_t* session = server_->hostSession;
  log_.logmsg(session, SEV_PROGRESS, "Nimbulon download Response xml(%s) httpCode(%d)",
              logExcerpt(response.body).c_str(), response.status);
  // A store that answers with fewer bytes than asked would otherwise leave
  // the rest of the caller's buffer unwritten and report success.
  if (response.code == kOk && (response.status == 200 || response.status == 206) &&
      response.received < length) {
    log_.logmsg(session, SEV_ERROR,
                "Error: Download of object (/%s/%s) at offset %llu returned %llu of %llu bytes "
                "asked, HTTP code %d (rv = %d)",
                container, joinPath(imageName, leafName).c_str(), u64(offset),
                u64(response.received), u64(length), response.status, kSystem);
    response.code = kSystem;
  }
  return response;
}

Response StoreClient::deleteObject(const char* container, const char* object) {
  return send([&](Request& request) { return deleteObjectRequest(container, object, request); });
}

}  // namespace Nimbulon
