// ImageDeleter: deleting an image and the reference counting that keeps the
// data objects other images use (their reference objects say which) until
// their last user is deleted; and the checks an including image makes that
// the data it uses is still there.
#ifndef NIMBULON_CLOUD_IMAGEDELETER_H
#define NIMBULON_CLOUD_IMAGEDELETER_H

#include <cstdint>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "cloud/AnswerJudge.h"
#include "cloud/ObjectTransfer.h"
#include "common/ImageDefinition.h"
#include "layout/StoreLayout.h"
#include "records/LsuHandle.h"

namespace Nimbulon {

struct ReferenceCount {
  std::string blockName;
  int32_t count = 0;
};

class ImageDeleter : public AnswerJudge {
 public:
  explicit ImageDeleter(ServerHandle* server);
  ImageDeleter(ServerHandle* server, const std::string& container);

  // 0 when the image is gone or waits (deleted, its data kept for the images
  // that use it); 2060013 when the store holds nothing of it or it already
  // waits; any other code when a request failed, in which case the image is
  // still listed and the same call can be made again.
  int deleteImage(const std::string& container, const std::string& imageName);
  // Takes referrer's share off the waiting image and deletes what no image
  // uses any more. 0 when done or skipped on purpose (too heavily referenced,
  // an unreadable reference object: nothing deleted); otherwise the code of
  // the failed request, and the caller must keep image/REFERENCES/referrer.
  int finishDeferredDelete(const std::string& container, const std::string& image,
                           const std::string& referrer);
  // Every object under imageName/, in deletionRank order; listing is the
  // answer to the last listing page asked for.
  int deleteAllObjects(const std::string& container, const std::string& imageName,
                       Response& listing);
  // Whether image (a host base name) carries the deletion marker: rv 0 with
  // present telling it; otherwise the code of the failed look-up.
  struct MarkerLookup {
    int rv = 0;
    bool present = false;
  };
  MarkerLookup hasDeletionMarker(const std::string& container, const std::string& image);
  int applyReferenceFile(std::vector<StoreLayout::ReferenceRecord> records, bool increment,
                         std::vector<ReferenceCount>& list);
  // Deletes the data objects of count 0; the first failed deletion ends the
  // walk with its code. allDeleted: rv 0 and no data object of another count
  // was left.
  struct DataObjectsDeletion {
    int rv = 0;
    bool allDeleted = false;
  };
  DataObjectsDeletion deleteUnreferencedDataObjects(const std::string& container,
                                                    const std::string& imageName,
                                                    std::vector<ReferenceCount> list);

  // --- inclusion checks (ReferenceChecks.cpp) ---
  // image/REFERENCES/referrer: rv 0 with its body, or with no body
  // (std::nullopt) when the store has no such object; otherwise the code of
  // the failed request.
  struct ReferenceFetch {
    int rv = 0;
    std::optional<std::string> body;
  };
  ReferenceFetch fetchReference(const std::string& container, const std::string& image,
                                const std::string& referrer);
  // After referrer's reference object under image was written: 0 when image
  // still holds every data object in leaves and, if checkMarker, carries no
  // deletion marker as old as that reference or older (a deletion that did
  // not see it); 2060013 when data is gone; else the failed request's code.
  int verifyInclusionSource(const std::string& container, const std::string& image,
                            const std::string& referrer, const std::vector<std::string>& leaves,
                            bool checkMarker);
  // Deletes image/REFERENCES/referrer; a missing object counts as deleted.
  int removeReference(const std::string& container, const std::string& image,
                      const std::string& referrer);
  // A store time in microseconds since 1970: an X-Timestamp ("1700000000.12345")
  // or, with httpDate, a Last-Modified date (whole seconds). False otherwise.
  static bool parseStoreTime(const std::string& text, bool httpDate, int64_t& micros);

 private:
  // The reference listing of an image (prefix image/REFERENCES), page by
  // page; stopAt > 0 asks for no further page once that many names are in.
  // 0 when the listing ended normally; otherwise the code of the failure.
  int listReferences(const std::string& container, const std::string& image, size_t stopAt,
                     std::vector<std::string>& references);
  // Every object name under imageName/, all pages; 0 or the code of the
  // failed page (204 counts as no objects). lastPage: the answer to the last
  // page asked for.
  int listImageObjects(const std::string& container, const std::string& imageName,
                       std::set<std::string>& names, Response& lastPage);
  // The entries of image's block map (none when the image has no block map
  // or one that does not parse); rv 0, or the code of the failed request.
  struct BlockMapLoad {
    int rv = 0;
    std::vector<image_block_desc_s> entries;
  };
  BlockMapLoad loadBlockMap(const std::string& container, const std::string& image);
  // deleteAllObjects with the names a listing may not show yet: the own
  // data objects (leaves) that the block map names and, when markerKnown,
  // the deletion marker. anyExisted: some object was there to delete.
  // With markFirst, image (and its metadata sub-image, when listed) is
  // marked incomplete before the first deletion.
  struct ObjectsDeletion {
    int rv = 0;
    bool anyExisted = false;
  };
  ObjectsDeletion deleteImageObjects(const std::string& container, const std::string& image,
                                     const std::vector<std::string>& ownLeaves,
                                     bool markerKnown, bool markFirst, Response& listing);
  // Rewrites image's property object with status 33 (not restorable), every
  // other property as it was; nothing to do when this deletion marked it
  // already (markedIncomplete_), the object is gone or already says 33. 0,
  // or the failed request's code (then nothing may be deleted).
  int markIncomplete(const std::string& container, const std::string& image);

  // What X's block map says about its data: the images whose data it uses
  // (sources) and its own data objects (ownLeaves, each with a count of 0).
  struct DataUse {
    std::vector<std::string> sources;
    std::vector<ReferenceCount> counts;
    std::vector<std::string> ownLeaves;
  };
  // The steps of deleteImage.
  DataUse sortDataObjects(const std::string& imageName,
                          const std::vector<image_block_desc_s>& blockMap);
  // X's share in each source image is taken off (a waiting source deletes
  // what no image uses any more) and source/REFERENCES/X deleted.
  int leaveSources(const std::string& container, const std::string& imageName,
                   const std::vector<std::string>& sources);
  // X is referenced: counts the references and, when one is still there,
  // deletes the data objects none of them names and writes the deletion
  // marker (waits true: X now waits for its users). waits false with rv 0:
  // no reference object is left, X goes whole.
  struct ReferencedData {
    int rv = 0;
    bool waits = false;
  };
  ReferencedData keepReferencedData(const std::string& container, const std::string& imageName,
                                    const std::vector<std::string>& references,
                                    std::vector<ReferenceCount>& counts);
  // Adds the shares of every reference object to counts (reads only);
  // present: the reference objects still there; unreadable: one of them
  // holds no valid line.
  struct ReferenceTally {
    int rv = 0;
    size_t present = 0;
    bool unreadable = false;
  };
  ReferenceTally countReferences(const std::string& container, const std::string& imageName,
                                 const std::vector<std::string>& references,
                                 std::vector<ReferenceCount>& counts);
  // Deletes X's data objects (named in counts or listed) that no reference
  // names, X marked incomplete before the first of them.
  int deleteUnusedData(const std::string& container, const std::string& imageName,
                       std::vector<ReferenceCount>& counts);
  // Writes X's deletion marker, X/REFERENCES/X_DELETED.
  int markDeleted(const std::string& container, const std::string& imageName);

  // The steps of finishDeferredDelete. The listing must show R's deletion
  // marker (2060017 otherwise: it has not caught up); the referrer's own
  // reference object is added when the listing misses it.
  int checkListingCurrent(const std::string& image, const std::string& referrer,
                          std::vector<std::string>& references);
  // What the reference objects of a waiting image R say: the counts of all of
  // them, and the referrer's share on its own.
  struct WaitingCounts {
    std::vector<ReferenceCount> counts;
    std::vector<StoreLayout::ReferenceRecord> share;
    bool shareKnown = false;
    bool shareUnreadable = false;
    bool othersUnreadable = false;
  };
  // Reads every listed reference object but the marker; one deleted since
  // the listing is left out, a failed download ends the walk with its code.
  int readWaitingCounts(const std::string& container, const std::string& image,
                        const std::string& referrer, const std::vector<std::string>& references,
                        WaitingCounts& waiting);
  // Deletes R's data objects of count 0 and, when no block is left, R whole.
  int deleteWaitingData(const std::string& container, const std::string& image,
                        std::vector<ReferenceCount> counts);

  // The steps of verifyInclusionSource. The deletion marker, asked for
  // directly (a listing may not show one written a moment ago): marked tells
  // whether image carries it; with checkMarker, a marker no younger than
  // referrer's reference object is rv 2060013.
  struct MarkerCheck {
    int rv = 0;
    bool marked = false;
  };
  MarkerCheck checkDeletionMarker(const std::string& container, const std::string& image,
                                  const std::string& referrer, bool checkMarker);
  // Every data object in leaves is there: listed, or (not listed, or image
  // marked) answering a one-byte read.
  int checkDataObjects(const std::string& container, const std::string& image,
                       const std::string& referrer, const std::vector<std::string>& leaves,
                       bool marked);

  // The downloads, uploads and single deletions a deletion makes.
  ObjectTransfer objects_;
  // The images that the running deleteImage marked incomplete (or found
  // without a property object).
  std::set<std::string> markedIncomplete_;
};

}  // namespace Nimbulon

#endif
