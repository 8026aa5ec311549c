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

using Quillon::Plugin::Common::BlockMap;
using Quillon::Plugin::Common::Md5;
using namespace Codes;

namespace {

// The answers to a PUT that mean the store holds the object.
bool isStored(int result, int32_t status) { return result == 0 && (status == 200 || status == 201); }

unsigned long long u64(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

int ObjectTransfer::fetchImageProperties(const std::string& container, const char* imageName,
                                         ImageProperties& properties, bool expectMissing) {
  bool transferFailed = false;
  return fetchProperties(container, imageName, properties, expectMissing, transferFailed);
}

int ObjectTransfer::fetchProperties(const std::string& container, const char* imageName,
                                    ImageProperties& properties, bool expectMissing,
                                    bool& transferFailed) {
  transferFailed = false;
  if (!server_) return kInvalid;
  if (imageName) {
    const int rv = checkImageName(imageName, "fetchImageProperties");
    if (rv != 0) return rv;
  }
  Response answer;
  {
    StoreClient request(server_);
    const std::string object = imageName ? StoreLayout::propertyObjectName(imageName) : "";
    answer = request.getProperties(container.c_str(), imageName ? object.c_str() : nullptr,
                                   &properties);
  }
  int result = answer.code;
  const int32_t status = answer.status;
  const std::string& body = answer.body;
  if (result != 0) {
    transferFailed = true;
    return result;
  }
  if (status == 200 || status == 204) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Got image properties successfully, HTTP code %d",
                status);
    return 0;
  }
  const int code = mapUnexpected(status, body);
  log_.logmsg(hostSession_, expectMissing ? SEV_PROGRESS : SEV_ERROR,
              "Error getting image properties, HTTP code %d, returning(%d) ... ", status, code);
  return code;
}

int ObjectTransfer::storeImageProperties(ImageHandle* image, const ImageProperties& properties,
                                         ImagePropertiesMask mask) {
  if (!server_ || !image || !image->definition) return kInvalid;
  return putProperties(image->container(), image->baseName(), properties, mask, false);
}

int ObjectTransfer::storeImageProperties(const std::string& container,
                                         const std::string& imageName,
                                         const ImageProperties& properties,
                                         ImagePropertiesMask mask) {
  if (!server_) return kInvalid;
  return putProperties(container, imageName, properties, mask, false);
}

int ObjectTransfer::createImageProperties(ImageHandle* image, const ImageProperties& properties) {
  if (!server_ || !image || !image->definition) return kInvalid;
  ImagePropertiesMask mask;
  mask.all = 1;
  return putProperties(image->container(), image->baseName(), properties, mask, true);
}

int ObjectTransfer::putProperties(const std::string& container, const std::string& imageName,
                                  const ImageProperties& properties, ImagePropertiesMask mask,
                                  bool onlyIfAbsent) {
  const int rv = checkImageName(imageName, "storeImageProperties");
  if (rv != 0) return rv;
  Response answer;
  {
    StoreClient request(server_);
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

int ObjectTransfer::uploadObject(ImageHandle* image, const void* data, uint64_t imageOffset,
                                 uint64_t length, bool isBlockMap, const std::string* md5,
                                 std::string* sentMd5) {
  if (!server_ || !image || !image->definition || (!data && length > 0)) return kInvalid;
  const int rv = checkImageName(image->baseName(), "uploadObject");
  if (rv != 0) return rv;
  if (!isBlockMap && (image->blockCounter < 0 || image->blockCounter == INT32_MAX)) {
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: no data object number left for image %s (counter %d) (rv = %d)",
                image->baseName().c_str(), image->blockCounter, kInvalid);
    return kInvalid;
  }
  // The block map is small: its checksum costs nothing.
  std::string blockMapMd5;
  if (isBlockMap && md5 == nullptr) {
    blockMapMd5 = Md5::of(data, static_cast<size_t>(length));
    md5 = &blockMapMd5;
  }
  Response answer;
  {
    StoreClient request(server_);
    const std::string leaf = isBlockMap ? std::string(StoreLayout::kBlockMapFile)
                                        : StoreLayout::dataObjectLeaf(image->blockCounter);
    answer = request.putObject(image->container(),
                               StoreLayout::objectName(image->baseName(), leaf), data, length,
                               md5);
  }
  int result = answer.code;
  const int32_t status = answer.status;
  const std::string& body = answer.body;
  if (isStored(result, status)) {
    if (!isBlockMap) {
      BlockMap::eraseFromBlockMap(image->blockMap, imageOffset, length, image->modified);
      image_block_desc_s entry;
      entry.name = StoreLayout::dataObjectLeaf(image->blockCounter);
      entry.imageOffset = imageOffset;
      entry.objectOffset = 0;
      entry.length = length;
      image->blockMap.push_back(entry);
      image->modified = 1;
      image->blockCounter += 1;
      log_.logmsg(hostSession_, SEV_PROGRESS, "Object upload succeeded, HTTP code %d.", status);
    }
    if (sentMd5 != nullptr) *sentMd5 = sentDigest(answer, md5);
    return 0;
  }
  // A failed transfer keeps its own code; only an answer is mapped.
  const int code = result != 0 ? result : mapUnexpected(status, body);
  log_.logmsg(hostSession_, SEV_ERROR, "Object upload failed, HTTP code %d, returning(%d) ... ",
              status, code);
  return code;
}

int ObjectTransfer::uploadDataObject(const std::string& imageName, int32_t number,
                                     const void* data, uint64_t length,
                                     const std::string* md5, std::string* sentMd5) {
  if (!server_ || (!data && length > 0)) return kInvalid;
  const int rv = checkImageName(imageName, "uploadDataObject");
  if (rv != 0) return rv;
  if (number < 0 || number == INT32_MAX) {
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: no data object number left for image %s (counter %d) (rv = %d)",
                imageName.c_str(), number, kInvalid);
    return kInvalid;
  }
  Response answer;
  {
    StoreClient request(server_);
    answer = request.putObject(
        container_, StoreLayout::objectName(imageName, StoreLayout::dataObjectLeaf(number)), data,
        length, md5);
  }
  if (isStored(answer.code, answer.status)) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Object upload succeeded, HTTP code %d.",
                answer.status);
    if (sentMd5 != nullptr) *sentMd5 = sentDigest(answer, md5);
    return 0;
  }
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
    StoreClient request(server_);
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

int ObjectTransfer::downloadRange(ImageHandle* image, const char* leaf, void* buffer,
                                  uint64_t objectOffset, uint64_t length, uint64_t cachePosition,
                                  bool useReadBuffer) {
  if (!server_ || !image || !image->definition || !leaf) return kInvalid;
  const std::string base = image->baseName();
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

  void* dest = buffer;
  if (useReadBuffer) dest = image->readCache.getBuffer(cachePosition, length);
  if (!dest) {
    log_.logmsg(hostSession_, SEV_ERROR, "Download to buffer failed (%d)", kInvalid);
    return kInvalid;
  }

  const std::string container = image->container();
  Response answer;
  {
    StoreClient request(server_);
    answer = request.downloadObject(container.c_str(), objectImage.c_str(), objectLeaf.c_str(),
                                    dest, objectOffset, length);
  }
  int result = answer.code;
  const int32_t status = answer.status;
  const std::string& body = answer.body;
  if (result != 0) {
    if (useReadBuffer) image->readCache.returnBuffer(length);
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
  if (useReadBuffer) image->readCache.returnBuffer(length);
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
    StoreClient request(server_);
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

int ObjectTransfer::fetchBlockMap(ImageHandle* image, const std::string& container) {
  if (!server_ || !image || !image->definition) return kInvalid;
  const std::string base = image->baseName();
  const int rv = checkImageName(base, "fetchBlockMap");
  if (rv != 0) return rv;
  Response answer;
  {
    StoreClient request(server_);
    answer = request.getObject(container.c_str(), base.c_str(), StoreLayout::kBlockMapFile);
  }
  int result = answer.code;
  const int32_t status = answer.status;
  const std::string& body = answer.body;
  if (result != 0) return result;
  if (status == 200) {
    log_.logmsg(hostSession_, SEV_PROGRESS,
                "Download of block map file successful %s, HTTP code %d.", base.c_str(), status);
    result = BlockMap::buildBlockMap(body.data(), body.size(), image->blockMap,
                                     image->blockCounter, image->modified);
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

int ObjectTransfer::deleteStoreObject(const std::string& container, const std::string& object,
                                      bool& existed) {
  existed = false;
  Response answer;
  {
    StoreClient request(server_);
    answer = request.deleteObject(container.c_str(), object.c_str());
  }
  int result = answer.code;
  const int32_t status = answer.status;
  const std::string& body = answer.body;
  if (result != 0) return result;  // the transfer failed: its own code
  if (status >= 200 && status <= 299) {
    existed = true;
    return 0;
  }
  if (status == 404) return 0;
  const int code = mapUnexpected(status, body);
  log_.logmsg(hostSession_, SEV_ERROR, "Delete of %s refused, HTTP code %d, returning(%d)",
              object.c_str(), status, code);
  return code;
}

int ObjectTransfer::removeObject(const std::string& container, const std::string& object) {
  if (!server_) return kInvalid;
  bool existed = false;
  const int rv = deleteStoreObject(container, object, existed);
  if (rv == 0)
    log_.logmsg(hostSession_, SEV_PROGRESS, "Object %s removed%s.", object.c_str(),
                existed ? "" : " (it was gone already)");
  return rv;
}

}  // namespace Nimbulon
