// An image that includes another image's data is never reported stored while
// that data is gone: within the process a source in use cannot be deleted,
// and the close confirms in the store that the data is still there and that
// no deletion ran without seeing the new reference objects.
#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"
#include "tests/engine/FrontFixture.h"
#include "tests/support/StoreFront.h"

namespace enginetest {
namespace {

constexpr uint64_t W = kWriteBuffer;
constexpr sts_err_t kInUse = 2060005;  // object is busy

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<unsigned char> slice(const std::vector<unsigned char>& v, uint64_t from,
                                 uint64_t length) {
  return std::vector<unsigned char>(v.begin() + from, v.begin() + from + length);
}

class SourceInUse : public EngineStore {
 protected:
  // A stored image of `size` bytes, opened for reading.
  std::vector<unsigned char> storeSource(const std::string& image, uint64_t size,
                                         sts_image_handle_t* opened, uint32_t seed) {
    auto data = randomBytes(static_cast<size_t>(size), seed);
    EXPECT_EQ("", storeImage(image, data, seed));
    EXPECT_EQ(0u, open(image, STS_OPEN_READ, opened));
    return data;
  }
  sts_err_t remove9(const std::string& image) const {
    const sts_image_def_v7_t d = def7(image);
    return host().v9<stspi_delete_image_v9_fn>(STS_SLOT_DELETE_IMAGE)(lsu(), &d, 0);
  }
  std::vector<std::string> objectsOf(const std::string& image) {
    return inspector.list(container(), image + "/");
  }
  long statusOfObject(const std::string& object) {
    long status = 0;
    inspector.head(container(), object, &status);
    return status;
  }
};

// Issue 10, fault 10: F includes 2 MiB of E, E is deleted before F's close.
TEST_F(SourceInUse, DeletingAnIncludedSourceWaitsForTheDestinationsClose) {
  const std::string e = name("E");
  const std::string f = name("F");
  sts_image_handle_t from = nullptr;
  const auto data = storeSource(e, 4 * W, &from, 60);
  ASSERT_NE(nullptr, from);
  sts_image_handle_t to = nullptr;
  ASSERT_EQ(0u, create(f, &to));
  uint64_t included = 0;
  ASSERT_EQ(0u, include(to, 0, from, W / 2, 2 * W, &included));
  ASSERT_EQ(2 * W, included);

  const auto before = objectsOf(e);
  EXPECT_EQ(kInUse, remove(e));
  EXPECT_EQ(kInUse, remove9(e));
  EXPECT_EQ(before, objectsOf(e));
  EXPECT_TRUE(readImage(e, 4 * W) == data);

  ASSERT_EQ(0u, close(to));
  EXPECT_EQ(0u, close(from));
  EXPECT_TRUE(readImage(f, 2 * W) == slice(data, W / 2, 2 * W));
  EXPECT_EQ("4", inspector.property(container(), f + "/IMAGE_PROPERTIES", "status"));

  // Closed: E may go now. What F uses stays; E waits for F.
  ASSERT_EQ(0u, remove(e));
  EXPECT_EQ(e + "_DELETED", inspector.body(container(), e + "/REFERENCES/" + e + "_DELETED"));
  const auto left = objectsOf(e);
  for (const char* leaf : {"/0", "/1", "/2"}) EXPECT_TRUE(contains(left, e + leaf)) << leaf;
  EXPECT_FALSE(contains(left, e + "/3"));
  EXPECT_TRUE(readImage(f, 2 * W) == slice(data, W / 2, 2 * W));

  ASSERT_EQ(0u, remove(f));
  EXPECT_EQ(std::vector<std::string>(), objectsOf(e));
  EXPECT_EQ(std::vector<std::string>(), objectsOf(f));
}

// The deletion behind the plug-in's back stands for another process, which
// this process's handles cannot hold up: the close must find it out.
struct GoneCase {
  const char* name;
  // Damage done to the source E (4 MiB; F uses objects 0, 1 and 2) between
  // the inclusion and F's close.
  std::function<void(nimbtest::StoreInspector&, const std::string& container,
                     const std::string& e)>
      damage;
  sts_err_t closeResult;
  friend void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }
};

class SourceGone : public SourceInUse, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(SourceGone, CloseFailsAndLeavesNoStoredImage) {
  const GoneCase& c = GetParam();
  const std::string e = name("E");
  const std::string f = name("F");
  sts_image_handle_t from = nullptr;
  const auto data = storeSource(e, 4 * W, &from, 61);
  sts_image_handle_t to = nullptr;
  ASSERT_EQ(0u, create(f, &to));
  uint64_t included = 0;
  ASSERT_EQ(0u, include(to, 0, from, W / 2, 2 * W, &included));
  const auto own = randomBytes(1000, 62);
  ASSERT_EQ(0u, write(to, own.data(), own.size(), 2 * W));
  c.damage(inspector, container(), e);

  EXPECT_EQ(c.closeResult, close(to));
  EXPECT_EQ(0u, close(from));
  if (c.closeResult == 0) {
    auto want = slice(data, W / 2, 2 * W);
    want.insert(want.end(), own.begin(), own.end());
    EXPECT_TRUE(readImage(f, want.size()) == want);
    EXPECT_TRUE(contains(inspector.list(container(), e + "/REFERENCES/"), e + "/REFERENCES/" + f));
  } else {
    EXPECT_EQ("33", inspector.property(container(), f + "/IMAGE_PROPERTIES", "status"));
    EXPECT_EQ(404, statusOfObject(f + "/BLOCK_MAP_FILE"));
    EXPECT_EQ(404, statusOfObject(e + "/REFERENCES/" + f));
    sts_image_handle_t h = nullptr;
    EXPECT_NE(0u, open(f, STS_OPEN_READ, &h));
  }
  // Whatever the close said, the host can delete F and nothing of it stays.
  EXPECT_EQ(0u, remove(f));
  EXPECT_EQ(std::vector<std::string>(), objectsOf(f));
  for (const auto& object : objectsOf(e)) inspector.remove(container(), object);
}

void removeAll(nimbtest::StoreInspector& s, const std::string& container, const std::string& e) {
  for (const auto& object : s.list(container, e + "/")) s.remove(container, object);
}

const GoneCase kGone[] = {
    {"every_object_deleted", removeAll, 2060013},
    {"one_used_object_deleted",
     [](nimbtest::StoreInspector& s, const std::string& c, const std::string& e) {
       s.remove(c, e + "/1");
     },
     2060013},
    {"marker_written_before_the_reference",
     [](nimbtest::StoreInspector& s, const std::string& c, const std::string& e) {
       s.put(c, e + "/REFERENCES/" + e + "_DELETED", e + "_DELETED");
     },
     2060013},
    // Not a fault: F does not use object 3.
    {"unused_object_deleted",
     [](nimbtest::StoreInspector& s, const std::string& c, const std::string& e) {
       s.remove(c, e + "/3");
     },
     0},
};

INSTANTIATE_TEST_SUITE_P(Damage, SourceGone, ::testing::ValuesIn(kGone),
                         [](const ::testing::TestParamInfo<GoneCase>& info) {
                           return std::string(info.param.name);
                         });

// F includes from E a range that E took from D: F uses D's data, so D must
// stay as well as E, the image open as the source.
TEST_F(SourceInUse, ThirdImageThatHoldsTheDataIsProtected) {
  const std::string d = name("D");
  const std::string e = name("E");
  const std::string f = name("F");
  sts_image_handle_t fromD = nullptr;
  const auto data = storeSource(d, 2 * W, &fromD, 63);
  sts_image_handle_t toE = nullptr;
  ASSERT_EQ(0u, create(e, &toE));
  uint64_t included = 0;
  ASSERT_EQ(0u, include(toE, 0, fromD, 0, 2 * W, &included));
  ASSERT_EQ(0u, close(toE));
  ASSERT_EQ(0u, close(fromD));

  sts_image_handle_t fromE = nullptr;
  ASSERT_EQ(0u, open(e, STS_OPEN_READ, &fromE));
  sts_image_handle_t toF = nullptr;
  ASSERT_EQ(0u, create(f, &toF));
  ASSERT_EQ(0u, include(toF, 0, fromE, W / 2, W, &included));
  ASSERT_EQ(W, included);

  const auto before = objectsOf(d);
  EXPECT_EQ(kInUse, remove(d));
  EXPECT_EQ(before, objectsOf(d));
  EXPECT_EQ(kInUse, remove(e));

  ASSERT_EQ(0u, close(toF));
  EXPECT_EQ(0u, close(fromE));
  EXPECT_TRUE(readImage(f, W) == slice(data, W / 2, W));
  EXPECT_EQ(0u, blockMapText(f).rfind("#" + d + "/0:", 0));  // the holder, not E
  EXPECT_EQ(0u, remove(e));
  EXPECT_EQ(std::vector<std::string>(), objectsOf(e));
  ASSERT_EQ(0u, remove(d));
  EXPECT_TRUE(readImage(f, W) == slice(data, W / 2, W));
  ASSERT_EQ(0u, remove(f));
  EXPECT_EQ(std::vector<std::string>(), objectsOf(d));
  EXPECT_EQ(std::vector<std::string>(), objectsOf(f));
}

// A synthetic chain: S includes from T, T is deleted (its data stays for S),
// then F includes from S the range S took from T. T's deletion marker is
// older than F's new reference to T, yet nothing of what F uses is gone:
// the close must succeed, and F keeps T's data alive after S goes.
TEST_F(SourceInUse, IncludingThroughALiveImageFromADeletedOneSucceeds) {
  const std::string t = name("T");
  const std::string s = name("S");
  const std::string f = name("F");
  sts_image_handle_t fromT = nullptr;
  const auto data = storeSource(t, 2 * W, &fromT, 65);
  sts_image_handle_t toS = nullptr;
  ASSERT_EQ(0u, create(s, &toS));
  uint64_t included = 0;
  ASSERT_EQ(0u, include(toS, 0, fromT, 0, 2 * W, &included));
  ASSERT_EQ(0u, close(toS));
  ASSERT_EQ(0u, close(fromT));
  ASSERT_EQ(0u, remove(t));  // T is now deleted, waiting for S
  ASSERT_EQ(200, statusOfObject(t + "/REFERENCES/" + t + "_DELETED"));

  sts_image_handle_t fromS = nullptr;
  ASSERT_EQ(0u, open(s, STS_OPEN_READ, &fromS));
  sts_image_handle_t toF = nullptr;
  ASSERT_EQ(0u, create(f, &toF));
  ASSERT_EQ(0u, include(toF, 0, fromS, W / 2, W, &included));
  ASSERT_EQ(0u, close(toF)) << "a legitimate chain was refused";
  EXPECT_EQ(0u, close(fromS));
  EXPECT_TRUE(readImage(f, W) == slice(data, W / 2, W));

  ASSERT_EQ(0u, remove(s));
  EXPECT_TRUE(readImage(f, W) == slice(data, W / 2, W)) << "S's deletion took F's data";
  ASSERT_EQ(0u, remove(f));
  EXPECT_EQ(std::vector<std::string>(), objectsOf(t));
  EXPECT_EQ(std::vector<std::string>(), objectsOf(s));
  EXPECT_EQ(std::vector<std::string>(), objectsOf(f));
}

// A handle whose close failed for good is released, and with it the source.
TEST_F(SourceInUse, SourceMayBeDeletedOnceAFailedCloseReleasedTheHandle) {
  const std::string e = name("E");
  const std::string f = name("F");
  sts_image_handle_t from = nullptr;
  storeSource(e, 2 * W, &from, 64);
  sts_image_handle_t to = nullptr;
  ASSERT_EQ(0u, create(f, &to));
  uint64_t included = 0;
  ASSERT_EQ(0u, include(to, 0, from, 0, W, &included));
  inspector.remove(container(), e + "/0");
  EXPECT_EQ(2060013u, close(to));
  EXPECT_EQ(0u, close(from));
  EXPECT_EQ(0u, remove(e));
  EXPECT_EQ(std::vector<std::string>(), objectsOf(e));
  EXPECT_EQ(0u, remove(f));
}

// --- through a front that alters the store's answers ---

class SourceCheckThroughFront : public enginetest::FrontStore {
 protected:
  sts_err_t write(sts_image_handle_t h, const std::vector<unsigned char>& data) {
    return enginetest::calls::write(h, data.data(), data.size(), 0, nullptr);
  }
  sts_err_t close(sts_image_handle_t h) { return enginetest::calls::close(h, 1); }
  sts_err_t include(sts_image_handle_t to, sts_image_handle_t from, uint64_t offset,
                    uint64_t length) {
    uint64_t included = 0;
    return enginetest::calls::include(to, 0, from, offset, length, &included);
  }
  sts_err_t storeImage(const std::string& image, const std::vector<unsigned char>& data) {
    sts_image_handle_t h = nullptr;
    sts_err_t rv = create(image, &h);
    if (rv == 0) rv = write(h, data);
    const sts_err_t closed = h ? close(h) : 0;
    return rv != 0 ? rv : closed;
  }
  std::vector<unsigned char> readBack(const std::string& image, uint64_t size) {
    sts_image_handle_t h = nullptr;
    if (open(image, STS_OPEN_READ, &h) != 0) return {};
    std::vector<unsigned char> out(size);
    uint64_t got = 0;
    enginetest::calls::read(h, out.data(), size, 0, &got);
    out.resize(got);
    close(h);
    return out;
  }
};

// Listings that have not caught up with the source's data objects: the
// close asks each object itself and stores the image.
TEST_F(SourceCheckThroughFront, ListingThatLagsBehindTheSourceDoesNotFailTheClose) {
  const std::string e = nimbtest::uniqueName("E");
  const std::string f = nimbtest::uniqueName("F");
  const auto data = randomBytes(3 * W, 65);
  ASSERT_EQ(0u, storeImage(e, data));
  front().setFilter([e](const nimbtest::FrontRequest& r, nimbtest::HttpReply& reply) {
    if (r.request.query.find("format=xml") == std::string::npos || reply.status != 200) return;
    reply.body = nimbtest::dropListedObjects(reply.body, [e](const std::string& object) {
      return object.compare(0, e.size() + 1, e + "/") == 0;
    });
  });
  sts_image_handle_t from = nullptr;
  ASSERT_EQ(0u, open(e, STS_OPEN_READ, &from));
  sts_image_handle_t to = nullptr;
  ASSERT_EQ(0u, create(f, &to));
  ASSERT_EQ(0u, include(to, from, W / 2, 2 * W));
  front().resetRequests();
  ASSERT_EQ(0u, close(to));
  EXPECT_EQ(0u, close(from));

  // Each used object was asked for on its own, the listing having missed it.
  std::vector<std::string> asked;
  for (const auto& r : front().requests())
    if (r.method == "GET" && r.header("Range") == "bytes=0-0") asked.push_back(r.path);
  EXPECT_EQ(3u, asked.size());
  front().setFilter(nullptr);
  EXPECT_TRUE(readBack(f, 2 * W) == slice(data, W / 2, 2 * W));
  EXPECT_EQ(0u, remove(f));
  EXPECT_EQ(0u, remove(e));
  EXPECT_TRUE(inspector.list(container()).empty());
}

// A refused token inside the check: one 401 is met by a fresh login and the
// check runs again; a store that keeps refusing fails the close with 2060029
// and nothing reads as stored.
TEST_F(SourceCheckThroughFront, AuthorizationFailureInTheCheckLogsInAgain) {
  for (const bool lasting : {false, true}) {
    SCOPED_TRACE(lasting ? "every request refused from the marker on" : "one 401");
    const std::string e = nimbtest::uniqueName("E");
    const std::string f = nimbtest::uniqueName("F");
    const auto data = randomBytes(W, 67);
    ASSERT_EQ(0u, storeImage(e, data));
    sts_image_handle_t from = nullptr;
    ASSERT_EQ(0u, open(e, STS_OPEN_READ, &from));
    sts_image_handle_t to = nullptr;
    ASSERT_EQ(0u, create(f, &to));
    ASSERT_EQ(0u, include(to, from, 0, 1000));
    std::atomic<int> refused{0};
    const std::string marker = e + "/REFERENCES/" + e + "_DELETED";
    front().setFault([&, lasting](const nimbtest::FrontRequest& r)
                         -> std::optional<nimbtest::HttpReply> {
      if (r.isLogin) return std::nullopt;
      if (refused.load() == 0 ? r.object == marker : lasting) {
        ++refused;
        return nimbtest::HttpReply::answer(401);
      }
      return std::nullopt;
    });
    const sts_err_t rv = close(to);
    front().setFault(nullptr);
    EXPECT_EQ(0u, close(from));
    if (lasting) {
      EXPECT_EQ(2060029u, rv);
      EXPECT_EQ("33", inspector.property(container(), f + "/IMAGE_PROPERTIES", "status"));
      // The reference object could not be withdrawn either, so F's block map
      // stays: it is what lets the deletion of F below remove that reference.
    } else {
      EXPECT_EQ(0u, rv);
      EXPECT_EQ(1, refused.load());
      EXPECT_TRUE(readBack(f, 1000) == slice(data, 0, 1000));
    }
    EXPECT_EQ(0u, remove(f));
    EXPECT_EQ(0u, remove(e));
    EXPECT_TRUE(inspector.list(container(), f + "/").empty());
    EXPECT_TRUE(inspector.list(container(), e + "/").empty())
        << "a reference object of the failed close keeps E's data";
    for (const auto& object : inspector.list(container())) inspector.remove(container(), object);
  }
}

// While a deletion of E runs, an inclusion from E is refused rather than
// recorded over data that is going away.
TEST_F(SourceCheckThroughFront, InclusionFromAnImageBeingDeletedIsRefused) {
  const std::string e = nimbtest::uniqueName("E");
  const std::string f = nimbtest::uniqueName("F");
  const auto data = randomBytes(W, 66);
  ASSERT_EQ(0u, storeImage(e, data));
  sts_image_handle_t from = nullptr;
  ASSERT_EQ(0u, open(e, STS_OPEN_READ, &from));
  sts_image_handle_t to = nullptr;
  ASSERT_EQ(0u, create(f, &to));

  // The deletion's first request reaches the store only after the inclusion
  // was tried.
  std::atomic<int> includeResult{-1};
  front().setFault([&](const nimbtest::FrontRequest& r) -> std::optional<nimbtest::HttpReply> {
    if (includeResult.load() == -1 && r.request.method == "GET" &&
        r.request.query.find("REFERENCES") != std::string::npos)
      includeResult = static_cast<int>(include(to, from, 0, 1000));
    return std::nullopt;
  });
  EXPECT_EQ(0u, remove(e));
  front().setFault(nullptr);
  EXPECT_EQ(static_cast<int>(kInUse), includeResult.load());
  EXPECT_EQ(0u, close(to));
  EXPECT_EQ(0u, close(from));
  EXPECT_EQ(0u, remove(f));
  EXPECT_TRUE(inspector.list(container()).empty());
}

}  // namespace
}  // namespace enginetest
