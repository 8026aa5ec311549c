// Inclusion: ranges of another image recorded as references to its data
// objects, without copying data.
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cloud/ImageDeleter.h"
#include "cloud/ObjectTransfer.h"
#include "common/BlockMap.h"
#include "common/WritePool.h"
#include "engine/EngineSupport.h"
#include "engine/ImagePaths.h"
#include "engine/InclusionSources.h"
#include "engine/ImageOperations.h"
#include "host/stspi.h"
#include "layout/StoreLayout.h"
#include "records/Codes.h"
#include "engine/ImageHandle.h"
#include "records/LsuHandle.h"

namespace Nimbulon {
namespace Engine {

using Nimbulon::Common::BlockMap;
using Nimbulon::Common::Log;
using Nimbulon::Common::WriteBuffer;

// --- inclusion ---

namespace {

// Refuses an inclusion the destination cannot take: an image open for
// reading, a source outside the destination's storage unit, or a range that
// runs past the largest image offset. A source range running past it is cut
// to what fits.
int checkInclusion(ImageHandle& destination, uint64_t destinationOffset, ImageHandle& source,
                   uint64_t sourceOffset, uint64_t& length, const Log& log) {
  const auto* session = destination.session;
  const std::string destinationBase = destination.baseName();
  const std::string sourceBase = source.baseName();
  if (destination.openMode == STS_OPEN_READ) {
    log.logmsg(session, kError,
               "Error: image %s is open for reading; inclusion refused (rv = %d)",
               destinationBase.c_str(), Codes::kInvalid);
    return Codes::kInvalid;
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
               destination.container().c_str(), Codes::kInvalid);
    return Codes::kInvalid;
  }
  if (length > kMaxU64 - sourceOffset) length = kMaxU64 - sourceOffset;
  if (length > kMaxU64 - destinationOffset) {
    log.logmsg(session, kError,
               "Error: inclusion of %llu bytes at offset %llu runs past the largest image offset "
               "(rv = %d)",
               u64(length), u64(destinationOffset), Codes::kInvalid);
    return Codes::kInvalid;
  }
  return 0;
}

// Brings both block maps up to date before the inclusion reads and extends
// them.
int settleBlockMaps(ImageHandle& destination, uint64_t destinationOffset, ImageHandle& source,
                    uint64_t length, const Log& log) {
  // The uploads running in the background are collected first, so that the
  // block maps hold what the one-buffer path would hold by now: the
  // destination's failed upload refuses the inclusion; the source's is left
  // for its own next call.
  if (isPipelined(destination) && collectUploads(destination, CollectMode::All, log) != 0)
    return reportUploadFailure(destination, "the inclusion", log);
  if (&source != &destination && isPipelined(source))
    collectUploads(source, CollectMode::All, log);

  // Bytes of the destination still in its write pool would be stored at close
  // and then win over the range included now; they are stored first.
  if (poolOverlaps(destination.state, destinationOffset, length)) {
    ObjectTransfer api(destination.server(), destination.container());
    const int rv = storeBuffers(api, destination, log);
    if (rv != 0) return rv;
  }
  return 0;
}

// The destination's new block map entries for the source range, and the
// images other than the destination whose data they name.
std::vector<image_block_desc_s> inclusionEntries(const ImageHandle& source,
                                                 const std::string& sourceBase,
                                                 const std::string& destinationBase,
                                                 uint64_t sourceOffset,
                                                 uint64_t destinationOffset, uint64_t length,
                                                 std::set<std::string>& holders) {
  const auto requests = BlockMap::buildRequestList(sourceOffset, length, source.state.blockMap);
  std::vector<image_block_desc_s> entries;
  uint64_t position = destinationOffset;
  for (const auto& r : requests) {
    image_block_desc_s entry;
    // A reference always names the image that holds the data, never one in
    // between; data of the destination itself stays an own block.
    entry.name = StoreLayout::isReferenceName(r.name)
                     ? r.name
                     : StoreLayout::referenceBlockName(sourceBase, r.name);
    std::string holder, leaf;
    if (StoreLayout::splitReferenceName(entry.name, holder, leaf)) {
      if (holder == destinationBase)
        entry.name = leaf;
      else
        holders.insert(holder);
    }
    entry.objectOffset = r.objectOffset;
    entry.imageOffset = position;
    entry.length = r.length;
    position += r.length;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Records the destination's use of each holder; refused while one of them is
// being deleted.
int recordInclusionSources(ImageHandle& destination, const std::string& destinationBase,
                           const std::set<std::string>& holders, const Log& log) {
  const ServerHandle& to = *destination.server();
  std::vector<StoredImage> used;
  for (const std::string& holder : holders)
    used.push_back(StoredImage{to.serverName, to.userName, destination.container(), holder});
  std::string beingDeleted;
  if (!InclusionSources::instance().addUses(&destination, destinationBase, used,
                                            &beingDeleted)) {
    log.logmsg(destination.session, kError,
               "Error: image %s is being deleted; its data cannot be included in image %s "
               "(rv = %d)",
               beingDeleted.c_str(), destinationBase.c_str(), kImageInUse);
    return kImageInUse;
  }
  return 0;
}

// Appends the entries to the destination's block map; returns the bytes they
// cover.
uint64_t appendInclusionEntries(ImageHandle& destination, const std::string& sourceBase,
                                std::vector<image_block_desc_s> entries) {
  uint64_t included = 0;
  if (!entries.empty()) destination.includedFrom.insert(sourceBase);
  for (auto& entry : entries) {
    const bool isReference = StoreLayout::isReferenceName(entry.name);
    included += entry.length;
    destination.state.blockMap.push_back(std::move(entry));
    destination.state.modified = 1;
    if (isReference) {
      destination.hasReferences = 1;
      destination.referencesConfirmed = false;
    }
    if (destination.state.blockCounter < std::numeric_limits<int32_t>::max())
      destination.state.blockCounter += 1;
  }
  return included;
}

}  // namespace

int includeInImage(ImageHandle& destination, uint64_t destinationOffset, ImageHandle& source,
                   uint64_t sourceOffset, uint64_t length, uint64_t* bytesIncluded) {
  const Log& log = *destination.server()->log;
  const auto* session = destination.session;
  const std::string destinationBase = destination.baseName();
  const std::string sourceBase = source.baseName();
  const ScopedEntryLog scope(&log, session, "stspi_include_in_image");
  log.logmsg(session, kProgress, "img_to=%s, offset_to=%llu", destinationBase.c_str(),
             u64(destinationOffset));
  log.logmsg(session, kProgress, "img_from=%s, offset_from=%llu", sourceBase.c_str(),
             u64(sourceOffset));
  *bytesIncluded = 0;
  int rv = checkInclusion(destination, destinationOffset, source, sourceOffset, length, log);
  if (rv != 0) return rv;
  rv = settleBlockMaps(destination, destinationOffset, source, length, log);
  if (rv != 0) return rv;

  std::set<std::string> holders;
  auto entries = inclusionEntries(source, sourceBase, destinationBase, sourceOffset,
                                  destinationOffset, length, holders);
  // The images that hold the data (a "#" entry of the source names a third
  // image) must stay until this destination's close has written its
  // references, and so must the image open as the source, even when its
  // range held nothing: the destination records its use of each first.
  if (sourceBase != destinationBase) holders.insert(sourceBase);
  rv = recordInclusionSources(destination, destinationBase, holders, log);
  if (rv != 0) return rv;

  *bytesIncluded = appendInclusionEntries(destination, sourceBase, std::move(entries));
  log.logmsg(session, kProgress, "len=%llu; bytes_included=%llu", u64(length),
             u64(*bytesIncluded));
  return 0;
}

// --- references at close ---

ReferencesStored storeReferences(ObjectTransfer& api, ImageHandle& image,
                                 std::vector<image_block_desc_s> references) {
  ReferencesStored stored;
  ImageDeleter deleter(api.server(), api.container());
  const Log& log = *image.server()->log;
  const auto* session = image.session;
  const std::string base = image.baseName();
  const std::string container = image.container();

  // The data objects that the image uses, per image that holds them.
  std::map<std::string, std::vector<std::string>> leavesBySource;
  for (const auto& entry : references) {
    std::string holder, leaf;
    if (!StoreLayout::splitReferenceName(entry.name, holder, leaf)) continue;
    auto& leaves = leavesBySource[holder];
    if (std::find(leaves.begin(), leaves.end(), leaf) == leaves.end()) leaves.push_back(leaf);
  }

  // What each reference object held before, so that a failed close can put
  // it back: a reopened image's stored block map still relies on it.
  struct Prior {
    bool exists = false;
    std::string body;
  };
  std::map<std::string, Prior> prior;
  for (const auto& source : leavesBySource) {
    Prior& p = prior[source.first];
    ImageDeleter::ReferenceFetch fetched = deleter.fetchReference(container, source.first, base);
    const int rv = fetched.rv;
    p.exists = fetched.body.has_value();
    if (p.exists) p.body = std::move(*fetched.body);
    if (rv != 0) {
      log.logmsg(session, kError,
                 "Error: failed to read reference object %s of image %s (rv = %d)",
                 StoreLayout::referenceObjectName(source.first, base).c_str(), base.c_str(), rv);
      stored.rv = rv;
      return stored;
    }
  }

  int rv = writeReferenceObjects(&image, std::move(references));
  if (rv == 0) {
    for (const auto& source : leavesBySource) {
      const bool isNew = !prior[source.first].exists;
      // A deletion marker of an image that holds data only through another
      // image's "#" entries is expected (a deleted image whose data live
      // images still use); the data objects themselves are checked.
      const bool markerMatters = image.includedFrom.count(source.first) != 0;
      rv = deleter.verifyInclusionSource(container, source.first, base, source.second,
                                         isNew && markerMatters);
      if (rv != 0) {
        log.logmsg(session, kError,
                   "Error: image %s includes data of image %s that is gone or cannot be "
                   "confirmed (rv = %d)",
                   base.c_str(), source.first.c_str(), rv);
        break;
      }
    }
  }
  if (rv == 0) return stored;

  // The image will not be stored: its references go back to what they were,
  // so that they keep no data alive for it and protect what they did before.
  for (const auto& source : leavesBySource) {
    const Prior& p = prior[source.first];
    const int undone =
        p.exists ? api.uploadReference(container, source.first, base, p.body.data(), p.body.size())
                 : deleter.removeReference(container, source.first, base);
    if (undone != 0) stored.withdrawn = false;
    if (undone != 0)
      log.logmsg(session, kError,
                 "Error: failed to withdraw reference object %s of image %s (rv = %d)",
                 StoreLayout::referenceObjectName(source.first, base).c_str(), base.c_str(),
                 undone);
  }
  stored.rv = rv;
  return stored;
}

}  // namespace Engine
}  // namespace Nimbulon
