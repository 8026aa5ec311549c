// ObjectTransfer: the objects of an image — property object, data objects,
// block map, reference objects — to and from the store.
#include <climits>

#include "cloud/ObjectTransfer.h"
#include "common/BlockMap.h"
#include "common/Md5.h"
#include "layout/StoreLayout.h"
#include "records/Codes.h"
#include "transport/StoreClient.h"

namespace Nimbulon {

using Nimbulon::Common::BlockMap;
using Nimbulon::Common::Md5;
using namespace Codes;

namespace {

// The answers to a PUT that mean the store holds the object.
bool isStored(int result, int32_t status) { return result == 0 && (status == 200 || status == 201); }

// The casts match the %llu in the log formats below: uint64_t is unsigned long on some platforms,
// and passing that type to a variadic call under %llu would be a mismatch.
unsigned long long u64(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

int ObjectTransfer::fetchImageProperties(const std::string& container, const char* imageName,
                                         ImageProperties& properties, bool expectMissing) {
  return fetchProperties(container, imageName, properties, expectMissing).rv;
}

int ObjectTransfer::fetchContainerCounts(const std::string& container,
                                         ImageProperties& properties) {
  return fetchProperties(container, nullptr, properties, true, true).rv;
}

ObjectTransfer::PropertiesFetch ObjectTransfer::fetchProperties(const std::string& container,
                                                                const char* imageName,
                                                                ImageProperties& properties,
                                                                bool expectMissing,
                                                                bool headersOnly) {
  if (!server_) return {kInvalid, false};
  if (imageName) {
    const int rv = checkImageName(imageName, "fetchImageProperties");
    if (rv != 0) return {rv, false};
  }
  Response answer;
  {
    StoreClient request(server_, afterSecondRefusal_);
    const std::string object = imageName ? StoreLayout::propertyObjectName(imageName) : "";
    answer = request.getProperties(container.c_str(), imageName ? object.c_str() : nullptr,
                                   &properties, headersOnly);
  }
  int result = answer.code;
  const int32_t status = answer.status;
  const std::string& body = answer.body;
  if (result != 0) return {result, true};
  if (status == 200 || status == 204) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Got image properties successfully, HTTP code %d",
                status);
    return {0, false};
  }
  const int code = mapUnexpected(status, body);
  log_.logmsg(hostSession_, expectMissing ? SEV_PROGRESS : SEV_ERROR,
              "Error getting image properties, HTTP code %d, returning(%d) ... ", status, code);
  return {code, false};
}

int ObjectTransfer::storeImageProperties(const std::string& container,
                                         const std::string& imageName,
                                         const ImageProperties& properties,
                                         ImagePropertiesMask mask) {
  if (!server_) return kInvalid;
  return putProperties(container, imageName, properties, mask, false);
}

int ObjectTransfer::createImageProperties(const std::string& container,
                                          const std::string& imageName,
                                          const ImageProperties& properties) {
  if (!server_) return kInvalid;
  ImagePropertiesMask mask;
  mask.all = 1;
  return putProperties(container, imageName, properties, mask, true);
}

int ObjectTransfer::putProperties(const std::string& container, const std::string& imageName,
                                  const ImageProperties& properties, ImagePropertiesMask mask,
                                  bool onlyIfAbsent) {
  const int rv = checkImageName(imageName, "storeImageProperties");
  if (rv != 0) return rv;
  Response answer;
  {
    StoreClient request(server_, afterSecondRefusal_);
    answer = request.putImageProperties(container, StoreLayout::propertyObjectName(imageName),
                                        StoreLayout::kPropertyBody, properties, mask,
                                        onlyIfAbsent);
  }
  if (answer.code != 0) return answer.code;
  if (isStored(answer.code, answer.status)) {
    log_.logmsg(hostSession_, SEV_PROGRESS,
                "Metadata object ingestion succeeded, image properties set successfully, HTTP "
                "code %d.",
                answer.status);
    return 0;
  }
  if (onlyIfAbsent && answer.status == 412) {
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: image %s was created by another writer at the same moment (HTTP code "
                "412) (rv = %d)",
                imageName.c_str(), kExists);
    return kExists;
  }
  const int code = mapUnexpected(answer);
  log_.logmsg(hostSession_, SEV_ERROR,
              "Metadata ingestion failed, HTTP code %d, returning(%d) ... ", answer.status, code);
  return code;
}

namespace {

// What the store was sent: the transport's digest of the body, else the one
// the caller gave.
std::string sentDigest(const Response& answer, const std::string* md5) {
  if (!answer.bodyMd5.empty()) return answer.bodyMd5;
  return md5 != nullptr ? *md5 : std::string();
}

}  // namespace

int ObjectTransfer::uploadDataObject(const std::string& container, const std::string& imageName,
                                     int32_t number, uint64_t imageOffset, const void* data,
                                     uint64_t length, StoredObject& stored,
                                     const std::string* md5) {
  if (!server_ || (!data && length > 0)) return kInvalid;
  const int rv = checkImageName(imageName, "uploadDataObject");
  if (rv != 0) return rv;
  if (number < 0 || number == INT32_MAX) {
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: no data object number left for image %s (counter %d) (rv = %d)",
                imageName.c_str(), number, kInvalid);
    return kInvalid;
  }
  const std::string leaf = StoreLayout::dataObjectLeaf(number);
  Response answer;
  {
    StoreClient request(server_, afterSecondRefusal_);
    answer = request.putObject(container, StoreLayout::objectName(imageName, leaf), data, length,
                               md5);
  }
  if (isStored(answer.code, answer.status)) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Object upload succeeded, HTTP code %d.",
                answer.status);
    stored.entry.name = leaf;
    stored.entry.imageOffset = imageOffset;
    stored.entry.objectOffset = 0;
    stored.entry.length = length;
    stored.sentMd5 = sentDigest(answer, md5);
    return 0;
  }
  // A failed transfer keeps its own code; only an answer is mapped.
  const int code = answer.code != 0 ? answer.code : mapUnexpected(answer);
  log_.logmsg(hostSession_, SEV_ERROR, "Object upload failed, HTTP code %d, returning(%d) ... ",
              answer.status, code);
  return code;
}

int ObjectTransfer::uploadBlockMap(const std::string& container, const std::string& imageName,
                                   const std::string& text) {
  if (!server_) return kInvalid;
  const int rv = checkImageName(imageName, "uploadObject");
  if (rv != 0) return rv;
  // The block map is small: its checksum costs nothing.
  const std::string md5 = Md5::of(text.data(), text.size());
  Response answer;
  {
    StoreClient request(server_, afterSecondRefusal_);
    answer = request.putObject(container, StoreLayout::objectName(imageName, StoreLayout::kBlockMapFile),
                               text.data(), text.size(), &md5);
  }
  if (isStored(answer.code, answer.status)) return 0;
  const int code = answer.code != 0 ? answer.code : mapUnexpected(answer);
  log_.logmsg(hostSession_, SEV_ERROR, "Object upload failed, HTTP code %d, returning(%d) ... ",
              answer.status, code);
  return code;
}

int ObjectTransfer::uploadReference(const std::string& container, const std::string& imageName,
                                    const std::string& referenceName, const void* data,
                                    uint64_t length) {
  if (!server_ || (!data && length > 0)) return kInvalid;
  int rv = checkImageName(imageName, "uploadReference");
  if (rv == 0) rv = checkImageName(referenceName, "uploadReference");
  if (rv != 0) return rv;
  const std::string md5 = Md5::of(data, static_cast<size_t>(length));
  Response answer;
  {
    StoreClient request(server_, afterSecondRefusal_);
    answer = request.putReference(container,
                                  StoreLayout::referenceObjectName(imageName, referenceName),
                                  data, length, &md5);
  }
  int result = answer.code;
  const int32_t status = answer.status;
  const std::string& body = answer.body;
  if (isStored(result, status)) return 0;
  const int code = result != 0 ? result : mapUnexpected(status, body);
  log_.logmsg(hostSession_, SEV_ERROR,
              "ObjectReference upload failed, HTTP code %d, returning(%d) ... ", status, code);
  return code;
}

int ObjectTransfer::downloadRange(const std::string& container, const std::string& imageName,
                                  const char* leaf, void* dest, uint64_t objectOffset,
                                  uint64_t length) {
  if (!server_ || !leaf) return kInvalid;
  const std::string& base = imageName;
  int rv = checkImageName(base, "downloadRange");
  if (rv != 0) return rv;
  if (length == 0) {
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: download of an empty range of %s/%s refused (rv = %d)", base.c_str(), leaf,
                kInvalid);
    return kInvalid;
  }

  // Where the object lies: a "#" name belongs to another image.
  std::string objectImage = base;
  std::string objectLeaf = leaf;
  if (leaf[0] == '#') {
    if (!StoreLayout::splitReferenceName(leaf, objectImage, objectLeaf) ||
        !isValidImageName(objectImage) || objectLeaf.empty()) {
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: block name %s of image %s does not name an object (rv = %d)", leaf,
                  base.c_str(), kInvalid);
      return kInvalid;
    }
  }

  if (!dest) {
    log_.logmsg(hostSession_, SEV_ERROR, "Download to buffer failed (%d)", kInvalid);
    return kInvalid;
  }

  Response answer;
  {
    StoreClient request(server_, afterSecondRefusal_);
    answer = request.downloadObject(container.c_str(), objectImage.c_str(), objectLeaf.c_str(),
                                    dest, objectOffset, length);
  }
  int result = answer.code;
  const int32_t status = answer.status;
  const std::string& body = answer.body;
  if (result != 0) {
    log_.logmsg(hostSession_, SEV_ERROR, "Download to buffer failed (%d)", result);
    return result;
  }
  if (status == 200 || status == 206) {
    log_.logmsg(hostSession_, SEV_PROGRESS,
                "Download of object successful (/%s/%s/%s), offset %llu, length %llu, HTTP code "
                "%d.",
                container.c_str(), base.c_str(), leaf, u64(objectOffset), u64(length), status);
    return 0;
  }
  log_.logmsg(hostSession_, SEV_ERROR,
              "Error downloading object (/%s/%s/%s), offset %llu, length %llu, HTTP code %d.",
              container.c_str(), base.c_str(), leaf, u64(objectOffset), u64(length), status);
  return mapUnexpected(status, body);
}

int ObjectTransfer::downloadFile(const std::string& container, const std::string& folder,
                                 const std::string& file, Response& answer) {
  answer = Response();
  if (!server_) return kInvalid;
  {
    StoreClient request(server_, afterSecondRefusal_);
    answer = request.getObject(container.c_str(), folder.c_str(), file.c_str());
  }
  const int32_t httpStatus = answer.status;
  if (answer.code != 0) return answer.code;
  const std::string object = StoreLayout::objectName(folder, file);
  if (httpStatus == 200 || httpStatus == 206) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Download of file successful %s, HTTP code %d.",
                object.c_str(), httpStatus);
    return 0;
  }
  log_.logmsg(hostSession_, SEV_ERROR, "Error downloading file %s, HTTP code %d.", object.c_str(),
              httpStatus);
  return mapUnexpected(answer);
}

int ObjectTransfer::fetchBlockMap(const std::string& container, const std::string& imageName,
                                  FetchedBlockMap& map) {
  if (!server_) return kInvalid;
  const std::string& base = imageName;
  const int rv = checkImageName(base, "fetchBlockMap");
  if (rv != 0) return rv;
  Response answer;
  {
    StoreClient request(server_, afterSecondRefusal_);
    answer = request.getObject(container.c_str(), base.c_str(), StoreLayout::kBlockMapFile);
  }
  int result = answer.code;
  const int32_t status = answer.status;
  const std::string& body = answer.body;
  if (result != 0) return result;
  if (status == 200) {
    log_.logmsg(hostSession_, SEV_PROGRESS,
                "Download of block map file successful %s, HTTP code %d.", base.c_str(), status);
    uint32_t changed = 0;
    result = BlockMap::buildBlockMap(body.data(), body.size(), map.entries, map.nextNumber,
                                     changed);
    if (result != 0)
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: failed to build block map table for image %s (rv = %d)", base.c_str(),
                  result);
    return result;
  }
  log_.logmsg(hostSession_, SEV_ERROR, "Error downloading block map file %s, HTTP code %d.",
              base.c_str(), status);
  return mapUnexpected(status, body);
}

ObjectTransfer::ObjectDeletion ObjectTransfer::deleteStoreObject(const std::string& container,
                                                                 const std::string& object) {
  Response answer;
  {
    StoreClient request(server_, afterSecondRefusal_);
    answer = request.deleteObject(container.c_str(), object.c_str());
  }
  int result = answer.code;
  const int32_t status = answer.status;
  const std::string& body = answer.body;
  if (result != 0) return {result, false};  // the transfer failed: its own code
  if (status >= 200 && status <= 299) return {0, true};
  if (status == 404) return {0, false};
  const int code = mapUnexpected(status, body);
  log_.logmsg(hostSession_, SEV_ERROR, "Delete of %s refused, HTTP code %d, returning(%d)",
              object.c_str(), status, code);
  return {code, false};
}

int ObjectTransfer::removeObject(const std::string& container, const std::string& object) {
  if (!server_) return kInvalid;
  const ObjectDeletion deletion = deleteStoreObject(container, object);
  if (deletion.rv == 0)
    log_.logmsg(hostSession_, SEV_PROGRESS, "Object %s removed%s.", object.c_str(),
                deletion.existed ? "" : " (it was gone already)");
  return deletion.rv;
}

}  // namespace Nimbulon
