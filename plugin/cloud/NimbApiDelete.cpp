// NimbApi: deleting an image. Data objects that other images still use (as
// their reference objects say) survive until their last user is deleted.
#include <memory>

#include "cloud/NimbApi.h"
#include "cloud/NimbXmlParser.h"
#include "records/Codes.h"
#include "transport/NimbRestRequest.h"

namespace Nimbulon {

using Quillon::Plugin::Common::ImageDefinition;
using Quillon::Plugin::Nimbulon::NimbXmlParser;
using namespace Codes;

namespace {

// The part of a listed name after its image's prefix: "REFERENCES/A" for
// X/REFERENCES/A. The image name itself may hold a "/" (a metadata
// sub-image), so the prefix is cut as a whole when it is there.
std::string leafAfterImage(const std::string& name, const std::string& image) {
  // With image M/S and name M/S/REFERENCES/A the whole prefix M/S/ is cut and REFERENCES/A is
  // left. Cutting at the first slash would give S/REFERENCES/A, which is not a leaf of that image.
  const std::string prefix = image + "/";
  if (name.compare(0, prefix.size(), prefix) == 0) return name.substr(prefix.size());
  // Fallback for a name that does not start with the image: cut at the first slash, or return an
  // empty string when there is none.
  const size_t slash = name.find('/');
  return slash == std::string::npos ? std::string() : name.substr(slash + 1);
}

}  // namespace

// Appends the full names of the objects under the image's references prefix, page by page, without
// clearing the vector first. A stopAt of 0 reads to the end; otherwise reading ends after the page
// that reaches the limit, so the result can hold more than stopAt names. A nonzero return can
// leave names from earlier pages in the vector, so callers check the code before they use it.
int NimbApi::listReferences(const std::string& container, const std::string& image,
                            size_t stopAt, std::vector<std::string>& references) {
  log_.logmsg(hostSession_, SEV_PROGRESS, "Check if you find references ... ");
  const std::string prefix = StoreLayout::referencesPrefix(image);
  std::string marker;
  for (;;) {
    std::string body;
    int32_t status = 0;
    int result;
    {
      // Each page gets its own request object, and the inner scope destroys it before the reply is
      // examined.
      NimbRestRequest request(server_);
      result = request.listObjects(container.c_str(), marker, std::string(), prefix, body, status);
    }
    if (result != 0 || status != 200) {
      const bool noContent = result == 0 && status == 204;
      const int code = noContent ? mapServerError(body.c_str(), &status)
                                 : mapUnexpected(body.c_str(), &status);
      log_.logmsg(hostSession_, SEV_ERROR, "List object failed, HTTP code %d, returning(%d) .... ",
                  status, code);
      return code;  // 0 for a 204: the store holds no (more) such objects
    }
    NimbXmlParser parser(hostSession_);
    if (const int rv = parseListingPage("list objects", body, status, parser)) return rv;
    std::vector<std::string> page;
    const int code = parser.getObjectList(page);
    if (code != 0 || page.empty()) {
      log_.logmsg(hostSession_, SEV_ERROR, "list objects received success, HTTP code %d.", status);
      log_.logmsg(hostSession_, SEV_ERROR, "But server response did not include object list: %s.",
                  hideSecrets(body).c_str());
      // An unreadable page may hide references: the caller must not delete.
      return code;
    }
    // A full page is taken to mean that more may follow, and its last name becomes the marker for
    // the next request. When the total is an exact multiple of the page size, one extra request is
    // made, and a 204 reply to it ends the listing with code 0.
    const bool more = page.size() == StoreLayout::kListingPageSize;
    if (more) marker = page.back();
    log_.logmsg(hostSession_, SEV_PROGRESS, "retrieved object list successfully, HTTP code %d.",
                status);
    for (const std::string& name : page) {
      log_.logmsg(hostSession_, SEV_PROGRESS,
                  "Adding reference object from Nimbulon object... (%s)", name.c_str());
      references.push_back(name);
    }
    if (!more || (stopAt > 0 && references.size() >= stopAt)) return 0;
  }
}

// Works in three stages: list who references X, release X's hold on the images whose blocks it
// uses, then remove X itself. An X without references is deleted whole. An X with references loses
// just the blocks that no reference file names, and gets a deletion marker so that
// finishDeferredDelete can remove more when its users are deleted later. Failures after the block
// map step are logged and the function still returns 0, so 0 does not prove that every object is
// gone.
int NimbApi::deleteImage(const std::string& container, const std::string& imageName,
                         ImageDefinition* imageDefinition, const LsuHandle& lsu) {
  if (!server_) return kInvalid;
  const int rv = checkImageName(imageName, "deleteImage");
  if (rv != 0) return rv;
  const std::string& x = imageName;

  // A handle of X prepared as for reading, only to load its block map.
  auto handle = std::make_unique<ImageHandle>();
  handle->lsu = lsu;
  // Without a caller's definition a zeroed one is used. In both cases the base name is set to X on
  // the handle's own definition object.
  handle->definition = imageDefinition
                           ? std::make_unique<ImageDefinition>(imageDefinition->toV7())
                           : std::make_unique<ImageDefinition>(sts_image_def_v7_t{});
  handle->definition->setBaseName(x);
  handle->session = server_->hostSession;
  handle->writeBuffers.enable(server_->hostSession, server_->writeBufferNum,
                              server_->writeBufferSize, 0);
  handle->readBuffers.enable(server_->hostSession, 0, 0, server_->readBufferSize);

  // The listing comes before any delete, because its result decides whether X may be removed
  // whole. A stopAt of 0 asks for the full list, which the counting below needs.
  std::vector<std::string> references;
  const int listed = listReferences(container, x, 0, references);
  if (listed != 0) return listed;  // nothing deleted

  // At the limit the delete is skipped but reported as success: X, its blocks and its references
  // on other images all stay as they are.
  if (references.size() >= StoreLayout::kMaxReferences) {
    log_.logmsg(hostSession_, SEV_WARNING,
                "Target image(%s) is too heavily referenced, skipping delete", x.c_str());
    return 0;
  }
  const bool referenced = !references.empty();

  const int fetched = fetchBlockMap(handle.get(), container);
  if (fetched != 0) {
    log_.logmsg(hostSession_, SEV_ERROR, "Error: failed to download block map file  (rv = %d)",
                fetched);
    // With the map emptied, the loops over it do nothing and no other image is touched. An
    // unreferenced X is still removed, since that works by name prefix. For a referenced X the
    // counts then come from reference files alone, start at 1, and so no block of it is deleted.
    handle->blockMap.clear();
  }

  // The block map is split in two: entries that point into other images yield the image names to
  // release, and the rest are X's own blocks, entered with count 0 because X's own use does not
  // count.
  std::vector<std::string> referencedImages;
  std::vector<ReferenceCount> counts;
  for (const image_block_desc_s& entry : handle->blockMap) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "block name (%s)", entry.name.c_str());
    if (StoreLayout::isReferenceName(entry.name)) {
      std::string image, leaf;
      // The image name taken from the entry is used below to build names of objects to delete, so
      // an entry that does not split or gives an invalid name is skipped.
      if (!StoreLayout::splitReferenceName(entry.name, image, leaf) || !isValidImageName(image)) {
        log_.logmsg(hostSession_, SEV_ERROR,
                    "Error: block name %s of image %s does not name an image, ignored",
                    entry.name.c_str(), x.c_str());
        continue;
      }
      bool known = false;
      // X may use many blocks of one image, but the release below must run once per image, since
      // it ends by deleting the single reference object that X has there.
      for (const std::string& r : referencedImages) known = known || r == image;
      if (!known) {
        log_.logmsg(hostSession_, SEV_PROGRESS, "Adding reference %s", image.c_str());
        referencedImages.push_back(image);
      }
    } else {
      bool known = false;
      // Block names must be unique in the list. applyReferenceFile updates just the first match,
      // so a second copy would stay at 0 and deleteUnreferencedBlocks would delete a block that is
      // still in use.
      for (const ReferenceCount& c : counts) known = known || c.blockName == entry.name;
      if (!known) counts.push_back(ReferenceCount{entry.name, 0});
      log_.logmsg(hostSession_, SEV_PROGRESS, "Adding to reference count list %s:%d; size(%d)",
                  entry.name.c_str(), 0, static_cast<int>(counts.size()));
    }
  }

  for (const std::string& r : referencedImages) {
    const std::string folder = StoreLayout::referencesPrefix(r);
    const std::string markerLeaf = StoreLayout::deletionMarkerLeaf(r);
    log_.logmsg(hostSession_, SEV_PROGRESS,
                "downloading reference count file from Nimbulon server...container(%s), "
                "folder(%s) file(%s)",
                container.c_str(), folder.c_str(), markerLeaf.c_str());
    std::string body;
    int32_t status = 0;
    // A marker that can be downloaded means that r was itself deleted earlier while images still
    // used it. This step must come before X's reference object is deleted, because
    // finishDeferredDelete reads that object to learn which blocks X gives up.
    if (downloadFile(container, folder, markerLeaf, body, status) == 0)
      finishDeferredDelete(container, r, x);

    const std::string reference = StoreLayout::referenceObjectName(r, x);
    log_.logmsg(hostSession_, SEV_PROGRESS, "Reference to be deleted (%s/%s)", container.c_str(),
                reference.c_str());
    int result;
    {
      NimbRestRequest request(server_);
      result = request.deleteObject(reference.c_str(), container.c_str(), body, status);
    }
    // A failure here does not stop the loop; the remaining images are still released. The object
    // may already be gone if finishDeferredDelete has just removed everything under r.
    if (result != 0)
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: failed to delete Nimbulon object %s (status = %d)", reference.c_str(),
                  result);
  }

  // Nobody uses X's blocks, so no counting is needed and everything under its prefix goes.
  if (!referenced) {
    std::string body;
    int32_t status = 0;
    const int result = deleteAllObjects(x, container, body, status);
    if (result != 0)
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: failed to delete Nimbulon object %s (status = %d)", x.c_str(), result);
    return 0;
  }

  log_.logmsg(hostSession_, SEV_PROGRESS,
              "target image is referenced; generating reference counts");
  bool unreadable = false;
  const std::string referencesFolder = StoreLayout::referencesPrefix(x);
  // Each reference file adds 1 to the blocks it names. If X owns d1 and d2 and the one reference
  // file names d1, the counts become d1:1 and d2:0, and just d2 is deleted.
  for (const std::string& name : references) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "container(%s), imagename(%s), refFileList(%s)",
                container.c_str(), x.c_str(), name.c_str());
    std::string body;
    int32_t status = 0;
    if (downloadFile(container, x, leafAfterImage(name, x), body, status) == 0) {
      applyReferenceFile(StoreLayout::parseReferenceFile(body), true, counts);
    } else {
      log_.logmsg(hostSession_, SEV_ERROR, "Could not download reference file(%s/%s), skipping",
                  referencesFolder.c_str(), name.c_str());
      // Blocks named in the file that could not be read would be counted too low, possibly 0, so
      // one such file is enough to hold back all block deletes below.
      unreadable = true;
    }
  }
  if (!unreadable) {
    bool allDeleted = false;
    deleteUnreferencedBlocks(counts, container, x, allDeleted);
  }

  const std::string markerLeaf = StoreLayout::deletionMarkerLeaf(x);
  log_.logmsg(hostSession_, SEV_PROGRESS, "uploading reference counts (%s/%s)",
              referencesFolder.c_str(), markerLeaf.c_str());
  // The marker's content is its own leaf name. It is uploaded even when the block deletes were
  // held back, so that a later delete of an image that uses X can take up the work.
  const int uploaded =
      uploadReference(container, x, markerLeaf, markerLeaf.data(), markerLeaf.size());
  if (uploaded != 0)
    log_.logmsg(hostSession_, SEV_PROGRESS, "Failed to upload reference counts status(%d)",
                uploaded);
  return 0;
}

// Called while referrer is being deleted, for an image that already carries a deletion marker. It
// counts the uses of image's blocks over all reference files, takes off those of referrer, and
// deletes the blocks left at 0. With A naming b1 and b2, and B naming b1, deleting A gives b1:2
// and b2:1, then b1:1 and b2:0, so b2 goes and b1 stays for B.
void NimbApi::finishDeferredDelete(const std::string& container, const std::string& image,
                                   const std::string& referrer) {
  if (!server_ || !isValidImageName(image) || !isValidImageName(referrer)) return;
  const std::string& r = image;
  std::vector<std::string> references;
  // Reading can stop at the limit, because reaching it already decides that nothing will be
  // deleted.
  const int listed = listReferences(container, r, StoreLayout::kMaxReferences, references);
  // The marker of R was just found, so an empty answer (204) cannot be
  // trusted to mean that nothing references R any more.
  if (listed != 0 || references.empty()) return;
  if (references.size() >= StoreLayout::kMaxReferences) {
    log_.logmsg(hostSession_, SEV_WARNING,
                "Target image(%s) is too heavily referenced, skipping delete", r.c_str());
    return;
  }

  const std::string referencesFolder = StoreLayout::referencesPrefix(r);
  std::vector<ReferenceCount> counts;
  for (const std::string& name : references) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "container(%s), imagename(%s), refFileList(%s)",
                container.c_str(), r.c_str(), name.c_str());
    const std::string file = leafAfterImage(name, r);
    std::string body;
    int32_t status = 0;
    if (downloadFile(container, r, file, body, status) != 0) {
      log_.logmsg(hostSession_, SEV_ERROR, "Could not download reference file(%s/%s), skipping",
                  referencesFolder.c_str(), file.c_str());
      // Giving up on the first unreadable file keeps the counts from coming out too low, which
      // could delete a block that another image still uses.
      return;
    }
    applyReferenceFile(StoreLayout::parseReferenceFile(body), true, counts);
  }

  log_.logmsg(hostSession_, SEV_PROGRESS, "container(%s), imagename(%s), reference(%s)",
              container.c_str(), referencesFolder.c_str(), referrer.c_str());
  std::string body;
  int32_t status = 0;
  if (downloadFile(container, referencesFolder, referrer, body, status) != 0) {
    log_.logmsg(hostSession_, SEV_ERROR, "Could not download reference file(%s/%s), skipping",
                referencesFolder.c_str(), referrer.c_str());
    return;
  }
  // The subtraction must follow all the additions. applyReferenceFile enters an unknown block at 1
  // even when subtracting, so in the reverse order a block used by referrer alone would end at 2
  // instead of 0 and never be deleted.
  applyReferenceFile(StoreLayout::parseReferenceFile(body), false, counts);

  bool allDeleted = false;
  deleteUnreferencedBlocks(counts, container, r, allDeleted);
  // No block has a user left, so the rest under the image's prefix, including its reference
  // objects, can go as well.
  if (allDeleted) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Image to be deleted (%s) ", r.c_str());
    const int result = deleteAllObjects(r, container, body, status);
    if (result != 0)
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: failed to delete Nimbulon object %s (status = %d)", r.c_str(), result);
  }
}

// Lists the objects under the image's prefix and deletes them page by page. A single failed delete
// is logged and passed over, so 0 means that the listing was worked through, not that each object
// is gone. On return body and httpStatus describe the last listing request, not a delete.
int NimbApi::deleteAllObjects(const std::string& imageName, const std::string& container,
                              std::string& body, int32_t& httpStatus) {
  if (!server_) return kInvalid;
  const int rv = checkImageName(imageName, "deleteAllObjects");
  if (rv != 0) return rv;
  log_.logmsg(hostSession_, SEV_PROGRESS, "delete all objects under %s ...", imageName.c_str());
  body.clear();
  // The prefix ends in "/": objects of an image whose name merely begins
  // with imageName are never listed.
  const std::string prefix = imageName + "/";
  std::string marker;
  for (;;) {
    int result;
    httpStatus = 0;
    {
      NimbRestRequest request(server_);
      result = request.listObjects(container.c_str(), marker, std::string(), prefix, body,
                                   httpStatus);
    }
    if (result != 0 || httpStatus != 200) {
      const int code = result == 0 && httpStatus == 204
                           ? mapServerError(body.c_str(), &httpStatus)
                           : mapUnexpected(body.c_str(), &httpStatus);
      log_.logmsg(hostSession_, SEV_ERROR, "List object failed, HTTP code %d, returning(%d) .... ",
                  httpStatus, code);
      return code;
    }
    NimbXmlParser parser(hostSession_);
    if (const int rv = parseListingPage("list objects", body, httpStatus, parser)) return rv;
    std::vector<std::string> page;
    if (parser.getObjectList(page) != 0 || page.empty()) {
      log_.logmsg(hostSession_, SEV_ERROR, "list objects received success, HTTP code %d.",
                  httpStatus);
      log_.logmsg(hostSession_, SEV_ERROR, "But server response did not include object list: %s.",
                  hideSecrets(body).c_str());
      return kNotFound;
    }
    const bool more = page.size() == StoreLayout::kListingPageSize;
    // The marker is a copy of the last name, so it outlives both the page and the object that the
    // loop below deletes.
    if (more) marker = page.back();
    log_.logmsg(hostSession_, SEV_PROGRESS, "retrieved object list successfully, HTTP code %d.",
                httpStatus);
    for (const std::string& name : page) {
      log_.logmsg(hostSession_, SEV_PROGRESS,
                  "deleting Nimbulon object from Nimbulon server... (%s)", name.c_str());
      // Separate variables keep the delete replies out of the caller's body and httpStatus.
      std::string deleteBody;
      int32_t deleteStatus = 0;
      int deleted;
      {
        NimbRestRequest request(server_);
        deleted = request.deleteObject(name.c_str(), container.c_str(), deleteBody, deleteStatus);
      }
      if (deleted != 0)
        log_.logmsg(hostSession_, SEV_ERROR,
                    "Error: failed to delete Nimbulon object (%s) for image (%s) status(%d)",
                    name.c_str(), imageName.c_str(), deleted);
    }
    if (!more) return 0;
  }
}

// Adds or subtracts one use for each record. A block named twice in one file is counted twice. The
// return value is always 0.
int NimbApi::applyReferenceFile(std::vector<StoreLayout::ReferenceRecord> records, bool increment,
                                std::vector<ReferenceCount>& list) {
  log_.logmsg(hostSession_, SEV_PROGRESS, "REFERENCE FILE %d", static_cast<int>(records.size()));
  for (const StoreLayout::ReferenceRecord& record : records) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Reference file (%s)", record.blockName.c_str());
    auto found = list.begin();
    while (found != list.end() && found->blockName != record.blockName) ++found;
    if (found != list.end()) {
      // The count is copied first because erase invalidates the iterator. The updated entry moves
      // to the end of the list, so the list's order carries no meaning.
      const int32_t count = found->count;
      const int32_t updated = increment ? count + 1 : count - 1;
      log_.logmsg(hostSession_, SEV_PROGRESS, "Removing (%s:%d)", record.blockName.c_str(), count);
      list.erase(found);
      list.push_back(ReferenceCount{record.blockName, updated});
      log_.logmsg(hostSession_, SEV_PROGRESS, "Reference updated (%s), count (%d); size(%d)",
                  record.blockName.c_str(), updated, static_cast<int>(list.size()));
    } else {
      // Also when subtracting: an unknown block is kept rather than lost.
      list.push_back(ReferenceCount{record.blockName, 1});
      log_.logmsg(hostSession_, SEV_PROGRESS, "Reference added (%s), count (%d); size(%d)",
                  record.blockName.c_str(), 1, static_cast<int>(list.size()));
    }
  }
  return 0;
}

// Deletes the blocks whose count is exactly 0. The list is a copy, so the caller's counts do not
// change.
int NimbApi::deleteUnreferencedBlocks(std::vector<ReferenceCount> list,
                                      const std::string& container, const std::string& imageName,
                                      bool& allDeleted) {
  int left = 0;
  for (const ReferenceCount& entry : list) {
    // Any other count, a negative one too, keeps the block.
    if (entry.count != 0) {
      left += 1;
      continue;
    }
    log_.logmsg(hostSession_, SEV_PROGRESS, "Data Block to be deleted (%s/%s/%s)",
                container.c_str(), imageName.c_str(), entry.blockName.c_str());
    const std::string object = StoreLayout::objectName(imageName, entry.blockName);
    std::string body;
    int32_t status = 0;
    int result;
    {
      NimbRestRequest request(server_);
      result = request.deleteObject(object.c_str(), container.c_str(), body, status);
    }
    if (result != 0)
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: failed to delete Nimbulon object %s (status = %d)", object.c_str(),
                  result);
  }
  // This tells that no entry had a nonzero count, not that the deletes succeeded. It is also true
  // for an empty list.
  allDeleted = left == 0;
  log_.logmsg(hostSession_, SEV_PROGRESS, "allBlocksDeleted(%d)", allDeleted ? 1 : 0);
  return 0;
}

}  // namespace Nimbulon
