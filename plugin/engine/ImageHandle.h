// ImageHandle: the engine's record behind the host's image handle: what the
// image is (its storage unit, definition, writer) and its ImageState, which
// only the engine's functions change (the cloud layer takes names and bytes
// and returns values). One handle is used by one host thread at a time; two
// handles on one image share nothing. The uploads its write pool runs in the
// background touch nothing of the record but the bytes of their buffers.
#ifndef NIMBULON_ENGINE_IMAGEHANDLE_H
#define NIMBULON_ENGINE_IMAGEHANDLE_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/ImageBlockDesc.h"
#include "common/ImageDefinition.h"
#include "common/WorkerPool.h"
#include "common/WritePool.h"
#include "common/ReadCache.h"
#include "records/LsuHandle.h"

namespace Nimbulon {

// What the engine keeps of an open image between the host's calls and
// changes as they run: the block map, the number of the next data object,
// the write buffers, the read cache, and a failed background upload.
struct ImageState {
  std::vector<image_block_desc_s> blockMap;
  uint32_t modified = 0;     // block map differs from the stored one
  int32_t blockCounter = 0;  // number of the next data object
  // The first background upload of this image that failed (0: none) and what
  // it was: from then on every write, inclusion and close of the image
  // reports it, and nothing more of the image is stored.
  int uploadFailure = 0;
  std::string uploadFailureCause;
  // The MD5 of each data object this handle stored (by leaf): at close, the
  // store must still hold those bytes under each name the block map uses.
  std::map<std::string, std::string> sentDigests;
  // Background uploads write the MD5 of what they sent here (by object
  // number); it moves to sentDigests when the upload is collected, after its
  // job was waited for.
  std::map<int32_t, std::shared_ptr<std::string>> pendingDigests;
  // One write buffer: the writer check for the next data object, run beside
  // the upload of the one before on the WorkerPool. Not pending when none
  // runs.
  struct OwnerCheck {
    Nimbulon::Common::WorkerPool::Handle job;
    // 0, 2060006, or a failed look-up's code; written by the job.
    std::shared_ptr<int> result;
    bool pending() const { return job.valid(); }
    // Waits for the check and hands back its result; none is pending after.
    int take() {
      job.wait();
      const int rv = result ? *result : 0;
      job = Nimbulon::Common::WorkerPool::Handle();
      result.reset();
      return rv;
    }
    OwnerCheck() = default;
    OwnerCheck(const OwnerCheck&) = delete;
    OwnerCheck& operator=(const OwnerCheck&) = delete;
    // No check outlives the image that started it.
    ~OwnerCheck() { job.wait(); }
  };
  OwnerCheck nextOwnerCheck;
  // The last two members go first: the read cache's fetches ahead use the
  // block map (and the handle's names), the write pool's uploads their
  // buffers, and their destruction waits for them.
  Nimbulon::Common::ReadCache readCache;
  Nimbulon::Common::WritePool writeBuffers;
};

struct ImageHandle {
  LsuHandle lsu;  // copied when the image is created or opened
  std::unique_ptr<Nimbulon::Common::ImageDefinition> definition;
  std::string text1;  // reserved
  std::string text2;  // reserved
  uint8_t hasReferences = 0;  // a range of another image was included
  // The close stored the reference objects and confirmed the source data;
  // a further inclusion clears it.
  bool referencesConfirmed = false;
  // Made by create_image (not opened): no block map was stored before its
  // close.
  bool createdHere = false;
  // Images whose handles this image included from (not the images that hold
  // the data, which "#" entries name): only their deletion markers mean that
  // the host deleted what it included from.
  std::set<std::string> includedFrom;
  const sts_session_def_v7_t* session = nullptr;
  // The token this handle wrote into the property object at creation (empty
  // for an image that was opened, not created): the image is this writer's
  // while the property object names it.
  std::string writerToken;
  // The mode the image was opened with (1 read, 2 write; creation counts as
  // 2). Only an image opened for writing stores anything at its close.
  uint32_t openMode = 0;
  // Last, so destroyed first: its fetches ahead read the fields above.
  ImageState state;

  ServerHandle* server() const { return lsu.server; }
  std::string container() const { return lsu.container(); }
  std::string baseName() const { return definition ? definition->getBaseName() : std::string(); }
};

struct ImageListHandle {
  ServerHandle* server = nullptr;
  std::vector<std::string> names;
  uint64_t cursor = 0;
};

inline ImageHandle* toImage(sts_image_handle_t h) { return reinterpret_cast<ImageHandle*>(h); }
inline sts_image_handle_t toHost(ImageHandle* h) { return reinterpret_cast<sts_image_handle_t>(h); }
inline ImageListHandle* toImageList(sts_image_list_handle_t h) {
  return reinterpret_cast<ImageListHandle*>(h);
}
inline sts_image_list_handle_t toHost(ImageListHandle* h) {
  return reinterpret_cast<sts_image_list_handle_t>(h);
}

}  // namespace Nimbulon

#endif
