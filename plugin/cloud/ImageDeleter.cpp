// ImageDeleter: deleting an image. Data objects that other images still use (as
// their reference objects say) survive until their last user is deleted.
#include <algorithm>
#include <memory>
#include <set>

#include "cloud/ImageDeleter.h"
#include "cloud/NimbXmlParser.h"
#include "common/BlockMap.h"
#include "records/Codes.h"
#include "transport/StoreClient.h"

namespace Nimbulon {

using Nimbulon::Common::BlockMap;
using Nimbulon::Common::ImageDefinition;
using Nimbulon::NimbXmlParser;
using namespace Codes;

ImageDeleter::ImageDeleter(ServerHandle* server) : AnswerJudge(server), objects_(server) {}

ImageDeleter::ImageDeleter(ServerHandle* server, const std::string& container)
    : AnswerJudge(server, container), objects_(server, container) {}

namespace {

// The status of an image being written (the engine's kImageStatusCreating):
// an image that says it is not restorable.
constexpr uint32_t kStatusIncomplete = 33;

// Whether X uses the data of an image other than itself.
bool usesOtherImages(const std::vector<std::string>& sources, const std::string& image) {
  for (const std::string& source : sources)
    if (source != image) return true;
  return false;
}

// The part of a listed name after its image's prefix: "REFERENCES/A" for
// X/REFERENCES/A. The image name itself may hold a "/" (a metadata
// sub-image), so the prefix is cut as a whole when it is there.
std::string leafAfterImage(const std::string& name, const std::string& image) {
  const std::string prefix = image + "/";
  if (name.compare(0, prefix.size(), prefix) == 0) return name.substr(prefix.size());
  const size_t slash = name.find('/');
  return slash == std::string::npos ? std::string() : name.substr(slash + 1);
}

}  // namespace

int ImageDeleter::listReferences(const std::string& container, const std::string& image,
                                 size_t stopAt, std::vector<std::string>& references) {
  log_.logmsg(hostSession_, SEV_PROGRESS, "Check if you find references ... ");
  const std::string prefix = StoreLayout::referencesPrefix(image);
  std::string marker;
  for (;;) {
    Response answer;
    {
      StoreClient request(server_);
      answer = request.listObjects(container.c_str(), marker, std::string(), prefix);
    }
    int result = answer.code;
    const int32_t status = answer.status;
    const std::string& body = answer.body;
    if (result != 0 || status != 200) {
      const bool noContent = result == 0 && status == 204;
      const int code = result != 0 ? result
                       : noContent ? mapServerError(status, body)
                                   : mapUnexpected(status, body);
      // A 204 (code 0) says the store holds no (more) such objects.
      if (code == 0)
        log_.logmsg(hostSession_, SEV_PROGRESS, "No reference objects listed, HTTP code %d.",
                    status);
      else
        log_.logmsg(hostSession_, SEV_ERROR,
                    "List object failed, HTTP code %d, returning(%d) .... ", status, code);
      return code;
    }
    NimbXmlParser parser(hostSession_);
    if (const int rv = parseListingPage("list objects", body, status, parser)) return rv;
    std::vector<std::string> page;
    const int code = parser.getObjectList(page);
    if (code == 0 && page.empty()) {
      // No references (or no more of them): the normal answer for most images.
      log_.logmsg(hostSession_, SEV_PROGRESS, "No reference objects listed, HTTP code %d.",
                  status);
      return 0;
    }
    if (code != 0) {
      log_.logmsg(hostSession_, SEV_ERROR, "list objects received success, HTTP code %d.", status);
      log_.logmsg(hostSession_, SEV_ERROR, "But server response did not include object list: %s.",
                  quoteAnswer(body).c_str());
      // An unreadable page may hide references: the caller must not delete.
      return code;
    }
    if (const int rv = checkPageAdvances(container, prefix, marker, page.front(), page.back()))
      return rv;  // nothing gathered so far may be taken for the whole listing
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

int ImageDeleter::markIncomplete(const std::string& container, const std::string& imageName) {
  if (markedIncomplete_.count(imageName) != 0) return 0;
  ImageProperties properties;
  const int fetched =
      objects_.fetchImageProperties(container, imageName.c_str(), properties, true);
  if (fetched == kNotFound) {
    // An earlier run got as far as the property object: nothing says complete.
    markedIncomplete_.insert(imageName);
    return 0;
  }
  if (fetched != 0) {
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: could not read the properties of image %s; nothing of it is deleted "
                "(rv = %d)",
                imageName.c_str(), fetched);
    return fetched;
  }
  if (properties.status != kStatusIncomplete) {
    properties.status = kStatusIncomplete;
    ImagePropertiesMask mask;
    mask.all = 1;
    const int stored = objects_.storeImageProperties(container, imageName, properties, mask);
    if (stored != 0) {
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: image %s could not be marked incomplete; nothing of it is deleted "
                  "(rv = %d)",
                  imageName.c_str(), stored);
      return stored;
    }
    log_.logmsg(hostSession_, SEV_PROGRESS,
                "image %s marked incomplete before its objects are deleted", imageName.c_str());
  }
  markedIncomplete_.insert(imageName);
  return 0;
}

// The order of a deletion. Every step only removes objects, apart from the
// deletion marker of a referenced image, and any prefix of the steps leaves
// a state from which the same deletion, run again from its start, completes
// (X is the image deleted, imageName; R an image whose data X uses, source):
//
//   1. Read: the reference listing of X (X carrying its marker: it already
//      waits, nothing to do), X's block map (a missing one is an image that
//      was never closed).
//   2. Before anything X's data needs goes (the first object of X, or in
//      step 3 a source's data that X uses), X's property object is
//      rewritten with status 33, every other property kept: from then on X
//      is listed as not restorable, and a deletion that stops part way never
//      leaves it listed as complete. A property object already gone or
//      saying 33 is left alone; a failed rewrite stops the deletion before
//      anything is deleted. A metadata sub-image X/METADATA is marked the
//      same way before its objects go with X's.
//   3. For each image R whose data X uses: if R waits, take X's share off R
//      (finishDeferredDelete) and only then delete R/REFERENCES/X. While
//      R/REFERENCES/X exists, R's data that X uses stays; a rerun that finds
//      it gone finds nothing of X's share left to take off.
//   4a. X unreferenced: every object of X in deletionRank order, the block
//      map and the property object last; until the property object goes, X
//      is listed and a later delete completes it.
//   4b. X referenced: count the references (reads only), delete X's data
//      objects (named in the block map or listed) that no reference names,
//      then write the marker. Until the marker is written X is listed and a
//      rerun counts again.
//
// A request refused, answered with an error or not answered stops the walk
// with its code before the block map and the property object are deleted,
// so the same call can be made again.
int ImageDeleter::deleteImage(const std::string& container, const std::string& imageName) {
  if (!server_) return kInvalid;
  const int rv = checkImageName(imageName, "deleteImage");
  if (rv != 0) return rv;
  // Every run marks the image afresh before it deletes.
  markedIncomplete_.clear();

  std::vector<std::string> references;
  const int listed = listReferences(container, imageName, 0, references);
  if (listed != 0) return listed;  // nothing deleted

  const std::string ownMarker = StoreLayout::deletionMarkerName(imageName);
  for (const std::string& name : references) {
    if (name != ownMarker) continue;
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: image %s is already deleted; what is left of it waits for the images "
                "that use its data (rv = %d)",
                imageName.c_str(), kNotFound);
    return kNotFound;
  }

  if (references.size() >= StoreLayout::kMaxReferences) {
    log_.logmsg(hostSession_, SEV_WARNING,
                "Target image(%s) is too heavily referenced, skipping delete", imageName.c_str());
    return 0;
  }

  ObjectTransfer::FetchedBlockMap blockMap;
  const int fetched = objects_.fetchBlockMap(container, imageName, blockMap);
  if (fetched != 0) {
    log_.logmsg(hostSession_, SEV_ERROR, "Error: failed to download block map file  (rv = %d)",
                fetched);
    // Only a missing block map lets the deletion go on: without the block
    // map the images whose data X uses would never learn that X is gone.
    if (fetched != kNotFound) return fetched;
    blockMap.entries.clear();
  }
  const bool hadBlockMap = fetched == 0;

  DataUse use = sortDataObjects(imageName, blockMap.entries);
  // Leaving a source takes away what keeps the data X uses (a waiting
  // source deletes it at once): X stops counting as complete first.
  if (usesOtherImages(use.sources, imageName)) {
    if (const int stopped = markIncomplete(container, imageName)) return stopped;
  }
  if (const int left = leaveSources(container, imageName, use.sources)) return left;

  if (!references.empty()) {
    const ReferencedData kept = keepReferencedData(container, imageName, references, use.counts);
    if (kept.rv != 0 || kept.waits) return kept.rv;
  }

  Response listing;
  const ObjectsDeletion deletion =
      deleteImageObjects(container, imageName, use.ownLeaves, false, true, listing);
  const int result = deletion.rv;
  if (result != 0) {
    log_.logmsg(hostSession_, SEV_ERROR, "Error: failed to delete Nimbulon object %s (status = %d)",
                imageName.c_str(), result);
    return result;
  }
  if (!deletion.anyExisted && !hadBlockMap && references.empty()) {
    log_.logmsg(hostSession_, SEV_ERROR, "Error: image %s not found in container %s (rv = %d)",
                imageName.c_str(), container.c_str(), kNotFound);
    return kNotFound;
  }
  return 0;
}

ImageDeleter::DataUse ImageDeleter::sortDataObjects(
    const std::string& imageName, const std::vector<image_block_desc_s>& blockMap) {
  DataUse use;
  for (const image_block_desc_s& entry : blockMap) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "block name (%s)", entry.name.c_str());
    if (StoreLayout::isReferenceName(entry.name)) {
      std::string image, leaf;
      if (!StoreLayout::splitReferenceName(entry.name, image, leaf) || !isValidImageName(image)) {
        log_.logmsg(hostSession_, SEV_ERROR,
                    "Error: block name %s of image %s does not name an image, ignored",
                    entry.name.c_str(), imageName.c_str());
        continue;
      }
      bool known = false;
      for (const std::string& source : use.sources) known = known || source == image;
      if (!known) {
        log_.logmsg(hostSession_, SEV_PROGRESS, "Adding reference %s", image.c_str());
        use.sources.push_back(image);
      }
    } else {
      bool known = false;
      for (const ReferenceCount& c : use.counts) known = known || c.blockName == entry.name;
      if (!known) {
        use.counts.push_back(ReferenceCount{entry.name, 0});
        use.ownLeaves.push_back(entry.name);
      }
      log_.logmsg(hostSession_, SEV_PROGRESS, "Adding to reference count list %s:%d; size(%d)",
                  entry.name.c_str(), 0, static_cast<int>(use.counts.size()));
    }
  }
  return use;
}

int ImageDeleter::leaveSources(const std::string& container, const std::string& imageName,
                               const std::vector<std::string>& sources) {
  for (const std::string& source : sources) {
    if (source == imageName) continue;  // an image cannot wait for itself
    const std::string folder = StoreLayout::referencesPrefix(source);
    const std::string markerLeaf = StoreLayout::deletionMarkerLeaf(source);
    log_.logmsg(hostSession_, SEV_PROGRESS,
                "downloading reference count file from Nimbulon server...container(%s), "
                "folder(%s) file(%s)",
                container.c_str(), folder.c_str(), markerLeaf.c_str());
    const MarkerLookup waiting = hasDeletionMarker(container, source);
    int result = waiting.rv;
    if (result == 0 && waiting.present) result = finishDeferredDelete(container, source, imageName);
    if (result != 0) {
      // R/REFERENCES/X stays: it keeps R's data that X's share covers until
      // a later run has taken that share off.
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: deletion of image %s stopped at image %s, whose data it uses (rv = %d)",
                  imageName.c_str(), source.c_str(), result);
      return result;
    }

    const std::string reference = StoreLayout::referenceObjectName(source, imageName);
    log_.logmsg(hostSession_, SEV_PROGRESS, "Reference to be deleted (%s/%s)", container.c_str(),
                reference.c_str());
    result = objects_.deleteStoreObject(container, reference).rv;
    if (result != 0) {
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: failed to delete Nimbulon object %s (status = %d)", reference.c_str(),
                  result);
      return result;
    }
  }
  return 0;
}

ImageDeleter::ReferencedData ImageDeleter::keepReferencedData(
    const std::string& container, const std::string& imageName,
    const std::vector<std::string>& references, std::vector<ReferenceCount>& counts) {
  log_.logmsg(hostSession_, SEV_PROGRESS,
              "target image is referenced; generating reference counts");
  const ReferenceTally tally = countReferences(container, imageName, references, counts);
  if (tally.rv != 0) return {tally.rv, false};
  if (tally.present == 0) {
    log_.logmsg(hostSession_, SEV_PROGRESS,
                "Every reference object of %s is gone; the whole image is deleted",
                imageName.c_str());
    return {0, false};
  }
  if (tally.unreadable) {
    log_.logmsg(hostSession_, SEV_ERROR,
                "Could not read every reference object of %s; keeping all its data objects",
                imageName.c_str());
  } else if (const int rv = deleteUnusedData(container, imageName, counts)) {
    return {rv, true};
  }
  return {markDeleted(container, imageName), true};
}

ImageDeleter::ReferenceTally ImageDeleter::countReferences(
    const std::string& container, const std::string& imageName,
    const std::vector<std::string>& references, std::vector<ReferenceCount>& counts) {
  ReferenceTally tally;
  const std::string referencesFolder = StoreLayout::referencesPrefix(imageName);
  for (const std::string& name : references) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "container(%s), imagename(%s), refFileList(%s)",
                container.c_str(), imageName.c_str(), name.c_str());
    Response answer;
    const int result =
        objects_.downloadFile(container, imageName, leafAfterImage(name, imageName), answer);
    const std::string& body = answer.body;
    if (result == kNotFound) {
      // Listed, but deleted since: that image no longer uses X.
      log_.logmsg(hostSession_, SEV_PROGRESS, "Reference object %s is gone", name.c_str());
      continue;
    }
    if (result != 0) {
      log_.logmsg(hostSession_, SEV_ERROR, "Could not download reference file(%s/%s), skipping",
                  referencesFolder.c_str(), name.c_str());
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: deletion of image %s stopped before deleting anything of it "
                  "(rv = %d)",
                  imageName.c_str(), result);
      tally.rv = result;
      return tally;
    }
    ++tally.present;
    std::vector<StoreLayout::ReferenceRecord> records;
    if (!StoreLayout::readReferenceObject(body, records)) {
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: reference object %s holds no valid reference line (%u bytes); it "
                  "counts as unreadable, so no data object of %s is deleted",
                  name.c_str(), static_cast<unsigned>(body.size()), imageName.c_str());
      tally.unreadable = true;
      continue;
    }
    applyReferenceFile(std::move(records), true, counts);
  }
  return tally;
}

int ImageDeleter::deleteUnusedData(const std::string& container, const std::string& imageName,
                                   std::vector<ReferenceCount>& counts) {
  // Data objects the block map no longer names (a later write covered
  // them) go too, unless a reference object names them.
  std::set<std::string> listedObjects;
  Response lastPage;
  const int listedAll = listImageObjects(container, imageName, listedObjects, lastPage);
  if (listedAll != 0) return listedAll;
  const std::string own = imageName + "/";
  for (const std::string& name : listedObjects) {
    if (StoreLayout::deletionRank(imageName, name) != 0) continue;
    const std::string leaf = name.substr(own.size());
    if (leaf.find('/') != std::string::npos) continue;
    bool known = false;
    for (const ReferenceCount& c : counts) known = known || c.blockName == leaf;
    if (!known) counts.push_back(ReferenceCount{leaf, 0});
  }
  bool anyUnused = false;
  for (const ReferenceCount& c : counts) anyUnused = anyUnused || c.count == 0;
  if (anyUnused) {
    if (const int rv = markIncomplete(container, imageName)) return rv;
  }
  return deleteUnreferencedDataObjects(container, imageName, counts).rv;
}

int ImageDeleter::markDeleted(const std::string& container, const std::string& imageName) {
  const std::string markerLeaf = StoreLayout::deletionMarkerLeaf(imageName);
  log_.logmsg(hostSession_, SEV_PROGRESS, "uploading reference counts (%s/%s)",
              StoreLayout::referencesPrefix(imageName).c_str(), markerLeaf.c_str());
  const int uploaded = objects_.uploadReference(container, imageName, markerLeaf,
                                                markerLeaf.data(), markerLeaf.size());
  if (uploaded != 0) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Failed to upload reference counts status(%d)",
                uploaded);
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: image %s is not marked deleted; it stays listed (rv = %d)",
                imageName.c_str(), uploaded);
    return uploaded;
  }
  return 0;
}

int ImageDeleter::finishDeferredDelete(const std::string& container, const std::string& image,
                                       const std::string& referrer) {
  if (!server_ || !isValidImageName(image) || !isValidImageName(referrer)) return kInvalid;
  std::vector<std::string> references;
  const int listed = listReferences(container, image, StoreLayout::kMaxReferences, references);
  if (listed != 0) return listed;
  if (references.size() >= StoreLayout::kMaxReferences) {
    // The referrer's reference goes all the same; what only it used stays
    // until the last reference of R is gone and R goes whole.
    log_.logmsg(hostSession_, SEV_WARNING,
                "Target image(%s) is too heavily referenced, skipping delete", image.c_str());
    return 0;
  }
  const int current = checkListingCurrent(image, referrer, references);
  if (current != 0) return current;

  WaitingCounts waiting;
  const int read = readWaitingCounts(container, image, referrer, references, waiting);
  if (read != 0) return read;
  if (waiting.othersUnreadable) {
    log_.logmsg(hostSession_, SEV_ERROR,
                "Could not read every reference object of %s; nothing of it is deleted now",
                image.c_str());
    return 0;
  }

  const std::string referencesFolder = StoreLayout::referencesPrefix(image);
  log_.logmsg(hostSession_, SEV_PROGRESS, "container(%s), imagename(%s), reference(%s)",
              container.c_str(), referencesFolder.c_str(), referrer.c_str());
  if (waiting.shareKnown) applyReferenceFile(std::move(waiting.share), false, waiting.counts);
  if (waiting.shareUnreadable && !waiting.counts.empty()) {
    // Which of R's blocks only the referrer used is unknown: they stay until
    // R goes whole.
    log_.logmsg(hostSession_, SEV_ERROR,
                "Could not read the share of %s in %s; the data objects it used stay for now",
                referrer.c_str(), image.c_str());
    return 0;
  }
  return deleteWaitingData(container, image, std::move(waiting.counts));
}

int ImageDeleter::checkListingCurrent(const std::string& image, const std::string& referrer,
                                      std::vector<std::string>& references) {
  // R's marker was just found: a listing without it has not caught up, and
  // may miss reference objects as new as the marker or newer.
  const std::string marker = StoreLayout::deletionMarkerName(image);
  const std::string own = StoreLayout::referenceObjectName(image, referrer);
  bool markerListed = false, ownListed = false;
  for (const std::string& name : references) {
    markerListed = markerListed || name == marker;
    ownListed = ownListed || name == own;
  }
  if (!markerListed) {
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: the reference listing of %s does not show its deletion marker yet; its "
                "references cannot be counted now (rv = %d)",
                image.c_str(), kSystem);
    return kSystem;
  }
  if (!ownListed) references.push_back(own);
  return 0;
}

int ImageDeleter::readWaitingCounts(const std::string& container, const std::string& image,
                                    const std::string& referrer,
                                    const std::vector<std::string>& references,
                                    WaitingCounts& waiting) {
  const std::string marker = StoreLayout::deletionMarkerName(image);
  const std::string own = StoreLayout::referenceObjectName(image, referrer);
  const std::string referencesFolder = StoreLayout::referencesPrefix(image);
  for (const std::string& name : references) {
    if (name == marker) continue;  // recognised by its name; its body holds no records
    log_.logmsg(hostSession_, SEV_PROGRESS, "container(%s), imagename(%s), refFileList(%s)",
                container.c_str(), image.c_str(), name.c_str());
    const std::string file = leafAfterImage(name, image);
    Response answer;
    const int result = objects_.downloadFile(container, image, file, answer);
    const std::string& body = answer.body;
    if (result == kNotFound) continue;  // deleted since it was listed (or by an earlier run)
    if (result != 0) {
      log_.logmsg(hostSession_, SEV_ERROR, "Could not download reference file(%s/%s), skipping",
                  referencesFolder.c_str(), file.c_str());
      return result;
    }
    std::vector<StoreLayout::ReferenceRecord> records;
    if (!StoreLayout::readReferenceObject(body, records)) {
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: reference object %s holds no valid reference line (%u bytes); it "
                  "counts as unreadable",
                  name.c_str(), static_cast<unsigned>(body.size()));
      (name == own ? waiting.shareUnreadable : waiting.othersUnreadable) = true;
      continue;
    }
    if (name == own) {
      waiting.share = records;
      waiting.shareKnown = true;
    }
    applyReferenceFile(std::move(records), true, waiting.counts);
  }
  return 0;
}

int ImageDeleter::deleteWaitingData(const std::string& container, const std::string& image,
                                    std::vector<ReferenceCount> counts) {
  const DataObjectsDeletion blocks =
      deleteUnreferencedDataObjects(container, image, std::move(counts));
  if (blocks.rv != 0) return blocks.rv;
  if (blocks.allDeleted) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Image to be deleted (%s) ", image.c_str());
    Response listing;
    const int result = deleteImageObjects(container, image, {}, true, false, listing).rv;
    if (result != 0) {
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: failed to delete Nimbulon object %s (status = %d)", image.c_str(), result);
      return result;
    }
  }
  return 0;
}

int ImageDeleter::deleteAllObjects(const std::string& container, const std::string& imageName,
                                   Response& listing) {
  if (!server_) return kInvalid;
  const int rv = checkImageName(imageName, "deleteAllObjects");
  if (rv != 0) return rv;
  return deleteImageObjects(container, imageName, {}, false, false, listing).rv;
}

ImageDeleter::ObjectsDeletion ImageDeleter::deleteImageObjects(
    const std::string& container, const std::string& imageName,
    const std::vector<std::string>& ownLeaves, bool markerKnown, bool markFirst,
    Response& listing) {
  ObjectsDeletion deletion;
  log_.logmsg(hostSession_, SEV_PROGRESS, "delete all objects under %s ...", imageName.c_str());
  listing = Response();
  std::set<std::string> names;
  if (const int listed = listImageObjects(container, imageName, names, listing))
    return {listed, false};

  // A listing can lag behind the newest objects: what the image is known to
  // hold is deleted whether listed or not.
  for (const std::string& leaf : ownLeaves) names.insert(StoreLayout::objectName(imageName, leaf));
  const std::string metadataImage = StoreLayout::objectName(imageName, StoreLayout::kMetadata);
  bool hasMetadata = false;
  for (const std::string& name : names)
    hasMetadata = hasMetadata || name.compare(0, metadataImage.size() + 1, metadataImage + "/") == 0;
  if (hasMetadata) {
    const BlockMapLoad loaded = loadBlockMap(container, metadataImage);
    if (loaded.rv != 0) return {loaded.rv, false};
    for (const image_block_desc_s& e : loaded.entries)
      if (!StoreLayout::isReferenceName(e.name))
        names.insert(StoreLayout::objectName(metadataImage, e.name));
    names.insert(StoreLayout::blockMapObjectName(metadataImage));
    names.insert(StoreLayout::propertyObjectName(metadataImage));
  }
  names.insert(StoreLayout::blockMapObjectName(imageName));
  names.insert(StoreLayout::propertyObjectName(imageName));
  if (markerKnown) names.insert(StoreLayout::deletionMarkerName(imageName));

  std::vector<std::string> ordered(names.begin(), names.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&imageName](const std::string& a, const std::string& b) {
                     return StoreLayout::deletionRank(imageName, a) <
                            StoreLayout::deletionRank(imageName, b);
                   });
  if (markFirst) {
    if (const int rv = markIncomplete(container, imageName)) return {rv, false};
    if (hasMetadata) {
      if (const int rv = markIncomplete(container, metadataImage)) return {rv, false};
    }
  }
  for (const std::string& name : ordered) {
    log_.logmsg(hostSession_, SEV_PROGRESS,
                "deleting Nimbulon object from Nimbulon server... (%s)", name.c_str());
    const ObjectTransfer::ObjectDeletion object = objects_.deleteStoreObject(container, name);
    if (object.rv != 0) {
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: failed to delete Nimbulon object (%s) for image (%s) status(%d)",
                  name.c_str(), imageName.c_str(), object.rv);
      deletion.rv = object.rv;
      return deletion;
    }
    deletion.anyExisted = deletion.anyExisted || object.existed;
  }
  return deletion;
}

int ImageDeleter::listImageObjects(const std::string& container, const std::string& imageName,
                                   std::set<std::string>& names, Response& answer) {
  // The prefix ends in "/": objects of an image whose name merely begins
  // with imageName are never listed.
  const std::string prefix = imageName + "/";
  std::string marker;
  for (;;) {
    {
      StoreClient request(server_);
      answer = request.listObjects(container.c_str(), marker, std::string(), prefix);
    }
    const int result = answer.code;
    const int32_t httpStatus = answer.status;
    const std::string& body = answer.body;
    if (result == 0 && httpStatus == 204) break;  // no (more) objects listed
    if (result != 0 || httpStatus != 200) {
      const int code = result != 0 ? result : mapUnexpected(httpStatus, body);
      log_.logmsg(hostSession_, SEV_ERROR, "List object failed, HTTP code %d, returning(%d) .... ",
                  httpStatus, code);
      return code;
    }
    NimbXmlParser parser(hostSession_);
    if (const int rv = parseListingPage("list objects", body, httpStatus, parser)) return rv;
    std::vector<std::string> page;
    const int code = parser.getObjectList(page);
    if (code != 0) {
      log_.logmsg(hostSession_, SEV_ERROR, "list objects received success, HTTP code %d.",
                  httpStatus);
      log_.logmsg(hostSession_, SEV_ERROR, "But server response did not include object list: %s.",
                  quoteAnswer(body).c_str());
      return code;
    }
    log_.logmsg(hostSession_, SEV_PROGRESS, "retrieved object list successfully, HTTP code %d.",
                httpStatus);
    if (page.empty()) break;
    if (const int rv = checkPageAdvances(container, prefix, marker, page.front(), page.back()))
      return rv;
    names.insert(page.begin(), page.end());
    if (page.size() != StoreLayout::kListingPageSize) break;
    marker = page.back();
  }
  return 0;
}

ImageDeleter::BlockMapLoad ImageDeleter::loadBlockMap(const std::string& container,
                                                      const std::string& image) {
  BlockMapLoad loaded;
  Response answer;
  {
    StoreClient request(server_);
    answer = request.getObject(container.c_str(), image.c_str(), StoreLayout::kBlockMapFile);
  }
  int result = answer.code;
  const int32_t status = answer.status;
  const std::string& body = answer.body;
  if (result != 0) return {result, {}};
  if (status == 404) return loaded;
  if (status != 200) {
    const int code = mapUnexpected(status, body);
    log_.logmsg(hostSession_, SEV_ERROR, "Error downloading block map file %s, HTTP code %d.",
                image.c_str(), status);
    return {code, {}};
  }
  int32_t counter = 0;
  uint32_t modified = 0;
  result = BlockMap::buildBlockMap(body.data(), body.size(), loaded.entries, counter, modified);
  if (result != 0) {
    // Its objects are still deleted as far as the listing shows them.
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: failed to build block map table for image %s (rv = %d)", image.c_str(),
                result);
    loaded.entries.clear();
  }
  return loaded;
}

int ImageDeleter::applyReferenceFile(std::vector<StoreLayout::ReferenceRecord> records,
                                     bool increment,
                                     std::vector<ReferenceCount>& list) {
  log_.logmsg(hostSession_, SEV_PROGRESS, "REFERENCE FILE %d", static_cast<int>(records.size()));
  for (const StoreLayout::ReferenceRecord& record : records) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Reference file (%s)", record.blockName.c_str());
    auto found = list.begin();
    while (found != list.end() && found->blockName != record.blockName) ++found;
    if (found != list.end()) {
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

ImageDeleter::DataObjectsDeletion ImageDeleter::deleteUnreferencedDataObjects(
    const std::string& container, const std::string& imageName,
    std::vector<ReferenceCount> list) {
  int left = 0;
  for (const ReferenceCount& entry : list) {
    if (entry.count != 0) {
      left += 1;
      continue;
    }
    log_.logmsg(hostSession_, SEV_PROGRESS, "Data Block to be deleted (%s/%s/%s)",
                container.c_str(), imageName.c_str(), entry.blockName.c_str());
    const std::string object = StoreLayout::objectName(imageName, entry.blockName);
    const int result = objects_.deleteStoreObject(container, object).rv;
    if (result != 0) {
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: failed to delete Nimbulon object %s (status = %d)", object.c_str(),
                  result);
      return {result, false};
    }
  }
  const bool allDeleted = left == 0;
  log_.logmsg(hostSession_, SEV_PROGRESS, "allDataObjectsDeleted(%d)", allDeleted ? 1 : 0);
  return {0, allDeleted};
}

ImageDeleter::MarkerLookup ImageDeleter::hasDeletionMarker(const std::string& container,
                                                           const std::string& image) {
  if (!server_) return {kInvalid, false};
  const int rv = checkImageName(image, "hasDeletionMarker");
  if (rv != 0) return {rv, false};
  const std::string folder = StoreLayout::referencesPrefix(image);
  const std::string leaf = StoreLayout::deletionMarkerLeaf(image);
  Response answer;
  {
    StoreClient request(server_);
    answer = request.getObject(container.c_str(), folder.c_str(), leaf.c_str());
  }
  int result = answer.code;
  const int32_t status = answer.status;
  const std::string& body = answer.body;
  if (result != 0) return {result, false};
  if (status == 200) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Image %s carries its deletion marker, HTTP code %d.",
                image.c_str(), status);
    return {0, true};
  }
  if (status == 404) {
    log_.logmsg(hostSession_, SEV_PROGRESS, "Image %s carries no deletion marker, HTTP code %d.",
                image.c_str(), status);
    return {0, false};
  }
  const int code = mapUnexpected(status, body);
  log_.logmsg(hostSession_, SEV_ERROR,
              "Error: could not look up the deletion marker of %s, HTTP code %d, returning(%d)",
              image.c_str(), status, code);
  return {code, false};
}


}  // namespace Nimbulon
