// The image entry points: create, open, describe, list, write, read, include,
// close, the metadata sub-image and deletion. Each checks its arguments, runs
// behind the exception barrier and hands over to the working functions of
// ImageOperations.cpp and of the image paths (ImagePaths.h: write, read, inclusion);
// both host versions share one path through the ImageDefinition interface.
#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cloud/ContainerOperations.h"
#include "cloud/ImageDeleter.h"
#include "common/BlockMap.h"
#include "common/WritePool.h"
#include "common/ImageDefinition.h"
#include "engine/EngineSupport.h"
#include "engine/ImagePaths.h"
#include "engine/InclusionSources.h"
#include "engine/ImageOperations.h"
#include "engine/EntryPoints.h"
#include "layout/StoreLayout.h"
#include "records/Codes.h"
#include "records/HandleRegistry.h"
#include "engine/ImageHandle.h"
#include "records/LsuHandle.h"

namespace Nimbulon {
namespace {

using Nimbulon::Common::BlockMap;
using Nimbulon::Common::ImageDefinition;
using Nimbulon::Common::ImageDefinitionV10;
using Nimbulon::Common::Log;
using Nimbulon::Common::WriteBuffer;
using namespace Engine;

// Host images have plain base names; the metadata sub-image of an image is
// the one name with a "/" that the engine itself makes.
enum class NamePolicy { HostImage, SubImage };

// Maps a host record to the class that wraps it, which lets one template serve both host versions.
// The general form is left undefined, so using an entry template with any other record type does
// not compile.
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

// The entry templates bind a reference to the log right after this test, so each pointer on the
// way to it is checked, in this order.
bool lsuCanLog(const LsuHandle* lsu) { return lsu && lsu->server && lsu->server->log; }

// The barrier's context of a call on an open image.
EntryContext callOnImage(const char* entryName, const ImageHandle* image) {
  // Reads the server and session through image, so callers run imageUsable first.
  return callOn(entryName, image->server(), image->session);
}

// Checked before the barrier is entered, because the barrier's own context already needs the
// server, its log and the session. The definition is included as the working functions dereference
// it.
bool imageUsable(const ImageHandle* image) {
  return image && image->server() && image->server()->log && image->session &&
         image->definition;
}

// The first text field of an image definition that has no terminating zero
// within its width, or null. Such a record is refused as a whole: cutting
// the field would store another name or date than the host's.
template <typename Def>
const char* unterminatedField(const Def& def) {
  // strnlen returns the full width when it finds no zero, so equality means that the field is not
  // terminated. A text one character shorter than its field still fits. When several fields are
  // bad, the first in this order is the one reported.
  if (::strnlen(def.basename, sizeof(def.basename)) == sizeof(def.basename)) return "base name";
  if (::strnlen(def.date, sizeof(def.date)) == sizeof(def.date)) return "date";
  if (::strnlen(def.fulldate, sizeof(def.fulldate)) == sizeof(def.fulldate)) return "full date";
  if (::strnlen(def.policy, sizeof(def.policy)) == sizeof(def.policy)) return "policy";
  if (::strnlen(def.format, sizeof(def.format)) == sizeof(def.format)) return "format";
  return nullptr;
}

// 0 when every text field of the definition is terminated; otherwise
// 2060001 with a log line, before anything is sent to the store.
template <typename Def>
int checkDefinitionFields(const Log& log, const sts_session_def_v7_t* session, const Def& def) {
  // Runs before the definition is wrapped or its base name is taken, so that the later steps never
  // read text from a field without an end.
  const char* field = unterminatedField(def);
  if (field == nullptr) return 0;
  log.logmsg(session, kError,
             "Error: the image definition's %s field is not terminated within its width "
             "(rv = %d)",
             field, Codes::kInvalid);
  return Codes::kInvalid;
}

// 0 when the name may be used under the policy; otherwise 2060001 with a log
// line, before anything is sent to the store.
int checkImageName(const Log& log, const sts_session_def_v7_t* session, const std::string& name,
                   NamePolicy policy) {
  // The two policies use different validators, because the strict one refuses the slash that a
  // metadata sub-image carries in its name. Names that come from the host must use HostImage, or a
  // host could address a sub-image directly.
  const bool ok = policy == NamePolicy::HostImage ? StoreLayout::isValidBaseName(name)
                                                  : AnswerJudge::isValidImageName(name);
  if (ok) return 0;
  log.logmsg(session, kError,
             "Error: invalid image name '%s': a base name must not be empty or contain \"/\" "
             "(rv = %d)",
             name.c_str(), Codes::kInvalid);
  return Codes::kInvalid;
}

// --- creation, opening, description ---

// A new image handle goes to the host, adopted by the handle registry; with
// keep given (a metadata sub-image, which the host never sees) it goes there
// instead, unregistered.
int handOver(std::unique_ptr<ImageHandle> image, sts_image_handle_t* outImage,
             std::unique_ptr<ImageHandle>* keep) {
  // Ownership moves in either case. The registry owns an adopted image and the host gets just a
  // handle to it; with keep the caller owns the image and it ends with the caller's pointer.
  if (keep != nullptr)
    *keep = std::move(image);
  else
    *outImage = toHost(HandleRegistry::instance().adopt(std::move(image), HandleKind::Image));
  return 0;
}

// Shared by both host versions and by the metadata path. It takes no leases itself, so the caller
// must already hold the storage unit and its server. With keep given, *outImage stays null even on
// success, and the image is found in *keep.
template <typename Def>
sts_err_t createImageEntry(const char* entryName, sts_lsu_handle_t lsuHandle, const Def* def,
                           uint32_t flags, sts_image_handle_t* outImage, NamePolicy policy,
                           std::unique_ptr<ImageHandle>* keep = nullptr) {
  const LsuHandle* lsu = toLsu(lsuHandle);
  // These tests stand outside the barrier because the log and the session taken from the server
  // are what the barrier is built with.
  if (!lsuCanLog(lsu) || !def || !outImage) return Codes::kInvalid;
  const Log& log = *lsu->server->log;
  const auto* session = lsu->server->hostSession;
  return guarded(callOn(entryName, lsu->server, session), [&]() -> int {
    *outImage = nullptr;
    // Lives until the lambda returns, so the closing log line is written on each way out, an early
    // return included.
    const ScopedEntryLog scope(&log, session, entryName);
    int rv = checkDefinitionFields(log, session, *def);
    if (rv != 0) return rv;
    // Copies the host's record into an object of its own. It is made on the heap because the new
    // image takes it over and needs it beyond this call, when the host's record may be gone.
    auto definition = std::make_unique<typename DefinitionOf<Def>::type>(*def);
    rv = checkImageName(log, session, definition->getBaseName(), policy);
    if (rv == 0) {
      std::unique_ptr<ImageHandle> image;
      // The image is handed over on success alone; whatever a failed creation left in the local
      // pointer is destroyed here, and the host keeps a null handle.
      rv = create_image(lsu, std::move(definition), flags, &image);
      if (rv == 0) rv = handOver(std::move(image), outImage, keep);
    }
    return rv;
  });
}

// Follows the steps of createImageEntry, with the mode tested first so that a bad mode costs no
// further work. It writes no entry and leave lines of its own. Here too the caller holds the
// leases, and keep decides who owns the opened image.
template <typename Def>
sts_err_t openImageEntry(const char* entryName, sts_lsu_handle_t lsuHandle, const Def* def,
                         uint32_t mode, sts_image_handle_t* outImage, NamePolicy policy,
                         std::unique_ptr<ImageHandle>* keep = nullptr) {
  const LsuHandle* lsu = toLsu(lsuHandle);
  if (!lsuCanLog(lsu) || !def || !outImage) return Codes::kInvalid;
  const Log& log = *lsu->server->log;
  const auto* session = lsu->server->hostSession;
  return guarded(callOn(entryName, lsu->server, session), [&]() -> int {
    *outImage = nullptr;
    // The mode must equal one of the two values. They are not treated as bits, so a value that
    // combines them is refused.
    if (mode != STS_OPEN_READ && mode != STS_OPEN_WRITE) {
      log.logmsg(session, kError,
                 "Error: %s: open mode %u is neither %d (read) nor %d (write) (rv = %d)",
                 entryName, static_cast<unsigned>(mode), STS_OPEN_READ, STS_OPEN_WRITE,
                 Codes::kInvalid);
      return Codes::kInvalid;
    }
    int rv = checkDefinitionFields(log, session, *def);
    if (rv != 0) return rv;
    auto definition = std::make_unique<typename DefinitionOf<Def>::type>(*def);
    rv = checkImageName(log, session, definition->getBaseName(), policy);
    if (rv != 0) return rv;
    std::unique_ptr<ImageHandle> image;
    rv = open_image(lsu, std::move(definition), mode, &image);
    if (rv == 0) rv = handOver(std::move(image), outImage, keep);
    return rv;
  });
}

// The version-specific part is the fill function passed in; everything before it is common.
// Nothing is opened or registered, and the host's info record is left as it was when a check
// fails.
template <typename Def, typename Info, typename Fill>
sts_err_t imagePropByNameEntry(const char* entryName, sts_lsu_handle_t lsuHandle, const Def* def,
                               Info* info, Fill fill) {
  const LsuHandle* lsu = toLsu(lsuHandle);
  if (!lsuCanLog(lsu) || !def || !info) return Codes::kInvalid;
  const Log& log = *lsu->server->log;
  const auto* session = lsu->server->hostSession;
  return guarded(callOn(entryName, lsu->server, session), [&]() -> int {
    if (const int bad = checkDefinitionFields(log, session, *def)) return bad;
    // Lives on the stack, as the definition is needed just for the length of the fill call.
    const typename DefinitionOf<Def>::type definition(*def);
    const int rv = checkImageName(log, session, definition.getBaseName(), NamePolicy::HostImage);
    if (rv != 0) return rv;
    return fill(lsu, definition, info);
  });
}

// Uses the same fill functions as the look-up by name, fed with the storage unit and definition
// kept in the handle. The field and name checks are not repeated, because the definition passed
// them when the image was created or opened.
template <typename Info, typename Fill>
sts_err_t imagePropEntry(const char* entryName, sts_image_handle_t imageHandle, Info* info,
                         Fill fill) {
  const ImageHandle* image = toImage(imageHandle);
  if (!imageUsable(image) || !info) return Codes::kInvalid;
  return guarded(callOnImage(entryName, image),
                 [&]() -> int { return fill(&image->lsu, *image->definition, info); });
}

// --- listing ---

template <typename Def>
sts_err_t listImageEntry(const char* entryName, sts_image_list_handle_t listHandle,
                         Def* outDefinition) {
  // Each call delivers one name from the list that was fetched when it was opened, and no request
  // goes to the store.
  ImageListHandle* list = toImageList(listHandle);
  if (!list || !list->server || !list->server->log || !outDefinition) return Codes::kInvalid;
  const Log& log = *list->server->log;
  const auto* session = list->server->hostSession;
  return guarded(callOn(entryName, list->server, session), [&]() -> int {
    const ScopedEntryLog scope(&log, session, entryName);
    int rv = Codes::kNotFound;
    // The end of the list is reported as kNotFound, at once for an empty list and again for each
    // further call. With three names, the first three calls return 0 and the fourth kNotFound.
    if (list->cursor < list->names.size()) {
      const std::string& name = list->names[static_cast<size_t>(list->cursor)];
      // The base name is the one field filled in; the rest of the host's record stays as it was
      // passed.
      copyBounded(outDefinition->basename, sizeof(outDefinition->basename), name,
                  FieldTail::Zeroed);
      // Advanced after the copy, so a name is not counted as delivered before it is in the host's
      // record.
      ++list->cursor;
      log.logmsg(session, kProgress, "list image (%s)", name.c_str());
      rv = 0;
    }
    return rv;
  });
}

// --- metadata sub-image ---

sts_image_def_v7_t subImageDefinition(const ImageDefinition& parent) {
  // The parent is turned into a v7 record whichever version it was opened with, so the metadata
  // path needs one variant. Date, policy and the other fields stay the parent's; just the base
  // name is replaced.
  sts_image_def_v7_t def = parent.toV7();
  copyBounded(def.basename, sizeof(def.basename),
              StoreLayout::metadataImageName(parent.getBaseName()), FieldTail::Zeroed);
  return def;
}

// Closes a sub-image; its handle goes whatever the close returned: nothing
// of it may stay open between metadata calls.
int closeSubImage(std::unique_ptr<ImageHandle> sub) { return closeImage(*sub, 1).rv; }

// Opens or creates the sub-image, writes the piece and closes it again within one call. The entry
// point holds the parent for itself all that time, so two metadata calls on one image handle
// cannot interleave.
int writeImageMeta(ImageHandle& parent, const void* data, uint64_t length, uint64_t offset,
                   uint64_t* bytesWritten) {
  const Log& log = *parent.server()->log;
  const auto* session = parent.session;
  const ScopedEntryLog scope(
      &log, session,
      {formatText("entry stspi_write_image_meta: offset = %llu; length = %llu", u64(offset),
                  u64(length)),
       "leave stspi_write_image_meta"});
  *bytesWritten = 0;
  const sts_image_def_v7_t subDef = subImageDefinition(*parent.definition);
  log.logmsg(session, kProgress, "uploading metadata from incoming block to nimbulon server... at %s",
             subDef.basename);

  // The entry templates expect a host handle, so the parent's own storage unit is passed as one.
  // They are called directly, not through the exported functions, which would ask for leases
  // again. The names given to them serve the log.
  sts_lsu_handle_t lsu = toHost(&parent.lsu);
  sts_image_handle_t unused = nullptr;
  std::unique_ptr<ImageHandle> sub;
  int rv = createImageEntry("stspi_create_image_v9", lsu, &subDef, 0, &unused,
                            NamePolicy::SubImage, &sub);
  // Creation is tried first and "exists" taken as the sign to open. That needs no separate
  // look-up, between which and the creation the answer could change. Any other failure ends the
  // call with nothing open.
  if (rv == Codes::kExists) {
    log.logmsg(session, kProgress, "metadata sub-image already created, open image instead");
    rv = openImageEntry("stspi_open_image_v7", lsu, &subDef, STS_OPEN_WRITE, &unused,
                        NamePolicy::SubImage, &sub);
    if (rv != 0) {
      log.logmsg(session, kProgress, "open metadata sub-image failed (%d)", rv);
      return rv;
    }
  } else if (rv != 0) {
    log.logmsg(session, kProgress, "create metadata sub-image failed (%d)", rv);
    return rv;
  }

  uint64_t written = 0;
  // The close below follows whatever this returns, so a failed write does not leave the sub-image
  // open.
  rv = writeImage(*sub, static_cast<const unsigned char*>(data), length, offset, &written);
  const int closeRv = closeSubImage(std::move(sub));
  if (closeRv != 0) {
    log.logmsg(session, kProgress, "error closing metadata sub-image failed (%d)", closeRv);
    // The piece may only have been buffered: without a good close it is not
    // stored, so the write did not succeed.
    if (rv == 0) rv = closeRv;
  }
  // Until this point the host's count is 0, so any failure, including one in the close, reports
  // that nothing was written.
  if (rv == 0) *bytesWritten = length;
  return rv;
}

// Never creates the sub-image: for an image without metadata the code of the failed open goes back
// to the host, with a count of 0.
int readImageMeta(ImageHandle& parent, void* buffer, uint64_t length, uint64_t offset,
                  uint64_t* bytesRead) {
  const Log& log = *parent.server()->log;
  const auto* session = parent.session;
  const ScopedEntryLog scope(
      &log, session,
      {formatText("entry stspi_read_image_meta: offset = %llu; length = %llu", u64(offset),
                  u64(length)),
       "leave stspi_read_image_meta"});
  *bytesRead = 0;
  const sts_image_def_v7_t subDef = subImageDefinition(*parent.definition);
  sts_image_handle_t unused = nullptr;
  std::unique_ptr<ImageHandle> sub;
  int rv = openImageEntry("stspi_open_image_v7", toHost(&parent.lsu), &subDef, STS_OPEN_READ,
                          &unused, NamePolicy::SubImage, &sub);
  if (rv != 0) {
    log.logmsg(session, kProgress, "open metadata sub-image failed (%d)", rv);
    return rv;
  }
  log.logmsg(session, kProgress, "downloading image from nimbulon server...");
  // Fills the host's buffer and count directly, unlike the write path, which holds the count back
  // until the close.
  rv = readImage(*sub, static_cast<unsigned char*>(buffer), length, offset, bytesRead);
  if (rv != 0)
    log.logmsg(session, kError, "Error: failed to download file %s from path %s (rv = %d)",
               "metadata", "metadata", rv);
  // A failed close is logged but does not change the result, because the data is already in the
  // host's buffer. In the write path the same failure turns success into an error.
  const int closeRv = closeSubImage(std::move(sub));
  if (closeRv != 0)
    log.logmsg(session, kProgress, "error closing metadata sub-image failed (%d)", closeRv);
  return rv;
}

// --- deletion ---

template <typename Def>
sts_err_t deleteImageEntry(const char* entryName, sts_lsu_handle_t lsuHandle, const Def* def) {
  // Validates the record, registers the deletion with the inclusion register of this process, and
  // then lets ImageDeleter do the work. No wrapper object is made, as the base name is the one
  // thing needed from the record.
  const LsuHandle* lsu = toLsu(lsuHandle);
  if (!lsuCanLog(lsu) || !def) return Codes::kInvalid;
  const Log& log = *lsu->server->log;
  const auto* session = lsu->server->hostSession;
  return guarded(callOn(entryName, lsu->server, session), [&]() -> int {
    const ScopedEntryLog scope(&log, session, entryName);
    int rv = checkDefinitionFields(log, session, *def);
    if (rv != 0) return rv;
    const std::string base = boundedText(def->basename, sizeof(def->basename));
    rv = checkImageName(log, session, base, NamePolicy::HostImage);
    if (rv != 0) return rv;
    const std::string container = lsu->container();
    // An image whose data an open image of this process includes stays until
    // that image is closed: its close writes the references that keep the
    // data alive.
    const StoredImage stored{lsu->server->serverName, lsu->server->userName, container, base};
    // An empty answer means that the deletion is now registered and must be ended with endDelete.
    // With users in the answer the function returns before the guard below exists, so endDelete is
    // not called for a refused deletion.
    const std::vector<std::string> users = InclusionSources::instance().beginDelete(stored);
    if (!users.empty()) {
      std::string names;
      // Joins the names for the log: two users "a" and "b" give "a, b".
      for (const std::string& user : users) names += (names.empty() ? "" : ", ") + user;
      log.logmsg(session, kError,
                 "Error: image %s is not deleted: open image(s) %s include its data; delete it "
                 "after they are closed (rv = %d)",
                 base.c_str(), names.c_str(), kImageInUse);
      return kImageInUse;
    }
    // Ends the registration on each way out, also when deleteImage throws; otherwise the image
    // would stay marked as being deleted in this process. It refers to stored, which is declared
    // earlier and therefore destroyed later.
    struct EndDelete {
      const StoredImage& image;
      ~EndDelete() { InclusionSources::instance().endDelete(image); }
    } endDelete{stored};
    ImageDeleter api(lsu->server);
    rv = api.deleteImage(container, base);
    if (rv != 0)
      log.logmsg(session, kError, "Error: failed to delete image %s (rv = %d)", base.c_str(), rv);
    return rv;
  });
}

}  // namespace
}  // namespace Nimbulon

using namespace Nimbulon;
using Nimbulon::Engine::callOn;
using Nimbulon::Engine::kError;
using Nimbulon::Engine::kProgress;

namespace {

using Lease = HandleRegistry::Lease;

// The leases of a call on a storage unit: the handle and its server, both
// shared. Empty (the call is refused) when either is not open.
struct LsuUse {
  // Members are destroyed in reverse order, so the server's lease is given back before that of the
  // storage unit that points to it.
  Lease lsu;
  Lease server;
  explicit operator bool() const { return lsu && server; }
};
// The storage unit is leased first because its server pointer may be read only once the handle is
// known to be open. If the server cannot be leased, the first lease is given back at once and the
// result tests false.
LsuUse useLsu(const char* entryName, sts_lsu_handle_t handle) {
  LsuUse use;
  use.lsu = leaseFor(entryName, handle, HandleKind::Lsu, HandleUse::Shared);
  if (!use.lsu) return use;
  use.server = leaseFor(entryName, toLsu(handle)->server, HandleKind::Server, HandleUse::Shared);
  if (!use.server) use.lsu.release();
  return use;
}

// The leases of a call on an image (or image list): the handle for this call
// alone, then its server, shared.
struct ImageUse {
  Lease image;
  Lease server;
  explicit operator bool() const { return image && server; }
};
// Shared by images and image lists, which keep their server in different ways. The cast to Record
// relies on the lease having confirmed the kind, so kind and Record must belong together. The
// server is asked of the handle after it is leased, not before.
template <typename Record>
ImageUse useHandle(const char* entryName, const void* handle, HandleKind kind,
                   ServerHandle* (*serverOf)(const Record*)) {
  ImageUse use;
  use.image = leaseFor(entryName, handle, kind, HandleUse::Exclusive);
  if (!use.image) return use;
  use.server = leaseFor(entryName, serverOf(static_cast<const Record*>(handle)),
                        HandleKind::Server, HandleUse::Shared);
  if (!use.server) use.image.release();
  return use;
}
// These two give the method of one record and the field of the other the same function type, which
// useHandle takes as its argument.
ServerHandle* serverOfImage(const ImageHandle* image) { return image->server(); }
ServerHandle* serverOfList(const ImageListHandle* list) { return list->server; }
// The wrappers fix the pairing of record type and handle kind, so the entry points cannot mix them
// up.
ImageUse useImage(const char* entryName, sts_image_handle_t handle) {
  return useHandle<ImageHandle>(entryName, handle, HandleKind::Image, &serverOfImage);
}
ImageUse useImageList(const char* entryName, sts_image_list_handle_t handle) {
  return useHandle<ImageListHandle>(entryName, handle, HandleKind::ImageList, &serverOfList);
}


}  // namespace

extern "C" {

// The leases in use last until the function returns and so cover the whole creation. Null
// definitions and output pointers are refused in createImageEntry, after the leases are taken.
sts_err_t stspi_create_image_v9(sts_lsu_handle_t lsu, const sts_image_def_v7_t* definition,
                                uint32_t flags, sts_image_handle_t* outImage) {
  const LsuUse use = useLsu("stspi_create_image_v9", lsu);
  if (!use) return Codes::kInvalid;
  return createImageEntry("stspi_create_image_v9", lsu, definition, flags, outImage,
                                   NamePolicy::HostImage);
}

// Differs from the v9 call in the record type alone, which selects the ImageDefinitionV10 wrapper.
sts_err_t stspi_create_image_v10(sts_lsu_handle_t lsu, const sts_image_def_v10_t* definition,
                                 uint32_t flags, sts_image_handle_t* outImage) {
  const LsuUse use = useLsu("stspi_create_image_v10", lsu);
  if (!use) return Codes::kInvalid;
  return createImageEntry("stspi_create_image_v10", lsu, definition, flags, outImage,
                                   NamePolicy::HostImage);
}

// Host calls pass HostImage, so a name with a slash is refused and a metadata sub-image can be
// reached just through the metadata calls.
sts_err_t stspi_open_image_v7(sts_lsu_handle_t lsu, const sts_image_def_v7_t* definition,
                              uint32_t mode, sts_image_handle_t* outImage) {
  const LsuUse use = useLsu("stspi_open_image_v7", lsu);
  if (!use) return Codes::kInvalid;
  return openImageEntry("stspi_open_image_v7", lsu, definition, mode, outImage,
                                 NamePolicy::HostImage);
}

sts_err_t stspi_open_image_v10(sts_lsu_handle_t lsu, const sts_image_def_v10_t* definition,
                               uint32_t mode, sts_image_handle_t* outImage) {
  const LsuUse use = useLsu("stspi_open_image_v10", lsu);
  if (!use) return Codes::kInvalid;
  return openImageEntry("stspi_open_image_v10", lsu, definition, mode, outImage,
                                 NamePolicy::HostImage);
}

// Needs the image for itself although it reads properties, so it waits for a write or close on the
// same handle and does not run beside it.
sts_err_t stspi_get_image_prop_v7(sts_image_handle_t image, sts_image_info_v7_t* info) {
  const ImageUse use = useImage("stspi_get_image_prop_v7", image);
  if (!use) return Codes::kInvalid;
  return imagePropEntry("stspi_get_image_prop_v7", image, info, &get_image_prop_byname_v7);
}

sts_err_t stspi_get_image_prop_v10(sts_image_handle_t image, sts_image_info_v10_t* info) {
  const ImageUse use = useImage("stspi_get_image_prop_v10", image);
  if (!use) return Codes::kInvalid;
  return imagePropEntry("stspi_get_image_prop_v10", image, info, &get_image_prop_byname_v10);
}

// Works on a storage unit, whose lease is shared, so it can run beside other calls on the same
// unit.
sts_err_t stspi_get_image_prop_byname_v7(sts_lsu_handle_t lsu,
                                         const sts_image_def_v7_t* definition,
                                         sts_image_info_v7_t* info) {
  const LsuUse use = useLsu("stspi_get_image_prop_byname_v7", lsu);
  if (!use) return Codes::kInvalid;
  return imagePropByNameEntry("stspi_get_image_prop_byname_v7", lsu, definition, info,
                              &get_image_prop_byname_v7);
}

sts_err_t stspi_get_image_prop_byname_v10(sts_lsu_handle_t lsu,
                                          const sts_image_def_v10_t* definition,
                                          sts_image_info_v10_t* info) {
  const LsuUse use = useLsu("stspi_get_image_prop_byname_v10", lsu);
  if (!use) return Codes::kInvalid;
  return imagePropByNameEntry("stspi_get_image_prop_byname_v10", lsu, definition, info,
                              &get_image_prop_byname_v10);
}

sts_err_t stspi_open_image_list(sts_lsu_handle_t lsuHandle, uint32_t flags,
                                sts_image_list_handle_t* outList) {
  const LsuUse use = useLsu("stspi_open_image_list", lsuHandle);
  if (!use) return Codes::kInvalid;
  const LsuHandle* lsu = toLsu(lsuHandle);
  // The lease was granted for both the handle and its server, so lsu and lsu->server can be
  // followed here; the log and the output pointer still have to be tested.
  if (!lsu->server->log || !outList) return Codes::kInvalid;
  ServerHandle* server = lsu->server;
  const auto& log = *server->log;
  const auto* session = server->hostSession;
  return guarded(callOn("stspi_open_image_list", server, session), [&]() -> int {
    *outList = nullptr;
    const ScopedEntryLog scope(&log, session, "stspi_open_image_list");
    const std::string container = lsu->container();
    ContainerOperations api(server);
    std::vector<std::string> names;
    // All names are fetched now, and the later list calls walk this copy. Images created or
    // deleted after this point do not change the open list.
    const int rv = api.listImages(container, names);
    if (rv != 0) {
      log.logmsg(session, kError, "Error: failed to get list of images for lsu %s (rv = %d)",
                 container.c_str(), rv);
      return rv;
    }
    log.logmsg(session, kProgress, "Image count on lsu (%s) is %llu", container.c_str(),
               static_cast<unsigned long long>(names.size()));
    // The list is completed before the registry adopts it, so the host never gets a handle to a
    // half-filled one, and after any failure *outList stays null.
    auto list = std::make_unique<ImageListHandle>();
    // A plain pointer that does not keep the server open. That is why each list call leases the
    // server anew.
    list->server = server;
    list->names = std::move(names);
    list->cursor = 0;
    *outList = toHost(HandleRegistry::instance().adopt(std::move(list), HandleKind::ImageList));
    return 0;
  });
}

// The list is leased for this call alone, because delivering a name moves its cursor; two calls at
// once could otherwise return the same name.
sts_err_t stspi_list_image_v7(sts_image_list_handle_t list, sts_image_def_v7_t* outDefinition) {
  const ImageUse use = useImageList("stspi_list_image_v7", list);
  if (!use) return Codes::kInvalid;
  return listImageEntry("stspi_list_image_v7", list, outDefinition);
}

sts_err_t stspi_list_image_v10(sts_image_list_handle_t list,
                               sts_image_def_v10_t* outDefinition) {
  const ImageUse use = useImageList("stspi_list_image_v10", list);
  if (!use) return Codes::kInvalid;
  return listImageEntry("stspi_list_image_v10", list, outDefinition);
}

// Leases the list but not its server: nothing is sent to the store, so a list can still be closed
// after its server has gone.
sts_err_t stspi_close_image_list(sts_image_list_handle_t listHandle) {
  Lease lease =
      leaseFor("stspi_close_image_list", listHandle, HandleKind::ImageList, HandleUse::Exclusive);
  if (!lease) return Codes::kInvalid;
  // Takes the list out of the registry and frees it, so listHandle must not be used after this.
  lease.retire();
  return 0;
}

sts_err_t stspi_write_image(sts_image_handle_t imageHandle, uint64_t unused, const void* data,
                            uint64_t length, uint64_t offset, uint64_t* bytesWritten) {
  const ImageUse use = useImage("stspi_write_image", imageHandle);
  if (!use) return Codes::kInvalid;
  ImageHandle* image = toImage(imageHandle);
  // A null data pointer is accepted for a length of 0. The unused argument has no influence on the
  // call.
  if (!imageUsable(image) || !bytesWritten || (!data && length > 0)) return Codes::kInvalid;
  return guarded(callOnImage("stspi_write_image", image), [&]() -> int {
    return writeImage(*image, static_cast<const unsigned char*>(data), length, offset,
                      bytesWritten);
  });
}

sts_err_t stspi_read_image(sts_image_handle_t imageHandle, void* buffer, uint64_t length,
                           uint64_t offset, uint64_t* bytesRead) {
  const ImageUse use = useImage("stspi_read_image", imageHandle);
  if (!use) return Codes::kInvalid;
  ImageHandle* image = toImage(imageHandle);
  // The buffer must be given even for a length of 0, unlike the data of a write.
  if (!imageUsable(image) || !buffer || !bytesRead) return Codes::kInvalid;
  return guarded(callOnImage("stspi_read_image", image), [&]() -> int {
    // A read of an image being written sees what the one-buffer path would
    // have stored by now: the uploads still running are collected first (a
    // failed one is left for the next write, inclusion or close).
    if (isPipelined(*image)) collectUploads(*image, CollectMode::All, *image->server()->log);
    return readImage(*image, static_cast<unsigned char*>(buffer), length, offset, bytesRead);
  });
}

// A close that stores everything releases the handle and takes it out of the
// registry; one that fails while storing the block map or the properties
// keeps it registered, so the host may close it again. A second close of a
// released handle is refused without touching it.
sts_err_t stspi_close_image(sts_image_handle_t imageHandle, uint32_t closeFlag, uint32_t unused) {
  // The leases are taken singly and not through useImage, because useImage would just refuse the
  // call when the server is gone, while a close still has to get rid of the handle in that case.
  Lease imageLease =
      leaseFor("stspi_close_image", imageHandle, HandleKind::Image, HandleUse::Exclusive);
  if (!imageLease) return Codes::kInvalid;
  ImageHandle* image = toImage(imageHandle);
  Lease serverLease =
      leaseFor("stspi_close_image", image->server(), HandleKind::Server, HandleUse::Shared);
  if (!serverLease) {
    // The server was closed first: nothing can be stored any more, and no
    // later close could do better. The handle goes; the image keeps what the
    // store already has.
    InclusionSources::instance().release(image);
    // Must come after the release above: the register knows the image by its address, and retiring
    // first would leave it with an entry for a freed handle.
    imageLease.retire();
    return Codes::kInvalid;
  }
  if (!imageUsable(image)) return Codes::kInvalid;
  return guarded(callOnImage("stspi_close_image", image), [&]() -> int {
    const CloseOutcome closed = closeImage(*image, closeFlag);
    // Whether the handle goes depends on keepOpen and not on the code, so a close can fail and
    // still release it. The image pointer is dead after retire; the code returned next comes from
    // the local copy.
    if (!closed.keepOpen) imageLease.retire();
    return closed.rv;
  });
}

sts_err_t stspi_include_in_image(sts_image_handle_t destinationHandle, uint64_t destinationOffset,
                                 sts_image_handle_t sourceHandle, uint64_t sourceOffset,
                                 uint64_t length, uint64_t* bytesIncluded) {
  // Two handles are leased in address order, so two inclusions between the
  // same pair in opposite directions cannot wait on each other.
  const char* entry = "stspi_include_in_image";
  // Both leases are declared out here so that they last to the end of the call, whichever branch
  // below fills them. With one handle on both sides, second stays empty.
  ImageUse first;
  ImageUse second;
  // An image may include from itself. Its handle is then leased once, because a second exclusive
  // lease would wait for the first, held by this same call.
  if (destinationHandle == sourceHandle) {
    first = useImage(entry, destinationHandle);
    if (!first) return Codes::kInvalid;
  } else {
    // std::less orders unrelated pointers consistently, which the plain < operator does not
    // promise. For handles at 0x1000 and 0x2000 the one at 0x1000 is leased first, whichever of
    // them is the destination.
    const bool destinationFirst = std::less<const void*>()(destinationHandle, sourceHandle);
    first = useImage(entry, destinationFirst ? destinationHandle : sourceHandle);
    if (!first) return Codes::kInvalid;
    second = useImage(entry, destinationFirst ? sourceHandle : destinationHandle);
    if (!second) return Codes::kInvalid;
  }
  ImageHandle* destination = toImage(destinationHandle);
  ImageHandle* source = toImage(sourceHandle);
  // The source is held to less than the destination: its session and log are not tested, because
  // the barrier logs through the destination.
  if (!imageUsable(destination) || !source->server() || !source->definition || !bytesIncluded)
    return Codes::kInvalid;
  return guarded(callOnImage("stspi_include_in_image", destination), [&]() -> int {
    return includeInImage(*destination, destinationOffset, *source, sourceOffset, length,
                          bytesIncluded);
  });
}

// The lease is on the parent image; the sub-image is opened and closed inside writeImageMeta and
// has no handle of its own in the registry. Data must be given even for a length of 0, unlike in
// stspi_write_image.
sts_err_t stspi_write_image_meta(sts_image_handle_t imageHandle, const void* data,
                                 uint64_t length, uint64_t offset, uint64_t* bytesWritten) {
  const ImageUse use = useImage("stspi_write_image_meta", imageHandle);
  if (!use) return Codes::kInvalid;
  ImageHandle* image = toImage(imageHandle);
  if (!imageUsable(image) || !data || !bytesWritten) return Codes::kInvalid;
  return guarded(callOnImage("stspi_write_image_meta", image), [&]() -> int {
    return writeImageMeta(*image, data, length, offset, bytesWritten);
  });
}

// Also holds the parent for this call alone, so it cannot see the sub-image halfway through a
// metadata write made on the same handle.
sts_err_t stspi_read_image_meta(sts_image_handle_t imageHandle, void* buffer, uint64_t length,
                                uint64_t offset, uint64_t* bytesRead) {
  const ImageUse use = useImage("stspi_read_image_meta", imageHandle);
  if (!use) return Codes::kInvalid;
  ImageHandle* image = toImage(imageHandle);
  if (!imageUsable(image) || !buffer || !bytesRead) return Codes::kInvalid;
  return guarded(callOnImage("stspi_read_image_meta", image), [&]() -> int {
    return readImageMeta(*image, buffer, length, offset, bytesRead);
  });
}

// The flags have no effect on the deletion. The image is named by its definition and needs no open
// handle; open images that include its data are found through the inclusion register in
// deleteImageEntry.
sts_err_t stspi_delete_image_v9(sts_lsu_handle_t lsu, const sts_image_def_v7_t* definition,
                                uint32_t flags) {
  const LsuUse use = useLsu("stspi_delete_image_v9", lsu);
  if (!use) return Codes::kInvalid;
  return deleteImageEntry("stspi_delete_image_v9", lsu, definition);
}

sts_err_t stspi_delete_image_v10(sts_lsu_handle_t lsu, const sts_image_def_v10_t* definition,
                                 uint32_t flags) {
  const LsuUse use = useLsu("stspi_delete_image_v10", lsu);
  if (!use) return Codes::kInvalid;
  return deleteImageEntry("stspi_delete_image_v10", lsu, definition);
}

}  // extern "C"
