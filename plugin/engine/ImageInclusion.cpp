// Inclusion: ranges of another image recorded as references to its data
// objects, without copying data.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cloud/NimbApi.h"
#include "common/BlockMap.h"
#include "common/BufferManager.h"
#include "engine/EngineSupport.h"
#include "engine/ImagePaths.h"
#include "host/stspi.h"
#include "layout/StoreLayout.h"
#include "records/ImageHandle.h"
#include "records/LsuHandle.h"

namespace Nimbulon {
namespace Engine {

using Quillon::Plugin::Common::BlockMap;
using Quillon::Plugin::Common::Log;
using Quillon::Plugin::Common::piBuffer_t;

// --- inclusion ---

int includeInImage(ImageHandle& destination, uint64_t destinationOffset, ImageHandle& source,
                   uint64_t sourceOffset, uint64_t length, uint64_t* bytesIncluded) {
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
  if (source.container() != destination.container() || from.serverName != to.serverName ||
      from.userName != to.userName) {
    log.logmsg(session, kError,
               "Error: image %s (container %s) is not in the storage unit of image %s "
               "(container %s); inclusion refused (rv = %d)",
               sourceBase.c_str(), source.container().c_str(), destinationBase.c_str(),
               destination.container().c_str(), STS_EINVAL);
    return leave(STS_EINVAL);
  }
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
    const int rv = storeBuffers(api, destination, log);
    if (rv != 0) return leave(rv);
  }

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
    std::string holder, leaf;
    if (StoreLayout::splitReferenceName(entry.name, holder, leaf) && holder == destinationBase)
      entry.name = leaf;
    entry.objectOffset = r.objectOffset;
    entry.imageOffset = position;
    entry.length = r.length;
    const bool isReference = StoreLayout::isReferenceName(entry.name);
    destination.blockMap.push_back(std::move(entry));
    destination.modified = 1;
    if (isReference) destination.hasReferences = 1;
    if (destination.blockCounter < std::numeric_limits<int32_t>::max())
      destination.blockCounter += 1;
    *bytesIncluded += r.length;
    position += r.length;
  }
  log.logmsg(session, kProgress, "len=%llu; bytes_included=%llu", u64(length),
             u64(*bytesIncluded));
  return leave(0);
}


}  // namespace Engine
}  // namespace Nimbulon
