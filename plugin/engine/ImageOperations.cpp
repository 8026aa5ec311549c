// Creating, opening and describing images, and the reference objects that an
// image writes under the images whose data it includes.
#include "engine/ImageOperations.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "cloud/ContainerOperations.h"
#include "cloud/ImageDeleter.h"
#include "cloud/ObjectTransfer.h"
#include "cloud/WriterChecks.h"
#include "common/StringUtil.h"
#include "common/WritePool.h"
#include "engine/EngineSupport.h"
#include "layout/StoreLayout.h"
#include "records/Codes.h"

namespace Nimbulon {

using Nimbulon::Common::BufferDigest;
using Nimbulon::Common::ImageDefinition;
using Nimbulon::Common::StringUtil;
using namespace Engine;

namespace {

// setFixedFields puts this value into both record types, after fillImageInfo has zeroed the
// record.
constexpr uint64_t kInfoConstant = 1024;
constexpr uint64_t kInfoRecordVersion = 11;

// Checks from the outside in, so a null at any level gives false. Callers dereference lsu->server
// and *server->log with no further test once this has passed.
bool canLog(const LsuHandle* lsu) { return lsu && lsu->server && lsu->server->log; }

// A fresh handle for an image of the storage unit, with all flags and
// counters at 0.
std::unique_ptr<ImageHandle> newHandle(const LsuHandle& lsu,
                                       std::unique_ptr<ImageDefinition> definition,
                                       uint32_t mode) {
  // Reads lsu.server without a check, so callers must have passed canLog first. The definition
  // moves into the handle and the caller's pointer is null afterwards.
  auto handle = std::make_unique<ImageHandle>();
  handle->lsu = lsu;
  handle->definition = std::move(definition);
  handle->session = lsu.server->hostSession;
  handle->openMode = mode;
  return handle;
}

int enableWritePool(ImageHandle& image) {
  const Settings& s = image.server()->settings;
  // The host's thread only copies bytes: the transport builds each data
  // object's MD5 while its body is sent.
  return image.state.writeBuffers.enable(image.session, s.writeBufferNum, s.writeBufferSize,
                                   BufferDigest::OnRequest);
}

// The read cache takes the buffer size first and the count second, the reverse of the write pool's
// enable call above.
int enableReadCache(ImageHandle& image) {
  const Settings& s = image.server()->settings;
  return image.state.readCache.enable(s.readBufferSize, s.readBufferNum);
}

// The fields that only one of the two information records has.
void setFixedFields(sts_image_info_v7_t& info) { info.hostConstant1024 = kInfoConstant; }
// The overload is picked at compile time from the record type that fillImageInfo is instantiated
// with, so a new record type needs its own overload here.
void setFixedFields(sts_image_info_v10_t& info) {
  info.recordVersion = kInfoRecordVersion;
  info.hostConstant1024 = kInfoConstant;
}

// 0 when the image is not deleted; 2060013 with an error line when it carries
// the deletion marker: the host deleted it, and what is left of it is kept
// only for the images that use its data. A metadata sub-image goes with its
// image's marker.
int refuseDeleted(const AnswerJudge& api, const Nimbulon::Common::Log& log,
                  const sts_session_def_v7_t* session, const std::string& container,
                  const std::string& base) {
  // For "img/sub" the find gives 3 and the owner is "img". Without a slash, find gives npos and
  // substr keeps the whole name.
  const std::string owner = base.substr(0, base.find('/'));
  ImageDeleter deleter(api.server());
  const ImageDeleter::MarkerLookup marker = deleter.hasDeletionMarker(container, owner);
  const int rv = marker.rv;
  // A failed look-up is passed on as an error and not taken as "no marker"; otherwise a deleted
  // image could be opened or described while the store is unreachable.
  if (rv != 0) {
    log.logmsg(session, kError,
               "Error: could not tell whether image %s is deleted (rv = %d)", owner.c_str(), rv);
    return rv;
  }
  if (!marker.present) return 0;
  log.logmsg(session, kError,
             "Error: image %s is deleted and waits only for the images that use its data "
             "(rv = %d)",
             owner.c_str(), Codes::kNotFound);
  return Codes::kNotFound;
}

// Both information records carry the same fields at different places.
template <typename Info>
int fillImageInfo(const char* entryName, const LsuHandle* lsu, const ImageDefinition& definition,
                  Info* info) {
  // Refused without a log line, since there may be no log to write to.
  if (!canLog(lsu) || !info) return Codes::kInvalid;
  ServerHandle* server = lsu->server;
  const auto& log = *server->log;
  const auto* session = server->hostSession;
  const ScopedEntryLog scope(&log, session, entryName);
  const std::string container = lsu->container();
  const std::string base = definition.getBaseName();
  ObjectTransfer api(server);
  ImageProperties properties;
  int rv = api.fetchImageProperties(container, base.c_str(), properties, false);
  // The marker is looked up only once the properties were read. A refusal here leaves two error
  // lines: the one from refuseDeleted and the general one below.
  if (rv == 0) rv = refuseDeleted(api, log, session, container, base);
  if (rv != 0) {
    log.logmsg(session, kError, "Error: failed to get metadata for image %s (rv = %d)",
               base.c_str(), rv);
    return rv;
  }
  // Nothing after this point returns an error, so a failed call never leaves a half-filled record.
  // The fixed fields must follow the memset or they would be wiped.
  std::memset(info, 0, sizeof(*info));
  setFixedFields(*info);
  info->size = properties.sizeBytes;
  info->def.saveas = properties.saveAs;
  info->def.flags = properties.flags;
  info->status = properties.status;
  // Each text field is passed with the size of its own array in the record, because the two record
  // types are filled by the same lines and sizeof follows the type in use.
  copyBounded(info->def.date, sizeof(info->def.date), properties.pxsDate);
  copyBounded(info->def.fulldate, sizeof(info->def.fulldate), properties.fullDate);
  copyBounded(info->def.policy, sizeof(info->def.policy), properties.policy);
  copyBounded(info->def.format, sizeof(info->def.format), properties.format);
  copyBounded(info->serverName, sizeof(info->serverName), server->serverName);
  copyBounded(info->def.basename, sizeof(info->def.basename), base);
  copyBounded(info->lsuName, sizeof(info->lsuName), container);
  return 0;
}

// The source image of a "#" entry: the text between "#" and the first "/".
std::string sourceOf(const std::string& blockName) {
  // For "#imgA/5" the slash is at 5, so four characters from position 1 give "imgA"; "#imgA"
  // without a slash gives the same. The first character is dropped unseen, and the name must not
  // be empty, since substr(1) would then throw.
  const size_t slash = blockName.find('/');
  return slash == std::string::npos ? blockName.substr(1) : blockName.substr(1, slash - 1);
}

}  // namespace

// The writer token is not set here; create_image adds it to the result before storing the
// properties.
ImageProperties imagePropertiesFor(const ImageDefinition& definition, uint64_t sizeBytes,
                                   uint32_t status) {
  ImageProperties p;
  p.stsImageVersion = 1;
  p.version = 11;
  p.sizeBytes = sizeBytes;
  p.saveAs = definition.getSaveAs();
  p.flags = definition.getFlags();
  p.status = status;
  p.pxsDate = definition.getDate();
  p.fullDate = definition.getFullDate();
  p.policy = definition.getPolicy();
  p.format = definition.getFormat();
  return p;
}

// Must name the same fields that imagePropertiesFor fills: a field added to one has to be added to
// the other.
ImagePropertiesMask definitionFieldsMask() {
  ImagePropertiesMask m;
  m.stsImageVersion = m.version = m.sizeBytes = m.saveAs = m.flags = m.status = 1;
  m.pxsDate = m.fullDate = m.policy = m.format = 1;
  return m;
}

// Runs every check and every local step before the one call that writes to the store, so a failure
// up to that point leaves no property object behind. The handle reaches the caller only after that
// write succeeded; on the earlier returns it is destroyed with its buffers.
int create_image(const LsuHandle* lsu, std::unique_ptr<ImageDefinition> definition,
                 uint32_t flags, std::unique_ptr<ImageHandle>* out) {
  // Leaves *out untouched, as out itself may be the null argument.
  if (!canLog(lsu) || !definition || !out) return Codes::kInvalid;
  *out = nullptr;
  ServerHandle* server = lsu->server;
  const auto& log = *server->log;
  const auto* session = server->hostSession;
  const ScopedEntryLog scope(&log, session, "create_image");
  const std::string container = lsu->container();
  // Held as a string of its own because the definition moves into the handle further down, while
  // the later log lines and the store calls still need the name.
  const std::string base = definition->getBaseName();
  if (!AnswerJudge::isValidImageName(base)) {
    log.logmsg(session, kError, "Error: invalid image name '%s' (rv = %d)", base.c_str(),
               Codes::kInvalid);
    return Codes::kInvalid;
  }

  ContainerOperations api(server);
  int rv = api.checkContainerTag(container);
  if (rv != 0) {
    log.logmsg(session, kError,
               "Container %s is not Quillon container or tag data error, fail to create image.",
               container.c_str());
    return rv;
  }

  ImageProperties existing;
  ObjectTransfer objects(server);
  rv = objects.fetchImageProperties(container, base.c_str(), existing, true);
  // A successful fetch is the failure case here. The log line shows the look-up's code, 0, while
  // the caller gets kExists.
  if (rv == 0) {
    log.logmsg(session, kError, "Error: Metadata already exists for image %s (rv = %d)",
               base.c_str(), 0);
    return Codes::kExists;
  }
  // Only the store's "not found" proves the name free. After any other
  // failure the image may exist: creating it would overwrite its property
  // object and then its data objects.
  if (rv != Codes::kNotFound) {
    log.logmsg(session, kError,
               "Error: could not learn whether image %s exists, fail to create image (rv = %d)",
               base.c_str(), rv);
    return rv;
  }
  log.logmsg(session, kProgress,
             "Metadata does not exists for image %s (rv = %d), good to create the image",
             base.c_str(), rv);

  // From here on the definition is reached only through the handle; the parameter is null.
  auto handle = newHandle(*lsu, std::move(definition), STS_OPEN_WRITE);
  handle->createdHere = true;
  // Done before the property object is stored, so that running out of buffers does not leave an
  // image in the store that nobody is writing.
  rv = enableWritePool(*handle);
  if (rv != 0) {
    log.logmsg(session, kError, "Error: failed to enable the write buffers of image %s (rv = %d)",
               base.c_str(), rv);
    return rv;
  }

  // The token that tells this writer's image from another's of the same
  // name: the store has no atomic create.
  handle->writerToken = StringUtil::randomHexToken(16);
  // An empty token could not tell this writer from another, so the creation stops before anything
  // is stored.
  if (handle->writerToken.empty()) {
    log.logmsg(session, kError,
               "Error: no random writer token could be had for image %s (rv = %d)",
               base.c_str(), Codes::kSystem);
    return Codes::kSystem;
  }
  // The image starts with size 0 and the creating status, since no data object has been written
  // yet.
  ImageProperties properties = imagePropertiesFor(*handle->definition, 0, kImageStatusCreating);
  properties.writer = handle->writerToken;
  ObjectTransfer imageApi(server, container);
  rv = imageApi.createImageProperties(container, base, properties);
  if (rv == Codes::kExists) {
    // A try of this very PUT that the transport sent again after a lost
    // answer finds its own object: the image is still this writer's.
    WriterChecks writer(server, container);
    // Only a confirmed match turns the result into success. If the token differs or the check
    // itself fails, rv stays kExists and the caller is told that the name is taken.
    if (writer.checkWriter(base, handle->writerToken) == 0) rv = 0;
  }
  if (rv != 0) {
    log.logmsg(session, kError,
               "Error: failed to set image properties for PXS image %s (rv = %d)", base.c_str(),
               rv);
    return rv;
  }
  *out = std::move(handle);
  return 0;
}

// Loads the block map first, then looks for the deletion marker, and sets up buffers last, because
// the choice of buffers depends on the map. A name without a block map therefore fails with the
// fetch's code before the marker is looked up.
int open_image(const LsuHandle* lsu, std::unique_ptr<ImageDefinition> definition, uint32_t mode,
               std::unique_ptr<ImageHandle>* out) {
  if (!canLog(lsu) || !definition || !out) return Codes::kInvalid;
  *out = nullptr;
  ServerHandle* server = lsu->server;
  const auto& log = *server->log;
  const auto* session = server->hostSession;
  const ScopedEntryLog scope(&log, session, "open_image");
  const std::string container = lsu->container();
  const std::string base = definition->getBaseName();
  if (!AnswerJudge::isValidImageName(base)) {
    log.logmsg(session, kError, "Error: invalid image name '%s' (rv = %d)", base.c_str(),
               Codes::kInvalid);
    return Codes::kInvalid;
  }

  auto handle = newHandle(*lsu, std::move(definition), mode);
  handle->text1 = "";
  ObjectTransfer api(server, container);
  ObjectTransfer::FetchedBlockMap stored;
  int rv = api.fetchBlockMap(container, base, stored);
  if (rv == 0) {
    // The map and its next number are taken over together: later data objects are numbered from
    // this counter, so it has to match the entries.
    handle->state.blockMap = std::move(stored.entries);
    handle->state.blockCounter = stored.nextNumber;
    handle->state.modified = 0;
  }
  if (rv != 0) {
    log.logmsg(session, kError, "Error: failed to get block map file for asset %s/%s (rv = %d)",
               container.c_str(), base.c_str(), rv);
    return rv;
  }
  // No further log line is needed, as refuseDeleted writes its own for both of its failures.
  rv = refuseDeleted(api, log, session, container, base);
  if (rv != 0) return rv;

  // A write open of an image that already has blocks matches neither branch: rv stays 0 and the
  // handle is returned without a write pool. The same holds for a mode that is neither read nor
  // write.
  if (mode == STS_OPEN_WRITE && handle->state.blockMap.empty()) {
    rv = enableWritePool(*handle);
  } else if (mode == STS_OPEN_READ) {
    rv = enableReadCache(*handle);
  }
  if (rv != 0) {
    log.logmsg(session, kError, "Error: failed to enable the buffers of image %s (rv = %d)",
               base.c_str(), rv);
    return rv;
  }
  *out = std::move(handle);
  return 0;
}

int get_image_prop_byname_v7(const LsuHandle* lsu, const ImageDefinition& definition,
                             sts_image_info_v7_t* info) {
  return fillImageInfo("get_image_prop_byname_v7", lsu, definition, info);
}

int get_image_prop_byname_v10(const LsuHandle* lsu, const ImageDefinition& definition,
                              sts_image_info_v10_t* info) {
  return fillImageInfo("get_image_prop_byname_v10", lsu, definition, info);
}

// Takes the list by value, so sorting it does not disturb the caller's block map order. The sorted
// list is walked once, and each run of entries with the same source becomes one upload.
int writeReferenceObjects(ImageHandle* destination, std::vector<image_block_desc_s> references) {
  if (!destination || !destination->server() || !destination->definition) return Codes::kInvalid;
  ServerHandle* server = destination->server();
  ObjectTransfer api(server);
  // Sorting by name brings all entries that begin with the same "#source/" together. Without it a
  // source could appear in two runs, and both would be uploaded under the same source and
  // destination names with only part of the entries each. The order is that of text, so "#A/10"
  // comes before "#A/2".
  std::stable_sort(references.begin(), references.end(),
                   [](const image_block_desc_s& a, const image_block_desc_s& b) {
                     return a.name < b.name;
                   });
  const std::string base = destination->baseName();
  const std::string container = destination->container();

  int firstFailure = 0;
  // Returns nothing on purpose: a failure is kept in firstFailure and the loop goes on to the next
  // source.
  auto upload = [&](const std::string& source, const std::vector<image_block_desc_s>& group) {
    const std::string text = StoreLayout::referenceText(base, group);
    const int rv = api.uploadReference(container, source, base, text.data(), text.size());
    if (rv != 0) {
      if (const auto* log = serverLog(server))
        log->logmsg(destination->session, kError,
                    "Error: failed to upload reference object %s for image %s (rv = %d)",
                    StoreLayout::referenceObjectName(source, base).c_str(), base.c_str(), rv);
      // Recorded whether or not a log was there to write to; later failures do not replace the
      // first code.
      if (firstFailure == 0) firstFailure = rv;
    }
  };

  std::vector<image_block_desc_s> group;
  std::string groupSource;
  for (const auto& entry : references) {
    const std::string source = sourceOf(entry.name);
    // With "#A/1", "#A/2", "#B/1" the change is seen at the third entry: the two entries of A are
    // uploaded, and B starts a new group.
    if (!group.empty() && source != groupSource) {
      upload(groupSource, group);
      group.clear();
    }
    if (group.empty()) groupSource = source;
    group.push_back(entry);
  }
  // The loop uploads a group only when the next source begins, so the last one is still waiting
  // here. With no references at all the group is empty, nothing is uploaded and the result is 0.
  if (!group.empty()) upload(groupSource, group);
  return firstFailure;
}

}  // namespace Nimbulon
