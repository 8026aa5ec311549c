// Pipelined writes (WRITE_BUFFER_NUM above 1): a finished buffer becomes a
// data object on a connection of its own, as a job of the WorkerPool, while the
// host fills the next buffer. Object numbers are given out when a buffer is
// handed over, in image order, and block map entries are recorded in the
// same order when the uploads are collected, whatever order they end in; so
// the stored form is the one the one-buffer path stores.
//
// A failed upload cannot be reported by the write that handed its buffer
// over (that write has returned): it is recorded on the image, and every
// later write, inclusion and close of the image reports it. Nothing more of
// the image is stored after it: its close stores neither block map nor
// properties.
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/ObjectTransfer.h"
#include "cloud/WriterChecks.h"
#include "common/BlockMap.h"
#include "common/WritePool.h"
#include "engine/EngineSupport.h"
#include "engine/ImagePaths.h"
#include "layout/StoreLayout.h"
#include "records/Codes.h"
#include "records/HandleRegistry.h"
#include "engine/ImageHandle.h"

namespace Nimbulon {
namespace Engine {

using Nimbulon::Common::BlockMap;
using Nimbulon::Common::FinishedUpload;
using Nimbulon::Common::Log;
using Nimbulon::Common::WriteBuffer;

bool isPipelined(const ImageHandle& image) {
  return image.state.writeBuffers.isEnabled() && image.state.writeBuffers.bufferCount() > 1;
}

namespace {

// Records what one collected upload did: its block map entry, or the image's
// failure (the first one counts; later uploads of a failed image are only
// given back).
void recordUpload(ImageHandle& image, const FinishedUpload& done, const Log& log) {
  const std::string leaf = StoreLayout::dataObjectLeaf(static_cast<int32_t>(done.tag));
  std::shared_ptr<std::string> sent;
  const auto pending = image.state.pendingDigests.find(static_cast<int32_t>(done.tag));
  if (pending != image.state.pendingDigests.end()) {
    sent = pending->second;
    image.state.pendingDigests.erase(pending);
  }
  if (done.result != 0) {
    if (image.state.uploadFailure != 0) return;
    image.state.uploadFailure = done.result;
    image.state.uploadFailureCause =
        formatText("the upload of data object %s of image %s (image offset %llu, %llu bytes) "
                   "failed",
                   leaf.c_str(), image.baseName().c_str(), u64(done.imageOffset),
                   u64(done.length));
    log.logmsg(image.session, kError, "Error: %s (rv = %d)", image.state.uploadFailureCause.c_str(),
               done.result);
    return;
  }
  if (image.state.uploadFailure != 0) return;
  if (!image.writerToken.empty() && sent) image.state.sentDigests[leaf] = *sent;
  recordDataObject(image.state, image_block_desc_s{leaf, done.imageOffset, 0, done.length});
  log.logmsg(image.session, kProgress,
             "data object %s stored (image offset %llu), uploads still running: %d", leaf.c_str(),
             u64(done.imageOffset), static_cast<int>(image.state.writeBuffers.uploadsRunning()));
}

// Hands one buffer being filled to an upload of its own.
int startUpload(ImageHandle& image, WriteBuffer* buffer, const Log& log) {
  auto& pool = image.state.writeBuffers;
  const auto* session = image.session;
  const std::string base = image.baseName();
  if (image.state.blockCounter < 0 || image.state.blockCounter == INT32_MAX) {
    log.logmsg(session, kError,
               "Error: no data object number left for image %s (counter %d) (rv = %d)",
               base.c_str(), image.state.blockCounter, Codes::kInvalid);
    return Codes::kInvalid;
  }
  ServerHandle* server = image.server();
  // The upload keeps the server open until it ends: a server close waits
  // for it as for any call on the server.
  auto serverLease = std::make_shared<HandleRegistry::Lease>(
      HandleRegistry::instance().acquire(server, HandleKind::Server, HandleUse::Shared));
  if (!*serverLease) {
    log.logmsg(session, kError,
               "Error: the server of image %s is closed; upload refused (rv = %d)", base.c_str(),
               Codes::kInvalid);
    return Codes::kInvalid;
  }
  const int32_t number = image.state.blockCounter;
  const std::string container = image.container();
  const unsigned char* data = buffer->data;
  const uint64_t imageOffset = buffer->imageOffset;
  const uint64_t length = buffer->length;
  // The upload job checks the writer token; the MD5 of what it sent
  // comes back in `sent`, read once the upload is collected.
  const std::string token = image.writerToken;
  auto sent = std::make_shared<std::string>();
  log.logmsg(session, kProgress,
             "uploading data object %s of image %s (image offset %llu, %llu bytes) on a "
             "connection of its own, uploads running: %d",
             StoreLayout::dataObjectLeaf(number).c_str(), base.c_str(), u64(buffer->imageOffset),
             u64(length), static_cast<int>(pool.uploadsRunning() + 1));
  try {
    image.state.pendingDigests[number] = sent;
  } catch (const std::bad_alloc&) {
    return Codes::kNoMemory;
  }
  const int rv = pool.startUpload(buffer, number, [=]() -> int {
    const std::shared_ptr<HandleRegistry::Lease> keep = serverLease;
    // Nothing is stored under a name that another writer has taken.
    if (!token.empty()) {
      WriterChecks writer(server, container);
      const int owned = writer.checkWriter(base, token);
      if (owned != 0) return owned;
    }
    // The transport builds the body's MD5 while it is sent and compares it
    // with the store's.
    ObjectTransfer api(server, container);
    ObjectTransfer::StoredObject stored;
    const int uploaded =
        api.uploadDataObject(container, base, number, imageOffset, data, length, stored);
    if (uploaded == 0) *sent = stored.sentMd5;
    return uploaded;
  });
  if (rv != 0) {
    image.state.pendingDigests.erase(number);
    log.logmsg(session, kError, "Error: no upload of image %s could be started (rv = %d)",
               base.c_str(), rv);
    return rv;
  }
  image.state.blockCounter += 1;
  return 0;
}

}  // namespace

// Hands over every buffer that no further byte can join: each but the one
// started last, and that one too when it is full or when lastToo.
int startFinishedUploads(ImageHandle& image, bool lastToo, const Log& log) {
  std::vector<WriteBuffer*> filling = image.state.writeBuffers.getBufList();
  for (size_t i = 0; i < filling.size(); ++i) {
    WriteBuffer* buffer = filling[i];
    const bool last = i + 1 == filling.size();
    if (last && !lastToo && buffer->length < buffer->capacity) break;
    if (buffer->length == 0) {
      image.state.writeBuffers.freeBuf(buffer);
      continue;
    }
    const int rv = startUpload(image, buffer, log);
    if (rv != 0) return rv;
  }
  return 0;
}

int collectUploads(ImageHandle& image, CollectMode mode, const Log& log) {
  auto& pool = image.state.writeBuffers;
  while (pool.uploadsRunning() > 0) {
    if (mode == CollectMode::Ended && !pool.oldestUploadEnded()) break;
    FinishedUpload done;
    pool.collectOldest(&done);
    recordUpload(image, done, log);
    if (mode == CollectMode::One) mode = CollectMode::Ended;
  }
  return image.state.uploadFailure;
}

int reportUploadFailure(const ImageHandle& image, const char* refused, const Log& log) {
  log.logmsg(image.session, kError, "Error: %s is refused: %s earlier (rv = %d)", refused,
             image.state.uploadFailureCause.c_str(), image.state.uploadFailure);
  return image.state.uploadFailure;
}

}  // namespace Engine
}  // namespace Nimbulon
