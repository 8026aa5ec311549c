// The working functions of the image paths behind the entry points: each
// runs on one image handle, which one host thread uses at a time; the entry
// points have checked the arguments and hold the exception barrier.
#ifndef NIMBULON_ENGINE_IMAGEPATHS_H
#define NIMBULON_ENGINE_IMAGEPATHS_H

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/ObjectTransfer.h"
#include "common/Log.h"
#include "common/SizeLimits.h"
#include "engine/ImageHandle.h"

namespace Nimbulon {
namespace Engine {

using Nimbulon::Common::kMaxU64;

// --- write path (ImageWritePath.cpp) ---
// Records a stored data object in the image's block map: the one place both
// the serial and the pipelined uploads record what the store took.
void recordDataObject(ImageState& state, const image_block_desc_s& entry);
// The serial upload of one data object under the image's next number: its
// entry is recorded and the number taken only once the store holds it.
// sent (when given): the MD5 of the body the store took.
int storeDataObject(ObjectTransfer& api, ImageHandle& image, const void* data, uint64_t offset,
                    uint64_t length, std::string* sent);
int storeBuffers(ObjectTransfer& api, ImageHandle& image, const Nimbulon::Common::Log& log);
// 0 when a created image's property object still names this handle's
// writer (always 0 for an opened image); 2060006 when another writer took
// the name; the code of the failed look-up otherwise.
int checkStillOwned(ImageHandle& image);
// One write buffer: the writer check for the next data object starts beside
// the upload of the one before (a data object is then sent only when that
// check, made at most one upload earlier, found the image its writer's);
// awaitOwnerCheck takes its result, or checks at once when none runs.
void startOwnerCheck(ImageHandle& image);
// The close: a check made now (after taking the one that ran beside the
// last upload).
int checkOwnedNow(ImageHandle& image);
int awaitOwnerCheck(ImageHandle& image);
bool poolOverlaps(ImageState& state, uint64_t offset, uint64_t length);
int writeImage(ImageHandle& image, const unsigned char* data, uint64_t length, uint64_t offset,
               uint64_t* written);
// What a close leaves: its code, and whether the handle stays for another
// close (storing the block map or the final properties failed); otherwise
// the caller releases it.
struct CloseOutcome {
  int rv = 0;
  bool keepOpen = false;
};
CloseOutcome closeImage(ImageHandle& image, uint32_t closeFlag);

// --- pipelined writes (PipelinedUploads.cpp) ---
// Whether the image's full buffers are uploaded in the background
// (WRITE_BUFFER_NUM above 1).
bool isPipelined(const ImageHandle& image);
enum class CollectMode {
  Ended,  // only the uploads that have ended, oldest first
  One,    // waits for the oldest, then as Ended
  All     // waits for every upload
};
// Collects uploads in the order they were started and records their block
// map entries; returns the image's upload failure (0: none).
int collectUploads(ImageHandle& image, CollectMode mode, const Nimbulon::Common::Log& log);
// The error line of a call refused for the image's failed upload ("the
// write"); returns that upload's code.
int reportUploadFailure(const ImageHandle& image, const char* refused,
                        const Nimbulon::Common::Log& log);
// Hands every buffer that no further byte can join (each but the one started
// last, and that one too when it is full or when lastToo) to a background
// upload, numbered in image order.
int startFinishedUploads(ImageHandle& image, bool lastToo, const Nimbulon::Common::Log& log);

// --- read path (ImageReadPath.cpp) ---
int readImage(ImageHandle& image, unsigned char* buffer, uint64_t length, uint64_t offset,
              uint64_t* bytesRead);

// --- inclusion (ImageInclusion.cpp) ---
int includeInImage(ImageHandle& destination, uint64_t destinationOffset, ImageHandle& source,
                   uint64_t sourceOffset, uint64_t length, uint64_t* bytesIncluded);
// At close: writes the reference objects of the "#" entries, then confirms
// that every image they point into still holds the data. On failure the
// reference objects are put back as they were and the code is returned.
// withdrawn is false when a failed close could not take back every
// reference object it had written.
struct ReferencesStored {
  int rv = 0;
  bool withdrawn = true;
};
ReferencesStored storeReferences(ObjectTransfer& api, ImageHandle& image,
                                 std::vector<image_block_desc_s> references);

}  // namespace Engine
}  // namespace Nimbulon

#endif
