// The cloud operations against the real local store: login, containers, and
// the whole life of an image's objects. Skipped without a store
// (run under scripts/with-store.sh).
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cloud/CloudRoles.h"
#include "common/BlockMap.h"
#include "common/ReadCache.h"
#include "common/StringUtil.h"
#include "engine/ImagePaths.h"
#include "layout/StoreLayout.h"
#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/support/StoreEnv.h"
#include "tests/support/PropertiesCheck.h"
#include "tests/cloud/CloudTestSupport.h"

namespace {

using namespace Nimbulon::Codes;

using Nimbulon::ImageHandle;
using Nimbulon::ImageProperties;
using Nimbulon::ImagePropertiesMask;
using nimbtest::CloudRoles;
using Nimbulon::ServerHandle;
using Nimbulon::Common::BlockMap;

// The key is a parameter so that a test can log in with a wrong one while everything else stays
// the same. The environment pointer is used unchecked, so call this only after NIMB_REQUIRE_STORE
// has passed.
cloudtest::ServerSettings storeSettings(const std::string& key) {
  const nimbtest::StoreEnv* env = nimbtest::StoreEnv::get();
  return {env->authUrl, env->caFile, env->user, key};
}

// Each test gets its own login and its own uniquely named container, so tests share no objects and
// can compare a container's whole contents.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to come first, since the lines below use the store's settings. TearDown also runs
    // after a skip or a failed assertion here, so it must cope with members that were never set.
    NIMB_REQUIRE_STORE();
    cloudtest::startProcessLibraries();
    server_ = cloudtest::makeServer(storeSettings(nimbtest::StoreEnv::get()->key));
    api_ = std::make_unique<CloudRoles>(server_.get());
    ASSERT_EQ(api_->containers.checkCredential(), 0);
    // The name is stored before the create call, so TearDown tries to remove the container even if
    // createLsu reports a failure. If the login above fails, the name stays empty and TearDown
    // leaves the store alone.
    container_ = nimbtest::uniqueName("cloud-obj");
    ASSERT_EQ(api_->containers.createLsu(container_), 0);
  }
  void TearDown() override {
    if (server_ && !container_.empty()) cloudtest::removeContainer(server_.get(), container_);
  }

  std::unique_ptr<ImageHandle> image(const std::string& name) {
    return cloudtest::makeImage(server_.get(), container_, name);
  }

  // Uploads `bytes` as the image's next data object at imageOffset.
  void upload(ImageHandle* img, const std::string& bytes, uint64_t imageOffset) {
    // The object's number comes from the image's own state, which the call advances: the first
    // upload becomes "0", the next "1". A failed assertion leaves only this helper, so the calling
    // test continues.
    ASSERT_EQ(Nimbulon::Engine::storeDataObject(api_->objects, *img, bytes.data(), imageOffset,
                                                bytes.size(), nullptr),
              0);
  }

  // Declared before api_, which holds a raw pointer to it: members are destroyed in reverse order,
  // so the roles go before the server.
  cloudtest::ServerPtr server_;
  std::unique_ptr<CloudRoles> api_;
  std::string container_;
};

// Within any 251 consecutive bytes all values differ, because 7 and 251 have no common factor, so
// a range read from a slightly wrong offset shows up. With seed 'a' (97), byte 1 is 97+7=104 and
// byte 36 is 97+(252%251)=98.
std::string pattern(char seed, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

TEST_F(StoreTest, CredentialLinesNeverShowTheKey) {
  const std::string token = server_->authToken();
  {
    nimbtest::LogCapture log;
    ASSERT_EQ(api_->containers.checkCredential(), 0);
    EXPECT_TRUE(log.contains(
        "Authenticating as: " + nimbtest::StoreEnv::get()->user + " | *HIDDEN*", 3))
        << log.all();
    EXPECT_TRUE(log.contains("Credential is accepted by server, HTTP code " +
                                 std::to_string(nimbtest::StoreEnv::get()->loginStatus()) + ".",
                             3))
        << log.all();
    // The log is copied once, and the three secrets are searched in the whole of it, not only in
    // the two lines expected above.
    const std::string all = log.all();
    EXPECT_EQ(all.find(nimbtest::StoreEnv::get()->key), std::string::npos);
    EXPECT_EQ(all.find(server_->encodedPassword), std::string::npos);
    // The token is asked for again here, after the login, so that the one in use now is the one
    // searched for.
    EXPECT_EQ(all.find(server_->authToken()), std::string::npos);
  }

  // A wrong key: refused, and neither the key nor its encoded form is logged.
  const std::string wrongKey = "wrong-key-4711";
  // A separate server object takes the refused login, so server_ keeps its own session and
  // TearDown can still remove the container.
  cloudtest::ServerPtr other = cloudtest::makeServer(storeSettings(wrongKey));
  CloudRoles refused(other.get());
  nimbtest::LogCapture log;
  EXPECT_EQ(refused.containers.checkCredential(), kAuth);
  EXPECT_TRUE(log.contains("Error checking credential, HTTP code 401", 4)) << log.all();
  EXPECT_EQ(log.all().find(wrongKey), std::string::npos) << log.all();
  EXPECT_EQ(log.all().find(other->encodedPassword), std::string::npos);
  // A refused login must leave no storage URL and no token behind that a later request could use.
  EXPECT_TRUE(other->storageUrl().empty());
  EXPECT_TRUE(other->authToken().empty());
}

// Object names with the characters that XML escapes, non-ASCII UTF-8 and
// text that looks like a reference: the store's own listing of them reads
// back as the very names uploaded, with their sizes.
TEST_F(StoreTest, ListingReadsBackNamesWithSpecialCharacters) {
  struct NameCase {
    const char* what;
    std::string name;
  };
  const NameCase cases[] = {
      {"ampersand", "a&b/1"},
      {"angle brackets", "img<2>/BLOCK_MAP_FILE"},
      {"quotes", "\"q'/1"},
      {"entity text", "a&amp;b&lt;/1"},
      {"reference text", "&#x41;&#65;/1"},
      {"CDATA text", "<![CDATA[x]]>/1"},
      {"two-byte UTF-8", "caf\xC3\xA9/\xC3\x9C"},
      {"three-byte UTF-8", "\xE4\xB8\xAD\xE6\x96\x87/\xE2\x82\xAC"},
      {"four-byte UTF-8", "\xF0\x9F\x98\x80/1"},
      {"spaces and percent", "sp ace %41 #x/1"},
  };
  std::set<std::string> uploaded;
  for (const NameCase& c : cases) {
    Nimbulon::StoreClient request(server_.get());
    // Each object has the same one-byte body, so the entries checked below must all show the same
    // size and hash and differ only in name.
    const Nimbulon::Response answer = request.putObject(container_, c.name, "x", 1);
    ASSERT_EQ(answer.code, 0) << c.what;
    uploaded.insert(c.name);
  }
  std::set<std::string> listed;
  // Comparing sets finds lost, extra and altered names alike, without relying on the order of the
  // listing.
  ASSERT_TRUE(cloudtest::listAllObjects(server_.get(), container_, listed));
  EXPECT_EQ(listed, uploaded);

  // The names are read a second time from the raw page through the parser, because the set above
  // carries neither sizes nor hashes.
  Nimbulon::StoreClient request(server_.get());
  const Nimbulon::Response page = request.listContainer(container_.c_str(), "");
  ASSERT_EQ(page.status, 200);
  Nimbulon::NimbXmlParser parser(nullptr);
  ASSERT_EQ(parser.parseBuffer(page.body), 0) << parser.lastError();
  std::vector<Nimbulon::ListedObject> entries;
  ASSERT_EQ(parser.getObjectEntries(entries), 0);
  ASSERT_EQ(entries.size(), uploaded.size());
  for (const auto& e : entries) {
    EXPECT_EQ(uploaded.count(e.name), 1u) << e.name;
    EXPECT_TRUE(e.hasBytes && e.bytes == 1) << e.name;
    EXPECT_EQ(e.hash, "9dd4e461268c8034f5c8564e155c67a6") << e.name;
  }
}

TEST_F(StoreTest, ContainerLife) {
  nimbtest::LogCapture log;
  // SetUp has already created this container. Creating it again succeeds with 0, and only the log
  // line with its 202 tells the two cases apart.
  EXPECT_EQ(api_->containers.createLsu(container_), 0);
  EXPECT_TRUE(log.contains("Lsu " + container_ + " already exists, HTTP code 202.", 3));
  EXPECT_EQ(api_->containers.checkContainerTag(container_), 0);

  // The old entry must be gone afterwards: listContainers replaces the vector's contents, whereas
  // listImages appends to them.
  std::vector<std::string> names{"stale"};
  ASSERT_EQ(api_->containers.listContainers(names), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), container_), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "stale"), 0);

  auto img = image("keep");
  upload(img.get(), "data", 0);
  // A container that still holds an object is refused with kInvalid, and the listing below shows
  // that the refused delete removed nothing.
  EXPECT_EQ(api_->containers.deleteLsu(container_), kInvalid);
  std::set<std::string> left;
  ASSERT_TRUE(cloudtest::listAllObjects(server_.get(), container_, left));
  EXPECT_EQ(left, (std::set<std::string>{"keep/0"}));

  // This name is never created. The two calls report its absence differently: the delete with
  // kFileNotFound, the tag check with kSoftware.
  const std::string missing = nimbtest::uniqueName("cloud-missing");
  EXPECT_EQ(api_->containers.deleteLsu(missing), kFileNotFound);
  EXPECT_EQ(api_->containers.checkContainerTag(missing), kSoftware);
}

TEST_F(StoreTest, EveryPropertyRoundTripsThroughTheStore) {
  // Nothing has been stored for "img" yet, so the fetch meets a 404, returns kNotFound and names
  // that code in its log line.
  ImageProperties missing;
  {
    nimbtest::LogCapture log;
    EXPECT_EQ(api_->objects.fetchImageProperties(container_, "img", missing, true), kNotFound);
    EXPECT_TRUE(log.contains("Error getting image properties, HTTP code 404, returning(2060013)", 3));
  }

  // The values differ from one another, so that swapped fields show. The size needs more than 32
  // bits, the flags have bit 31 set and would turn negative in a signed 32-bit read, and two of
  // the texts contain spaces.
  ImageProperties sent;
  sent.stsImageVersion = 1;
  sent.version = 11;
  sent.sizeBytes = 123456789012ull;
  sent.saveAs = 2;
  sent.flags = 0x80000010u;
  sent.status = 33;
  sent.pxsDate = "1700000000";
  sent.fullDate = "2024-01-02 03:04:05";
  sent.policy = "daily policy";
  sent.format = "fmt1";
  ImagePropertiesMask all;
  all.all = 1;
  auto img = image("img");
  ASSERT_EQ(api_->objects.storeImageProperties(container_, "img", sent, all), 0);

  ImageProperties got;
  ASSERT_EQ(api_->objects.fetchImageProperties(container_, "img", got, false), 0);
  EXPECT_TRUE(nimbtest::sameProperties(got, sent));

  // The final properties replace the first ones.
  sent.sizeBytes = 1500;
  sent.status = 4;
  ASSERT_EQ(api_->objects.storeImageProperties(container_, "img", sent, all), 0);
  // A fresh object, so that no value from the first fetch can pass for the new one.
  ImageProperties final;
  ASSERT_EQ(api_->objects.fetchImageProperties(container_, "img", final, false), 0);
  EXPECT_EQ(final.sizeBytes, 1500u);
  EXPECT_EQ(final.status, 4u);

  // The container's own metadata carries the tag.
  ImageProperties containerProps;
  // A null image name reads the metadata of the container itself instead of an image's properties.
  ASSERT_EQ(api_->objects.fetchImageProperties(container_, nullptr, containerProps, true), 0);
  EXPECT_EQ(containerProps.containerTag, "1");
}

TEST_F(StoreTest, DataObjectsBlockMapAndRangedDownloads) {
  const std::string piece0 = pattern('a', 1000);
  const std::string piece1 = pattern('k', 500);
  auto img = image("img");
  upload(img.get(), piece0, 0);
  upload(img.get(), piece1, 1000);
  // Two uploads leave the counter at 2, the number the next data object would get, and add one map
  // entry each. The second entry names object "1", which begins at image offset 1000 and is 500
  // bytes long.
  ASSERT_EQ(img->state.blockCounter, 2);
  ASSERT_EQ(img->state.modified, 1u);
  ASSERT_EQ(img->state.blockMap.size(), 2u);
  EXPECT_EQ(img->state.blockMap[1], (image_block_desc_s{"1", 1000, 0, 500}));

  // Another image's object, included by name.
  auto other = image("other");
  const std::string foreign = pattern('z', 300);
  upload(other.get(), foreign, 0);
  // The leading '#' marks a name that starts with another image's name instead of a leaf of this
  // image. Offset 1500 follows directly on the two own pieces, 1000+500. The counter is raised by
  // hand because no upload does it here.
  img->state.blockMap.push_back(image_block_desc_s{"#other/0", 1500, 0, 300});
  img->state.blockCounter += 1;

  const std::string text = BlockMap::toText(img->state.blockMap);
  ASSERT_EQ(api_->objects.uploadBlockMap(container_, "img", text), 0);
  EXPECT_EQ(img->state.blockCounter, 3);
  EXPECT_EQ(img->state.blockMap.size(), 3u);

  Nimbulon::ObjectTransfer::FetchedBlockMap reread;
  ASSERT_EQ(api_->objects.fetchBlockMap(container_, "img", reread), 0);
  EXPECT_EQ(reread.entries, img->state.blockMap);
  // The number is worked out from the own entries "0" and "1", so it is 2. The foreign "#other/0"
  // does not count, which is why it differs from the in-memory counter of 3.
  EXPECT_EQ(reread.nextNumber, 2);  // beyond every own data object

  struct Range {
    const char* leaf;
    uint64_t offset;
    uint64_t length;
    std::string expected;
  };
  // The ranges cover a whole object, a middle part, the last byte (999+1=1000), the first byte, a
  // tail that ends exactly at the object's end (100+400=500), and a part of another image's
  // object.
  const Range ranges[] = {
      {"0", 0, 1000, piece0},
      {"0", 10, 20, piece0.substr(10, 20)},
      {"0", 999, 1, piece0.substr(999, 1)},
      {"1", 0, 1, piece1.substr(0, 1)},
      {"1", 100, 400, piece1.substr(100)},
      {"#other/0", 5, 10, foreign.substr(5, 10)},
  };
  for (const Range& r : ranges) {
    std::string buffer(r.length, '\0');
    ASSERT_EQ(api_->objects.downloadRange(container_, "img", r.leaf, &buffer[0], r.offset, r.length),
              0)
        << r.leaf << " " << r.offset;
    EXPECT_EQ(buffer, r.expected) << r.leaf << " " << r.offset;
  }

  // Through the read cache: consecutive pieces land one after another.
  Nimbulon::Common::ReadCache cache;
  ASSERT_EQ(cache.enable(64), 0);
  using Nimbulon::Common::FetchResult;
  const Nimbulon::Common::ReadCache::Fetch fetch =
      [this](uint64_t start, uint64_t length, unsigned char* dest) {
        // Only one request is answered, 64 bytes from 0. Anything else gets an error code and zero
        // bytes, so a cache that asks for another range does not get the data expected below.
        if (start != 0 || length != 64) return FetchResult{2060001, 0};
        int rv = api_->objects.downloadRange(container_, "img", "0", dest, 0, 40);
        if (rv != 0) return FetchResult{rv, 0};
        // The second piece goes right behind the first 40 bytes, and 40+24 fills the 64. If it
        // fails, the 40 bytes already written are reported along with the error code.
        rv = api_->objects.downloadRange(container_, "img", "#other/0", dest + 40, 0, 24);
        return FetchResult{rv, rv != 0 ? 40u : 64u};
      };
  std::string cached(64, '\0');
  const auto out =
      cache.read(reinterpret_cast<unsigned char*>(&cached[0]), 0, 64, 64, fetch);
  EXPECT_EQ(out.rv, 0);
  EXPECT_EQ(out.got, 64u);
  EXPECT_EQ(cached, piece0.substr(0, 40) + foreign.substr(0, 24));

  // Missing objects: 2060013, nothing else changes.
  std::string buffer(8, '\0');
  // Object "7" was never uploaded and no image "nobody" exists: own and foreign names must both
  // give kNotFound.
  EXPECT_EQ(api_->objects.downloadRange(container_, "img", "7", &buffer[0], 0, 8), kNotFound);
  EXPECT_EQ(api_->objects.downloadRange(container_, "img", "#nobody/0", &buffer[0], 0, 8), kNotFound);
  Nimbulon::ObjectTransfer::FetchedBlockMap absent;
  EXPECT_EQ(api_->objects.fetchBlockMap(container_, "absent", absent), kNotFound);
  EXPECT_TRUE(absent.entries.empty());
}

TEST_F(StoreTest, ReferenceObjectsAndImageListing) {
  auto x = image("X");
  auto y = image("Y");
  upload(x.get(), pattern('x', 64), 0);
  upload(y.get(), pattern('y', 64), 0);
  // Y includes X's object twice: all 64 bytes at image offset 64, then 16 bytes from offset 8 of
  // the object at image offset 128, directly after the first part (64+64).
  const std::vector<image_block_desc_s> included{{"#X/0", 64, 0, 64}, {"#X/0", 128, 8, 16}};
  const std::string text = Nimbulon::StoreLayout::referenceText("Y", included);
  // The reference is stored under the included image and named after the including one, so it
  // becomes "X/REFERENCES/Y" in the listing at the end.
  ASSERT_EQ(api_->objects.uploadReference(container_, "X", "Y", text.data(), text.size()), 0);

  Nimbulon::Response answer;
  ASSERT_EQ(api_->objects.downloadFile(container_, "X/REFERENCES", "Y", answer), 0);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, text);
  // The same answer object is used again, so the 404 checked next shows that a failed download
  // overwrites the earlier 200.
  EXPECT_EQ(api_->objects.downloadFile(container_, "X/REFERENCES", "Z", answer), kNotFound);
  EXPECT_EQ(answer.status, 404);

  // An image lists by its property object; the metadata sub-image lies
  // under its image and names no image of its own.
  auto meta = image(Nimbulon::StoreLayout::metadataImageName("Y"));
  upload(meta.get(), "m", 0);
  ImageProperties props;
  props.status = 1;
  ImagePropertiesMask all;
  all.all = 1;
  // The sub-image gets a property object too, "Y/metadata/IMAGE_PROPERTIES". Without it, its
  // absence from the image list would prove nothing.
  ASSERT_EQ(api_->objects.storeImageProperties(container_, meta->baseName(), props, all), 0);
  ASSERT_EQ(api_->objects.storeImageProperties(container_, "X", props, all), 0);
  ASSERT_EQ(api_->objects.storeImageProperties(container_, "Y", props, all), 0);

  std::vector<std::string> names{"earlier"};
  ASSERT_EQ(api_->containers.listImages(container_, names), 0);
  // The earlier entry stays, since listImages appends, and Y appears once although two property
  // objects lie under it.
  EXPECT_EQ(names, (std::vector<std::string>{"earlier", "X", "Y"}));

  std::set<std::string> objects;
  ASSERT_TRUE(cloudtest::listAllObjects(server_.get(), container_, objects));
  EXPECT_EQ(objects, (std::set<std::string>{"X/0", "X/IMAGE_PROPERTIES", "X/REFERENCES/Y", "Y/0",
                                            "Y/IMAGE_PROPERTIES", "Y/metadata/0",
                                            "Y/metadata/IMAGE_PROPERTIES"}));
}

TEST_F(StoreTest, EmptyContainerListsNoImages) {
  std::vector<std::string> names;
  // A container without objects is a success with an empty list, not a "not found".
  EXPECT_EQ(api_->containers.listImages(container_, names), 0);
  EXPECT_TRUE(names.empty());
}

}  // namespace
