// NimbApi: the cloud storage operations. Each turns one wish of the front end
// or the image engine into requests and judges the answers; it is built on
// the caller's stack for one entry-point call.
#ifndef NIMBULON_CLOUD_NIMBAPI_H
#define NIMBULON_CLOUD_NIMBAPI_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cloud/NimbXmlParser.h"
#include "common/ImageDefinition.h"
#include "common/Log.h"
#include "layout/StoreLayout.h"
#include "records/Codes.h"
#include "records/ImageHandle.h"
#include "records/LsuHandle.h"
#include "records/ServerHandle.h"
#include "transport/MetadataCodec.h"
#include "transport/Request.h"

namespace Nimbulon {

struct ReferenceCount {
  std::string blockName;
  int32_t count = 0;
};

class NimbApi {
 public:
  explicit NimbApi(ServerHandle* server);
  NimbApi(ServerHandle* server, const std::string& container);

  // --- errors ---
  // The host code of an answer, logged with what the store said (the body is
  // read as a C text, up to its first NUL).
  int mapServerError(const Response& answer);
  int mapServerError(int32_t status, const std::string& body);
  static int httpStatusToError(int32_t status);
  std::string extractErrorText(const char* body);
  // mapServerError for an answer that the calling step does not name: a
  // status that maps to 0 (1xx, an unnamed 2xx, 3xx) yields 2060017, so an
  // unexpected answer is never reported as success.
  int mapUnexpected(const Response& answer);
  int mapUnexpected(int32_t status, const std::string& body);

  // An image name that an operation may use as the first part of object
  // names: a host base name (not empty, no "/"), or the metadata sub-image
  // name <base name>/metadata. Anything else could reach another image.
  static bool isValidImageName(const std::string& name);

  // --- account and containers ---
  int checkCredential();
  int listContainers(std::vector<std::string>& names);
  int createLsu(const std::string& container);
  int deleteLsu(const std::string& container);
  int checkContainerTag(const std::string& container);

  // --- objects and properties ---
  int fetchImageProperties(const std::string& container, const char* imageName,
                           ImageProperties& properties, bool expectMissing);
  int storeImageProperties(ImageHandle* image, const ImageProperties& properties,
                           ImagePropertiesMask mask);
  // md5: the MD5 of the data as 32 lower-case hex digits, sent as the ETag
  // so that the store refuses a body that arrived different (null or empty:
  // none sent, except for the block map, whose MD5 is computed here).
  int uploadObject(ImageHandle* image, const void* data, uint64_t imageOffset, uint64_t length,
                   bool isBlockMap, const std::string* md5 = nullptr);
  int uploadReference(const std::string& container, const std::string& imageName,
                      const std::string& referenceName, const void* data, uint64_t length);
  int downloadRange(ImageHandle* image, const char* leaf, void* buffer, uint64_t objectOffset,
                    uint64_t length, uint64_t cachePosition, bool useReadBuffer);
  // The whole object folder/file; answer is what the store sent (its status
  // 0 when no answer came).
  int downloadFile(const std::string& container, const std::string& folder,
                   const std::string& file, Response& answer);
  int fetchBlockMap(ImageHandle* image, const std::string& container);
  // The images of the container: names whose property object is listed and
  // whose deletion marker is not.
  int listImages(const std::string& container, std::vector<std::string>& names);
  // Whether image (a host base name) carries the deletion marker: 0 with
  // present set or cleared; otherwise the code of the failed look-up.
  int hasDeletionMarker(const std::string& container, const std::string& image, bool& present);

  // --- deletion ---
  // 0 when the image is gone or waits (deleted, its data kept for the images
  // that use it); 2060013 when the store holds nothing of it or it already
  // waits; any other code when a request failed, in which case the image is
  // still listed and the same call can be made again.
  int deleteImage(const std::string& container, const std::string& imageName,
                  Quillon::Plugin::Common::ImageDefinition* imageDefinition,
                  const LsuHandle& lsu);
  // Takes referrer's share off the waiting image and deletes what no image
  // uses any more. 0 when done or skipped on purpose (too heavily referenced,
  // an unreadable reference object: nothing deleted); otherwise the code of
  // the failed request, and the caller must keep image/REFERENCES/referrer.
  int finishDeferredDelete(const std::string& container, const std::string& image,
                           const std::string& referrer);
  // Every object under imageName/, in deletionRank order; listing is the
  // answer to the last listing page asked for.
  int deleteAllObjects(const std::string& imageName, const std::string& container,
                       Response& listing);
  int applyReferenceFile(std::vector<StoreLayout::ReferenceRecord> records, bool increment,
                         std::vector<ReferenceCount>& list);
  // Deletes the blocks of count 0; the first failed deletion ends the walk
  // with its code (allDeleted is then not set).
  int deleteUnreferencedBlocks(std::vector<ReferenceCount> list, const std::string& container,
                               const std::string& imageName, bool& allDeleted);

  // --- inclusion checks (NimbApiVerify.cpp) ---
  // The body of image/REFERENCES/referrer; exists is false (result 0) when
  // the store has no such object.
  int fetchReference(const std::string& container, const std::string& image,
                     const std::string& referrer, std::string& body, bool& exists);
  // After referrer's reference object under image was written: 0 when image
  // still holds every data object in leaves and, if checkMarker, carries no
  // deletion marker as old as that reference or older (a deletion that did
  // not see it); 2060013 when data is gone; else the failed request's code.
  int verifyInclusionSource(const std::string& container, const std::string& image,
                            const std::string& referrer, const std::vector<std::string>& leaves,
                            bool checkMarker);
  // Deletes image/REFERENCES/referrer; a missing object counts as deleted.
  int removeReference(const std::string& container, const std::string& image,
                      const std::string& referrer);
  // Deletes one object by its full name; a missing object counts as deleted.
  int removeObject(const std::string& container, const std::string& object);
  // A store time in microseconds since 1970: an X-Timestamp ("1700000000.12345")
  // or, with httpDate, a Last-Modified date (whole seconds). False otherwise.
  static bool parseStoreTime(const std::string& text, bool httpDate, int64_t& micros);

  ServerHandle* server() const { return server_; }
  const std::string& container() const { return container_; }

 private:
  // 0, or 2060001 with an error line naming the operation.
  int checkImageName(const std::string& name, const char* operation);
  // fetchImageProperties; transferFailed tells a failed transfer (its code
  // returned as it came) from a judged answer.
  int fetchProperties(const std::string& container, const char* imageName,
                      ImageProperties& properties, bool expectMissing, bool& transferFailed);
  // What a log line quotes of a server's answer: the text with the session's
  // token (and, when given, the key) replaced by "*HIDDEN*", then cut to a
  // bounded excerpt (logExcerpt) so that a huge answer cannot flood the log.
  std::string quoteAnswer(const std::string& text, const std::string& key = std::string()) const;
  // Paged listings ask for the next page with marker = the last name of a
  // full page. 0 when the page that answered (first and last of its names)
  // lies past marker, as a store that honours the marker answers; otherwise
  // 2060021 with an error line: the peer ignores the marker, and asking
  // again would loop for ever. An empty marker (first page) always passes.
  // container empty: the account's container listing.
  int checkPageAdvances(const std::string& container, const std::string& prefix,
                        const std::string& marker,
                        const std::string& first, const std::string& last);
  // The reference listing of an image (prefix image/REFERENCES), page by
  // page; stopAt > 0 asks for no further page once that many names are in.
  // 0 when the listing ended normally; otherwise the code of the failure.
  int listReferences(const std::string& container, const std::string& image, size_t stopAt,
                     std::vector<std::string>& references);
  // Every object name under imageName/, all pages; 0 or the code of the
  // failed page (204 counts as no objects). lastPage: the answer to the last
  // page asked for.
  int listImageObjects(const std::string& container, const std::string& imageName,
                       std::set<std::string>& names, Response& lastPage);
  // DELETE of one object: 0 when the store no longer holds it (2xx, or 404:
  // gone already); existed tells which. Otherwise the code of the failure.
  int deleteStoreObject(const std::string& container, const std::string& object, bool& existed);
  // The entries of image's block map; found is false (result 0) when the
  // image has no block map; one that does not parse yields no entries.
  int loadBlockMap(const std::string& container, const std::string& image,
                   std::vector<image_block_desc_s>& entries, bool& found);
  // deleteAllObjects with the names a listing may not show yet: the own
  // data objects (leaves) that the block map names and, when markerKnown,
  // the deletion marker. anyExisted: some object was there to delete.
  int deleteImageObjects(const std::string& container, const std::string& image,
                         const std::vector<std::string>& ownLeaves, bool markerKnown,
                         bool& anyExisted, Response& listing);
  // A listing page answered 200: 0 when its body parsed into `parser`;
  // otherwise 2060017 with the two error lines that begin with `what` ("list
  // containers received success, ...").
  int parseListingPage(const char* what, const std::string& body, int32_t status,
                       Quillon::Plugin::Nimbulon::NimbXmlParser& parser);

  ServerHandle* server_;
  const sts_session_def_v7_t* hostSession_;
  Quillon::Plugin::Common::Log log_;
  std::string container_;
};

// The authorization retry shared by every caller: runs op; when it returns
// 2060029, logs in again with api.checkCredential() and, only if that
// succeeds, runs op once more (at most two calls). A failed re-login gives
// 2060029; otherwise the result of the last call counts. The storage-unit
// entry points also log in once more after a second 2060029
// (reloginAfterSecondFailure), so the next call starts with a fresh token.
template <typename Op>
int withReauth(NimbApi& api, Op&& op, bool reloginAfterSecondFailure = false) {
  int rv = op();
  if (rv != Codes::kAuth) return rv;
  if (api.checkCredential() != 0) return Codes::kAuth;
  rv = op();
  if (rv == Codes::kAuth && reloginAfterSecondFailure) api.checkCredential();
  return rv;
}

}  // namespace Nimbulon

#endif
