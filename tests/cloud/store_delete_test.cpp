// Image deletion with reference counting against the real local store. Each
// scenario builds its images from objects (data objects, block map, property
// object, and the reference objects that closing the including images writes),
// deletes images in order and compares the exact set of names left.
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cloud/CloudRoles.h"
#include "common/BlockMap.h"
#include "layout/StoreLayout.h"
#include "engine/ImagePaths.h"
#include "tests/support/Capture.h"
#include "tests/support/StoreEnv.h"
#include "tests/cloud/CloudTestSupport.h"

namespace {

using Nimbulon::ImageHandle;
using nimbtest::CloudRoles;
using Nimbulon::StoreLayout::referenceText;
using Nimbulon::Common::BlockMap;
using Names = std::set<std::string>;

// Size in bytes of each data object and of each included block entry, so offsets in a built image
// step by 32.
constexpr uint64_t kPiece = 32;

struct ImageRecipe {
  std::string name;
  int ownObjects;                      // data objects <name>/0 .. <name>/(n-1)
  // For example "#X/3" is split into image "X" and leaf "3". An entry may appear twice, which adds
  // two block map entries but no second reference object.
  std::vector<std::string> included;   // "#D/leaf" entries of its block map
  bool metadata = false;               // has a metadata sub-image
};

struct ExtraReferences {  // reference objects written directly
  std::string image;
  int count;              // <image>/REFERENCES/R<i>, each naming block "0"
};

// The entries in the suite below fill this by position, so a new field belongs at the end with a
// default, as line has.
struct Scenario {
  const char* name;
  std::vector<ImageRecipe> images;
  std::vector<ExtraReferences> extra;
  std::vector<std::string> deletions;
  // Expanded against a listing taken before the first deletion, so sub-images such as X/metadata
  // are covered too.
  std::vector<std::string> keepImages;  // every object of these images stays
  Names keepObjects;                    // and exactly these others
  // Left empty, the log is not checked.
  std::string line = {};                // a line the deletions log (warning)
};

// GoogleTest finds this by argument lookup and prints the scenario's name when a case fails, not
// the raw bytes of the struct.
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

class DeleteScenarioTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    NIMB_REQUIRE_STORE();
    cloudtest::startProcessLibraries();
    const nimbtest::StoreEnv* env = nimbtest::StoreEnv::get();
    server_ = cloudtest::makeServer({env->authUrl, env->caFile, env->user, env->key});
    api_ = std::make_unique<CloudRoles>(server_.get());
    ASSERT_EQ(api_->containers.checkCredential(), 0);
    container_ = nimbtest::uniqueName("cloud-del");
    ASSERT_EQ(api_->containers.createLsu(container_), 0);
  }
  // GoogleTest runs this even when SetUp stopped early, hence both checks. The name is set before
  // the container is created, so a failed creation is followed by a removal attempt as well.
  void TearDown() override {
    if (server_ && !container_.empty()) cloudtest::removeContainer(server_.get(), container_);
  }

  // What creating, writing and closing the image leaves in the store.
  void build(const ImageRecipe& recipe) {
    auto img = cloudtest::makeImage(server_.get(), container_, recipe.name);
    Nimbulon::ImageProperties props;
    props.status = 33;
    Nimbulon::ImagePropertiesMask all;
    all.all = 1;
    ASSERT_EQ(api_->objects.storeImageProperties(container_, recipe.name, props, all), 0);
    uint64_t offset = 0;
    // Object i is filled with the letter 'a' + i and starts at i * 32. The offset carries on into
    // the included entries: Y has two objects of its own, at 0 and 32, so its entries start at 64,
    // 96 and 128.
    for (int i = 0; i < recipe.ownObjects; ++i, offset += kPiece) {
      const std::string bytes(kPiece, static_cast<char>('a' + i));
      ASSERT_EQ(Nimbulon::Engine::storeDataObject(api_->objects, *img, bytes.data(), offset, bytes.size(), nullptr), 0);
    }
    // Groups the entries by the image they point into, because one reference object per included
    // image lists all the blocks used from it. Y's entries X/3, X/5 and X/3 become the single
    // object X/REFERENCES/Y.
    std::map<std::string, std::vector<image_block_desc_s>> byImage;
    for (const std::string& name : recipe.included) {
      image_block_desc_s entry{name, offset, 0, kPiece};
      offset += kPiece;
      img->state.blockMap.push_back(entry);
      img->state.blockCounter += 1;
      std::string d, leaf;
      ASSERT_TRUE(Nimbulon::StoreLayout::splitReferenceName(name, d, leaf));
      byImage[d].push_back(entry);
    }
    // Made only after the included entries are appended, so the uploaded text has them.
    const std::string text = BlockMap::toText(img->state.blockMap);
    ASSERT_EQ(api_->objects.uploadBlockMap(container_, recipe.name, text), 0);
    for (const auto& [d, entries] : byImage) {
      const std::string body = referenceText(recipe.name, entries);
      ASSERT_EQ(api_->objects.uploadReference(container_, d, recipe.name, body.data(), body.size()), 0);
    }
    // The sub-image gets one data object and leaves metadata at false, so the recursion stops
    // after one level.
    if (recipe.metadata) build({Nimbulon::StoreLayout::metadataImageName(recipe.name), 1, {}});
  }

  Names objects() {
    Names names;
    EXPECT_TRUE(cloudtest::listAllObjects(server_.get(), container_, names));
    return names;
  }

  // Declared before api_, which holds a raw pointer to it; members are destroyed in reverse order,
  // so the server outlives its user.
  cloudtest::ServerPtr server_;
  std::unique_ptr<CloudRoles> api_;
  std::string container_;
};

TEST_P(DeleteScenarioTest, LeavesExactlyTheExpectedObjects) {
  const Scenario& s = GetParam();
  for (const ImageRecipe& recipe : s.images) build(recipe);
  for (const ExtraReferences& extra : s.extra) {
    std::atomic<int> failed{0};
    // Workers only count failures, since an ASSERT inside the lambda would leave just that call.
    // The total is asserted once they are done.
    cloudtest::forEachParallel(static_cast<size_t>(extra.count), [&](size_t i) {
      const std::string referrer = "R" + std::to_string(i);
      // For i = 7 the body is "R7:0:0:32" and a newline.
      const std::string body = referrer + ":0:0:" + std::to_string(kPiece) + "\n";
      CloudRoles api(server_.get());
      failed += api.objects.uploadReference(container_, extra.image, referrer, body.data(), body.size()) != 0;
    });
    ASSERT_EQ(failed.load(), 0);
  }
  // Must be taken before the deletions, since keepImages is resolved from it.
  const Names before = objects();

  // Starts after the build, so lines logged while uploading are not counted.
  nimbtest::LogCapture log;
  for (const std::string& name : s.deletions) {
    // Success is expected even where the image is left waiting or the delete is skipped; the
    // difference shows only in the remaining objects and the log.
    EXPECT_EQ(api_->deleter.deleteImage(container_, name), 0) << name;
  }

  Names expected = s.keepObjects;
  // The slash is part of the compared prefix: "X/" matches X/metadata/0 but not X1/0.
  for (const std::string& image : s.keepImages)
    for (const std::string& name : before)
      if (name.compare(0, image.size() + 1, image + "/") == 0) expected.insert(name);
  // Comparing whole sets catches both an object left behind and one deleted too many.
  EXPECT_EQ(objects(), expected);
  if (!s.line.empty()) {
    EXPECT_EQ(log.count(s.line, 2), 1u) << log.all();
  }

  // A deletion marker holds the image's name and "_DELETED", nothing else.
  for (const std::string& name : expected) {
    const size_t at = name.find("/REFERENCES/");
    if (at == std::string::npos) continue;
    const std::string image = name.substr(0, at);
    // 12 is the length of "/REFERENCES/". X/REFERENCES/X_DELETED gives image X and leaf X_DELETED,
    // while X/REFERENCES/Y is passed over as an ordinary reference.
    const std::string leaf = name.substr(at + 12);
    if (leaf != image + "_DELETED") continue;
    Nimbulon::Response answer;
    ASSERT_EQ(api_->objects.downloadFile(container_, image + "/REFERENCES", leaf, answer), 0);
    EXPECT_EQ(answer.body, image + "_DELETED");
  }
}

// What X leaves once deleted while others still use it: properties, block map and marker. Callers
// add the data objects still in use and the references that hold them.
Names xWaiting(std::initializer_list<std::string> extra) {
  Names names{"X/IMAGE_PROPERTIES", "X/BLOCK_MAP_FILE", "X/REFERENCES/X_DELETED"};
  names.insert(extra.begin(), extra.end());
  return names;
}

// Yields the same names, R0 to R(count - 1), that the test writes for an ExtraReferences entry.
Names references(const std::string& image, int count) {
  Names names;
  for (int i = 0; i < count; ++i) names.insert(image + "/REFERENCES/R" + std::to_string(i));
  return names;
}

Names plus(Names a, const Names& b) {
  a.insert(b.begin(), b.end());
  return a;
}

const ImageRecipe kX{"X", 6, {}};
// Repeats X/3 to show that a block used twice by one image is still released by deleting that
// image. With X deleted, X/3 and X/5 stay for Y; deleting Y then frees X/5, but X/3 remains if Z
// uses it.
const ImageRecipe kYofX{"Y", 2, {"#X/3", "#X/5", "#X/3"}};
const ImageRecipe kZofX{"Z", 1, {"#X/3"}};

// The last two cases pin the limit: with 249 references X is deleted down to its shared object,
// with 250 nothing changes and no marker is written. Scenario names become test names, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Store, DeleteScenarioTest,
    ::testing::Values(
        Scenario{"UnreferencedImageGoesWhole", {{"X", 3, {}, true}}, {}, {"X"}, {}, {}},
        Scenario{"PrefixNeighbourLosesNothing",
                 {{"X", 2, {}, true}, {"X1", 2, {}, true}, {"XREFERENCES", 1, {}},
                  {"W", 1, {"#X1/0"}}},
                 {},
                 {"X"},
                 {"X1", "XREFERENCES", "W"},
                 {}},
        Scenario{"ReferencedImageKeepsSharedObjects",
                 {kX, kYofX},
                 {},
                 {"X"},
                 {"Y"},
                 xWaiting({"X/3", "X/5", "X/REFERENCES/Y"})},
        Scenario{"DeletingTheReferrerCompletesTheWaitingImage",
                 {kX, kYofX},
                 {},
                 {"X", "Y"},
                 {},
                 {}},
        Scenario{"ThirdReferrerKeepsItsShare",
                 {kX, kYofX, kZofX},
                 {},
                 {"X", "Y"},
                 {"Z"},
                 xWaiting({"X/3", "X/REFERENCES/Z"})},
        Scenario{"LastReferrerCompletesTheWaitingImage",
                 {kX, kYofX, kZofX},
                 {},
                 {"X", "Y", "Z"},
                 {},
                 {}},
        Scenario{"ReferrerDeletedFirstTakesOnlyItsReference",
                 {kX, kYofX},
                 {},
                 {"Y"},
                 {},
                 {"X/0", "X/1", "X/2", "X/3", "X/4", "X/5", "X/IMAGE_PROPERTIES",
                  "X/BLOCK_MAP_FILE"}},
        Scenario{"WaitingImageKeepsItsMetadataSubImage",
                 {{"X", 2, {}, true}, {"Y", 1, {"#X/1"}}},
                 {},
                 {"X"},
                 {"Y"},
                 xWaiting({"X/1", "X/REFERENCES/Y", "X/metadata/IMAGE_PROPERTIES",
                           "X/metadata/BLOCK_MAP_FILE", "X/metadata/0"})},
        Scenario{"TwoHundredFortyNineReferencesStillDelete",
                 {{"X", 2, {}}},
                 {{"X", 249}},
                 {"X"},
                 {},
                 plus(xWaiting({"X/0"}), references("X", 249))},
        Scenario{"TwoHundredFiftyReferencesSkipTheDelete",
                 {{"X", 2, {}}},
                 {{"X", 250}},
                 {"X"},
                 {"X"},
                 {},
                 "Target image(X) is too heavily referenced, skipping delete"}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
