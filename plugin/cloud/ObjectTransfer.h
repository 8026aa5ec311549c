// ObjectTransfer: the objects of an image moved to and from the store: data
// objects, the block map, the property object, reference objects, and the
// deletion of one object.
#ifndef NIMBULON_CLOUD_OBJECTTRANSFER_H
#define NIMBULON_CLOUD_OBJECTTRANSFER_H

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/AnswerJudge.h"
#include "common/ImageBlockDesc.h"
#include "transport/MetadataCodec.h"

namespace Nimbulon {

class ObjectTransfer : public AnswerJudge {
 public:
  using AnswerJudge::AnswerJudge;

  int fetchImageProperties(const std::string& container, const char* imageName,
                           ImageProperties& properties, bool expectMissing);
  // The container's metadata and the store's counts, from one HEAD (a
  // missing container is no error line: the caller names it).
  int fetchContainerCounts(const std::string& container, ImageProperties& properties);
  // What fetchProperties found: rv as fetchImageProperties gives it, and
  // whether it is the code of a failed transfer (as it came) rather than
  // that of a judged answer.
  struct PropertiesFetch {
    int rv = 0;
    bool transferFailed = false;
  };
  PropertiesFetch fetchProperties(const std::string& container, const char* imageName,
                                  ImageProperties& properties, bool expectMissing,
                                  bool headersOnly = false);
  // The first property object of a new image: the store is asked to refuse
  // it when one exists already; that refusal (412) is 2060006 with an error
  // line. Stores that ignore the request store it as any other.
  int createImageProperties(const std::string& container, const std::string& imageName,
                            const ImageProperties& properties);
  int storeImageProperties(const std::string& container, const std::string& imageName,
                           const ImageProperties& properties, ImagePropertiesMask mask);

  // A data object the store took: the block map entry that names it (the
  // caller records it) and the MD5 of the body the store took, for the
  // writer's later check that the object still holds it.
  struct StoredObject {
    image_block_desc_s entry;
    std::string sentMd5;
  };
  // Data object `number` of imageName, holding the image bytes from
  // imageOffset. md5: the MD5 of the data as 32 lower-case hex digits, sent
  // as the ETag so that the store refuses a body that arrived different
  // (null or empty: none sent). Nothing of any image record is read or
  // changed, so it may run beside the image's own calls.
  int uploadDataObject(const std::string& container, const std::string& imageName,
                       int32_t number, uint64_t imageOffset, const void* data, uint64_t length,
                       StoredObject& stored, const std::string* md5 = nullptr);
  // The block map text of imageName; its MD5 goes with it as the ETag.
  int uploadBlockMap(const std::string& container, const std::string& imageName,
                     const std::string& text);
  int uploadReference(const std::string& container, const std::string& imageName,
                      const std::string& referenceName, const void* data, uint64_t length);
  // length bytes from objectOffset of the object that the block map names
  // leaf (a "#" name lies in another image) into dest, which holds them.
  int downloadRange(const std::string& container, const std::string& imageName,
                    const char* leaf, void* dest, uint64_t objectOffset, uint64_t length);
  // The whole object folder/file; answer is what the store sent (its status
  // 0 when no answer came).
  int downloadFile(const std::string& container, const std::string& folder,
                   const std::string& file, Response& answer);
  // The stored block map of imageName: its entries, and the number of the
  // next data object of its own.
  struct FetchedBlockMap {
    std::vector<image_block_desc_s> entries;
    int32_t nextNumber = 0;
  };
  int fetchBlockMap(const std::string& container, const std::string& imageName,
                    FetchedBlockMap& map);
  // DELETE of one object: rv 0 when the store no longer holds it (2xx, or
  // 404: gone already), existed telling which. Otherwise the code of the
  // failure.
  struct ObjectDeletion {
    int rv = 0;
    bool existed = false;
  };
  ObjectDeletion deleteStoreObject(const std::string& container, const std::string& object);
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
