/*
 * Judges from the store's answers whether an image still belongs to the writer that asks. One
 * check compares the writer token on the property object; the other compares the checksums of the
 * sent data objects, taken from a paged listing and, where that has no hash for an object, from
 * the ETag of a one-byte download. Lost ownership ends in kExists, while a failed request gives
 * its own code. Hashes are lowercased on both sides before they are compared. Nothing is kept
 * between calls, so an answer holds for the moment it was asked.
 */
#include "cloud/WriterChecks.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "cloud/NimbXmlParser.h"
#include "common/StringUtil.h"
#include "layout/StoreLayout.h"
#include "records/Codes.h"
#include "transport/MetadataCodec.h"
#include "transport/StoreClient.h"

namespace Nimbulon {

using Nimbulon::ListedObject;
using Nimbulon::NimbXmlParser;
using Nimbulon::Common::StringUtil;
using namespace Codes;

namespace {

// A token is not a secret, but the log needs no more of it than tells two
// writers apart.
std::string shortToken(const std::string& token) {
  // The first 8 characters are shown; a shorter token appears whole, and an empty one as "none".
  return token.empty() ? std::string("none") : token.substr(0, 8);
}

}  // namespace

// The server and container are kept by the base class. Both public checks test the server for null
// before anything else, and the private helpers rely on that.
WriterChecks::WriterChecks(ServerHandle* server, const std::string& container)
    : AnswerJudge(server, container) {}

int WriterChecks::checkWriter(const std::string& image, const std::string& token) {
  // An empty token must be refused: a property object that names no writer would compare equal to
  // it and the image would pass as this writer's own.
  if (!server_ || token.empty()) return kInvalid;
  if (const int rv = checkImageName(image, "checkWriter")) return rv;
  ImageProperties properties;
  Response answer;
  {
    StoreClient request(server_);
    const std::string object = StoreLayout::propertyObjectName(image);
    answer = request.getProperties(container_.c_str(), object.c_str(), &properties);
  }
  if (answer.code != 0) return answer.code;
  // Reported as kExists and not as kNotFound, since for a writer in the middle of its work a
  // missing property object means that the name is lost.
  if (answer.status == 404) {
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: image %s is no longer this writer's: its property object is gone "
                "(deleted, or another writer is creating it) (rv = %d)",
                image.c_str(), kExists);
    return kExists;
  }
  if (answer.status != 200 && answer.status != 204) {
    const int code = mapUnexpected(answer);
    log_.logmsg(hostSession_, SEV_ERROR,
                "Error: the property object of image %s could not be read to check its writer, "
                "HTTP code %d (rv = %d)",
                image.c_str(), answer.status, code);
    return code;
  }
  // Tokens are compared exactly, including case, unlike the checksums below.
  if (properties.writer == token) return 0;
  log_.logmsg(hostSession_, SEV_ERROR,
              "Error: image %s was taken by another writer (its property object names writer "
              "%s, this one is %s); nothing more of it is stored (rv = %d)",
              image.c_str(), shortToken(properties.writer).c_str(), shortToken(token).c_str(),
              kExists);
  return kExists;
}

// Adds page after page to hashes. After an error the map may already hold earlier pages, so it
// must not be used then.
int WriterChecks::listHashes(const std::string& image,
                             std::map<std::string, std::string>& hashes) {
  // The slash keeps other images out of the listing: without it "img1" would also match the
  // objects of "img10".
  const std::string prefix = image + "/";
  std::string marker;
  for (;;) {
    Response answer;
    {
      StoreClient request(server_);
      answer = request.listObjects(container_.c_str(), marker, std::string(), prefix);
    }
    // 204 is an empty listing and no error. Any names that confirmDigests then misses are asked
    // for one by one.
    if (answer.code == 0 && answer.status == 204) return 0;
    if (answer.code != 0 || answer.status != 200) {
      const int code = answer.code != 0 ? answer.code : mapUnexpected(answer);
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: the objects of image %s could not be listed to confirm their "
                  "checksums, HTTP code %d (rv = %d)",
                  image.c_str(), answer.status, code);
      return code;
    }
    NimbXmlParser parser(hostSession_);
    if (const int rv = parseListingPage("list objects", answer.body, answer.status, parser))
      return rv;
    std::vector<ListedObject> page;
    if (const int rv = parser.getObjectEntries(page)) {
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: the listing of image %s names no objects that can be read: %s (rv = %d)",
                  image.c_str(), quoteAnswer(answer.body).c_str(), rv);
      return rv;
    }
    // Comes up when the number of objects is an exact multiple of the page size: the last full
    // page is followed by one with nothing in it. It must also be caught before front() and back()
    // below.
    if (page.empty()) return 0;
    // The next request starts from the last name of this page. If a page did not move past the
    // marker, the loop would fetch the same names without end.
    if (const int rv =
            checkPageAdvances(container_, prefix, marker, page.front().name, page.back().name))
      return rv;
    for (const ListedObject& object : page) hashes[object.name] = StringUtil::toLower(object.hash);
    // A page that is not full is the last one, which saves a further request.
    if (page.size() != StoreLayout::kListingPageSize) return 0;
    marker = page.back().name;
  }
}

WriterChecks::ObjectEtag WriterChecks::objectEtag(const std::string& object) {
  // One byte is enough: the ETag of a ranged answer is that of the whole
  // object.
  unsigned char byte = 0;
  // The cut is at the first slash, so any later slash stays in the leaf.
  const size_t slash = object.find('/');
  const std::string image = object.substr(0, slash);
  const std::string leaf = object.substr(slash + 1);
  Response answer;
  {
    StoreClient request(server_);
    answer = request.downloadObject(container_.c_str(), image.c_str(), leaf.c_str(), &byte, 0, 1);
  }
  if (answer.code != 0) return {answer.code, std::nullopt};
  if (answer.status == 404) return {0, std::nullopt};
  if (answer.status != 200 && answer.status != 206) return {mapUnexpected(answer), std::nullopt};
  return {0, StringUtil::toLower(answer.etag)};
}

// Takes one listing for all objects and asks singly for those it does not cover. With nothing sent
// it succeeds without a request. The first object that is gone, differs or cannot be read ends the
// check.
int WriterChecks::confirmDigests(const std::string& image,
                                 const std::map<std::string, std::string>& sent) {
  if (!server_) return kInvalid;
  if (const int rv = checkImageName(image, "confirmDigests")) return rv;
  if (sent.empty()) return 0;
  std::map<std::string, std::string> hashes;
  if (const int rv = listHashes(image, hashes)) return rv;
  size_t listed = 0;
  for (const auto& object : sent) {
    const std::string name = StoreLayout::objectName(image, object.first);
    const std::string want = StringUtil::toLower(object.second);
    std::string have;
    const auto found = hashes.find(name);
    // An entry listed without a hash proves nothing about the bytes, so it is treated like one
    // that is not listed.
    if (found != hashes.end() && !found->second.empty()) {
      have = found->second;
      ++listed;
    } else {
      // The listing may not show an object stored a moment ago.
      const ObjectEtag stored = objectEtag(name);
      if (const int rv = stored.rv) {
        log_.logmsg(hostSession_, SEV_ERROR,
                    "Error: the checksum of %s could not be read (rv = %d)", name.c_str(), rv);
        return rv;
      }
      if (!stored.etag) {
        log_.logmsg(hostSession_, SEV_ERROR,
                    "Error: data object %s of image %s is gone; the image is not this writer's "
                    "any more (rv = %d)",
                    name.c_str(), image.c_str(), kExists);
        return kExists;
      }
      have = *stored.etag;
    }
    // An object for which the store gives an empty ETag lands here too, and the log then shows
    // "none" as its checksum.
    if (have != want) {
      log_.logmsg(hostSession_, SEV_ERROR,
                  "Error: data object %s holds other bytes than this writer sent (store's "
                  "checksum %s, sent %s): another writer took image %s (rv = %d)",
                  name.c_str(), have.empty() ? "none" : have.c_str(), want.c_str(),
                  image.c_str(), kExists);
      return kExists;
    }
  }
  // The second number shows how many objects the listing settled; the difference from the first is
  // the number of single requests made.
  log_.logmsg(hostSession_, SEV_PROGRESS,
              "the %llu data objects of image %s hold the bytes this writer sent (%llu listed)",
              static_cast<unsigned long long>(sent.size()), image.c_str(),
              static_cast<unsigned long long>(listed));
  return 0;
}

}  // namespace Nimbulon
