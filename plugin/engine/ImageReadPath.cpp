// The read path: ranged downloads of the pieces that hold a range, straight
// into the host's buffer, or through the read cache (whose windows are fetched
// ahead of a sequential reader when it has more than one).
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

using Nimbulon::Common::BlockMap;
using Nimbulon::Common::Log;
using Nimbulon::Common::FetchResult;
using Nimbulon::Common::ReadCache;
using Nimbulon::Common::ReadOutcome;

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
// download each, landing one right behind the other from dest. counted: a
// fill of a read cache window, counted for the leave line and logged with the
// bytes so far. The bytes of the pieces that arrived, and 0 or the code of
// the download that failed (the pieces before it stay).
FetchResult fetchParts(ObjectTransfer& api, ImageHandle& image,
                       const std::vector<image_block_desc_s>& requests, unsigned char* dest,
                       bool counted) {
  FetchResult done;
  const Log& log = *image.server()->log;
  const std::string container = image.container();
  const std::string base = image.baseName();
  for (const auto& r : requests) {
    log.logmsg(image.session, kProgress, "downloading image from Nimbulon server...");
    const int rv = api.downloadRange(container, base, r.name.c_str(), dest + done.filled,
                                     r.objectOffset, r.length);
    if (rv != 0) {
      logFailedPart(log, image.session, r.name, rv);
      done.rv = rv;
      return done;
    }
    if (counted) downloadCount.fetch_add(1);
    done.filled += r.length;
    if (counted)
      log.logmsg(image.session, kProgress, "curBytesRead from Nimbulon server (%llu) ",
                 u64(done.filled));
  }
  return done;
}

// Without a cache: the request list covers one contiguous run from offset,
// so every piece lands right behind the one before.
int readDirect(ImageHandle& image, unsigned char* buffer, uint64_t length, uint64_t offset,
               uint64_t* bytesRead) {
  ObjectTransfer api(image.server(), image.container());
  const auto requests = BlockMap::buildRequestList(offset, length, image.state.blockMap);
  const FetchResult done = fetchParts(api, image, requests, buffer, false);
  *bytesRead = done.filled;
  return done.rv;
}

// Fills one read cache window: the image bytes [start, start + length) into
// dest, one ranged download per data-object piece. Runs on the read-ahead
// workers as well as on the host's thread, each call on its own connection;
// it only reads the handle, which the cache's owner keeps alive and
// unchanged while fetches run.
FetchResult fetchWindow(ImageHandle& image, uint64_t start, uint64_t length,
                        unsigned char* dest) {
  ObjectTransfer api(image.server(), image.container());
  const auto requests = BlockMap::buildRequestList(start, length, image.state.blockMap);
  return fetchParts(api, image, requests, dest, true);
}

// The lines a read through the cache leaves. Without windows ahead they tell
// of the single window's refill; with windows ahead, of a read that stopped.
void logCachedRead(const ImageHandle& image, const ReadOutcome& out, uint64_t length,
                   uint64_t offset, bool windowsAhead) {
  const Log& log = *image.server()->log;
  const auto* session = image.session;
  if (windowsAhead) {
    // Which piece failed was logged by its fetch.
    if (out.rv != 0)
      log.logmsg(session, kError,
                 "Error: read of %llu bytes at offset %llu stopped after %llu bytes (rv = %d)",
                 u64(length), u64(offset), u64(out.got), out.rv);
    return;
  }
  if (!out.fetched) {
    if (out.rv == Codes::kNoMemory) {
      log.logmsg(session, kError,
                 "Error: failed to prepare the read cache of %llu bytes (rv = %d)",
                 u64(out.window), out.rv);
    } else if (out.rv == 0 && out.got < length) {
      log.logmsg(session, kProgress, "block list size = %d", 0);  // nothing below the end
    }
    return;
  }
  if (out.fetchRv == 0 && out.fetchedBytes == 0) {
    log.logmsg(session, kProgress, "block list size = %d", 0);  // a hole in the image
  } else if (out.servedFirst != 0) {
    log.logmsg(session, kProgress,
               "complete buffer not present in existing read buffer, read only %llu bytes",
               u64(out.servedFirst));
  }
}

// Through the read cache. With windows ahead, each fetch shares a lease on
// the server that this call took, so a server close waits for the windows
// still being fetched ahead after the call returned (the image handle's
// close waits for them anyway).
int readCached(ImageHandle& image, unsigned char* buffer, uint64_t length, uint64_t offset,
               uint64_t* bytesRead) {
  ReadCache& cache = image.state.readCache;
  const bool windowsAhead = cache.windowsAhead() > 0;
  ImageHandle* handle = &image;
  std::shared_ptr<HandleRegistry::Lease> lease;
  if (windowsAhead) {
    // Taken while this call holds its own lease: it never waits.
    lease = std::make_shared<HandleRegistry::Lease>(HandleRegistry::instance().acquire(
        image.server(), HandleKind::Server, HandleUse::Shared));
  }
  const ReadCache::Fetch fetch = [handle, lease](uint64_t start, uint64_t size,
                                                 unsigned char* dest) {
    if (lease && !*lease) return FetchResult{Codes::kInvalid, 0};
    return fetchWindow(*handle, start, size, dest);
  };
  const ReadOutcome out = cache.read(buffer, offset, length, imageEnd(image.state), fetch);
  *bytesRead = out.got;
  logCachedRead(image, out, length, offset, windowsAhead);
  return out.rv;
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
  if (!image.state.readCache.isEnabled()) return readDirect(image, buffer, length, offset, bytesRead);

  const int rv = readCached(image, buffer, length, offset, bytesRead);
  scope.setLeaveLine(formatText("leave stspi_read_image; (%d) download from Nimbulon",
                                static_cast<int>(downloadCount.load())));
  return rv;
}

}  // namespace Engine
}  // namespace Nimbulon
