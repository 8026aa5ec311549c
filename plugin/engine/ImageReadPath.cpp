// The read path: ranged downloads of the pieces that hold a range, straight
// into the host's buffer, through the read cache, or through the read cache's
// windows fetched ahead of a sequential reader.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cloud/ObjectTransfer.h"
#include "common/BlockMap.h"
#include "common/ReadCache.h"
#include "engine/EngineSupport.h"
#include "engine/ImagePaths.h"
#include "host/stspi.h"
#include "records/Codes.h"
#include "records/HandleRegistry.h"
#include "engine/ImageHandle.h"
#include "records/LsuHandle.h"

namespace Nimbulon {
namespace Engine {

using Quillon::Plugin::Common::BlockMap;
using Quillon::Plugin::Common::Log;
using Quillon::Plugin::Common::ReadCache;

// Successful downloads into read caches, over all images; for log lines only.
std::atomic<uint32_t> downloadCount{0};

namespace {

// One past the image's last byte that the block map holds.
uint64_t imageEnd(const ImageState& state) {
  const int lastIndex = BlockMap::findLastBlock(state.blockMap);
  if (lastIndex < 0) return 0;
  const image_block_desc_s& last = state.blockMap[static_cast<size_t>(lastIndex)];
  return last.imageOffset + last.length;
}

void logFailedPart(const Log& log, const sts_session_def_v7_t* session, const std::string& name,
                   int rv) {
  log.logmsg(session, kError, "Error: failed to download asset part %s from asset %s (rv = %d)",
             name.c_str(), name.c_str(), rv);
}

// The one fetch loop of the read path: the pieces of `requests`, one ranged
// download each, in order. With dest they land one right behind the other
// from dest + *filled; without, in the read cache's refill, which gives the
// room for each piece and takes back what a failed download leaves. counted:
// a fill of a cache (the refill or a read-ahead window), counted for the
// leave line and logged with the bytes so far. 0, or the code of the
// download that failed (the pieces before it stay).
int fetchPieces(ObjectTransfer& api, ImageHandle& image,
                const std::vector<image_block_desc_s>& requests, unsigned char* dest,
                bool counted, uint64_t* filled) {
  const Log& log = *image.server()->log;
  const std::string container = image.container();
  const std::string base = image.baseName();
  for (const auto& r : requests) {
    log.logmsg(image.session, kProgress, "downloading image from Nimbulon server...");
    unsigned char* at =
        dest != nullptr ? dest + *filled : image.state.readCache.getBuffer(*filled, r.length);
    const int rv = api.downloadRange(container, base, r.name.c_str(), at, r.objectOffset, r.length);
    if (rv != 0 && dest == nullptr && at != nullptr) image.state.readCache.returnBuffer(r.length);
    if (rv != 0) {
      logFailedPart(log, image.session, r.name, rv);
      return rv;
    }
    if (counted) downloadCount.fetch_add(1);
    *filled += r.length;
    if (counted)
      log.logmsg(image.session, kProgress, "curBytesRead from Nimbulon server (%llu) ",
                 u64(*filled));
  }
  return 0;
}

// Without a cache: the request list covers one contiguous run from offset,
// so every piece lands right behind the one before.
int readDirect(ObjectTransfer& api, ImageHandle& image, unsigned char* buffer, uint64_t length,
               uint64_t offset, uint64_t* bytesRead) {
  const auto requests = BlockMap::buildRequestList(offset, length, image.state.blockMap);
  return fetchPieces(api, image, requests, buffer, false, bytesRead);
}

// How much a refill from the first byte not served covers: at least what
// the read still needs; a read that was partly served also looks a whole
// cache size ahead.
uint64_t refillSizeFor(uint64_t got, uint64_t need, uint64_t cacheSize) {
  return got != 0 ? need + std::min(cacheSize, kMaxU64 - need) : std::max(cacheSize, need);
}

// Through the single-window cache: a hit is served from it; a miss refills
// it from the first byte not served and serves the rest from the refill.
int readCached(ObjectTransfer& api, ImageHandle& image, unsigned char* buffer, uint64_t length,
               uint64_t offset, uint64_t* bytesRead) {
  const Log& log = *image.server()->log;
  const auto* session = image.session;
  ReadCache& cache = image.state.readCache;
  uint64_t got = 0;
  if (cache.readCached(buffer, offset, length, &got) == 0) {
    *bytesRead = got;
    return 0;
  }

  const uint64_t refillStart = offset + got;
  const uint64_t need = length - got;
  *bytesRead = got;
  // Nothing is downloaded past the image's last byte.
  const uint64_t end = imageEnd(image.state);
  if (refillStart >= end) {
    log.logmsg(session, kProgress, "block list size = %d", 0);
    return 0;
  }
  const uint64_t refillSize =
      std::min(refillSizeFor(got, need, cache.cacheSize()), end - refillStart);

  int rv = cache.initializeBuffer(refillSize, refillStart);
  if (rv != 0) {
    log.logmsg(session, kError, "Error: failed to prepare the read cache of %llu bytes (rv = %d)",
               u64(refillSize), rv);
    return rv;
  }
  const auto requests = BlockMap::buildRequestList(refillStart, refillSize, image.state.blockMap);
  if (requests.empty()) {
    log.logmsg(session, kProgress, "block list size = %d", 0);
    return 0;
  }
  uint64_t filled = 0;
  const int failure = fetchPieces(api, image, requests, nullptr, true, &filled);

  if (got != 0) {
    log.logmsg(session, kProgress,
               "complete buffer not present in existing read buffer, read only %llu bytes",
               u64(got));
    uint64_t more = 0;
    cache.readCached(buffer + got, refillStart, need, &more);
    *bytesRead += more;
  } else {
    cache.readCached(buffer, offset, length, &got);
    *bytesRead = got;
  }
  // A read cut short by a failed download reports the failure; one that only
  // lost part of the look-ahead delivered everything it was asked for.
  return *bytesRead == length ? 0 : failure;
}

// Fills one read-ahead window: the image bytes [start, start + length) into
// dest, one ranged download per data-object piece. Runs on the read-ahead
// workers as well as on the host's thread, each call on its own connection;
// it only reads the handle, which the cache's owner keeps alive and
// unchanged while fetches run.
int fetchWindow(ImageHandle& image, uint64_t start, uint64_t length, unsigned char* dest,
                uint64_t* filled) {
  ObjectTransfer api(image.server(), image.container());
  const auto requests = BlockMap::buildRequestList(start, length, image.state.blockMap);
  return fetchPieces(api, image, requests, dest, true, filled);
}

// Through the read cache's windows (READ_BUFFER_NUM above 1). Each fetch
// shares a lease on the server that this call took, so a server close waits
// for the windows still being fetched ahead after the call returned (the
// image handle's close waits for them anyway).
int readAhead(ImageHandle& image, unsigned char* buffer, uint64_t length, uint64_t offset,
              uint64_t* bytesRead) {
  ImageHandle* handle = &image;
  // Taken while this call holds its own lease: it never waits.
  auto lease = std::make_shared<HandleRegistry::Lease>(HandleRegistry::instance().acquire(
      image.server(), HandleKind::Server, HandleUse::Shared));
  const ReadCache::Fetch fetch = [handle, lease](uint64_t start, uint64_t size,
                                                 unsigned char* dest, uint64_t* filled) {
    if (!*lease) return static_cast<int>(Codes::kInvalid);
    return fetchWindow(*handle, start, size, dest, filled);
  };
  const int rv =
      image.state.readCache.readAhead(buffer, offset, length, imageEnd(image.state), fetch, bytesRead);
  if (rv != 0) {
    // Which piece failed was logged by its fetch.
    image.server()->log->logmsg(
        image.session, kError,
        "Error: read of %llu bytes at offset %llu stopped after %llu bytes (rv = %d)",
        u64(length), u64(offset), u64(*bytesRead), rv);
  }
  return rv;
}

}  // namespace

int readImage(ImageHandle& image, unsigned char* buffer, uint64_t length, uint64_t offset,
              uint64_t* bytesRead) {
  const Log& log = *image.server()->log;
  ScopedEntryLog scope(&log, image.session,
                       {formatText("entry stspi_read_image: offset = %llu; length = %llu",
                                   u64(offset), u64(length)),
                        "leave stspi_read_image"});
  *bytesRead = 0;
  if (length > kMaxU64 - offset) length = kMaxU64 - offset;  // nothing lies beyond
  if (length == 0) return 0;
  if (!image.state.readCache.isEnabled()) {
    ObjectTransfer api(image.server(), image.container());
    return readDirect(api, image, buffer, length, offset, bytesRead);
  }

  int rv;
  if (image.state.readCache.readsAhead()) {
    rv = readAhead(image, buffer, length, offset, bytesRead);
  } else {
    ObjectTransfer api(image.server(), image.container());
    rv = readCached(api, image, buffer, length, offset, bytesRead);
  }
  scope.setLeaveLine(formatText("leave stspi_read_image; (%d) download from Nimbulon",
                                static_cast<int>(downloadCount.load())));
  return rv;
}

}  // namespace Engine
}  // namespace Nimbulon
