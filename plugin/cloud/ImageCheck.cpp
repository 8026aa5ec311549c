// ImageCheck: every object of an image read whole and held to the store's
// checksum and to the length its block-map entries need.
#include "cloud/ImageCheck.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "common/BlockMap.h"
#include "common/Md5.h"
#include "common/StringUtil.h"
#include "layout/StoreLayout.h"
#include "records/Codes.h"
#include "transport/StoreClient.h"
#include "transport/Request.h"

namespace Nimbulon {

using Nimbulon::Common::BlockMap;
using Nimbulon::Common::Md5;
using Nimbulon::ListedObject;
using Nimbulon::NimbXmlParser;
using Nimbulon::Common::StringUtil;
using namespace Codes;

namespace {

// On some platforms uint64_t is unsigned long, while the %llu in the log formats takes unsigned
// long long.
unsigned long long u64(uint64_t v) { return static_cast<unsigned long long>(v); }

// An empty text is no number. The lambda takes unsigned char because isdigit is undefined for a
// negative char.
bool isDecimal(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// folder/leaf of a full object name, split at its last "/".
void splitObjectName(const std::string& object, std::string& folder, std::string& leaf) {
  // "a/METADATA/3" gives folder "a/METADATA" and leaf "3"; a name without "/" gives an empty
  // folder and the whole name as leaf.
  const size_t slash = object.rfind('/');
  folder = slash == std::string::npos ? std::string() : object.substr(0, slash);
  leaf = slash == std::string::npos ? object : object.substr(slash + 1);
}

}  // namespace

ImageCheck::ImageCheck(ServerHandle* server, const std::string& container)
    : AnswerJudge(server, container) {}

// Logs the problem under the image being checked, even when the object belongs to another image,
// and keeps the same line for the caller.
void ImageCheck::addProblem(ImageCheckResult& result, const std::string& line) {
  log_.logmsg(hostSession_, SEV_ERROR, "Error: image check of %s in %s: %s", image_.c_str(),
              container_.c_str(), line.c_str());
  result.problems.push_back(line);
}

// Adds to listed_ and never clears it, so run can gather the image's own objects first and those
// of its source images later. After a failure, entries merged from earlier pages stay in the map.
int ImageCheck::listPrefix(const std::string& prefix) {
  std::string marker;
  for (;;) {
    Response answer;
    {
      StoreClient request(server_);
      answer = request.listObjects(container_.c_str(), marker, std::string(), prefix);
    }
    int rv = answer.code;
    // A failed transfer keeps its own code. 204 and 404 are not mapped because they have their own
    // meaning below: nothing listed, and no such container.
    if (rv == 0 && answer.status != 200 && answer.status != 204 && answer.status != 404)
      rv = mapUnexpected(answer);
    if (rv != 0) {
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: image check could not list %s in container %s, HTTP code %d (rv = %d)",
                  prefix.c_str(), container_.c_str(), answer.status, rv);
      return rv;
    }
    if (answer.status == 404) {
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: image check: container %s does not exist, HTTP code 404 (rv = %d)",
                  container_.c_str(), kNotFound);
      return kNotFound;
    }
    if (answer.status == 204) return 0;  // no (more) objects listed
    NimbXmlParser parser(hostSession_);
    if (const int bad = parseListingPage("image check listing", answer.body, answer.status, parser))
      return bad;
    std::vector<ListedObject> page;
    if (const int bad = parser.getObjectEntries(page)) {
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: image check: the listing of %s in container %s is unreadable: %s "
                  "(rv = %d)",
                  prefix.c_str(), container_.c_str(), quoteAnswer(answer.body).c_str(), bad);
      return bad;
    }
    if (page.empty()) return 0;
    if (const int stuck =
            checkPageAdvances(container_, prefix, marker, page.front().name, page.back().name))
      return stuck;
    for (ListedObject& object : page) {
      const std::string name = object.name;
      listed_[name] = std::move(object);
    }
    if (page.size() != StoreLayout::kListingPageSize) return 0;
    marker = page.back().name;
  }
}

// read is reset first, so after a failed transfer its status is still 0 and nothing of a previous
// object remains.
int ImageCheck::readWhole(const std::string& object, ObjectRead& read, std::string* body) {
  read = ObjectRead();
  std::string folder;
  std::string leaf;
  splitObjectName(object, folder, leaf);
  Response answer;
  {
    StoreClient rest(server_);
    answer = rest.send([&](Request& request) {
      const int built =
          rest.getObjectRequest(container_.c_str(), folder.c_str(), leaf.c_str(), request);
      // The check compares the body with the store's checksums itself and
      // names both digests; one read of each object is enough (a store that
      // checks its own copy withdraws a rotted one once it was read).
      request.checkWholeObject = false;
      return built;
    });
  }
  if (answer.code != 0) return answer.code;
  read.status = answer.status;
  // A missing object is an answer, not a failure: the digest and size stay empty and checkObject
  // reports it from the status.
  if (answer.status == 404) return 0;
  if (answer.status != 200) {
    const int code = mapUnexpected(answer);
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: image check could not read %s in container %s, HTTP code %d (rv = %d)",
                object.c_str(), container_.c_str(), answer.status, code);
    return code;
  }
  read.bytes = answer.body.size();
  read.md5 = Md5::of(answer.body.data(), answer.body.size());
  read.etag = answer.etag;
  // Hands the bytes over without a copy. This has to follow the size and MD5 above, since the swap
  // leaves the answer with the caller's old string.
  if (body != nullptr) body->swap(answer.body);
  return 0;
}

// Turns almost every outcome into a problem line and returns rv 0, so that one bad object does not
// hide the state of the others. Only a failed login comes back as rv. found becomes true once a
// 200 answer came, whatever the later comparisons say.
ImageCheck::ObjectCheck ImageCheck::checkObject(const Needed& object, ImageCheckResult& result,
                                                std::string* body) {
  bool found = false;
  // Counted before the read, so missing and unreadable objects are included, while bytesChecked
  // grows only with bodies that came.
  result.objectsChecked += 1;
  const auto it = listed_.find(object.name);
  const ListedObject* listed = it == listed_.end() ? nullptr : &it->second;
  const std::string listedHash = listed != nullptr ? StringUtil::toLower(listed->hash) : std::string();

  // Applies only when the listing gave a size. An object of exactly the limit is still read.
  if (listed != nullptr && listed->hasBytes && listed->bytes > kMaxObjectAnswerBytes) {
    // A whole read could not hold it: the transfer would end at its bound.
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: image check: %s holds %llu bytes, more than the %llu a whole read "
                "holds (rv = %d)",
                object.name.c_str(), u64(listed->bytes), u64(kMaxObjectAnswerBytes), kProtocol);
    addProblem(result, object.name + ": unreadable (rv = " + std::to_string(kProtocol) + ")");
    return {0, found};
  }

  ObjectRead read;
  const int rv = readWhole(object.name, read, body);
  // Every further read needs the same login, so the whole check stops here instead of reporting
  // each remaining object as unreadable.
  if (rv == kAuth) {
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: image check of %s stopped at %s: the login failed (rv = %d)",
                image_.c_str(), object.name.c_str(), rv);
    return {rv, found};
  }
  if (rv == kProtocol) {
    // The transport refuses a whole answer whose body does not match its
    // ETag, after its retries; its own line names both digests.
    addProblem(result, object.name + ": rotted (the answer did not match " +
                           (listedHash.empty() ? std::string("its ETag")
                                               : "the store's checksum " + listedHash) +
                           ", rv = " + std::to_string(rv) + ")");
    return {0, found};
  }
  if (rv != 0) {
    addProblem(result, object.name + ": unreadable (rv = " + std::to_string(rv) + ")");
    return {0, found};
  }
  if (read.status == 404) {
    addProblem(result, object.name + ": missing");
    return {0, found};
  }
  // Set before the digest and length are judged: run still parses a block map that came but was
  // found rotted.
  found = true;
  result.bytesChecked += read.bytes;
  log_.logmsg(hostSession_, SEV_PROGRESS,
              "Image check: read %s, %llu bytes, MD5 %s (listing: %s, ETag: %s)",
              object.name.c_str(), u64(read.bytes), read.md5.c_str(),
              listedHash.empty() ? "none" : listedHash.c_str(),
              read.etag.empty() ? "none" : read.etag.c_str());
  if (read.md5.empty()) {
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: image check: no MD5 could be built for %s (rv = %d)",
                object.name.c_str(), kSoftware);
    addProblem(result, object.name + ": unreadable (rv = " + std::to_string(kSoftware) + ")");
    return {0, found};
  }
  // Only a warning, not a problem; the length is still checked below.
  if (listedHash.empty() && read.etag.empty())
    log_.logmsg(hostSession_, SEV_WARNING,
                "Warning: image check: the store gives no checksum of %s to compare with",
                object.name.c_str());
  std::string storeSum;
  // The listing's hash is compared first, and the ETag only if that gave no mismatch. With MD5 aa,
  // listing aa and ETag bb, the object is rotted and the line names bb; with listing cc and ETag
  // bb it names cc. A missing checksum is skipped.
  if (!listedHash.empty() && read.md5 != listedHash)
    storeSum = listedHash;
  else if (!read.etag.empty() && read.md5 != read.etag)
    storeSum = read.etag;
  if (!storeSum.empty())
    addProblem(result,
               object.name + ": rotted (MD5 " + read.md5 + ", store's checksum " + storeSum + ")");
  // Independent of the digest, so one object can add both a rotted and a short line. 4000 bytes
  // read where 4096 are needed is short; more bytes than needed is no problem, and a need of 0
  // never fails.
  if (read.bytes < object.bytes)
    addProblem(result, object.name + ": short (" + std::to_string(read.bytes) + " of " +
                           std::to_string(object.bytes) + " bytes)");
  return {0, found};
}

// Goes from the listing to the property object, the block map, the data objects and last the
// reference objects. State from an earlier run is dropped first, so one ImageCheck can check
// several images in turn.
int ImageCheck::run(const std::string& image, ImageCheckResult& result) {
  result = ImageCheckResult();
  listed_.clear();
  image_ = image;
  if (!server_) return kInvalid;
  if (const int rv = checkImageName(image, "image check")) return rv;
  log_.logmsg(hostSession_, SEV_PROGRESS, "Image check of %s in container %s begins",
              image.c_str(), container_.c_str());

  // The closing "/" keeps out images whose names merely begin the same: "a/" does not match
  // "ab/1".
  if (const int rv = listPrefix(image + "/")) return rv;
  if (listed_.count(StoreLayout::deletionMarkerName(image)) != 0) {
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: image check: image %s in container %s is deleted (its data stays for "
                "the images that include it) (rv = %d)",
                image.c_str(), container_.c_str(), kNotFound);
    return kNotFound;
  }

  const ObjectCheck properties =
      checkObject({StoreLayout::propertyObjectName(image), 0}, result, nullptr);
  if (properties.rv != 0) return properties.rv;
  bool found = properties.found;
  // found is also false when the property object exists but could not be read, so the problem line
  // itself is compared. Only a missing one means that there is no such image; the result is then
  // emptied, as nothing was checked.
  if (!found && result.problems.size() == 1 &&
      result.problems.front() == StoreLayout::propertyObjectName(image) + ": missing") {
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: image check: image %s does not exist in container %s (rv = %d)",
                image.c_str(), container_.c_str(), kNotFound);
    result = ImageCheckResult();
    return kNotFound;
  }

  // The block map names the data objects; without a usable one, the
  // image's own numbered objects in the listing are read instead.
  const std::string blockMapName = StoreLayout::blockMapObjectName(image);
  std::string blockMapText;
  const ObjectCheck blockMap = checkObject({blockMapName, 0}, result, &blockMapText);
  if (blockMap.rv != 0) return blockMap.rv;
  found = blockMap.found;
  std::vector<image_block_desc_s> entries;
  bool blockMapUsable = false;
  if (found) {
    int32_t counter = 0;
    uint32_t changed = 0;
    const int parsed =
        BlockMap::buildBlockMap(blockMapText.data(), blockMapText.size(), entries, counter, changed);
    if (parsed != 0) {
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: image check: the block map of %s does not parse (rv = %d)",
                  image.c_str(), parsed);
      addProblem(result, blockMapName + ": unreadable (rv = " + std::to_string(parsed) + ")");
    } else {
      blockMapUsable = true;
    }
  }
  // Swapping with a temporary releases the memory, which clear() need not do, before the data
  // objects are read.
  std::string().swap(blockMapText);

  std::vector<Needed> objects;
  std::map<std::string, size_t> indexOf;
  std::set<std::string> sources;
  // Several entries can lie in one object, which is read once and held to the furthest end.
  // Entries at offset 0 with length 4096 and at offset 4096 with length 1024 need 5120 bytes.
  // indexOf holds positions rather than pointers because objects may reallocate as it grows.
  const auto need = [&](const std::string& name, uint64_t bytes) {
    const auto at = indexOf.find(name);
    if (at == indexOf.end()) {
      indexOf[name] = objects.size();
      objects.push_back({name, bytes});
    } else {
      objects[at->second].bytes = std::max(objects[at->second].bytes, bytes);
    }
  };
  if (blockMapUsable) {
    for (const image_block_desc_s& entry : entries) {
      if (entry.length == 0) continue;
      const uint64_t end = entry.objectOffset + entry.length;
      // A sum that wraps comes out below the offset. It becomes the largest value, so the object
      // is reported short instead of passing with a small need.
      const uint64_t bytes = end < entry.objectOffset ? UINT64_MAX : end;
      if (!StoreLayout::isReferenceName(entry.name)) {
        need(StoreLayout::objectName(image, entry.name), bytes);
        continue;
      }
      std::string source;
      std::string leaf;
      // A bad entry is charged to the block map and skipped; the objects of the other entries are
      // still read.
      if (!StoreLayout::splitReferenceName(entry.name, source, leaf) ||
          !isValidImageName(source) || leaf.empty()) {
        log_.logmsg(hostSession_, SEV_ERROR,
                    "Error: image check: block map entry %s of %s names no object (rv = %d)",
                    entry.name.c_str(), image.c_str(), kInvalid);
        addProblem(result, blockMapName + ": unreadable (rv = " + std::to_string(kInvalid) + ")");
        continue;
      }
      need(StoreLayout::objectName(source, leaf), bytes);
      // The image's own objects are already in listed_, and the set keeps a source used by many
      // entries from being listed more than once.
      if (source != image) sources.insert(source);
    }
  } else {
    // Takes "a/12" but not "a/REFERENCES/b", whose rest is not all digits. No lengths are known
    // without the block map, so only the checksums can be judged.
    const std::string prefix = image + "/";
    for (const auto& listed : listed_)
      if (listed.first.compare(0, prefix.size(), prefix) == 0 &&
          isDecimal(listed.first.substr(prefix.size())))
        need(listed.first, 0);
  }

  // Done before the reads, so that checkObject finds the listing's hash and size for other images'
  // objects too. A source that cannot be listed ends the check with that code.
  for (const std::string& source : sources)
    if (const int rv = listPrefix(source + "/")) return rv;
  for (const Needed& object : objects)
    if (const int rv = checkObject(object, result, nullptr).rv) return rv;

  const std::string references = StoreLayout::referencesPrefix(image) + "/";
  std::vector<std::string> referenceObjects;
  // The size test leaves out an object named exactly like the folder prefix.
  for (const auto& listed : listed_)
    if (listed.first.compare(0, references.size(), references) == 0 &&
        listed.first.size() > references.size())
      referenceObjects.push_back(listed.first);
  for (const std::string& name : referenceObjects)
    if (const int rv = checkObject({name, 0}, result, nullptr).rv) return rv;

  log_.logmsg(hostSession_, result.problems.empty() ? SEV_PROGRESS : SEV_ERROR,
              "%simage check of %s in container %s: %llu objects, %llu bytes, %llu problems",
              result.problems.empty() ? "" : "Error: ", image.c_str(), container_.c_str(),
              u64(result.objectsChecked), u64(result.bytesChecked), u64(result.problems.size()));
  return 0;
}

std::string ImageCheck::reportText(const std::vector<std::string>& problems, size_t capacity) {
  if (capacity == 0) return std::string();
  std::string all;
  for (const std::string& line : problems) all += line + "\n";
  // Strictly less, which leaves one byte of the capacity free, for instance for a terminating
  // zero.
  if (all.size() < capacity) return all;
  const auto tail = [](size_t more) {
    return "... and " + std::to_string(more) + (more == 1 ? " more problem\n" : " more problems\n");
  };
  std::string text;
  size_t shown = 0;
  // A line is added only if the closing line for those still left fits after it. With three
  // 20-character problems and capacity 60, the first needs 21 + 24 = 45 and is added; the second
  // would need 42 + 23 = 65, so the text ends with "... and 2 more problems".
  while (shown < problems.size() &&
         text.size() + problems[shown].size() + 1 + tail(problems.size() - shown - 1).size() <
             capacity) {
    text += problems[shown] + "\n";
    ++shown;
  }
  text += tail(problems.size() - shown);
  // Reached when even the closing line is too long: with capacity 10 and three problems the text
  // is cut to "... and 3".
  if (text.size() >= capacity) text.resize(capacity - 1);
  return text;
}

}  // namespace Nimbulon
