// Restores through the read cache with one and with several windows
// (READ_BUFFER_NUM), against the real store behind a StoreFront that records
// every data-object GET: sequential, backwards and random readers read back
// exactly; no request reaches past an object's or the image's end; a
// sequential reader fetches every byte once, on more than one connection when
// it reads ahead; a window whose GETs fail reports the store's code with the
// bytes before it, and the reader goes on once the store answers again.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"
#include "tests/support/Capture.h"
#include "tests/support/StoreFront.h"

namespace {

using enginetest::Host;
using nimbtest::FrontRequest;
using nimbtest::HttpReply;

constexpr uint64_t kObject = 1048576;  // WRITE_BUFFER_SIZE: the data objects' size
// Four data objects, the last one short and of an odd size.
constexpr uint64_t kImageBytes = 3 * kObject + 300007;

// A data-object GET as the front saw it.
struct Get {
  uint64_t object;  // its number
  uint64_t first, last;
  size_t connection;
};

bool parseRange(const std::string& value, uint64_t& first, uint64_t& last) {
  unsigned long long a = 0, b = 0;
  if (std::sscanf(value.c_str(), "bytes=%llu-%llu", &a, &b) != 2) return false;
  first = a;
  last = b;
  return true;
}

std::string header(const nimbtest::ReceivedRequest& r, const std::string& name) {
  for (const auto& h : r.headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(h.name[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return h.value;
  }
  return std::string();
}

class ReadAheadStore : public ::testing::Test {
 protected:
  struct Shared {
    std::unique_ptr<nimbtest::StoreFront> front;
    std::string container;
    std::string image;
    std::vector<unsigned char> data;
    std::string error;
  };
  static Shared*& shared() {
    static Shared* s = nullptr;
    return s;
  }

  static std::string config(uint64_t window, uint32_t windows) {
    return "[NIMB]\nWRITE_BUFFER_SIZE=1048576\nREAD_BUFFER_SIZE=" + std::to_string(window) +
           "\nREAD_BUFFER_NUM=" + std::to_string(windows) + "\n";
  }

  // A server session through the front with the configuration.
  static std::string openSession(const std::string& text, enginetest::Session& out) {
    Shared* s = shared();
    Host& host = Host::get();
    const nimbtest::StoreEnv* env = nimbtest::StoreEnv::get();
    host.loader().writeConfig(text);
    if (!host.loader().installCa(s->front->caBundle())) return "CA bundle not installed";
    const sts_cred_v7_t cred = nimbtest::makeCredentials(env->user, env->key);
    sts_err_t rv = host.v11<stspi_open_server_fn>(STS_SLOT_OPEN_SERVER)(
        nimbtest::testSession(), s->front->serverName().c_str(), &cred, nullptr, &out.server);
    if (rv != 0) return "stspi_open_server through the front returned " + std::to_string(rv);
    const sts_lsu_def_v11_t def = enginetest::lsuDefinition(s->container);
    rv = host.lsu<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU)(out.server, &def, &out.lsu);
    if (rv != 0) return "stspi_create_lsu_v11 returned " + std::to_string(rv);
    return std::string();
  }

  static void SetUpTestSuite() {
    const nimbtest::StoreEnv* env = nimbtest::StoreEnv::get();
    if (env == nullptr) return;
    auto* s = new Shared();
    shared() = s;
    if (!Host::get().ready()) {
      s->error = Host::get().error();
      return;
    }
    s->front.reset(new nimbtest::StoreFront(*env, {true}));
    if (!s->front->error().empty()) {
      s->error = "front: " + s->front->error();
      return;
    }
    s->container = nimbtest::uniqueName("ahead");
    s->image = nimbtest::uniqueName("img");
    s->data = enginetest::randomBytes(kImageBytes, 4242);
    enginetest::Session session;
    s->error = openSession(config(0, 1), session);
    if (!s->error.empty()) return;
    sts_image_handle_t h = nullptr;
    sts_err_t rv = enginetest::calls::create(session.lsu, s->image, &h);
    for (uint64_t at = 0; rv == 0 && at < kImageBytes; at += 333333) {
      const uint64_t n = std::min<uint64_t>(333333, kImageBytes - at);
      uint64_t written = 0;
      rv = enginetest::calls::write(h, s->data.data() + at, n, at, &written);
      if (rv == 0 && written != n) rv = STS_ESYS;
    }
    if (h != nullptr) {
      const sts_err_t closed = enginetest::calls::close(h, 1);
      if (rv == 0) rv = closed;
    }
    if (rv != 0) s->error = "storing the image returned " + std::to_string(rv);
    enginetest::closeSession(session);
  }

  static void TearDownTestSuite() {
    Shared* s = shared();
    if (s == nullptr) return;
    if (!s->container.empty()) {
      nimbtest::StoreInspector inspector;
      if (inspector.ok()) inspector.removeContainer(s->container);
    }
    delete s;
    shared() = nullptr;
  }

  void SetUp() override {
    NIMB_REQUIRE_STORE();
    ASSERT_NE(nullptr, shared());
    ASSERT_EQ("", shared()->error);
    record();
  }
  void TearDown() override {
    // First, as a fault may refer to the test's locals.
    if (shared() != nullptr && shared()->front) {
      front().setFault(nullptr);
      front().setFilter(nullptr);
    }
    if (session_.server != nullptr) enginetest::closeSession(session_);
  }

  nimbtest::StoreFront& front() { return *shared()->front; }
  const std::vector<unsigned char>& data() { return shared()->data; }

  // Records the data-object GETs; fault (when set) may answer one instead.
  void record(std::function<std::optional<HttpReply>(const Get&)> fault = nullptr) {
    const std::string prefix = shared()->image + "/";
    front().setFault([this, prefix, fault](const FrontRequest& r) -> std::optional<HttpReply> {
      if (r.request.method != "GET" || r.object.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
      const std::string leaf = r.object.substr(prefix.size());
      if (leaf.empty() || leaf.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;  // the block map, the properties
      Get g{std::stoull(leaf), 0, 0, r.request.connection};
      if (!parseRange(header(r.request, "Range"), g.first, g.last)) g.last = UINT64_MAX;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        gets_.push_back(g);
      }
      return fault ? fault(g) : std::nullopt;
    });
  }
  std::vector<Get> gets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return gets_;
  }
  void forgetGets() {
    std::lock_guard<std::mutex> lock(mutex_);
    gets_.clear();
  }

  sts_image_handle_t openImage(uint64_t window, uint32_t windows) {
    const std::string error = openSession(config(window, windows), session_);
    EXPECT_EQ("", error);
    if (!error.empty()) return nullptr;
    sts_image_handle_t h = nullptr;
    EXPECT_EQ(0, enginetest::calls::open(session_.lsu, shared()->image, STS_OPEN_READ, &h));
    forgetGets();  // the block map's GET
    return h;
  }

  // One host read; checks the bytes against the image.
  ::testing::AssertionResult readExactly(sts_image_handle_t h, uint64_t offset, uint64_t length) {
    std::vector<unsigned char> out(length);
    uint64_t got = 0;
    const sts_err_t rv = enginetest::calls::read(h, out.data(), length, offset, &got);
    const uint64_t expected = offset < kImageBytes ? std::min(length, kImageBytes - offset) : 0;
    if (rv != 0 || got != expected)
      return ::testing::AssertionFailure() << "read " << offset << "+" << length << ": rv " << rv
                                           << ", got " << got << " of " << expected;
    if (!std::equal(out.begin(), out.begin() + static_cast<long>(got),
                    data().begin() + static_cast<long>(offset)))
      return ::testing::AssertionFailure() << "read " << offset << "+" << length
                                           << " delivered other bytes";
    return ::testing::AssertionSuccess();
  }

  // Every GET names an existing data object and stays inside it.
  ::testing::AssertionResult nothingPastTheEnd() {
    const uint64_t objects = (kImageBytes + kObject - 1) / kObject;
    for (const Get& g : gets()) {
      const uint64_t size = std::min(kObject, kImageBytes - std::min(kImageBytes, g.object * kObject));
      if (g.object >= objects || g.last == UINT64_MAX || g.first > g.last || g.last >= size)
        return ::testing::AssertionFailure()
               << "GET of object " << g.object << " bytes " << g.first << "-" << g.last;
    }
    return ::testing::AssertionSuccess();
  }

  uint64_t bytesFetched() {
    uint64_t n = 0;
    for (const Get& g : gets()) n += g.last - g.first + 1;
    return n;
  }
  size_t connections() {
    std::set<size_t> seen;
    for (const Get& g : gets()) seen.insert(g.connection);
    return seen.size();
  }

  nimbtest::SleepRecorder sleeps;  // retries wait without sleeping
  enginetest::Session session_;
  std::mutex mutex_;
  std::vector<Get> gets_;
};

struct Case {
  uint32_t windows;
  uint64_t window;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return "N" + std::to_string(info.param.windows) + "_W" + std::to_string(info.param.window);
}

class ReadBack : public ReadAheadStore, public ::testing::WithParamInterface<Case> {};

TEST_P(ReadBack, SequentialReaderFetchesEveryByteOnce) {
  const Case c = GetParam();
  sts_image_handle_t h = openImage(c.window, c.windows);
  ASSERT_NE(nullptr, h);
  for (uint64_t at = 0; at < kImageBytes; at += 300000)
    ASSERT_TRUE(readExactly(h, at, 300000)) << "at " << at;
  ASSERT_TRUE(readExactly(h, kImageBytes, 1000));  // past the end: nothing, no request
  EXPECT_EQ(0, enginetest::calls::close(h, 1));
  EXPECT_TRUE(nothingPastTheEnd());
  EXPECT_EQ(bytesFetched(), kImageBytes);
  if (c.windows > 2) {  // two windows or more fetched ahead at once
    EXPECT_GT(connections(), 1u) << "the windows ahead come on connections of their own";
  }
}

TEST_P(ReadBack, BackwardsReaderReadsBackExactly) {
  const Case c = GetParam();
  sts_image_handle_t h = openImage(c.window, c.windows);
  ASSERT_NE(nullptr, h);
  for (uint64_t end = kImageBytes; end > 0;) {
    const uint64_t at = end > 400000 ? end - 400000 : 0;
    ASSERT_TRUE(readExactly(h, at, end - at)) << "at " << at;
    end = at;
  }
  EXPECT_EQ(0, enginetest::calls::close(h, 1));
  EXPECT_TRUE(nothingPastTheEnd());
}

TEST_P(ReadBack, RandomReaderReadsBackExactly) {
  const Case c = GetParam();
  sts_image_handle_t h = openImage(c.window, c.windows);
  ASSERT_NE(nullptr, h);
  std::mt19937 rng(c.windows * 7919 + static_cast<uint32_t>(c.window));
  for (int i = 0; i < 30; ++i) {
    const uint64_t at = rng() % (kImageBytes + 1000);
    const uint64_t length = 1 + rng() % 700000;
    ASSERT_TRUE(readExactly(h, at, length)) << "read " << i;
  }
  EXPECT_EQ(0, enginetest::calls::close(h, 1));
  EXPECT_TRUE(nothingPastTheEnd());
}

// Windows of half, three quarters, one and one and a half data objects.
INSTANTIATE_TEST_SUITE_P(Windows, ReadBack,
                         ::testing::Values(Case{1, 524288}, Case{1, 1572864}, Case{2, 524288},
                                           Case{2, 786432}, Case{4, 786432}, Case{4, 1048576},
                                           Case{8, 524288}, Case{16, 1572864}),
                         caseName);

// Every GET of the third data object fails (503 through all the retries, a
// dropped connection each time, 404, or 401 also after the fresh login that
// a worker's fetch makes): a sequential reader gets the bytes before it and
// the code; once the store answers, it reads on from there.
struct FailCase {
  const char* name;
  uint32_t windows;
  uint64_t window;
  int status;  // 0: the connection is dropped
  sts_err_t expected;
  bool retried;  // the transport waits before trying again
};

class FailedWindow : public ReadAheadStore, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailedWindow, ReportsTheCodeWithTheBytesDelivered) {
  const FailCase c = GetParam();
  sts_image_handle_t h = openImage(c.window, c.windows);
  ASSERT_NE(nullptr, h);
  // Only values: the front's threads run it, and nothing they do is ordered
  // with this thread except through locks.
  const int status = c.status;
  record([status](const Get& g) -> std::optional<HttpReply> {
    if (g.object != 2) return std::nullopt;
    return status == 0 ? HttpReply::drop() : HttpReply::answer(status);
  });
  const uint64_t failAt = 2 * kObject;
  uint64_t at = 0;
  sts_err_t rv = 0;
  uint64_t got = 0;
  std::vector<unsigned char> out(300000);
  for (; at < kImageBytes; at += 300000) {
    rv = enginetest::calls::read(h, out.data(), out.size(), at, &got);
    if (rv != 0) break;
    ASSERT_EQ(got, out.size()) << "at " << at;
    ASSERT_TRUE(std::equal(out.begin(), out.end(), data().begin() + static_cast<long>(at)));
  }
  EXPECT_EQ(rv, c.expected);
  EXPECT_EQ(at + got, failAt);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(got),
                         data().begin() + static_cast<long>(at)));
  if (c.retried) {
    EXPECT_FALSE(sleeps.waits().empty()) << "the GETs were retried";
  }

  record();  // the store answers again
  for (at = failAt; at < kImageBytes; at += 300000)
    ASSERT_TRUE(readExactly(h, at, 300000)) << "at " << at;
  EXPECT_EQ(0, enginetest::calls::close(h, 1));
  EXPECT_TRUE(nothingPastTheEnd());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedWindow,
    ::testing::Values(FailCase{"OneWindow503", 1, 524288, 503, STS_ESHUTDOWN, true},
                      FailCase{"FourWindows503", 4, 524288, 503, STS_ESHUTDOWN, true},
                      FailCase{"StraddlingWindows503", 4, 786432, 503, STS_ESHUTDOWN, true},
                      FailCase{"FourWindowsDropped", 4, 1048576, 0, STS_ENET, true},
                      FailCase{"FourWindows404", 4, 524288, 404, STS_ENOENT, false},
                      FailCase{"FourWindows401", 4, 524288, 401, STS_EAUTH, false}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

// One dropped GET is retried by the transport: the restore reads back whole.
TEST_F(ReadAheadStore, OneDroppedGetIsSurvived) {
  sts_image_handle_t h = openImage(786432, 4);
  ASSERT_NE(nullptr, h);
  struct Once {
    std::mutex m;
    bool dropped = false;
  };
  auto once = std::make_shared<Once>();  // shared with the front's threads
  record([once](const Get& g) -> std::optional<HttpReply> {
    std::lock_guard<std::mutex> lock(once->m);
    if (once->dropped || g.object != 1) return std::nullopt;
    once->dropped = true;
    return HttpReply::drop();
  });
  for (uint64_t at = 0; at < kImageBytes; at += 300000)
    ASSERT_TRUE(readExactly(h, at, 300000)) << "at " << at;
  EXPECT_EQ(0, enginetest::calls::close(h, 1));
  std::lock_guard<std::mutex> lock(once->m);
  EXPECT_TRUE(once->dropped);
}

}  // namespace
