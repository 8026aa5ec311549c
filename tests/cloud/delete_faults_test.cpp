// Image deletion against the real local store when requests fail, when the
// store's listings lag behind, and when reference objects are junk. The
// deletions run through an in-process front (tests/support/StoreFront.h)
// that forwards every request to the store and can fail any one of them;
// images are built and the results inspected directly on the store.
//
// What must hold: a deletion either has its whole effect or returns a code
// and leaves the image listed and describable, so that running it again
// completes it; a deletion that returns 0 leaves exactly the expected
// objects; the images that use a deleted image's data read back unchanged.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cloud/CloudRoles.h"
#include "common/BlockMap.h"
#include "engine/ImageOperations.h"
#include "engine/ImagePaths.h"
#include "layout/StoreLayout.h"
#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/support/PropertiesCheck.h"
#include "tests/support/StoreEnv.h"
#include "tests/support/StoreFront.h"
#include "tests/cloud/CloudTestSupport.h"

namespace {

using namespace Nimbulon::Codes;

using nimbtest::CloudRoles;
using nimbtest::FrontRequest;
using nimbtest::HttpReply;
using Names = std::set<std::string>;
namespace SL = Nimbulon::StoreLayout;

constexpr size_t kSmall = 4096;
constexpr size_t kLarge = 1048576;

// Bytes of one data object, different for every image and object.
std::string content(const std::string& image, int object, size_t size) {
  uint64_t x = std::hash<std::string>()(image) * 1000003u + static_cast<uint64_t>(object) + 1;
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

// An image as closing it leaves it: its own data objects, then whole data
// objects of other images (names without the round's prefix).
struct Recipe {
  std::string name;
  std::vector<size_t> own;                          // sizes of name/0, name/1, ...
  std::vector<std::pair<std::string, int>> uses;    // {source, object number}
  bool metadata = false;                            // a metadata sub-image of one object
};

struct DeleteCase {
  const char* name;
  std::vector<Recipe> images;
  std::vector<std::string> before;       // deleted first, without faults
  std::string target;                    // the deletion under test
  std::vector<std::string> keepImages;   // every object of these stays
  Names keepObjects;                     // and exactly these others ("~": the image prefix)
  std::vector<std::string> readers;      // must read back byte for byte throughout
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

std::string withPrefix(const std::string& text, const std::string& prefix) {
  std::string out;
  for (char ch : text) {
    if (ch == '~') {
      out += prefix;
    } else {
      out += ch;
    }
  }
  return out;
}

enum class Fault {
  Refused,      // request k answered 401 once: the caller logs in and runs it again
  Unavailable,  // request k and every later one of the call answered 503
  Dropped       // request k and every later one of the call dropped unanswered
};

const char* faultName(Fault f) {
  switch (f) {
    case Fault::Refused: return "Refused401";
    case Fault::Unavailable: return "Unavailable503";
    case Fault::Dropped: return "Dropped";
  }
  return "?";
}

class DeleteBench : public ::testing::Test {
 protected:
  void SetUp() override {
    NIMB_REQUIRE_STORE();
    cloudtest::startProcessLibraries();
    const nimbtest::StoreEnv* env = nimbtest::StoreEnv::get();
    direct_ = cloudtest::makeServer({env->authUrl, env->caFile, env->user, env->key});
    api_ = std::make_unique<CloudRoles>(direct_.get());
    ASSERT_EQ(api_->containers.checkCredential(), 0);
    front_ = std::make_unique<nimbtest::StoreFront>(*env, nimbtest::StoreFront::Options{false});
    ASSERT_EQ(front_->error(), "");
    viaFront_ = cloudtest::makeServer({front_->authUrl(), front_->caBundle(), env->user, env->key});
    frontApi_ = std::make_unique<CloudRoles>(viaFront_.get());
    ASSERT_EQ(frontApi_->containers.checkCredential(), 0);
    container_ = nimbtest::uniqueName("del-faults");
    ASSERT_EQ(api_->containers.createLsu(container_), 0);
  }
  void TearDown() override {
    if (front_) {
      front_->setFault(nullptr);
      front_->setFilter(nullptr);
    }
    if (direct_ && !container_.empty()) cloudtest::removeContainer(direct_.get(), container_);
  }

  // --- building, directly on the store ---

  static const Recipe* find(const std::vector<Recipe>& all, const std::string& name) {
    for (const Recipe& r : all)
      if (r.name == name) return &r;
    return nullptr;
  }

  // The bytes the image holds, in image order.
  static std::string expectedBytes(const std::string& prefix, const std::vector<Recipe>& all,
                                   const Recipe& recipe) {
    std::string bytes;
    for (size_t i = 0; i < recipe.own.size(); ++i)
      bytes += content(prefix + recipe.name, static_cast<int>(i), recipe.own[i]);
    for (const auto& [source, object] : recipe.uses) {
      const Recipe* s = find(all, source);
      bytes += content(prefix + source, object, s->own[static_cast<size_t>(object)]);
    }
    return bytes;
  }

  void build(const std::string& prefix, const std::vector<Recipe>& all, const Recipe& recipe,
             const std::string& nameOverride = std::string()) {
    const std::string name = nameOverride.empty() ? prefix + recipe.name : nameOverride;
    auto img = cloudtest::makeImage(direct_.get(), container_, name);
    Nimbulon::ImageProperties props;
    props.status = 4;
    Nimbulon::ImagePropertiesMask all_;
    all_.all = 1;
    ASSERT_EQ(api_->objects.storeImageProperties(container_, name, props, all_), 0);
    uint64_t offset = 0;
    for (size_t i = 0; i < recipe.own.size(); ++i) {
      const std::string bytes = content(name, static_cast<int>(i), recipe.own[i]);
      ASSERT_EQ(Nimbulon::Engine::storeDataObject(api_->objects, *img, bytes.data(), offset, bytes.size(), nullptr), 0);
      offset += bytes.size();
    }
    std::map<std::string, std::vector<image_block_desc_s>> bySource;
    for (const auto& [source, object] : recipe.uses) {
      const Recipe* s = find(all, source);
      ASSERT_NE(s, nullptr) << source;
      const uint64_t length = s->own[static_cast<size_t>(object)];
      image_block_desc_s entry{SL::referenceBlockName(prefix + source, std::to_string(object)),
                               offset, 0, length};
      offset += length;
      img->state.blockMap.push_back(entry);
      img->state.blockCounter += 1;
      bySource[prefix + source].push_back(entry);
    }
    const std::string text = Nimbulon::Common::BlockMap::toText(img->state.blockMap);
    ASSERT_EQ(api_->objects.uploadBlockMap(container_, name, text), 0);
    for (const auto& [source, entries] : bySource) {
      const std::string body = SL::referenceText(name, entries);
      ASSERT_EQ(api_->objects.uploadReference(container_, source, name, body.data(), body.size()), 0);
    }
    if (recipe.metadata)
      build(prefix, all, Recipe{recipe.name + "/metadata", {kSmall}, {}, false},
            SL::metadataImageName(name));
  }

  int deleteDirect(const std::string& name) {
    return api_->deleter.deleteImage(container_, name);
  }

  // The host's deletion: through the front, whose client meets a refused
  // token with a fresh login.
  int deleteViaFront(const std::string& name) {
    return frontApi_->deleter.deleteImage(container_, name);
  }

  // --- inspecting, directly on the store ---

  Names objects(const std::string& prefix = std::string()) {
    Names all, out;
    EXPECT_TRUE(cloudtest::listAllObjects(direct_.get(), container_, all));
    for (const std::string& n : all)
      if (n.compare(0, prefix.size(), prefix) == 0) out.insert(n);
    return out;
  }

  bool listed(const std::string& name) {
    std::vector<std::string> names;
    EXPECT_EQ(api_->containers.listImages(container_, names), 0);
    for (const std::string& n : names)
      if (n == name) return true;
    return false;
  }

  int describe(const std::string& name) {
    const Nimbulon::LsuHandle lsu = cloudtest::makeLsu(direct_.get(), container_);
    auto definition = cloudtest::makeDefinition(name);
    sts_image_info_v10_t info;
    return Nimbulon::get_image_prop_byname_v10(&lsu, *definition, &info);
  }

  int open(const std::string& name) {
    const Nimbulon::LsuHandle lsu = cloudtest::makeLsu(direct_.get(), container_);
    std::unique_ptr<Nimbulon::ImageHandle> handle;
    return Nimbulon::open_image(&lsu, cloudtest::makeDefinition(name), 1, &handle);
  }

  // The image's bytes as a restore reads them: block map, then each piece.
  std::string readBack(const std::string& name) {
    Nimbulon::ObjectTransfer::FetchedBlockMap map;
    if (api_->objects.fetchBlockMap(container_, name, map) != 0) return "<no block map>";
    std::vector<image_block_desc_s> entries = map.entries;
    std::sort(entries.begin(), entries.end(),
              [](const image_block_desc_s& a, const image_block_desc_s& b) {
                return a.imageOffset < b.imageOffset;
              });
    std::string bytes;
    for (const image_block_desc_s& e : entries) {
      std::string piece(e.length, '\0');
      if (api_->objects.downloadRange(container_, name, e.name.c_str(), &piece[0], e.objectOffset,
                                      e.length) != 0)
        return "<piece " + e.name + " missing>";
      bytes += piece;
    }
    return bytes;
  }

  std::string body(const std::string& object) {
    const size_t slash = object.rfind('/');
    Nimbulon::Response answer;
    if (api_->objects.downloadFile(container_, object.substr(0, slash), object.substr(slash + 1),
                           answer) != 0)
      return "<missing>";
    return answer.body;
  }

  void overwrite(const std::string& image, const std::string& referrer, const std::string& text) {
    ASSERT_EQ(api_->objects.uploadReference(container_, image, referrer, text.data(), text.size()), 0);
  }

  cloudtest::ServerPtr direct_;
  std::unique_ptr<CloudRoles> api_;
  std::unique_ptr<nimbtest::StoreFront> front_;
  cloudtest::ServerPtr viaFront_;
  std::unique_ptr<CloudRoles> frontApi_;
  std::string container_;
  nimbtest::SleepRecorder sleeps_;  // transport retries wait without sleeping
};

// --- a fault at every request of a deletion, for every request ---

class DeleteFaultTest : public DeleteBench,
                        public ::testing::WithParamInterface<std::tuple<DeleteCase, Fault>> {
 protected:
  struct Round {
    std::string prefix;
    Names expected;
  };

  // Builds the case's images under prefix and runs the deletions before the
  // target's; returns what must be left once the target is deleted.
  Round prepare(const DeleteCase& c, const std::string& prefix) {
    Round round{prefix, {}};
    for (const Recipe& r : c.images) {
      build(prefix, c.images, r);
      if (HasFatalFailure()) return round;
    }
    for (const std::string& name : c.before) EXPECT_EQ(deleteDirect(prefix + name), 0) << name;
    const Names now = objects(prefix);
    for (const std::string& o : c.keepObjects) round.expected.insert(withPrefix(o, prefix));
    for (const std::string& image : c.keepImages)
      for (const std::string& o : now)
        if (o.compare(0, prefix.size() + image.size() + 1, prefix + image + "/") == 0)
          round.expected.insert(o);
    return round;
  }

  void checkReaders(const DeleteCase& c, const std::string& prefix, const std::string& when) {
    for (const std::string& reader : c.readers) {
      const Recipe* r = find(c.images, reader);
      EXPECT_TRUE(readBack(prefix + reader) == expectedBytes(prefix, c.images, *r))
          << reader << " does not read back " << when;
    }
  }

  // hits is counted on the store front's threads: a dropped connection
  // orders nothing between them and the test's thread.
  void arm(Fault fault, size_t k, std::atomic<size_t>* hits) {
    *hits = 0;
    front_->setFault([fault, k, hits](const FrontRequest& r) -> std::optional<HttpReply> {
      if (r.isLogin) return std::nullopt;
      if (fault == Fault::Refused ? r.number != k : r.number < k) return std::nullopt;
      ++*hits;
      switch (fault) {
        case Fault::Refused: return HttpReply::answer(401, "<html><h1>Unauthorized</h1></html>");
        case Fault::Unavailable: return HttpReply::answer(503);
        case Fault::Dropped: return HttpReply::drop();
      }
      return std::nullopt;
    });
  }
};

TEST_P(DeleteFaultTest, RunAgainUntilDoneLeavesExactlyTheExpectedObjects) {
  const DeleteCase& c = std::get<0>(GetParam());
  const Fault fault = std::get<1>(GetParam());

  // Without a fault: the number of requests of the deletion.
  Round dry = prepare(c, "d-");
  ASSERT_FALSE(HasFatalFailure());
  front_->resetRequests();
  ASSERT_EQ(deleteViaFront("d-" + c.target), 0);
  const size_t requests = front_->requestCount();
  ASSERT_GT(requests, 3u);
  EXPECT_EQ(objects("d-"), dry.expected);
  checkReaders(c, "d-", "after the deletion without a fault");

  size_t injected = 0;
  for (size_t k = 1; k <= requests; ++k) {
    const std::string prefix = "k" + std::to_string(k) + "-";
    const std::string target = prefix + c.target;
    SCOPED_TRACE(std::string(faultName(fault)) + " at request " + std::to_string(k) + " of " +
                 std::to_string(requests));
    Round round = prepare(c, prefix);
    ASSERT_FALSE(HasFatalFailure());

    front_->resetRequests();
    std::atomic<size_t> hits{0};
    arm(fault, k, &hits);
    int rv = deleteViaFront(target);
    front_->setFault(nullptr);
    injected += hits > 0;
    if (rv != 0) {
      // Failed: the image is still there for the host to see and delete
      // again, or the failure came after the deletion was complete.
      const bool done = objects(prefix) == round.expected;
      EXPECT_TRUE(listed(target) || done) << "failed (" << rv << "), not listed, not done";
      if (!done) {
        EXPECT_EQ(describe(target), 0) << "failed (" << rv << "), but cannot be described";
      }
    }
    checkReaders(c, prefix, "after the faulted deletion");

    // The host runs the deletion again until it succeeds.
    for (int again = 0; rv != 0 && again < 3; ++again) {
      rv = deleteViaFront(target);
      if (rv == kNotFound && objects(prefix) == round.expected) rv = 0;  // it was complete
    }
    EXPECT_EQ(rv, 0);
    EXPECT_EQ(objects(prefix), round.expected);
    EXPECT_FALSE(listed(target));
    checkReaders(c, prefix, "at the end");
    if (HasFailure()) return;  // one broken round says enough
  }
  EXPECT_GT(injected, 0u);
}

const Recipe kPlain{"X", {kSmall, kLarge, kSmall}, {}, true};
const Recipe kSource{"X", {kSmall, kSmall, kSmall, kSmall}, {}, false};
const Recipe kUsesOneAndTwo{"Y", {kSmall}, {{"X", 1}, {"X", 2}}, false};
const Recipe kUsesTwo{"Z", {kSmall}, {{"X", 2}}, false};

const DeleteCase kCases[] = {
    {"Unreferenced", {kPlain}, {}, "X", {}, {}, {}},
    {"ReferencedSource",
     {kSource, kUsesOneAndTwo},
     {},
     "X",
     {"Y"},
     {"~X/1", "~X/2", "~X/BLOCK_MAP_FILE", "~X/IMAGE_PROPERTIES", "~X/REFERENCES/~Y",
      "~X/REFERENCES/~X_DELETED"},
     {"Y"}},
    {"LastReferrerOfWaitingSource", {kSource, kUsesOneAndTwo}, {"X"}, "Y", {}, {}, {}},
    {"ReferrerOfWaitingSourceWithAnotherReferrer",
     {kSource, kUsesOneAndTwo, kUsesTwo},
     {"X"},
     "Y",
     {"Z"},
     {"~X/2", "~X/BLOCK_MAP_FILE", "~X/IMAGE_PROPERTIES", "~X/REFERENCES/~Z",
      "~X/REFERENCES/~X_DELETED"},
     {"Z"}},
};

INSTANTIATE_TEST_SUITE_P(
    Store, DeleteFaultTest,
    ::testing::Combine(::testing::ValuesIn(kCases),
                       ::testing::Values(Fault::Refused, Fault::Unavailable, Fault::Dropped)),
    [](const ::testing::TestParamInfo<std::tuple<DeleteCase, Fault>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             faultName(std::get<1>(info.param));
    });

// --- a deletion that stops part way: the image no longer reads as complete ---

enum class Stop {
  SecondDelete,   // every DELETE after the call's first one refused, on every try
  StatusRead,     // the GET of the target's property object refused, on every try
  StatusRewrite   // the PUT of the target's property object refused, on every try
};

struct StopCase {
  const char* name;
  std::vector<Recipe> images;
  std::vector<std::string> before;      // deleted first, without faults
  std::string target;
  Stop stop;
  Fault fault;                          // Unavailable or Dropped
  std::vector<std::string> keepImages;  // once a rerun completes: every object of these
  Names keepObjects;                    // and exactly these others
  // Read back byte for byte after the stopped deletion, and after the rerun
  // unless it is the target.
  std::vector<std::string> readers;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedDeleteTest : public DeleteBench, public ::testing::WithParamInterface<StopCase> {
 protected:
  Nimbulon::ImageProperties properties(const std::string& image) {
    Nimbulon::ImageProperties p;
    EXPECT_EQ(api_->objects.fetchImageProperties(container_, image.c_str(), p, false), 0)
        << image;
    return p;
  }

  // The status the host's image-info record gives (0 when it cannot be had).
  uint32_t listedStatus(const std::string& name) {
    const Nimbulon::LsuHandle lsu = cloudtest::makeLsu(direct_.get(), container_);
    auto definition = cloudtest::makeDefinition(name);
    sts_image_info_v10_t info{};
    if (Nimbulon::get_image_prop_byname_v10(&lsu, *definition, &info) != 0) return 0;
    return info.status;
  }

  void arm(const StopCase& c, size_t* refused) {
    *refused = 0;
    auto first = std::make_shared<std::string>();
    const std::string property = SL::propertyObjectName(c.target);
    front_->setFault([c, first, property, refused](const FrontRequest& r)
                         -> std::optional<HttpReply> {
      bool refuse = false;
      if (c.stop != Stop::SecondDelete) {
        const char* method = c.stop == Stop::StatusRead ? "GET" : "PUT";
        refuse = r.request.method == method && r.object == property;
      } else if (r.request.method == "DELETE") {
        if (first->empty()) *first = r.object;
        refuse = r.object != *first;
      }
      if (!refuse) return std::nullopt;
      ++*refused;
      return c.fault == Fault::Dropped ? HttpReply::drop() : HttpReply::answer(503);
    });
  }
};

TEST_P(StoppedDeleteTest, LeavesTheImageListedAsNotCompleteAndARerunFinishesIt) {
  const StopCase& c = GetParam();
  for (const Recipe& r : c.images) build("", c.images, r);
  ASSERT_FALSE(HasFatalFailure());
  for (const std::string& name : c.before) ASSERT_EQ(deleteDirect(name), 0) << name;

  // The target's property object as a writer leaves it: its token and the
  // host's fields, all of which a status rewrite keeps.
  Nimbulon::ImageProperties closed = properties(c.target);
  closed.writer = "5eed0c0ffee1dea5";
  closed.policy = "weekly";
  closed.format = "tar";
  closed.sizeBytes = 3 * kSmall;
  closed.flags = 1;
  Nimbulon::ImagePropertiesMask all;
  all.all = 1;
  ASSERT_EQ(api_->objects.storeImageProperties(container_, c.target, closed, all), 0);
  ASSERT_EQ(properties(c.target).writer, closed.writer);
  ASSERT_EQ(listedStatus(c.target), Nimbulon::kImageStatusComplete);
  const std::string metadata = SL::metadataImageName(c.target);
  const bool hasMetadata = !objects(metadata + "/").empty();

  const Names before = objects();
  Names expected;
  for (const std::string& o : c.keepObjects) expected.insert(o);
  for (const std::string& image : c.keepImages)
    for (const std::string& o : objects(image + "/")) expected.insert(o);

  size_t refused = 0;
  arm(c, &refused);
  sleeps_.clear();
  front_->resetRequests();
  const int rv = deleteViaFront(c.target);
  front_->setFault(nullptr);
  ASSERT_GT(refused, 1u) << "the refused request was tried only once";
  EXPECT_FALSE(sleeps_.waits().empty()) << "the tries did not wait through the recorder";
  if (c.fault == Fault::Unavailable) {
    EXPECT_EQ(rv, kShutDown);
  } else {
    EXPECT_NE(rv, 0);
  }
  EXPECT_TRUE(listed(c.target));

  Nimbulon::ImageProperties now = properties(c.target);
  EXPECT_EQ(now.writer, closed.writer);
  if (c.stop != Stop::SecondDelete) {
    // Nothing deleted: the image is whole and still says so.
    EXPECT_EQ(objects(), before);
    for (const auto& r : front_->requests()) EXPECT_NE(r.method, "DELETE") << r.target;
    EXPECT_EQ(listedStatus(c.target), Nimbulon::kImageStatusComplete);
    EXPECT_TRUE(nimbtest::sameProperties(now, closed));
    if (hasMetadata) {
      EXPECT_EQ(properties(metadata).status, Nimbulon::kImageStatusComplete);
    }
  } else {
    // Something it needs is gone: it is listed as an image being written.
    Names gone;
    for (const std::string& o : before)
      if (!objects().count(o)) gone.insert(o);
    EXPECT_EQ(gone.size(), 1u);
    EXPECT_EQ(listedStatus(c.target), Nimbulon::kImageStatusCreating);
    Nimbulon::ImageProperties incomplete = closed;
    incomplete.status = Nimbulon::kImageStatusCreating;
    EXPECT_TRUE(nimbtest::sameProperties(now, incomplete));
    if (hasMetadata) {
      EXPECT_EQ(properties(metadata).status, Nimbulon::kImageStatusCreating);
    }
  }
  for (const std::string& reader : c.readers)
    EXPECT_TRUE(readBack(reader) == expectedBytes("", c.images, *find(c.images, reader)))
        << reader << " does not read back after the stopped deletion";

  // The host deletes it again: nothing of it is left but what others use.
  EXPECT_EQ(deleteViaFront(c.target), 0);
  EXPECT_EQ(objects(), expected);
  EXPECT_FALSE(listed(c.target));
  for (const std::string& reader : c.readers) {
    if (reader == c.target) continue;
    EXPECT_TRUE(readBack(reader) == expectedBytes("", c.images, *find(c.images, reader)))
        << reader << " does not read back after the deletion";
  }
}

const Names kXWaitsForY{"X/1",
                        "X/2",
                        "X/BLOCK_MAP_FILE",
                        "X/IMAGE_PROPERTIES",
                        "X/REFERENCES/Y",
                        "X/REFERENCES/X_DELETED"};

const StopCase kStopCases[] = {
    {"Unreferenced_SecondDelete503", {kPlain}, {}, "X", Stop::SecondDelete, Fault::Unavailable,
     {}, {}, {}},
    {"Unreferenced_SecondDeleteDropped", {kPlain}, {}, "X", Stop::SecondDelete, Fault::Dropped,
     {}, {}, {}},
    {"Unreferenced_StatusRewrite503", {kPlain}, {}, "X", Stop::StatusRewrite,
     Fault::Unavailable, {}, {}, {}},
    {"Unreferenced_StatusReadDropped", {kPlain}, {}, "X", Stop::StatusRead, Fault::Dropped, {},
     {}, {}},
    {"Referenced_SecondDelete503", {kSource, kUsesOneAndTwo}, {}, "X", Stop::SecondDelete,
     Fault::Unavailable, {"Y"}, kXWaitsForY, {"Y"}},
    {"Referenced_StatusRewriteDropped", {kSource, kUsesOneAndTwo}, {}, "X", Stop::StatusRewrite,
     Fault::Dropped, {"Y"}, kXWaitsForY, {"Y"}},
    // Y's deletion first deletes the data of the waiting X that only Y uses.
    {"UserOfWaitingSource_SecondDelete503", {kSource, kUsesOneAndTwo}, {"X"}, "Y",
     Stop::SecondDelete, Fault::Unavailable, {}, {}, {}},
    {"UserOfWaitingSource_StatusRewrite503", {kSource, kUsesOneAndTwo}, {"X"}, "Y",
     Stop::StatusRewrite, Fault::Unavailable, {}, {}, {"Y"}},
};

INSTANTIATE_TEST_SUITE_P(Store, StoppedDeleteTest, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

// --- listings that lag behind the newest objects ---

TEST_F(DeleteBench, LaggingListingLeavesNothingBehind) {
  const Recipe x{"X", {kSmall, kSmall, kSmall}, {}, true};
  build("", {x}, x);
  ASSERT_FALSE(HasFatalFailure());
  // The objects written last: the newest data object, the block map, the
  // property object and the metadata sub-image's data object.
  const Names newest{"X/2", "X/BLOCK_MAP_FILE", "X/IMAGE_PROPERTIES", "X/metadata/0"};
  size_t filtered = 0;
  front_->setFilter([&newest, &filtered](const FrontRequest& r, HttpReply& reply) {
    if (r.request.query.find("format=xml") == std::string::npos || reply.status != 200) return;
    ++filtered;
    reply.body = nimbtest::dropListedObjects(
        reply.body, [&newest](const std::string& name) { return newest.count(name) > 0; });
  });
  EXPECT_EQ(deleteViaFront("X"), 0);
  front_->setFilter(nullptr);
  EXPECT_GT(filtered, 0u);
  EXPECT_EQ(objects(), Names{});
  EXPECT_EQ(api_->containers.deleteLsu(container_), 0);
}

// --- reference objects that are junk ---

class JunkReferenceTest : public DeleteBench,
                          public ::testing::WithParamInterface<std::pair<const char*, std::string>> {
};

TEST_P(JunkReferenceTest, CountsAsUnreadableAndKeepsEveryDataObject) {
  const std::vector<Recipe> all{kSource, kUsesOneAndTwo};
  for (const Recipe& r : all) build("", all, r);
  ASSERT_FALSE(HasFatalFailure());
  overwrite("X", "Y", GetParam().second);
  const Names before = objects();

  EXPECT_EQ(deleteViaFront("X"), 0);
  Names expected = before;
  expected.insert("X/REFERENCES/X_DELETED");
  EXPECT_EQ(objects(), expected);  // no data object of X deleted
  EXPECT_EQ(body("X/REFERENCES/X_DELETED"), "X_DELETED");
  EXPECT_FALSE(listed("X"));
  EXPECT_EQ(describe("X"), kNotFound);
  EXPECT_TRUE(readBack("Y") == expectedBytes("", all, all[1]));

  // The referrer's share cannot be read, but no other image uses X: the
  // referrer's deletion takes X with it.
  EXPECT_EQ(deleteViaFront("Y"), 0);
  EXPECT_EQ(objects(), Names{});
}

INSTANTIATE_TEST_SUITE_P(
    Store, JunkReferenceTest,
    ::testing::Values(std::make_pair("RandomBytes", content("junk", 0, 64) + "\n\x01:\n"),
                      std::make_pair("EmptyBody", std::string()),
                      std::make_pair("TextWithoutReferenceLines", std::string("hello\nworld\n"))),
    [](const ::testing::TestParamInfo<std::pair<const char*, std::string>>& info) {
      return std::string(info.param.first);
    });

// --- what the image list, look-ups and repeated deletions say ---

TEST_F(DeleteBench, ImageListNamesOnlyLiveImages) {
  const Recipe a{"A", {kSmall}, {}, true};
  const std::vector<Recipe> all{kSource, kUsesOneAndTwo, a};
  for (const Recipe& r : all) build("", all, r);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(deleteDirect("X"), 0);  // waits for Y
  // Objects another tool put into the container: no property objects.
  auto foreign = cloudtest::makeImage(direct_.get(), container_, "tool");
  ASSERT_EQ(Nimbulon::Engine::storeDataObject(api_->objects, *foreign, "data", 0, 4, nullptr), 0);
  ASSERT_EQ(api_->objects.uploadReference(container_, "tool", "notes", "x", 1), 0);

  std::vector<std::string> names;
  ASSERT_EQ(api_->containers.listImages(container_, names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "Y"}));

  EXPECT_EQ(describe("X"), kNotFound);
  EXPECT_EQ(open("X"), kNotFound);
  EXPECT_EQ(describe("tool"), kNotFound);
  EXPECT_EQ(describe("A"), 0);
  EXPECT_EQ(open("A"), 0);
  EXPECT_EQ(describe("Y"), 0);
}

TEST_F(DeleteBench, DeletingAgainOrDeletingNothingSaysNotFound) {
  const std::vector<Recipe> all{kSource, kUsesOneAndTwo};
  for (const Recipe& r : all) build("", all, r);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(deleteViaFront("X"), 0);
  const Names waiting = objects();

  nimbtest::LogCapture log;
  EXPECT_EQ(deleteViaFront("X"), kNotFound);
  EXPECT_EQ(objects(), waiting);
  EXPECT_TRUE(log.contains("Error: image X is already deleted", 4)) << log.all();

  front_->resetRequests();
  EXPECT_EQ(deleteViaFront("nothing"), kNotFound);
  EXPECT_EQ(objects(), waiting);
  EXPECT_TRUE(log.contains("Error: image nothing not found", 4)) << log.all();
  for (const auto& r : front_->requests()) EXPECT_NE(r.method, "PUT") << r.target;

  // A name that only an unclosed image has (its property object, no block
  // map) is an image all the same.
  Nimbulon::ImageProperties props;
  Nimbulon::ImagePropertiesMask mask;
  mask.all = 1;
  ASSERT_EQ(api_->objects.storeImageProperties(container_, "unclosed", props, mask), 0);
  EXPECT_EQ(deleteViaFront("unclosed"), 0);
  EXPECT_EQ(objects("unclosed/"), Names{});
}

}  // namespace
