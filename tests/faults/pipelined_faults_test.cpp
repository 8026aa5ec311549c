// Pipelined writes (WRITE_BUFFER_NUM = 2) against the real store behind the
// front, with one data object's upload failing for good (answered 503 or
// dropped through every try): the failure reaches the host at its next call
// that can see it (a write that needs the buffer back, an inclusion, the
// close), every later call reports it again, the close fails and stores
// neither a block map nor complete properties, another pipelined image of the
// same server is untouched, and the failed image can be deleted. Two uploads
// of one image that meet an expired token at once both log in again and
// succeed.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"
#include "tests/engine/FrontFixture.h"
#include "tests/support/Capture.h"
#include "tests/support/Gate.h"
#include "tests/support/OpensslMd5.h"
#include "tests/support/StoreFront.h"

namespace {

using namespace enginetest;
using nimbtest::FrontRequest;
using nimbtest::HttpReply;

constexpr uint64_t W = kWriteBuffer;
constexpr uint64_t kPiece = 262144;


enum class Failure { Lasting503, Dropped };
enum class NextCall { Write, Include, Close };

struct Case {
  Failure failure;
  NextCall next;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  const char* f = info.param.failure == Failure::Lasting503 ? "Lasting503" : "Dropped";
  const char* n = info.param.next == NextCall::Write     ? "Write"
                  : info.param.next == NextCall::Include ? "Include"
                                                         : "Close";
  return std::string(f) + "_" + n;
}

using nimbtest::Gate;

class PipelinedFaults : public FrontStore {
 protected:
  static Session& pipelined() {
    static Session s;
    return s;
  }
  static void TearDownTestSuite() {
    if (pipelined().server) closeSession(pipelined());
    FrontStore::TearDownTestSuite();
  }
  // A second server through the front with two write buffers per image.
  sts_lsu_handle_t pipelinedLsu() {
    Session& s = pipelined();
    if (s.lsu != nullptr) return s.lsu;
    const nimbtest::StoreEnv* env = nimbtest::StoreEnv::get();
    host().loader().writeConfig(
        "[NIMB]\nWRITE_BUFFER_SIZE=1048576\nWRITE_BUFFER_NUM=2\nREAD_BUFFER_SIZE=0\n");
    const sts_cred_v7_t cred = nimbtest::makeCredentials(env->user, env->key);
    sts_err_t rv = host().v11<stspi_open_server_fn>(STS_SLOT_OPEN_SERVER)(
        nimbtest::testSession(), front().serverName().c_str(), &cred, nullptr, &s.server);
    EXPECT_EQ(0, rv);
    const sts_lsu_def_v11_t def = lsuDefinition(container());
    rv = host().lsu<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU)(s.server, &def, &s.lsu);
    EXPECT_EQ(0, rv);
    return s.lsu;
  }

  sts_err_t writeAll(sts_image_handle_t h, const std::vector<unsigned char>& data, uint64_t from,
                     uint64_t to) {
    for (uint64_t at = from; at < to; at += kPiece) {
      const uint64_t n = std::min(kPiece, to - at);
      uint64_t written = 0;
      const sts_err_t rv = calls::write(h, data.data() + at, n, at, &written);
      if (rv != 0) return rv;
      if (written != n) return STS_ESYS;
    }
    return 0;
  }

  std::set<std::string> objectsOf(const std::string& image) {
    std::set<std::string> names;
    for (const std::string& n : inspector.list(container(), image + "/")) names.insert(n);
    return names;
  }

  nimbtest::SleepRecorder sleeps;  // retries wait without sleeping
  nimbtest::LogCapture log;
};

class PipelinedUploadFails : public PipelinedFaults,
                             public ::testing::WithParamInterface<Case> {};

TEST_P(PipelinedUploadFails, ReachesTheHostAndTheImageIsNeverComplete) {
  const Case c = GetParam();
  sts_lsu_handle_t lsu = pipelinedLsu();
  ASSERT_NE(nullptr, lsu);
  const std::string failing = nimbtest::uniqueName("pfail");
  const std::string other = nimbtest::uniqueName("pother");
  const std::string failedObject = failing + "/1";
  std::atomic<int> refused{0};
  // Object 1's first try waits here until the host has handed it over and
  // written on, so that the failure comes after that point in every run.
  Gate gate;
  struct Opener {
    Gate& gate;
    ~Opener() { gate.open(); }
  } opener{gate};
  front().setFault([&](const FrontRequest& r) -> std::optional<HttpReply> {
    if (r.request.method != "PUT" || r.object != failedObject) return std::nullopt;
    gate.wait();
    ++refused;
    return c.failure == Failure::Lasting503 ? HttpReply::answer(503) : HttpReply::drop();
  });

  const auto data = randomBytes(6 * W + 1000, 41);
  const auto otherData = randomBytes(3 * W + 10, 42);
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0, calls::create(lsu, failing, &h));
  sts_image_handle_t o = nullptr;
  ASSERT_EQ(0, calls::create(lsu, other, &o));
  ASSERT_EQ(0, writeAll(o, otherData, 0, W + 5));

  // Objects 0 and 1 are handed over; the failure of 1 is not known yet.
  ASSERT_EQ(0, writeAll(h, data, 0, 2 * W + kPiece));
  gate.open();
  sts_err_t first = 0;
  if (c.next == NextCall::Write) {
    // At the latest the write that needs object 1's buffer back reports it.
    first = writeAll(h, data, 2 * W + kPiece, data.size());
  } else if (c.next == NextCall::Include) {
    uint64_t included = 7;
    first = calls::include(h, 5 * W, h, 0, 10, &included);
    EXPECT_EQ(0u, included);
  } else {
    first = calls::close(h, 1);
  }
  const sts_err_t expectedCode = c.failure == Failure::Lasting503 ? 2060023 : 2060019;
  EXPECT_EQ(expectedCode, first);
  EXPECT_TRUE(log.contains("the upload of data object 1 of image " + failing));
  // Every try of the transport, then given up; a dropped try may be sent
  // once more by libcurl itself, when it went out on a kept-alive
  // connection (the upload's writer check used it) that turned out closed.
  EXPECT_GE(refused.load(), 10);
  EXPECT_LE(refused.load(), c.failure == Failure::Dropped ? 11 : 10);

  if (c.next != NextCall::Close) {
    // Every later call reports it again; the close too, and it releases the handle.
    uint64_t written = 0;
    EXPECT_EQ(expectedCode, calls::write(h, data.data(), 10, 6 * W + 1000, &written));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(expectedCode, calls::close(h, 1));
  }
  EXPECT_EQ(STS_EINVAL, calls::close(h, 1));  // released
  front().setFault(nullptr);

  // Neither block map nor complete properties: the image still reads as
  // being written.
  EXPECT_EQ(0u, objectsOf(failing).count(failing + "/BLOCK_MAP_FILE"));
  EXPECT_EQ("33", inspector.property(container(), failing + "/IMAGE_PROPERTIES", "status"));
  EXPECT_EQ(0u, objectsOf(failing).count(failedObject));

  // The other image of the same server goes on and is stored whole.
  ASSERT_EQ(0, writeAll(o, otherData, W + 5, otherData.size()));
  ASSERT_EQ(0, calls::close(o, 1));
  EXPECT_EQ("4", inspector.property(container(), other + "/IMAGE_PROPERTIES", "status"));
  sts_image_handle_t r = nullptr;
  ASSERT_EQ(0, calls::open(lsu, other, STS_OPEN_READ, &r));
  std::vector<unsigned char> back(otherData.size());
  uint64_t got = 0;
  EXPECT_EQ(0, calls::read(r, back.data(), back.size(), 0, &got));
  EXPECT_EQ(otherData.size(), got);
  EXPECT_TRUE(back == otherData);
  EXPECT_EQ(0, calls::close(r, 1));

  // What the failed image left can be deleted.
  EXPECT_EQ(0, remove(failing));
  EXPECT_TRUE(objectsOf(failing).empty());
  EXPECT_EQ(0, remove(other));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PipelinedUploadFails,
    ::testing::Values(Case{Failure::Lasting503, NextCall::Write},
                      Case{Failure::Lasting503, NextCall::Include},
                      Case{Failure::Lasting503, NextCall::Close},
                      Case{Failure::Dropped, NextCall::Write},
                      Case{Failure::Dropped, NextCall::Close}),
    caseName);

// Every token expires while two uploads of one image are under way: each
// meets 401 and stores its object after a fresh login (its own, or the other
// upload's when that one published a new token after this request was
// built); the image is whole, and the uploads came on more than one
// connection.
TEST_F(PipelinedFaults, TwoUploadsThatMeetAnExpiredTokenBothLogInAgain) {
  sts_lsu_handle_t lsu = pipelinedLsu();
  ASSERT_NE(nullptr, lsu);
  const std::string image = nimbtest::uniqueName("preauth");
  const auto data = randomBytes(5 * W + 99, 43);
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0, calls::create(lsu, image, &h));
  front().resetRequests();
  // The first PUT of each of objects 1 and 2 is refused as with an expired
  // token.
  std::atomic<bool> refused1{false};
  std::atomic<bool> refused2{false};
  std::atomic<int> expired{0};
  std::mutex mutex;
  std::set<size_t> connections;  // of the data objects' PUTs
  front().setFault([&](const FrontRequest& r) -> std::optional<HttpReply> {
    if (r.request.method != "PUT") return std::nullopt;
    if (!dataObjectNumber(r, image).empty()) {
      std::lock_guard<std::mutex> lock(mutex);
      connections.insert(r.request.connection);
    }
    std::atomic<bool>* once = r.object == image + "/1"   ? &refused1
                              : r.object == image + "/2" ? &refused2
                                                         : nullptr;
    if (once == nullptr || once->exchange(true)) return std::nullopt;
    ++expired;
    return HttpReply::answer(401);
  });
  ASSERT_EQ(0, writeAll(h, data, 0, data.size()));
  ASSERT_EQ(0, calls::close(h, 1));
  front().setFault(nullptr);
  EXPECT_EQ(2, expired.load());

  size_t logins = 0;
  for (const auto& r : front().requests())
    if (r.path.find("/auth/") != std::string::npos) ++logins;
  EXPECT_GE(logins, 1u);
  EXPECT_LE(logins, 2u);
  EXPECT_GT(connections.size(), 1u);
  EXPECT_EQ("4", inspector.property(container(), image + "/IMAGE_PROPERTIES", "status"));
  sts_image_handle_t r = nullptr;
  ASSERT_EQ(0, calls::open(lsu, image, STS_OPEN_READ, &r));
  std::vector<unsigned char> back(data.size());
  uint64_t got = 0;
  EXPECT_EQ(0, calls::read(r, back.data(), back.size(), 0, &got));
  EXPECT_TRUE(back == data);
  EXPECT_EQ(0, calls::close(r, 1));
  EXPECT_EQ(0, remove(image));
}

// A pipelined image's data objects go out without a precomputed digest:
// each upload's MD5 is built while its body is sent and held against the
// store's ETag. A store answer with another ETag (object 2's first try
// here) makes the upload go again; every object the image ends with holds
// exactly its bytes.
TEST_F(PipelinedFaults, EveryDataObjectIsHeldAgainstTheStoresEtag) {
  sts_lsu_handle_t lsu = pipelinedLsu();
  ASSERT_NE(nullptr, lsu);
  const std::string image = nimbtest::uniqueName("pmd5");
  const auto data = randomBytes(5 * W + 99, 44);
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0, calls::create(lsu, image, &h));
  std::mutex mutex;
  std::map<std::string, int> puts;
  std::map<std::string, std::string> etagHeaders;
  front().setFault([&](const FrontRequest& r) -> std::optional<HttpReply> {
    const std::string leaf = dataObjectNumber(r, image);
    if (r.request.method == "PUT" && !leaf.empty()) {
      std::lock_guard<std::mutex> lock(mutex);
      ++puts[leaf];
      etagHeaders[leaf] = r.request.header("ETag");
    }
    return std::nullopt;
  });
  bool corrupted = false;
  front().setFilter([&](const FrontRequest& r, HttpReply& reply) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!corrupted && r.request.method == "PUT" && dataObjectNumber(r, image) == "2") {
      corrupted = true;
      reply.header("Etag", "00000000000000000000000000000000");
    }
  });
  ASSERT_EQ(0, writeAll(h, data, 0, data.size()));
  ASSERT_EQ(0, calls::close(h, 1));
  front().setFault(nullptr);
  front().setFilter(nullptr);

  EXPECT_EQ(2, puts["2"]) << "the upload answered with another ETag was not sent again";
  for (const auto& [leaf, header] : etagHeaders)
    EXPECT_EQ("", header) << "data object " << leaf << " waited for a digest";
  for (int n = 0; n <= 5; ++n) {
    const std::string leaf = std::to_string(n);
    const size_t at = static_cast<size_t>(n) * W;
    const size_t size = n == 5 ? 99u : static_cast<size_t>(W);
    const std::string want(reinterpret_cast<const char*>(data.data()) + at, size);
    EXPECT_EQ(nimbtest::opensslMd5(want),
              inspector.head(container(), image + "/" + leaf)["etag"]) << "data object " << leaf;
  }
  EXPECT_EQ("4", inspector.property(container(), image + "/IMAGE_PROPERTIES", "status"));
  EXPECT_EQ(0, remove(image));
}

}  // namespace
