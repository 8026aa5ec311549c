// The read path: ranged downloads of the pieces that hold a range, straight
// into the host's buffer or through the read cache.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cloud/ObjectTransfer.h"
#include "common/BlockMap.h"
#include "common/BufferManager.h"
#include "engine/EngineSupport.h"
#include "engine/ImagePaths.h"
#include "host/stspi.h"
#include "records/ImageHandle.h"
#include "records/LsuHandle.h"

namespace Nimbulon {
namespace Engine {

using Quillon::Plugin::Common::BlockMap;
using Quillon::Plugin::Common::Log;
using Quillon::Plugin::Common::WriteBuffer;

// Successful downloads into read caches, over all images; for log lines only.
std::atomic<uint32_t> downloadCount{0};

// --- reading ---

int readImage(ImageHandle& image, unsigned char* buffer, uint64_t length, uint64_t offset,
              uint64_t* bytesRead) {
  const Log& log = *image.server()->log;
  const auto* session = image.session;
  ScopedEntryLog scope(&log, session,
                       {formatText("entry stspi_read_image: offset = %llu; length = %llu",
                                   u64(offset), u64(length)),
                        "leave stspi_read_image"});
  *bytesRead = 0;
  const std::string base = image.baseName();
  if (length > kMaxU64 - offset) length = kMaxU64 - offset;  // nothing lies beyond
  if (length == 0) return 0;
  ObjectTransfer api(image.server(), image.container());
  auto& cache = image.readBuffers;

  if (!cache.isReadEnabled()) {
    // The request list covers one contiguous run from offset, so every piece
    // lands right behind the one before.
    const auto requests = BlockMap::buildRequestList(offset, length, image.blockMap);
    unsigned char* dest = buffer;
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
        return rv;
      }
      dest += r.length;
      *bytesRead += r.length;
    }
    return 0;
  }

  auto leaveCached = [&](int rv) {
    scope.setLeaveLine(formatText("leave stspi_read_image; (%d) download from Nimbulon",
                                  static_cast<int>(downloadCount.load())));
    return rv;
  };
  uint64_t got = 0;
  if (cache.readCached(buffer, offset, length, &got) == 0) {
    *bytesRead = got;
    return leaveCached(0);
  }

  // A miss: refill from the first byte not served, for at least what the
  // read still needs; a read that was partly served also looks a whole cache
  // size ahead.
  const uint64_t refillStart = offset + got;
  const uint64_t need = length - got;
  const uint64_t cacheSize = cache.cacheSize();
  uint64_t refillSize = got != 0 ? need + std::min(cacheSize, kMaxU64 - need)
                                 : std::max(cacheSize, need);
  *bytesRead = got;
  // Nothing is downloaded past the image's last byte.
  const int lastIndex = BlockMap::findLastBlock(image.blockMap);
  const uint64_t imageEnd =
      lastIndex < 0 ? 0
                    : image.blockMap[static_cast<size_t>(lastIndex)].imageOffset +
                          image.blockMap[static_cast<size_t>(lastIndex)].length;
  if (refillStart >= imageEnd) {
    log.logmsg(session, kProgress, "block list size = %d", 0);
    return leaveCached(0);
  }
  refillSize = std::min(refillSize, imageEnd - refillStart);

  int rv = cache.initializeBuffer(refillSize, refillStart);
  if (rv != 0) {
    log.logmsg(session, kError, "Error: failed to prepare the read cache of %llu bytes (rv = %d)",
               u64(refillSize), rv);
    return leaveCached(rv);
  }
  const auto requests = BlockMap::buildRequestList(refillStart, refillSize, image.blockMap);
  if (requests.empty()) {
    log.logmsg(session, kProgress, "block list size = %d", 0);
    return leaveCached(0);
  }
  int failure = 0;
  uint64_t filled = 0;
  for (const auto& r : requests) {
    log.logmsg(session, kProgress, "downloading image from Nimbulon server...");
    rv = withReauth(api, [&] {
      return api.downloadRange(&image, r.name.c_str(), nullptr, r.objectOffset, r.length, filled,
                               true);
    });
    if (rv != 0) {
      log.logmsg(session, kError,
                 "Error: failed to download asset part %s from asset %s (rv = %d)",
                 r.name.c_str(), r.name.c_str(), rv);
      failure = rv;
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
    cache.readCached(buffer + got, refillStart, need, &more);
    *bytesRead += more;
  } else {
    cache.readCached(buffer, offset, length, &got);
    *bytesRead = got;
  }
  // A read cut short by a failed download reports the failure; one that only
  // lost part of the look-ahead delivered everything it was asked for.
  return leaveCached(*bytesRead == length ? 0 : failure);
}


}  // namespace Engine
}  // namespace Nimbulon
