// The image entry points: create, open, describe, list, write, read, include,
// close, the metadata sub-image and deletion. Each checks its arguments, runs
// behind the exception barrier and hands over to the working functions of
// nimb-assist and the cloud operations; both host versions share one path
// through the ImageDefinition interface.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cloud/NimbApi.h"
#include "common/BlockMap.h"
#include "common/BufferManager.h"
#include "common/ImageDefinition.h"
#include "engine/EngineSupport.h"
#include "engine/nimb-assist.h"
#include "host/EntryPoints.h"
#include "layout/StoreLayout.h"
#include "records/ImageHandle.h"
#include "records/LsuHandle.h"

namespace Nimbulon {
namespace {

using Quillon::Plugin::Common::BlockMap;
using Quillon::Plugin::Common::ImageDefinition;
using Quillon::Plugin::Common::ImageDefinitionV10;
using Quillon::Plugin::Common::Log;
using Quillon::Plugin::Common::piBuffer_t;
using namespace Engine;

// Range checks subtract from this limit instead of adding offset and length, because the sum could
// wrap. With offset kMaxU64 - 10 and length 20 the test 20 > 10 refuses the range, while offset +
// length would come out as 9 and look harmless.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Successful downloads into read caches, over all images; for log lines only.
std::atomic<uint32_t> downloadCount{0};

// Host images have plain base names; the metadata sub-image of an image is
// the one name with a "/" that the engine itself makes.
enum class NamePolicy { HostImage, SubImage };

// Chooses the definition class from the host's struct type, so one entry template serves both
// struct versions. The primary template is declared but not defined: an entry instantiated with
// another struct type does not compile.
template <typename Def>
struct DefinitionOf;
template <>
struct DefinitionOf<sts_image_def_v7_t> {
  using type = ImageDefinition;
};
template <>
struct DefinitionOf<sts_image_def_v10_t> {
  using type = ImageDefinitionV10;
};

// Must be tested before the server's log or session is touched. A handle that fails here is
// refused without a log line, since there may be no log to write to.
bool lsuCanLog(const LsuHandle* lsu) { return lsu && lsu->server && lsu->server->log; }

// The working functions below dereference server, log, session and definition without testing them
// again, so an entry point has to call this first. The server is tested before its log is read.
bool imageUsable(const ImageHandle* image) {
  return image && image->server() && image->server()->log && image->session &&
         image->definition;
}

// 0 when the name may be used under the policy; otherwise 2060001 with a log
// line, before anything is sent to the store.
int checkImageName(const Log& log, const sts_session_def_v7_t* session, const std::string& name,
                   NamePolicy policy) {
  // The sub-image name contains a "/", which the base name check refuses, so the policy has to
  // pick the wider check for it. Host names stay under the strict check and cannot reach a
  // sub-image directly.
  const bool ok = policy == NamePolicy::HostImage ? StoreLayout::isValidBaseName(name)
                                                  : NimbApi::isValidImageName(name);
  if (ok) return 0;
  log.logmsg(session, kError,
             "Error: invalid image name '%s': a base name must not be empty or contain \"/\" "
             "(rv = %d)",
             name.c_str(), STS_EINVAL);
  return STS_EINVAL;
}

// --- creation, opening, description ---

template <typename Def>
sts_err_t createImageEntry(const char* entryName, sts_lsu_handle_t lsuHandle, const Def* def,
                           uint32_t flags, sts_image_handle_t* outImage, NamePolicy policy) {
  const LsuHandle* lsu = toLsu(lsuHandle);
  // These refusals happen outside the guard, because the guard itself is given the server and
  // session. They leave *outImage as the caller had it; from the guard onwards it is null unless
  // the call succeeds.
  if (!lsuCanLog(lsu) || !def || !outImage) return STS_EINVAL;
  const Log& log = *lsu->server->log;
  const auto* session = lsu->server->hostSession;
  return guarded(entryName, lsu->server, session, [&]() -> int {
    *outImage = nullptr;
    log.logmsg(session, kProgress, "entry %s", entryName);
    // The host's struct is turned into a definition object of the engine's own, built inside the
    // guard so that an exception from its construction is caught there. Ownership moves to
    // create_image below, so the local pointer must not be used after that call.
    auto definition = std::make_unique<typename DefinitionOf<Def>::type>(*def);
    int rv = checkImageName(log, session, definition->getBaseName(), policy);
    if (rv == 0) {
      ImageHandle* image = nullptr;
      rv = create_image(lsu, std::move(definition), flags, &image);
      if (rv == 0) *outImage = toHost(image);
    }
    log.logmsg(session, kProgress, "leave %s", entryName);
    return rv;
  });
}

// Runs the same checks as the create entry, then passes the mode on to open_image. The metadata
// functions call this template directly with the SubImage policy; the exported open functions pass
// HostImage.
template <typename Def>
sts_err_t openImageEntry(const char* entryName, sts_lsu_handle_t lsuHandle, const Def* def,
                         uint32_t mode, sts_image_handle_t* outImage, NamePolicy policy) {
  const LsuHandle* lsu = toLsu(lsuHandle);
  if (!lsuCanLog(lsu) || !def || !outImage) return STS_EINVAL;
  const Log& log = *lsu->server->log;
  const auto* session = lsu->server->hostSession;
  return guarded(entryName, lsu->server, session, [&]() -> int {
    *outImage = nullptr;
    auto definition = std::make_unique<typename DefinitionOf<Def>::type>(*def);
    int rv = checkImageName(log, session, definition->getBaseName(), policy);
    if (rv != 0) return rv;
    ImageHandle* image = nullptr;
    rv = open_image(lsu, std::move(definition), mode, &image);
    if (rv == 0) *outImage = toHost(image);
    return rv;
  });
}

// Def, Info and fill must belong to the same host version; the exported functions pair them. The
// definition is a local object that ends with the call, so fill must not keep a pointer to it.
template <typename Def, typename Info, typename Fill>
sts_err_t imagePropByNameEntry(const char* entryName, sts_lsu_handle_t lsuHandle, const Def* def,
                               Info* info, Fill fill) {
  const LsuHandle* lsu = toLsu(lsuHandle);
  if (!lsuCanLog(lsu) || !def || !info) return STS_EINVAL;
  const Log& log = *lsu->server->log;
  const auto* session = lsu->server->hostSession;
  return guarded(entryName, lsu->server, session, [&]() -> int {
    const typename DefinitionOf<Def>::type definition(*def);
    const int rv = checkImageName(log, session, definition.getBaseName(), NamePolicy::HostImage);
    if (rv != 0) return rv;
    return fill(lsu, definition, info);
  });
}

// Answers for an open image by the same fill functions as the by-name entries, using the LSU and
// definition kept in the handle. No name check is made here, because the create and open entries
// make it before they give out a handle.
template <typename Info, typename Fill>
sts_err_t imagePropEntry(const char* entryName, sts_image_handle_t imageHandle, Info* info,
                         Fill fill) {
  const ImageHandle* image = toImage(imageHandle);
  if (!imageUsable(image) || !info) return STS_EINVAL;
  return guarded(entryName, image->server(), image->session,
                 [&]() -> int { return fill(&image->lsu, *image->definition, info); });
}

// --- listing ---

template <typename Def>
sts_err_t listImageEntry(const char* entryName, sts_image_list_handle_t listHandle,
                         Def* outDefinition) {
  ImageListHandle* list = toImageList(listHandle);
  if (!list || !list->server || !list->server->log || !outDefinition) return STS_EINVAL;
  const Log& log = *list->server->log;
  const auto* session = list->server->hostSession;
  return guarded(entryName, list->server, session, [&]() -> int {
    log.logmsg(session, kProgress, "entry %s", entryName);
    // STS_ENOENT is how the host learns that the list has ended, so it is no failure. With two
    // names, the first two calls return 0 and the third returns STS_ENOENT; the cursor then stays
    // at 2, and further calls answer the same.
    int rv = STS_ENOENT;
    if (list->cursor < list->names.size()) {
      const std::string& name = list->names[static_cast<size_t>(list->cursor)];
      // Only the base name is filled in. The other fields of the host's struct keep whatever they
      // held before the call.
      copyText(outDefinition->basename, sizeof(outDefinition->basename), name);
      ++list->cursor;
      log.logmsg(session, kProgress, "list image (%s)", name.c_str());
      rv = 0;
    }
    log.logmsg(session, kProgress, "leave %s", entryName);
    return rv;
  });
}

// --- writing ---

// Stores the buffers of the write pool in pool order, one data object each,
// and frees every buffer once it is stored. Stops at the first failure; the
// buffers not stored stay in the pool.
int storeBuffers(NimbApi& api, ImageHandle& image, const Log& log) {
  // The loop walks its own copy of the buffer list, because freeBuf gives buffers back to the pool
  // while the loop is still running.
  const std::vector<piBuffer_t*> list = image.writeBuffers.getBufList();
  int rv = 0;
  for (size_t i = 0; i < list.size() && rv == 0; ++i) {
    piBuffer_t* buffer = list[i];
    const unsigned position = static_cast<unsigned>(i + 1);
    log.logmsg(image.session, kProgress,
               "uploading image from buffer %u (with image offset: %llu) to Nimbulon server...",
               position, u64(buffer->imageOffset));
    rv = withReauth(api, [&] {
      // The last argument is false for image data and true for the block map, which closeImage
      // sends through the same function.
      return api.uploadObject(&image, buffer->data, buffer->imageOffset, buffer->length, false);
    });
    if (rv == 0) {
      log.logmsg(image.session, kProgress,
                 "freeing buffer %u after successful upload, number of buffers still in use: %d",
                 position, static_cast<int>(list.size() - i - 1));
      // Freed only after its upload returned 0. A buffer whose upload failed keeps its bytes in
      // the pool, and the loop condition then ends the loop before the next buffer is tried, so
      // pool order is kept.
      image.writeBuffers.freeBuf(buffer);
    }
  }
  return rv;
}

// True when a buffer of the write pool holds bytes of [offset, offset + length).
bool poolOverlaps(ImageHandle& image, uint64_t offset, uint64_t length) {
  // Neither sum in the loop may wrap: the caller has to refuse a range past kMaxU64 first, as
  // includeInImage does, and writeImage refuses such writes before they reach the pool.
  if (!image.writeBuffers.isWriteEnabled() || length == 0) return false;
  for (const piBuffer_t* b : image.writeBuffers.getBufList()) {
    // Both ranges are half open, so ranges that merely touch do not overlap. For a buffer holding
    // bytes 100 to 199, a range starting at 200 gives false, and a range of one byte at 199 gives
    // true.
    if (b->length > 0 && b->imageOffset < offset + length && offset < b->imageOffset + b->length)
      return true;
  }
  return false;
}

// Without a write pool the piece becomes a data object at once. With one, bytes are pushed into
// buffers, and the buffers are stored when the pool reports itself full or when the image is
// closed. *written therefore counts bytes accepted, which may still be in memory when the call
// returns 0.
int writeImage(ImageHandle& image, const unsigned char* data, uint64_t length, uint64_t offset,
               uint64_t* written) {
  const Log& log = *image.server()->log;
  const auto* session = image.session;
  NimbApi api(image.server(), image.container());
  log.logmsg(session, kProgress, "entry stspi_write_image: offset = %llu; length = %llu",
             u64(offset), u64(length));
  *written = 0;
  auto leave = [&](int rv) {
    log.logmsg(session, kProgress, "leave stspi_write_image");
    return rv;
  };
  // An empty write succeeds before the range and mode checks and leaves neither a buffer nor a
  // data object behind.
  if (length == 0) return leave(0);
  if (length > kMaxU64 - offset) {
    log.logmsg(session, kError,
               "Error: write of %llu bytes at offset %llu runs past the largest image offset "
               "(rv = %d)",
               u64(length), u64(offset), STS_EINVAL);
    return leave(STS_EINVAL);
  }
  if (image.openMode == STS_OPEN_READ) {
    log.logmsg(session, kError, "Error: image %s is open for reading; write refused (rv = %d)",
               image.baseName().c_str(), STS_EINVAL);
    return leave(STS_EINVAL);
  }

  auto& pool = image.writeBuffers;
  if (!pool.isWriteEnabled()) {
    log.logmsg(session, kProgress, "uploading image from incoming block to Nimbulon server...");
    const int rv =
        withReauth(api, [&] { return api.uploadObject(&image, data, offset, length, false); });
    // On this path the count is all or nothing: a failed upload leaves *written at 0.
    if (rv == 0) *written = length;
    return leave(rv);
  }

  int rv = 0;
  uint64_t remaining = length;
  // Each round pushes what the pool takes and, if the pool is then full, stores it to make room.
  // For 100 bytes at offset 1000 of which 60 are taken, the next round goes on at offset 1060 with
  // 40 bytes left. The loop ends when nothing remains or at the first error.
  while (rv == 0 && remaining > 0) {
    uint64_t pushed = 0;
    // The pool can already be full here, for example after an earlier write failed to store it.
    // Then nothing is pushed in this round, and the step below stores the waiting buffers first.
    if (pool.bufsFull() == 0) {
      log.logmsg(session, kProgress,
                 "pushing image with my_offset: %llu and my_length: %llu into buffers...",
                 u64(offset), u64(remaining));
      rv = pool.pushImg(data, offset, remaining, &pushed);
      // The four counters move together by the bytes really taken, even when pushImg also returned
      // an error, so *written stays right for a write that is cut short.
      data += pushed;
      offset += pushed;
      remaining -= pushed;
      *written += pushed;
      if (rv != 0) log.logmsg(session, kError, "failed to push image into buffers");
    }
    // This also runs when the last byte of the piece has just filled the pool, so that write
    // stores the buffers itself. If storing fails, the write returns the error although its bytes
    // are already counted in *written.
    if (rv == 0 && pool.bufsFull() != 0) {
      // A full pool, or a piece that does not continue the run being filled:
      // store what the pool holds, then push the rest again.
      rv = storeBuffers(api, image, log);
      log.logmsg(session, kProgress, "total number of buffers still in use = %d",
                 static_cast<int>(pool.getBufList().size()));
    } else if (rv == 0 && pushed == 0) {
      // Neither progress nor a full pool: stop rather than loop for ever.
      rv = STS_ESOFTWARE;
      log.logmsg(session, kError,
                 "Error: the write buffers of image %s took no bytes at offset %llu (rv = %d)",
                 image.baseName().c_str(), u64(offset), rv);
    }
  }
  return leave(rv);
}

// --- closing ---

// The close of an image. *released tells whether the handle is gone: it stays
// when storing the block map or the final properties failed, so that another
// close can repeat those steps.
int closeImage(ImageHandle* image, uint32_t closeFlag, bool* released) {
  // Stores in a fixed order: remaining buffers, reference objects, block map, properties, and then
  // the handle is deleted. The server, log and session are fetched up front because the last log
  // line is written when the image no longer exists.
  ServerHandle* server = image->server();
  const Log& log = *server->log;
  const auto* session = image->session;
  NimbApi api(server, image->container());
  log.logmsg(session, kProgress, "entry stspi_close_image");
  const std::string base = image->baseName();
  *released = false;
  // Used for the exits that leave the handle alive: *released is still false and the block map has
  // not been cleared, so a repeated close finds the same map to store.
  auto keepOpen = [&](int rv) {
    log.logmsg(session, kProgress, "leave stspi_close_image");
    return rv;
  };

  int rv = 0;
  auto& pool = image->writeBuffers;
  if (pool.isWriteEnabled()) {
    const size_t count = pool.getBufList().size();
    if (count > 0) {
      log.logmsg(session, kProgress, "upload all the remaining buffers (count = %d)...",
                 static_cast<int>(count));
      // A failure here makes rv non-zero, which skips both branches below. Neither block map nor
      // properties are then stored, so no block map is written that lacks the failed data.
      rv = storeBuffers(api, *image, log);
      log.logmsg(session, kProgress, "free all the buffers");
      pool.freeBufs();
    }
  }

  // Only the value 1 marks the image complete; any other flag records it as closed. Sub-images are
  // closed with 1.
  const uint32_t status = closeFlag == 1 ? kImageStatusComplete : kImageStatusClosed;
  // Three cases follow. A changed image with entries stores its map and properties; an image open
  // for writing without entries stores a placeholder map and size 0; in any other case nothing is
  // stored.
  if (rv == 0 && image->modified == 1 && !image->blockMap.empty()) {
    std::vector<image_block_desc_s> references;
    for (const auto& entry : image->blockMap) {
      if (entry.length == 0) continue;
      log.logmsg(session, kProgress, "FSCP:: my_block->block=%s", entry.name.c_str());
      // Entries are copied, not moved, out of the block map, because the map is still needed for
      // its text, for the image size and for a repeated close.
      if (image->hasReferences == 1 && StoreLayout::isReferenceName(entry.name))
        references.push_back(entry);
    }
    // The text is made from the whole map, own blocks and references alike. The references vector
    // is a separate selection used for the reference objects.
    const std::string text = BlockMap::toText(image->blockMap);
    int referenceRv = 0;
    if (references.empty()) {
      log.logmsg(session, kProgress, "FSCP:: No references found");
    } else {
      // Reference objects are written before the block map that names them. If this fails, the
      // block map and the properties are not uploaded.
      referenceRv = writeReferenceObjects(image, std::move(references));
    }
    log.logmsg(session, kProgress, "my_block_map(%.256s)", text.c_str());
    if (referenceRv != 0) {
      rv = referenceRv;
    } else {
      log.logmsg(session, kProgress, "uploading block map file to Nimbulon server...");
      rv = withReauth(
          api, [&] { return api.uploadObject(image, text.data(), 0, text.size(), true); });
      if (rv != 0) {
        log.logmsg(session, kError, "Error: failed to upload block map for image %s (rv = %d)",
                   base.c_str(), rv);
        return keepOpen(rv);
      }
      // The branch condition guarantees that the map is not empty, so there is a last block to
      // find and its index can be used without the negative test that readImage makes.
      const int last = BlockMap::findLastBlock(image->blockMap);
      const image_block_desc_s& lastBlock = image->blockMap[static_cast<size_t>(last)];
      log.logmsg(session, kProgress, "the last block details %s: %llu: %llu: %llu LAST BLOCK %d",
                 lastBlock.name.c_str(), u64(lastBlock.imageOffset), u64(lastBlock.objectOffset),
                 u64(lastBlock.length), last);
      // The image size is the end of the last block, not the sum of the lengths, so gaps between
      // blocks count. A last block at image offset 4096 with 1000 bytes gives 5096. The object
      // offset plays no part, as it is a position inside the data object.
      const uint64_t size = lastBlock.imageOffset + lastBlock.length;
      const ImageProperties properties = imagePropertiesFor(*image->definition, size, status);
      rv = withReauth(api, [&] {
        return api.storeImageProperties(image, properties, definitionFieldsMask());
      });
      if (rv != 0) {
        log.logmsg(session, kError,
                   "Error: failed to set image properties for PXS image %s (rv = %d)",
                   base.c_str(), rv);
        return keepOpen(rv);
      }
    }
    image->blockMap.clear();
  } else if (rv == 0 && image->openMode == STS_OPEN_WRITE && image->blockMap.empty()) {
    log.logmsg(session, kProgress,
               "uploading block map file for empty image to Nimbulon server...");
    // The placeholder is a single space and is sent with length 1, without the terminating zero,
    // so that even an empty image has a block map object with a body.
    static const char kEmptyBlockMap[] = " ";
    rv = withReauth(api, [&] { return api.uploadObject(image, kEmptyBlockMap, 0, 1, true); });
    if (rv != 0) {
      log.logmsg(session, kError, "Error: failed to upload block map for image %s (rv = %d)",
                 base.c_str(), rv);
      return keepOpen(rv);
    }
    // The property object is replaced as a whole, so every field is sent.
    const ImageProperties properties = imagePropertiesFor(*image->definition, 0, status);
    rv = withReauth(api, [&] {
      return api.storeImageProperties(image, properties, definitionFieldsMask());
    });
    if (rv != 0) {
      log.logmsg(session, kError,
                 "Error: failed to set image properties for PXS image %s (rv = %d)", base.c_str(),
                 rv);
      return keepOpen(rv);
    }
  }
  // Otherwise (an image opened for reading, or nothing changed) nothing is stored.

  delete image;
  *released = true;
  // The image is gone at this point. Only the values fetched at the start of the function may be
  // used from here on.
  log.logmsg(session, kProgress, "leave stspi_close_image");
  return rv;
}

// --- reading ---

int readImage(ImageHandle& image, unsigned char* buffer, uint64_t length, uint64_t offset,
              uint64_t* bytesRead) {
  // Without a read cache each piece is downloaded straight into the host's buffer. With one, the
  // read is first served from the cache; on a miss the cache is refilled from the first missing
  // byte and the rest is served from it. Fewer bytes than asked for, with result 0, means that no
  // more data follows on from there.
  const Log& log = *image.server()->log;
  const auto* session = image.session;
  log.logmsg(session, kProgress, "entry stspi_read_image: offset = %llu; length = %llu",
             u64(offset), u64(length));
  *bytesRead = 0;
  const std::string base = image.baseName();
  // A read that would run past the largest offset is shortened, while a write is refused. At
  // offset kMaxU64 - 5 a read of 10 bytes becomes one of 5.
  if (length > kMaxU64 - offset) length = kMaxU64 - offset;  // nothing lies beyond
  if (length == 0) {
    log.logmsg(session, kProgress, "leave stspi_read_image");
    return 0;
  }
  NimbApi api(image.server(), image.container());
  auto& cache = image.readBuffers;

  if (!cache.isReadEnabled()) {
    // The request list covers one contiguous run from offset, so every piece
    // lands right behind the one before.
    const auto requests =
        BlockMap::buildRequestList(offset, length, image.blockMap, image.requestStatus);
    unsigned char* dest = buffer;
    // *bytesRead grows only after a piece has arrived, so when a later download fails it still
    // tells how many leading bytes of the buffer are valid.
    for (const auto& r : requests) {
      log.logmsg(session, kProgress, "downloading image from Nimbulon server...");
      const int rv = withReauth(api, [&] {
        return api.downloadRange(&image, r.name.c_str(), dest, r.objectOffset, r.length, 0,
                                 false);
      });
      if (rv != 0) {
        log.logmsg(session, kError,
                   "Error: failed to download asset part %s from asset %s (rv = %d)",
                   r.name.c_str(), r.name.c_str(), rv);
        log.logmsg(session, kProgress, "leave stspi_read_image");
        return rv;
      }
      dest += r.length;
      *bytesRead += r.length;
    }
    log.logmsg(session, kProgress, "leave stspi_read_image");
    return 0;
  }

  auto leaveCached = [&](int rv) {
    log.logmsg(session, kProgress, "leave stspi_read_image; (%d) download from Nimbulon",
               static_cast<int>(downloadCount.load()));
    return rv;
  };
  uint64_t got = 0;
  // A return of 0 means the cache held the whole range. Otherwise got is the number of leading
  // bytes already copied to the host's buffer, and the refill carries on right behind them.
  if (cache.readImg(buffer, offset, length, &got) == 0) {
    *bytesRead = got;
    return leaveCached(0);
  }

  // A miss: refill from the first byte not served, for at least what the
  // read still needs; a read that was partly served also looks a whole cache
  // size ahead.
  const uint64_t refillStart = offset + got;
  const uint64_t need = length - got;
  const uint64_t cacheSize = cache.generateBufSize();
  // With a cache size of 1000, a read of 300 bytes with nothing served refills 1000. If 100 of the
  // 300 were served, 200 are still needed and the refill is 1200. The inner minimum keeps that sum
  // from wrapping for very long reads.
  uint64_t refillSize = got != 0 ? need + std::min(cacheSize, kMaxU64 - need)
                                 : std::max(cacheSize, need);
  *bytesRead = got;
  // Nothing is downloaded past the image's last byte.
  const int lastIndex = BlockMap::findLastBlock(image.blockMap);
  // An empty block map gives a negative index and an end of 0, so the read stops at the next test
  // instead of indexing the map.
  const uint64_t imageEnd =
      lastIndex < 0 ? 0
                    : image.blockMap[static_cast<size_t>(lastIndex)].imageOffset +
                          image.blockMap[static_cast<size_t>(lastIndex)].length;
  // At or past the end of the image the read succeeds with the bytes already served, possibly
  // none. Passing this test also guarantees that the subtraction below does not wrap.
  if (refillStart >= imageEnd) {
    log.logmsg(session, kProgress, "block list size = %d", 0);
    return leaveCached(0);
  }
  // With the image ending at 5096 and a refill of 1000 bytes from 5000, only 96 bytes are
  // requested.
  refillSize = std::min(refillSize, imageEnd - refillStart);

  // Sets the cache up for the new range. The bytes counted in got were copied to the host's buffer
  // before this, and *bytesRead already holds them, so a failure here still reports the part that
  // was served.
  int rv = cache.initializeBuffer(refillSize, refillStart);
  if (rv != 0) {
    log.logmsg(session, kError, "Error: failed to prepare the read cache of %llu bytes (rv = %d)",
               u64(refillSize), rv);
    return leaveCached(rv);
  }
  const auto requests =
      BlockMap::buildRequestList(refillStart, refillSize, image.blockMap, image.requestStatus);
  // No block covers the first missing byte, so there is nothing to download and the read ends with
  // what the cache gave.
  if (requests.empty()) {
    log.logmsg(session, kProgress, "block list size = %d", 0);
    return leaveCached(0);
  }
  // A failed download is remembered, not returned at once, because the pieces fetched before it
  // may already cover all that the host asked for. The last line of the function decides.
  int failure = 0;
  uint64_t filled = 0;
  for (const auto& r : requests) {
    log.logmsg(session, kProgress, "downloading image from Nimbulon server...");
    rv = withReauth(api, [&] {
      // In the cached form there is no destination pointer. The piece is placed by its position in
      // the cache, which is filled, the total length of the pieces before it.
      return api.downloadRange(&image, r.name.c_str(), nullptr, r.objectOffset, r.length, filled,
                               true);
    });
    if (rv != 0) {
      log.logmsg(session, kError,
                 "Error: failed to download asset part %s from asset %s (rv = %d)",
                 r.name.c_str(), r.name.c_str(), rv);
      failure = rv;
      // Later pieces are not fetched, because they would lie behind a hole in the cached run.
      break;
    }
    downloadCount.fetch_add(1);
    filled += r.length;
    log.logmsg(session, kProgress, "curBytesRead from Nimbulon server (%llu) ", u64(filled));
  }

  if (got != 0) {
    log.logmsg(session, kProgress,
               "complete buffer not present in existing read buffer, read only %llu bytes",
               u64(got));
    uint64_t more = 0;
    // Continues right behind the part served before the refill. For a read of 300 bytes with got
    // at 100, this asks for 200 bytes and writes them from buffer + 100.
    cache.readImg(buffer + got, refillStart, need, &more);
    *bytesRead += more;
  } else {
    // Nothing had been served, so the whole read is simply made again on the refilled cache.
    cache.readImg(buffer, offset, length, &got);
    *bytesRead = got;
  }
  // A read cut short by a failed download reports the failure; one that only
  // lost part of the look-ahead delivered everything it was asked for.
  return leaveCached(*bytesRead == length ? 0 : failure);
}

// --- inclusion ---

int includeInImage(ImageHandle& destination, uint64_t destinationOffset, ImageHandle& source,
                   uint64_t sourceOffset, uint64_t length, uint64_t* bytesIncluded) {
  // Copies no data from the source. It looks up which stored blocks make up the source range and
  // adds entries to the destination's block map that point at them; the reference objects and the
  // new map are stored when the destination is closed.
  const Log& log = *destination.server()->log;
  const auto* session = destination.session;
  const std::string destinationBase = destination.baseName();
  const std::string sourceBase = source.baseName();
  log.logmsg(session, kProgress, "entry stspi_include_in_image");
  log.logmsg(session, kProgress, "img_to=%s, offset_to=%llu", destinationBase.c_str(),
             u64(destinationOffset));
  log.logmsg(session, kProgress, "img_from=%s, offset_from=%llu", sourceBase.c_str(),
             u64(sourceOffset));
  *bytesIncluded = 0;
  auto leave = [&](int rv) {
    log.logmsg(session, kProgress, "leave stspi_include_in_image");
    return rv;
  };
  if (destination.openMode == STS_OPEN_READ) {
    log.logmsg(session, kError,
               "Error: image %s is open for reading; inclusion refused (rv = %d)",
               destinationBase.c_str(), STS_EINVAL);
    return leave(STS_EINVAL);
  }
  // Reference entries are resolved in the destination's container of the
  // destination's account.
  const ServerHandle& from = *source.server();
  const ServerHandle& to = *destination.server();
  // Container, server name and user name must all match, because a reference name carries none of
  // them. An entry pointing elsewhere would later be looked up in the wrong place.
  if (source.container() != destination.container() || from.serverName != to.serverName ||
      from.userName != to.userName) {
    log.logmsg(session, kError,
               "Error: image %s (container %s) is not in the storage unit of image %s "
               "(container %s); inclusion refused (rv = %d)",
               sourceBase.c_str(), source.container().c_str(), destinationBase.c_str(),
               destination.container().c_str(), STS_EINVAL);
    return leave(STS_EINVAL);
  }
  // The source side is shortened but the destination side is refused. With the largest possible
  // length and source offset 100, length becomes kMaxU64 - 100; that passes for destination offset
  // 0 and is refused for destination offset 200.
  if (length > kMaxU64 - sourceOffset) length = kMaxU64 - sourceOffset;
  if (length > kMaxU64 - destinationOffset) {
    log.logmsg(session, kError,
               "Error: inclusion of %llu bytes at offset %llu runs past the largest image offset "
               "(rv = %d)",
               u64(length), u64(destinationOffset), STS_EINVAL);
    return leave(STS_EINVAL);
  }

  // Bytes of the destination still in its write pool would be stored at close
  // and then win over the range included now; they are stored first.
  if (poolOverlaps(destination, destinationOffset, length)) {
    NimbApi api(destination.server(), destination.container());
    // Stores the whole pool, not just the overlapping buffers. If that fails, the inclusion ends
    // before any entry is added to the block map.
    const int rv = storeBuffers(api, destination, log);
    if (rv != 0) return leave(rv);
  }

  // The list covers one contiguous run of the source and can be shorter than length. The call
  // still returns 0 then, and *bytesIncluded tells how far the inclusion got.
  const auto requests =
      BlockMap::buildRequestList(sourceOffset, length, source.blockMap, source.requestStatus);
  uint64_t position = destinationOffset;
  for (const auto& r : requests) {
    image_block_desc_s entry;
    // A reference always names the image that holds the data, never one in
    // between; data of the destination itself stays an own block.
    entry.name = StoreLayout::isReferenceName(r.name)
                     ? r.name
                     : StoreLayout::referenceBlockName(sourceBase, r.name);
    // If image C includes from B a block that B itself refers to in A, the entry names A directly.
    // If that block belongs to C, the reference is reduced to its plain leaf name, and C does not
    // end up referring to itself.
    std::string holder, leaf;
    if (StoreLayout::splitReferenceName(entry.name, holder, leaf) && holder == destinationBase)
      entry.name = leaf;
    // The object offset lets an entry start in the middle of a data object. Taking 300 bytes from
    // position 400 of a block that starts its object gives object offset 400 and length 300.
    entry.objectOffset = r.objectOffset;
    entry.imageOffset = position;
    entry.length = r.length;
    // Worked out after the name may have been reduced to an own leaf, and before the entry is
    // moved into the map, when its name can no longer be read.
    const bool isReference = StoreLayout::isReferenceName(entry.name);
    destination.blockMap.push_back(std::move(entry));
    destination.modified = 1;
    // closeImage collects references only when this flag is set. Without it the entry would reach
    // the block map text, but no reference object would be written for it.
    if (isReference) destination.hasReferences = 1;
    // The counter moves on for included blocks too. It stops at the largest int32_t value, since
    // going past it would be signed overflow, which is undefined.
    if (destination.blockCounter < std::numeric_limits<int32_t>::max())
      destination.blockCounter += 1;
    *bytesIncluded += r.length;
    position += r.length;
  }
  log.logmsg(session, kProgress, "len=%llu; bytes_included=%llu", u64(length),
             u64(*bytesIncluded));
  return leave(0);
}

// --- metadata sub-image ---

sts_image_def_v7_t subImageDefinition(const ImageDefinition& parent) {
  // The sub-image is described by the v7 struct whichever version the parent was opened with, so
  // the metadata functions need one path only. All fields but the base name come from the parent.
  sts_image_def_v7_t def = parent.toV7();
  copyText(def.basename, sizeof(def.basename),
           StoreLayout::metadataImageName(parent.getBaseName()));
  return def;
}

// Closes a sub-image and makes sure its handle is gone, whatever the close
// returned: nothing of it may stay open between metadata calls.
int closeSubImage(ImageHandle* sub) {
  bool released = false;
  const int rv = closeImage(sub, 1, &released);
  // closeImage keeps the handle after some failures so that the host can close again, but the host
  // never sees a sub-image handle, so it is deleted here. When released is true the pointer is
  // already dead and must not be deleted again.
  if (!released) delete sub;
  return rv;
}

// Every call is a complete cycle on the sub-image: create or open, write, close. No sub-image
// state is carried from one metadata write to the next except through the store.
int writeImageMeta(ImageHandle& parent, const void* data, uint64_t length, uint64_t offset,
                   uint64_t* bytesWritten) {
  const Log& log = *parent.server()->log;
  const auto* session = parent.session;
  log.logmsg(session, kProgress, "entry stspi_write_image_meta: offset = %llu; length = %llu",
             u64(offset), u64(length));
  *bytesWritten = 0;
  auto leave = [&](int rv) {
    log.logmsg(session, kProgress, "leave stspi_write_image_meta");
    return rv;
  };
  const sts_image_def_v7_t subDef = subImageDefinition(*parent.definition);
  log.logmsg(session, kProgress, "uploading metadata from incoming block to nimbulon server... at %s",
             subDef.basename);

  sts_lsu_handle_t lsu = toHost(&parent.lsu);
  sts_image_handle_t sub = nullptr;
  // Calls the entry template and not the exported create function, because that one applies the
  // HostImage policy and would refuse the "/" in the name.
  int rv = createImageEntry("stspi_create_image_v9", lsu, &subDef, 0, &sub, NamePolicy::SubImage);
  // The usual case from the second metadata write on: the sub-image exists already and is opened
  // for writing instead. Any other error ends the call with no sub-image open.
  if (rv == STS_EEXIST) {
    log.logmsg(session, kProgress, "metadata sub-image already created, open image instead");
    rv = openImageEntry("stspi_open_image_v7", lsu, &subDef, STS_OPEN_WRITE, &sub,
                        NamePolicy::SubImage);
    if (rv != 0) {
      log.logmsg(session, kProgress, "open metadata sub-image failed (%d)", rv);
      return leave(rv);
    }
  } else if (rv != 0) {
    log.logmsg(session, kProgress, "create metadata sub-image failed (%d)", rv);
    return leave(rv);
  }

  uint64_t written = 0;
  rv = writeImage(*toImage(sub), static_cast<const unsigned char*>(data), length, offset,
                  &written);
  // Closed whether or not the write succeeded, or the handle would leak. The write's own error
  // stays the result; a close error replaces it only if the write returned 0.
  const int closeRv = closeSubImage(toImage(sub));
  if (closeRv != 0) {
    log.logmsg(session, kProgress, "error closing metadata sub-image failed (%d)", closeRv);
    // The piece may only have been buffered: without a good close it is not
    // stored, so the write did not succeed.
    if (rv == 0) rv = closeRv;
  }
  // Set only after the close, since that is when buffered bytes are stored. The host gets either
  // the full length or 0, not the partial count that writeImage may have given.
  if (rv == 0) *bytesWritten = length;
  return leave(rv);
}

// Opens the sub-image for reading, reads the range and closes it again, all within one call. If it
// cannot be opened, for instance because no metadata was ever written, the open error is returned
// and *bytesRead stays 0.
int readImageMeta(ImageHandle& parent, void* buffer, uint64_t length, uint64_t offset,
                  uint64_t* bytesRead) {
  const Log& log = *parent.server()->log;
  const auto* session = parent.session;
  log.logmsg(session, kProgress, "entry stspi_read_image_meta: offset = %llu; length = %llu",
             u64(offset), u64(length));
  *bytesRead = 0;
  auto leave = [&](int rv) {
    log.logmsg(session, kProgress, "leave stspi_read_image_meta");
    return rv;
  };
  const sts_image_def_v7_t subDef = subImageDefinition(*parent.definition);
  sts_image_handle_t sub = nullptr;
  int rv = openImageEntry("stspi_open_image_v7", toHost(&parent.lsu), &subDef, STS_OPEN_READ,
                          &sub, NamePolicy::SubImage);
  if (rv != 0) {
    log.logmsg(session, kProgress, "open metadata sub-image failed (%d)", rv);
    return leave(rv);
  }
  log.logmsg(session, kProgress, "downloading image from nimbulon server...");
  rv = readImage(*toImage(sub), static_cast<unsigned char*>(buffer), length, offset, bytesRead);
  if (rv != 0)
    log.logmsg(session, kError, "Error: failed to download file %s from path %s (rv = %d)",
               "metadata", "metadata", rv);
  // A failed close is logged but does not change the result: the sub-image was opened for reading
  // and the host already has its bytes. The write path differs, because there the close is what
  // stores the data.
  const int closeRv = closeSubImage(toImage(sub));
  if (closeRv != 0)
    log.logmsg(session, kProgress, "error closing metadata sub-image failed (%d)", closeRv);
  return leave(rv);
}

// --- deletion ---

template <typename Def>
sts_err_t deleteImageEntry(const char* entryName, sts_lsu_handle_t lsuHandle, const Def* def) {
  const LsuHandle* lsu = toLsu(lsuHandle);
  if (!lsuCanLog(lsu) || !def) return STS_EINVAL;
  const Log& log = *lsu->server->log;
  const auto* session = lsu->server->hostSession;
  return guarded(entryName, lsu->server, session, [&]() -> int {
    log.logmsg(session, kProgress, "entry %s", entryName);
    auto leave = [&](int rv) {
      log.logmsg(session, kProgress, "leave %s", entryName);
      return rv;
    };
    // The field size is passed along so that reading the name stays within the host's fixed array
    // even if it holds no terminating zero.
    const std::string base = boundedText(def->basename, sizeof(def->basename));
    // The HostImage policy keeps a host from naming a metadata sub-image here. The check comes
    // before the cloud object is set up, so a refused name causes no request.
    int rv = checkImageName(log, session, base, NamePolicy::HostImage);
    if (rv != 0) return leave(rv);
    NimbApi api(lsu->server);
    auto definition = std::make_unique<typename DefinitionOf<Def>::type>(*def);
    const std::string container = lsu->container();
    // The definition is only lent to the deletion; it has to stay alive until withReauth returns,
    // because the callable uses the raw pointer.
    rv = withReauth(api,
                    [&] { return api.deleteImage(container, base, definition.get(), *lsu); });
    definition.reset();
    if (rv != 0)
      log.logmsg(session, kError, "Error: failed to delete image %s (rv = %d)", base.c_str(), rv);
    return leave(rv);
  });
}

}  // namespace
}  // namespace Nimbulon

using namespace Nimbulon;
using Nimbulon::Engine::guarded;
using Nimbulon::Engine::kError;
using Nimbulon::Engine::kProgress;

extern "C" {

sts_err_t stspi_create_image_v9(sts_lsu_handle_t lsu, const sts_image_def_v7_t* definition,
                                uint32_t flags, sts_image_handle_t* outImage) {
  return createImageEntry("stspi_create_image_v9", lsu, definition, flags, outImage,
                          NamePolicy::HostImage);
}

sts_err_t stspi_create_image_v10(sts_lsu_handle_t lsu, const sts_image_def_v10_t* definition,
                                 uint32_t flags, sts_image_handle_t* outImage) {
  return createImageEntry("stspi_create_image_v10", lsu, definition, flags, outImage,
                          NamePolicy::HostImage);
}

sts_err_t stspi_open_image_v7(sts_lsu_handle_t lsu, const sts_image_def_v7_t* definition,
                              uint32_t mode, sts_image_handle_t* outImage) {
  return openImageEntry("stspi_open_image_v7", lsu, definition, mode, outImage,
                        NamePolicy::HostImage);
}

sts_err_t stspi_open_image_v10(sts_lsu_handle_t lsu, const sts_image_def_v10_t* definition,
                               uint32_t mode, sts_image_handle_t* outImage) {
  return openImageEntry("stspi_open_image_v10", lsu, definition, mode, outImage,
                        NamePolicy::HostImage);
}

sts_err_t stspi_get_image_prop_v7(sts_image_handle_t image, sts_image_info_v7_t* info) {
  return imagePropEntry("stspi_get_image_prop_v7", image, info, &get_image_prop_byname_v7);
}

sts_err_t stspi_get_image_prop_v10(sts_image_handle_t image, sts_image_info_v10_t* info) {
  return imagePropEntry("stspi_get_image_prop_v10", image, info, &get_image_prop_byname_v10);
}

sts_err_t stspi_get_image_prop_byname_v7(sts_lsu_handle_t lsu,
                                         const sts_image_def_v7_t* definition,
                                         sts_image_info_v7_t* info) {
  return imagePropByNameEntry("stspi_get_image_prop_byname_v7", lsu, definition, info,
                              &get_image_prop_byname_v7);
}

sts_err_t stspi_get_image_prop_byname_v10(sts_lsu_handle_t lsu,
                                          const sts_image_def_v10_t* definition,
                                          sts_image_info_v10_t* info) {
  return imagePropByNameEntry("stspi_get_image_prop_byname_v10", lsu, definition, info,
                              &get_image_prop_byname_v10);
}

// Fetches all names in one go and keeps them in the list handle, so the list calls answer from
// memory. Images created or deleted after this call do not change an open list.
sts_err_t stspi_open_image_list(sts_lsu_handle_t lsuHandle, uint32_t flags,
                                sts_image_list_handle_t* outList) {
  const LsuHandle* lsu = toLsu(lsuHandle);
  if (!lsu || !lsu->server || !lsu->server->log || !outList) return STS_EINVAL;
  ServerHandle* server = lsu->server;
  const auto& log = *server->log;
  const auto* session = server->hostSession;
  return guarded("stspi_open_image_list", server, session, [&]() -> int {
    *outList = nullptr;
    log.logmsg(session, kProgress, "entry stspi_open_image_list");
    auto leave = [&](int rv) {
      log.logmsg(session, kProgress, "leave stspi_open_image_list");
      return rv;
    };
    const std::string container = lsu->container();
    NimbApi api(server);
    std::vector<std::string> names;
    const int rv = withReauth(api, [&] {
      // Cleared inside the callable, so that a repeated attempt starts from an empty vector and
      // does not add its names to those of the attempt before.
      names.clear();
      return api.listImages(container, names);
    });
    if (rv != 0) {
      log.logmsg(session, kError, "Error: failed to get list of images for lsu %s (rv = %d)",
                 container.c_str(), rv);
      return leave(rv);
    }
    log.logmsg(session, kProgress, "Image count on lsu (%s) is %llu", container.c_str(),
               static_cast<unsigned long long>(names.size()));
    // The unique_ptr owns the list until it is complete; release then hands it to the host, which
    // has to give it back through stspi_close_image_list.
    auto list = std::make_unique<ImageListHandle>();
    // The list keeps a plain pointer to the server, and the list entries use it for their log
    // lines. The server handle therefore has to outlive the list.
    list->server = server;
    list->names = std::move(names);
    list->cursor = 0;
    *outList = toHost(list.release());
    return leave(0);
  });
}

sts_err_t stspi_list_image_v7(sts_image_list_handle_t list, sts_image_def_v7_t* outDefinition) {
  return listImageEntry("stspi_list_image_v7", list, outDefinition);
}

sts_err_t stspi_list_image_v10(sts_image_list_handle_t list,
                               sts_image_def_v10_t* outDefinition) {
  return listImageEntry("stspi_list_image_v10", list, outDefinition);
}

// Needs neither server nor log, so it runs without the guard and writes no log line. The handle
// must not be used afterwards.
sts_err_t stspi_close_image_list(sts_image_list_handle_t listHandle) {
  ImageListHandle* list = toImageList(listHandle);
  if (!list) return STS_EINVAL;
  list->names.clear();
  delete list;
  return 0;
}

sts_err_t stspi_write_image(sts_image_handle_t imageHandle, uint64_t unused, const void* data,
                            uint64_t length, uint64_t offset, uint64_t* bytesWritten) {
  ImageHandle* image = toImage(imageHandle);
  // A null data pointer is accepted only together with length 0, which writeImage answers at once
  // without looking at the data.
  if (!imageUsable(image) || !bytesWritten || (!data && length > 0)) return STS_EINVAL;
  return guarded("stspi_write_image", image->server(), image->session, [&]() -> int {
    return writeImage(*image, static_cast<const unsigned char*>(data), length, offset,
                      bytesWritten);
  });
}

sts_err_t stspi_read_image(sts_image_handle_t imageHandle, void* buffer, uint64_t length,
                           uint64_t offset, uint64_t* bytesRead) {
  ImageHandle* image = toImage(imageHandle);
  if (!imageUsable(image) || !buffer || !bytesRead) return STS_EINVAL;
  return guarded("stspi_read_image", image->server(), image->session, [&]() -> int {
    return readImage(*image, static_cast<unsigned char*>(buffer), length, offset, bytesRead);
  });
}

// The second flag is not used; only closeFlag reaches closeImage, where it selects the status
// stored with the image.
sts_err_t stspi_close_image(sts_image_handle_t imageHandle, uint32_t closeFlag, uint32_t unused) {
  ImageHandle* image = toImage(imageHandle);
  if (!imageUsable(image)) return STS_EINVAL;
  return guarded("stspi_close_image", image->server(), image->session, [&]() -> int {
    bool released = false;
    return closeImage(image, closeFlag, &released);
  });
}

sts_err_t stspi_include_in_image(sts_image_handle_t destinationHandle, uint64_t destinationOffset,
                                 sts_image_handle_t sourceHandle, uint64_t sourceOffset,
                                 uint64_t length, uint64_t* bytesIncluded) {
  ImageHandle* destination = toImage(destinationHandle);
  ImageHandle* source = toImage(sourceHandle);
  // The source is checked for less than the destination, because log lines and the guard use the
  // destination's session and log. Its server and definition are still needed to compare storage
  // units and to name its blocks.
  if (!imageUsable(destination) || !source || !source->server() || !source->definition ||
      !bytesIncluded)
    return STS_EINVAL;
  return guarded("stspi_include_in_image", destination->server(), destination->session,
                 [&]() -> int {
                   return includeInImage(*destination, destinationOffset, *source,
                                         sourceOffset, length, bytesIncluded);
                 });
}

sts_err_t stspi_write_image_meta(sts_image_handle_t imageHandle, const void* data,
                                 uint64_t length, uint64_t offset, uint64_t* bytesWritten) {
  ImageHandle* image = toImage(imageHandle);
  // Unlike stspi_write_image, a null data pointer is refused here even when the length is 0.
  if (!imageUsable(image) || !data || !bytesWritten) return STS_EINVAL;
  return guarded("stspi_write_image_meta", image->server(), image->session, [&]() -> int {
    return writeImageMeta(*image, data, length, offset, bytesWritten);
  });
}

sts_err_t stspi_read_image_meta(sts_image_handle_t imageHandle, void* buffer, uint64_t length,
                                uint64_t offset, uint64_t* bytesRead) {
  ImageHandle* image = toImage(imageHandle);
  if (!imageUsable(image) || !buffer || !bytesRead) return STS_EINVAL;
  return guarded("stspi_read_image_meta", image->server(), image->session, [&]() -> int {
    return readImageMeta(*image, buffer, length, offset, bytesRead);
  });
}

// The flags are accepted for the host interface but not passed on, so they have no effect on the
// deletion; the same holds for the v10 form.
sts_err_t stspi_delete_image_v9(sts_lsu_handle_t lsu, const sts_image_def_v7_t* definition,
                                uint32_t flags) {
  return deleteImageEntry("stspi_delete_image_v9", lsu, definition);
}

sts_err_t stspi_delete_image_v10(sts_lsu_handle_t lsu, const sts_image_def_v10_t* definition,
                                 uint32_t flags) {
  return deleteImageEntry("stspi_delete_image_v10", lsu, definition);
}

}  // extern "C"
