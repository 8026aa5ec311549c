// The write path: pieces into the write pool, full buffers into data objects,
// and the close that stores the rest, the references, the block map and the
// final properties.
#include <algorithm>
#include <atomic>
#include <memory>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cloud/ObjectTransfer.h"
#include "cloud/WriterChecks.h"
#include "common/BlockMap.h"
#include "common/WorkerPool.h"
#include "common/WritePool.h"
#include "engine/EngineSupport.h"
#include "engine/ImagePaths.h"
#include "engine/InclusionSources.h"
#include "engine/ImageOperations.h"
#include "host/stspi.h"
#include "layout/StoreLayout.h"
#include "records/Codes.h"
#include "records/HandleRegistry.h"
#include "engine/ImageHandle.h"
#include "records/LsuHandle.h"

namespace Nimbulon {
namespace Engine {

using Nimbulon::Common::BlockMap;
using Nimbulon::Common::Log;
using Nimbulon::Common::WorkerPool;
using Nimbulon::Common::WriteBuffer;

// --- writing ---

void recordDataObject(ImageState& state, const image_block_desc_s& entry) {
  BlockMap::eraseFromBlockMap(state.blockMap, entry.imageOffset, entry.length, state.modified);
  state.blockMap.push_back(entry);
  state.modified = 1;
}

int storeDataObject(ObjectTransfer& api, ImageHandle& image, const void* data, uint64_t offset,
                    uint64_t length, std::string* sent) {
  ObjectTransfer::StoredObject stored;
  const int rv = api.uploadDataObject(image.container(), image.baseName(),
                                      image.state.blockCounter, offset, data, length, stored);
  if (rv != 0) return rv;
  recordDataObject(image.state, stored.entry);
  image.state.blockCounter += 1;
  if (sent != nullptr) *sent = stored.sentMd5;
  return 0;
}

// Stores the buffers of the write pool in pool order, one data object each,
// and frees every buffer once it is stored. Stops at the first failure; the
// buffers not stored stay in the pool.
int storeBuffers(ObjectTransfer& api, ImageHandle& image, const Log& log) {
  const std::vector<WriteBuffer*> list = image.state.writeBuffers.getBufList();
  int rv = 0;
  for (size_t i = 0; i < list.size() && rv == 0; ++i) {
    WriteBuffer* buffer = list[i];
    const unsigned position = static_cast<unsigned>(i + 1);
    log.logmsg(image.session, kProgress,
               "uploading image from buffer %u (with image offset: %llu) to Nimbulon server...",
               position, u64(buffer->imageOffset));
    rv = awaitOwnerCheck(image);
    if (rv != 0) break;
    startOwnerCheck(image);
    const std::string leaf = StoreLayout::dataObjectLeaf(image.state.blockCounter);
    std::string sent;
    rv = storeDataObject(api, image, buffer->data, buffer->imageOffset, buffer->length, &sent);
    if (rv == 0) {
      if (!image.writerToken.empty()) image.state.sentDigests[leaf] = sent;
      log.logmsg(image.session, kProgress,
                 "freeing buffer %u after successful upload, number of buffers still in use: %d",
                 position, static_cast<int>(list.size() - i - 1));
      image.state.writeBuffers.freeBuf(buffer);
    }
  }
  // A buffer that could not be stored is not sent again by the close: its
  // tries are spent. A later write that stores it clears the failure.
  if (rv != 0) {
    if (image.state.uploadFailure == 0) {
      image.state.uploadFailure = rv;
      image.state.uploadFailureCause = formatText("the upload of a data object of image %s failed",
                                            image.baseName().c_str());
    }
  } else if (!isPipelined(image)) {
    image.state.uploadFailure = 0;
    image.state.uploadFailureCause.clear();
  }
  return rv;
}

int checkStillOwned(ImageHandle& image) {
  if (image.writerToken.empty()) return 0;
  WriterChecks writer(image.server(), image.container());
  return writer.checkWriter(image.baseName(), image.writerToken);
}

void startOwnerCheck(ImageHandle& image) {
  if (image.writerToken.empty() || image.state.nextOwnerCheck.pending()) return;
  ServerHandle* server = image.server();
  // The check keeps the server open until it ends, as an upload does.
  auto lease = std::make_shared<HandleRegistry::Lease>(
      HandleRegistry::instance().acquire(server, HandleKind::Server, HandleUse::Shared));
  if (!*lease) return;  // the next upload checks on its own
  const std::string container = image.container();
  const std::string base = image.baseName();
  const std::string token = image.writerToken;
  std::shared_ptr<int> result;
  try {
    result = std::make_shared<int>(0);
  } catch (const std::bad_alloc&) {
    return;  // the next upload checks before it starts
  }
  WorkerPool::Handle job =
      WorkerPool::shared().submit([lease, server, container, base, token, result] {
        WriterChecks writer(server, container);
        *result = writer.checkWriter(base, token);
      });
  if (!job.valid()) return;  // not queued: the next upload checks before it starts
  image.state.nextOwnerCheck.job = job;
  image.state.nextOwnerCheck.result = result;
}

int awaitOwnerCheck(ImageHandle& image) {
  if (!image.state.nextOwnerCheck.pending()) return checkStillOwned(image);
  return image.state.nextOwnerCheck.take();
}

int checkOwnedNow(ImageHandle& image) {
  // A look-up that ran beside the last upload is taken first, so that none
  // is left running; its answer may be older than that upload.
  if (image.state.nextOwnerCheck.pending()) {
    const int rv = image.state.nextOwnerCheck.take();
    if (rv != 0) return rv;
  }
  return checkStillOwned(image);
}

// True when a buffer of the write pool holds bytes of [offset, offset + length).
bool poolOverlaps(ImageState& state, uint64_t offset, uint64_t length) {
  if (!state.writeBuffers.isEnabled() || length == 0) return false;
  for (const WriteBuffer* b : state.writeBuffers.getBufList()) {
    if (b->length > 0 && b->imageOffset < offset + length && offset < b->imageOffset + b->length)
      return true;
  }
  return false;
}

namespace {

// The one write loop of a pooled image. Pieces go into the pool; a buffer
// that no further byte can join is handed over: with one buffer it is stored
// here and now (synchronous collection, its failure returned by this write and
// its buffer kept for the next write to store again); with more, it becomes a
// background upload collected in the order it was started, whose failure the
// next call reports. With no free buffer the write waits for the oldest upload.
int writeThroughPool(ObjectTransfer& api, ImageHandle& image, const unsigned char* data,
                     uint64_t length, uint64_t offset, uint64_t* written, const Log& log) {
  auto& pool = image.state.writeBuffers;
  const auto* session = image.session;
  const bool background = isPipelined(image);
  if (background && collectUploads(image, CollectMode::Ended, log) != 0)
    return reportUploadFailure(image, "the write", log);

  uint64_t remaining = length;
  while (remaining > 0) {
    uint64_t pushed = 0;
    if (pool.isFull() == 0) {
      if (!background)
        log.logmsg(session, kProgress,
                   "pushing image with my_offset: %llu and my_length: %llu into buffers...",
                   u64(offset), u64(remaining));
      const int rv = pool.append(data, offset, remaining, &pushed);
      data += pushed;
      offset += pushed;
      remaining -= pushed;
      *written += pushed;
      if (rv != 0) {
        log.logmsg(session, kError, "failed to push image into buffers");
        return rv;
      }
    }
    // What is left of the piece does not join the buffer filled last (it is
    // full, or the piece lies elsewhere), so that buffer is finished too.
    bool handedOver = false;
    int rv = 0;
    if (background) {
      rv = startFinishedUploads(image, remaining > 0, log);
    } else if (pool.isFull() != 0) {
      // One buffer: a finished buffer is exactly a full pool.
      rv = storeBuffers(api, image, log);
      log.logmsg(session, kProgress, "total number of buffers still in use = %d",
                 static_cast<int>(pool.getBufList().size()));
      handedOver = true;
    }
    if (rv != 0) return rv;
    if (remaining == 0) break;
    if (pool.isFull() != 0) {
      if (pool.uploadsRunning() == 0) {
        rv = Codes::kSoftware;
        log.logmsg(session, kError,
                   "Error: the write buffers of image %s are taken and no upload runs (rv = %d)",
                   image.baseName().c_str(), rv);
        return rv;
      }
      // No free buffer: the host's write waits for the oldest upload.
      if (collectUploads(image, CollectMode::One, log) != 0)
        return reportUploadFailure(image, "the write", log);
    } else if (pushed == 0 && !handedOver) {
      // Neither progress nor a buffer stored: stop rather than loop for ever.
      rv = Codes::kSoftware;
      log.logmsg(session, kError,
                 "Error: the write buffers of image %s took no bytes at offset %llu (rv = %d)",
                 image.baseName().c_str(), u64(offset), rv);
      return rv;
    }
  }
  // Uploads that ended meanwhile give their buffers back now; a failure
  // among them goes to the next call.
  if (background) collectUploads(image, CollectMode::Ended, log);
  return 0;
}

// A created image whose write or close failed for another reason may have
// been taken by another writer meanwhile: the failure then says so, so that
// a clean-up after it (nimbctl's) leaves the other writer's image alone.
int takenOr(ImageHandle& image, int rv, const Log& log) {
  if (rv == 0 || rv == Codes::kExists || image.writerToken.empty()) return rv;
  if (checkStillOwned(image) != Codes::kExists) return rv;
  log.logmsg(image.session, kError,
             "Error: image %s failed (rv = %d) and another writer has taken its name "
             "meanwhile (rv = %d)",
             image.baseName().c_str(), rv, Codes::kExists);
  return Codes::kExists;
}

int writeImageSteps(ImageHandle& image, const unsigned char* data, uint64_t length,
                    uint64_t offset, uint64_t* written, const Log& log) {
  const auto* session = image.session;
  ObjectTransfer api(image.server(), image.container());
  *written = 0;
  if (length == 0) return 0;
  if (length > kMaxU64 - offset) {
    log.logmsg(session, kError,
               "Error: write of %llu bytes at offset %llu runs past the largest image offset "
               "(rv = %d)",
               u64(length), u64(offset), Codes::kInvalid);
    return Codes::kInvalid;
  }
  if (image.openMode == STS_OPEN_READ) {
    log.logmsg(session, kError, "Error: image %s is open for reading; write refused (rv = %d)",
               image.baseName().c_str(), Codes::kInvalid);
    return Codes::kInvalid;
  }

  auto& pool = image.state.writeBuffers;
  if (!pool.isEnabled()) {
    log.logmsg(session, kProgress, "uploading image from incoming block to Nimbulon server...");
    const int rv = storeDataObject(api, image, data, offset, length, nullptr);
    if (rv == 0) *written = length;
    return rv;
  }

  return writeThroughPool(api, image, data, length, offset, written, log);
}

}  // namespace

int writeImage(ImageHandle& image, const unsigned char* data, uint64_t length, uint64_t offset,
               uint64_t* written) {
  const Log& log = *image.server()->log;
  const ScopedEntryLog scope(
      &log, image.session,
      {formatText("entry stspi_write_image: offset = %llu; length = %llu", u64(offset),
                  u64(length)),
       "leave stspi_write_image"});
  return takenOr(image, writeImageSteps(image, data, length, offset, written, log), log);
}


// --- closing ---
//
// The close runs these steps in turn: the buffers still held become data
// objects; an image with data stores its block map, its reference objects
// (when it includes data of other images) and its final properties; an image
// without data stores an empty block map and its properties. A step that
// fails while storing the block map or the final properties keeps the handle
// for another close; any other outcome releases it.

namespace {

// What a step of the close leaves: its code, and whether the handle stays for
// another close.
using CloseStep = CloseOutcome;

// Stores the buffers of the write pool. A pipelined image first waits for its
// uploads: after a failed one nothing more is stored.
int storeRemainingBuffers(ObjectTransfer& api, ImageHandle& image, const Log& log) {
  auto& pool = image.state.writeBuffers;
  if (!pool.isEnabled()) return 0;
  // A data object whose upload spent its tries fails the close at once: its
  // buffer is not sent again.
  const bool failed = isPipelined(image) ? collectUploads(image, CollectMode::All, log) != 0
                                         : image.state.uploadFailure != 0;
  if (failed) {
    pool.abandon();
    log.logmsg(image.session, kError, "Error: image %s is not stored (rv = %d)",
               image.baseName().c_str(), image.state.uploadFailure);
    return reportUploadFailure(image, "the close", log);
  }
  const size_t count = pool.getBufList().size();
  if (count == 0) return 0;
  log.logmsg(image.session, kProgress, "upload all the remaining buffers (count = %d)...",
             static_cast<int>(count));
  const int rv = storeBuffers(api, image, log);
  log.logmsg(image.session, kProgress, "free all the buffers");
  pool.freeBufs();
  return rv;
}

// The "#" entries of the block map, which need reference objects; logs every
// entry with data.
std::vector<image_block_desc_s> referenceEntries(const ImageHandle& image, const Log& log) {
  std::vector<image_block_desc_s> references;
  for (const auto& entry : image.state.blockMap) {
    if (entry.length == 0) continue;
    log.logmsg(image.session, kProgress, "FSCP:: my_block->block=%s", entry.name.c_str());
    if (image.hasReferences == 1 && StoreLayout::isReferenceName(entry.name))
      references.push_back(entry);
  }
  return references;
}

int storeBlockMap(ObjectTransfer& api, ImageHandle& image, const std::string& text, const Log& log) {
  log.logmsg(image.session, kProgress, "uploading block map file to Nimbulon server...");
  const int stored = api.uploadBlockMap(image.container(), image.baseName(), text);
  if (stored != 0)
    log.logmsg(image.session, kError, "Error: failed to upload block map for image %s (rv = %d)",
               image.baseName().c_str(), stored);
  return stored;
}

// Before a created image's block map and final properties go out (names
// another writer of the image would use too): the property object still
// names this writer, and every data object its block map names holds the
// bytes this writer sent. 0 for an opened image.
int confirmOwnImage(ImageHandle& image) {
  if (image.writerToken.empty()) return 0;
  int rv = checkOwnedNow(image);
  if (rv != 0) return rv;
  std::map<std::string, std::string> named;
  for (const auto& entry : image.state.blockMap) {
    if (entry.length == 0 || StoreLayout::isReferenceName(entry.name)) continue;
    const auto sent = image.state.sentDigests.find(entry.name);
    if (sent != image.state.sentDigests.end()) named[entry.name] = sent->second;
  }
  WriterChecks writer(image.server(), image.container());
  rv = writer.confirmDigests(image.baseName(), named);
  return rv;
}

// The property object is replaced as a whole, so every field is sent.
int storeFinalProperties(ObjectTransfer& api, ImageHandle& image, uint64_t size, uint32_t status,
                         const Log& log) {
  ImageProperties properties = imagePropertiesFor(*image.definition, size, status);
  properties.writer = image.writerToken;
  const int rv = api.storeImageProperties(image.container(), image.baseName(), properties,
                                          definitionFieldsMask());
  if (rv != 0)
    log.logmsg(image.session, kError,
               "Error: failed to set image properties for PXS image %s (rv = %d)",
               image.baseName().c_str(), rv);
  return rv;
}

// After the block map: writes the reference objects and confirms the source
// data. On failure a new image loses its block map again (nothing refers to
// the sources any more). Returns the code of the references.
int storeAndConfirmReferences(ObjectTransfer& api, ImageHandle& image,
                              std::vector<image_block_desc_s> references, const Log& log) {
  const std::string base = image.baseName();
  const ReferencesStored stored = storeReferences(api, image, std::move(references));
  const int referenceRv = stored.rv;
  if (referenceRv != 0 && stored.withdrawn && image.createdHere) {
    // Nothing refers to the sources any more: the new image goes back to
    // having no block map, as before its close. Left in place when that
    // fails: it only names objects that are gone.
    const int removed = api.removeObject(image.container(), StoreLayout::blockMapObjectName(base));
    if (removed != 0)
      log.logmsg(image.session, kWarning,
                 "Warning: the block map of image %s could not be removed (rv = %d)",
                 base.c_str(), removed);
  }
  if (referenceRv == 0) {
    // The references are stored and the source data confirmed: a deletion
    // of a source now sees them and keeps what this image uses, so the
    // sources may be deleted again even while this handle stays for another
    // close. That close does not write them again (a deletion marker written
    // meanwhile would read as written before).
    image.referencesConfirmed = true;
    InclusionSources::instance().release(&image);
  }
  return referenceRv;
}

// An image with data: block map, references, final properties.
CloseStep storeImageWithData(ObjectTransfer& api, ImageHandle& image, uint32_t status, const Log& log) {
  const auto* session = image.session;
  const std::string base = image.baseName();
  std::vector<image_block_desc_s> references = referenceEntries(image, log);
  const std::string text = BlockMap::toText(image.state.blockMap);
  if (const int owned = confirmOwnImage(image)) return {owned, false};
  int referenceRv = 0;
  bool blockMapStored = false;
  if (references.empty()) {
    log.logmsg(session, kProgress, "FSCP:: No references found");
  } else if (!image.referencesConfirmed) {
    // The block map goes first: it is what a deletion of this image walks to
    // find the reference objects under its sources, so no reference object
    // may exist that a stored block map does not name. The property object
    // still says "being written" until the end.
    const int rv = storeBlockMap(api, image, text, log);
    if (rv != 0) return {rv, true};
    blockMapStored = true;
    referenceRv = storeAndConfirmReferences(api, image, std::move(references), log);
  }
  log.logmsg(session, kProgress, "my_block_map(%.256s)", text.c_str());
  if (referenceRv != 0) {
    // Without its references confirmed the image must not read as stored:
    // the property object is not written (and a new image's block map is
    // taken back), and the handle goes (another close could not do better).
    log.logmsg(session, kError,
               "Error: image %s is not stored: the reference objects of the data it "
               "includes could not be written or confirmed (rv = %d)",
               base.c_str(), referenceRv);
    image.state.blockMap.clear();
    return {referenceRv, false};
  }
  if (!blockMapStored) {
    const int rv = storeBlockMap(api, image, text, log);
    if (rv != 0) return {rv, true};
  }
  const int last = BlockMap::findLastBlock(image.state.blockMap);
  const image_block_desc_s& lastBlock = image.state.blockMap[static_cast<size_t>(last)];
  log.logmsg(session, kProgress, "the last block details %s: %llu: %llu: %llu LAST BLOCK %d",
             lastBlock.name.c_str(), u64(lastBlock.imageOffset), u64(lastBlock.objectOffset),
             u64(lastBlock.length), last);
  const uint64_t size = lastBlock.imageOffset + lastBlock.length;
  const int rv = storeFinalProperties(api, image, size, status, log);
  if (rv != 0) return {rv, true};
  image.state.blockMap.clear();
  return {0, false};
}

// An image written without data: a block map of one blank and the
// properties of an empty image.
CloseStep storeEmptyImage(ObjectTransfer& api, ImageHandle& image, uint32_t status, const Log& log) {
  if (const int owned = checkOwnedNow(image)) return {owned, false};
  log.logmsg(image.session, kProgress,
             "uploading block map file for empty image to Nimbulon server...");
  static const std::string kEmptyBlockMap = " ";
  int rv = api.uploadBlockMap(image.container(), image.baseName(), kEmptyBlockMap);
  if (rv != 0) {
    log.logmsg(image.session, kError, "Error: failed to upload block map for image %s (rv = %d)",
               image.baseName().c_str(), rv);
    return {rv, true};
  }
  rv = storeFinalProperties(api, image, 0, status, log);
  return {rv, rv != 0};
}

}  // namespace

// The close of an image. The handle stays when storing the block map or the
// final properties failed, so that another close can repeat those steps; the
// caller releases it otherwise.
CloseOutcome closeImage(ImageHandle& handle, uint32_t closeFlag) {
  ImageHandle* image = &handle;
  ServerHandle* server = image->server();
  const Log& log = *server->log;
  ObjectTransfer api(server, image->container());
  const ScopedEntryLog scope(&log, image->session, "stspi_close_image");

  CloseStep step;
  step.rv = storeRemainingBuffers(api, *image, log);
  const uint32_t status = closeFlag == 1 ? kImageStatusComplete : kImageStatusClosed;
  if (step.rv == 0 && image->state.modified == 1 && !image->state.blockMap.empty())
    step = storeImageWithData(api, *image, status, log);
  else if (step.rv == 0 && image->openMode == STS_OPEN_WRITE && image->state.blockMap.empty())
    step = storeEmptyImage(api, *image, status, log);
  // Otherwise (an image opened for reading, or nothing changed) nothing is stored.

  // The sources stop being protected with the first close, whatever its
  // outcome: a host that never closes a kept handle again must still be able
  // to delete them, and a later close confirms the source data anew.
  InclusionSources::instance().release(image);
  step.rv = takenOr(*image, step.rv, log);
  return step;
}

}  // namespace Engine
}  // namespace Nimbulon
