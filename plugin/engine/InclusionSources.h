// InclusionSources: which open image handles of this process include data of
// which stored images. An image whose data an open handle includes must not
// be deleted before that handle's close has written its reference objects,
// or the close would store an image whose data is gone. Process-wide, one
// mutex; every host thread may call it.
//
// A deletion that finds no user marks its image as being deleted until it
// ends, so that an inclusion from that image meanwhile is refused rather
// than recorded over data that is going away.
#ifndef NIMBULON_ENGINE_INCLUSIONSOURCES_H
#define NIMBULON_ENGINE_INCLUSIONSOURCES_H

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "records/Codes.h"

namespace Nimbulon {
namespace Engine {

// "Object is busy": an image in use by an open image handle of this process.
constexpr int kImageInUse = Codes::kBusy;

// An image as the store knows it: account (server name and user name),
// container and base name.
struct StoredImage {
  std::string serverName;
  std::string userName;
  std::string container;
  std::string image;

  bool operator<(const StoredImage& o) const;
};

class InclusionSources {
 public:
  static InclusionSources& instance();

  // Records that the handle `user` (an image named userName) includes data of
  // each of sources. All or nothing: false, with *beingDeleted naming the
  // first source that a deletion is removing, records nothing.
  bool addUses(const void* user, const std::string& userName,
               const std::vector<StoredImage>& sources, std::string* beingDeleted);
  // Ends every use that the handle recorded (its close released it).
  void release(const void* user);

  // Starts the deletion of image: when open handles include its data, returns
  // their image names and marks nothing; otherwise returns nothing and marks
  // the image as being deleted until endDelete.
  std::vector<std::string> beginDelete(const StoredImage& image);
  void endDelete(const StoredImage& image);

 private:
  InclusionSources() = default;

  mutable std::mutex mutex_;
  // source -> (user handle -> user image name)
  std::map<StoredImage, std::map<const void*, std::string>> uses_;
  // user handle -> the sources it recorded
  std::map<const void*, std::set<StoredImage>> byUser_;
  // images being deleted, with the number of deletions running
  std::map<StoredImage, int> deleting_;
};

}  // namespace Engine
}  // namespace Nimbulon

#endif
