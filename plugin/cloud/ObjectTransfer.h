// ObjectTransfer: the objects of an image moved to and from the store: data
// objects, the block map, the property object, reference objects, and the
// deletion of one object.
#ifndef NIMBULON_CLOUD_OBJECTTRANSFER_H
#define NIMBULON_CLOUD_OBJECTTRANSFER_H

#include <cstdint>
#include <string>

#include "cloud/AnswerJudge.h"
#include "records/ImageHandle.h"
#include "transport/MetadataCodec.h"

namespace Nimbulon {

class ObjectTransfer : public AnswerJudge {
 public:
  using AnswerJudge::AnswerJudge;

  int fetchImageProperties(const std::string& container, const char* imageName,
                           ImageProperties& properties, bool expectMissing);
  // fetchImageProperties; transferFailed tells a failed transfer (its code
  // returned as it came) from a judged answer.
  int fetchProperties(const std::string& container, const char* imageName,
                      ImageProperties& properties, bool expectMissing, bool& transferFailed);
  int storeImageProperties(ImageHandle* image, const ImageProperties& properties,
                           ImagePropertiesMask mask);
  // The first property object of a new image: the store is asked to refuse
  // it when one exists already; that refusal (412) is 2060006 with an error
  // line. Stores that ignore the request store it as any other.
  int createImageProperties(ImageHandle* image, const ImageProperties& properties);
  // The property object of imageName in container, for a caller that holds
  // no image handle (a deletion rewriting the status).
  int storeImageProperties(const std::string& container, const std::string& imageName,
                           const ImageProperties& properties, ImagePropertiesMask mask);
  // md5: the MD5 of the data as 32 lower-case hex digits, sent as the ETag
  // so that the store refuses a body that arrived different (null or empty:
  // none sent, except for the block map, whose MD5 is computed here).
  // sentMd5 (when given): the MD5 of the body the store took for the
  // stored object, for the writer's later check that the object still holds
  // it.
  int uploadObject(ImageHandle* image, const void* data, uint64_t imageOffset, uint64_t length,
                   bool isBlockMap, const std::string* md5 = nullptr,
                   std::string* sentMd5 = nullptr);
  // The data object number of imageName in this operation's container, for
  // an upload that runs beside the image's own calls: nothing of the image
  // handle is read or changed (the caller records the block map entry).
  int uploadDataObject(const std::string& imageName, int32_t number, const void* data,
                       uint64_t length, const std::string* md5, std::string* sentMd5 = nullptr);
  int uploadReference(const std::string& container, const std::string& imageName,
                      const std::string& referenceName, const void* data, uint64_t length);
  int downloadRange(ImageHandle* image, const char* leaf, void* buffer, uint64_t objectOffset,
                    uint64_t length, uint64_t cachePosition, bool useReadBuffer);
  // The whole object folder/file; answer is what the store sent (its status
  // 0 when no answer came).
  int downloadFile(const std::string& container, const std::string& folder,
                   const std::string& file, Response& answer);
  int fetchBlockMap(ImageHandle* image, const std::string& container);
  // DELETE of one object: 0 when the store no longer holds it (2xx, or 404:
  // gone already); existed tells which. Otherwise the code of the failure.
  int deleteStoreObject(const std::string& container, const std::string& object, bool& existed);
  // Deletes one object by its full name; a missing object counts as deleted.
  int removeObject(const std::string& container, const std::string& object);

 private:
  // The PUT of a property object; onlyIfAbsent asks the store to refuse it
  // when one exists (412, 2060006).
  int putProperties(const std::string& container, const std::string& imageName,
                    const ImageProperties& properties, ImagePropertiesMask mask,
                    bool onlyIfAbsent);
};

}  // namespace Nimbulon

#endif
