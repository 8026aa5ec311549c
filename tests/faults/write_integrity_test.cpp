// What is restored is what was written, against the real store:
//  - a data object whose upload failed through its tries is not sent again
//    by the close, which fails at once (one write buffer);
//  - a data object the store answers with another ETag than the MD5 of the
//    body sent is sent again, then the write fails;
//  - a data object rotted on the store's disk (its recorded ETag unchanged)
//    fails a read that fetches it whole, naming the object; a ranged part of
//    it cannot be checked and comes back as the store holds it;
//  - a second writer that takes the name of an image being written makes the
//    first one fail without touching the second one's image.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"
#include "tests/engine/FrontFixture.h"
#include "tests/support/Capture.h"
#include "tests/support/StoreFront.h"

namespace {

using namespace enginetest;
using nimbtest::FrontRequest;
using nimbtest::HttpReply;

constexpr uint64_t W = kWriteBuffer;

class WriteIntegrity : public FrontStore {
 protected:
  sts_err_t writeAll(sts_image_handle_t h, const std::vector<unsigned char>& data) {
    for (uint64_t at = 0; at < data.size(); at += 262144) {
      const uint64_t n = std::min<uint64_t>(262144, data.size() - at);
      uint64_t written = 0;
      const sts_err_t rv = calls::write(h, data.data() + at, n, at, &written);
      if (rv != 0) return rv;
    }
    return 0;
  }
  nimbtest::SleepRecorder sleeps;
  nimbtest::LogCapture log;
};

enum class Refusal { Lasting503, Dropped, OtherEtag };

struct RefusedCase {
  const char* name;
  Refusal refusal;
  sts_err_t code;  // of the write that stored the refused object
};

class RefusedDataObject : public WriteIntegrity,
                          public ::testing::WithParamInterface<RefusedCase> {};

// Data object 1 of the image is refused through every try. The write that
// filled its buffer fails with the refusal's code; the close then fails at
// once with that code, sends that object no more and waits no more; nothing
// marks the image complete, and it can be deleted.
TEST_P(RefusedDataObject, CloseFailsAtOnceWithoutSendingItAgain) {
  const RefusedCase& c = GetParam();
  const std::string image = nimbtest::uniqueName("refused");
  const auto data = randomBytes(3 * W + 5, 91);
  std::mutex mutex;
  size_t puts = 0;
  front().setFault([&](const FrontRequest& r) -> std::optional<HttpReply> {
    if (r.request.method != "PUT" || dataObjectNumber(r, image) != "1") return std::nullopt;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++puts;
    }
    if (c.refusal == Refusal::Lasting503) return HttpReply::answer(503);
    if (c.refusal == Refusal::Dropped) return HttpReply::drop();
    return std::nullopt;
  });
  front().setFilter([&](const FrontRequest& r, HttpReply& reply) {
    if (c.refusal == Refusal::OtherEtag && r.request.method == "PUT" && dataObjectNumber(r, image) == "1")
      reply.header("Etag", "0123456789abcdef0123456789abcdef");
  });
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0, calls::create(lsu(), image, &h));
  EXPECT_EQ(c.code, writeAll(h, data));
  size_t putsBeforeClose = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    putsBeforeClose = puts;
  }
  EXPECT_GT(putsBeforeClose, 1u) << "the refused object was tried only once";
  const size_t waitsBeforeClose = sleeps.waits().size();
  EXPECT_EQ(c.code, calls::close(h, 1));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(putsBeforeClose, puts) << "the close sent the failed data object again";
  }
  EXPECT_EQ(waitsBeforeClose, sleeps.waits().size()) << "the close waited for more tries";
  EXPECT_EQ(0u, log.count("upload all the remaining buffers", 3)) << log.all();
  front().setFault(nullptr);
  front().setFilter(nullptr);
  EXPECT_NE("4", inspector.property(container(), image + "/IMAGE_PROPERTIES", "status"));
  EXPECT_EQ(0, calls::remove(lsu(), image));
  EXPECT_TRUE(inspector.list(container(), image + "/").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedDataObject,
    ::testing::Values(RefusedCase{"Lasting503", Refusal::Lasting503, 2060023},
                      RefusedCase{"Dropped", Refusal::Dropped, 2060019},
                      RefusedCase{"OtherEtag", Refusal::OtherEtag, 2060021}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// A second writer creates the same name while the first one writes, and its
// existence check misses the first one's property object (as two creates
// that overlap do). Its property PUT asks If-None-Match: *; the local Swift
// refuses it (412: the second create fails with 2060006 and the first image
// is stored whole), the gateway lets it through (the second writer takes the
// name: the first one fails with 2060006 at its next data object, stores
// nothing more, and the second one's image is stored whole). Either way one
// writer succeeds and the image reads back as exactly its bytes.
TEST_F(WriteIntegrity, OfTwoWritersOfOneNameOneSucceedsWithItsOwnBytes) {
  const std::string image = nimbtest::uniqueName("taken");
  const auto first = randomBytes(3 * W, 7);
  const auto second = randomBytes(2 * W + 17, 8);
  sts_image_handle_t a = nullptr;
  ASSERT_EQ(0, calls::create(lsu(), image, &a));
  uint64_t written = 0;
  // Short of a whole buffer: nothing of the first writer is on its way while
  // the second one creates.
  ASSERT_EQ(0, calls::write(a, first.data(), W - 1, 0, &written));

  bool missed = false;
  front().setFault([&](const FrontRequest& r) -> std::optional<HttpReply> {
    if (!missed && r.object == image + "/IMAGE_PROPERTIES" && r.request.method != "PUT") {
      missed = true;
      return HttpReply::answer(404);
    }
    return std::nullopt;
  });
  front().resetRequests();
  sts_image_handle_t b = nullptr;
  const sts_err_t created = calls::create(lsu(), image, &b);
  front().setFault(nullptr);
  std::string ifNoneMatch;
  for (const auto& r : front().requests())
    if (r.method == "PUT" && (r.path.find("IMAGE_PROPERTIES") != std::string::npos ||
                              r.path.find("IMAGE%5FPROPERTIES") != std::string::npos))
      ifNoneMatch = r.header("If-None-Match");
  EXPECT_EQ("*", ifNoneMatch);

  const std::vector<unsigned char>* winner = nullptr;
  if (created == 2060006) {
    EXPECT_TRUE(log.contains("created by another writer at the same moment", 4)) << log.all();
    ASSERT_EQ(0, calls::write(a, first.data() + W - 1, 2 * W + 1, W - 1, &written));
    ASSERT_EQ(0, calls::close(a, 1));
    winner = &first;
  } else {
    ASSERT_EQ(0, created);
    // The first writer's next data object is refused before it is sent.
    EXPECT_EQ(2060006, calls::write(a, first.data() + W - 1, 2 * W + 1, W - 1, &written));
    EXPECT_TRUE(log.contains("was taken by another writer", 4)) << log.all();
    EXPECT_EQ(2060006, calls::close(a, 1));
    ASSERT_EQ(0, calls::write(b, second.data(), second.size(), 0, &written));
    ASSERT_EQ(0, calls::close(b, 1));
    winner = &second;
  }
  EXPECT_EQ("4", inspector.property(container(), image + "/IMAGE_PROPERTIES", "status"));
  sts_image_handle_t r = nullptr;
  ASSERT_EQ(0, calls::open(lsu(), image, STS_OPEN_READ, &r));
  std::vector<unsigned char> back(winner->size() + 1);
  uint64_t got = 0;
  ASSERT_EQ(0, calls::read(r, back.data(), back.size(), 0, &got));
  EXPECT_EQ(winner->size(), got);
  back.resize(got);
  EXPECT_TRUE(back == *winner) << "the image holds other bytes than its writer's";
  EXPECT_EQ(0, calls::close(r, 0));
  EXPECT_EQ(0, calls::remove(lsu(), image));
}

// The name is taken by another writer (its property object replaced) just
// before a data object of the first writer fails for another reason (503
// through every try): the write and the close say the name was taken
// (2060006), so that a clean-up after the failure leaves the other writer's
// image alone; nothing of it is touched.
TEST_F(WriteIntegrity, AFailureAfterTheNameWasTakenSaysSo) {
  const std::string image = nimbtest::uniqueName("takenfail");
  const auto data = randomBytes(2 * W, 17);
  sts_image_handle_t a = nullptr;
  ASSERT_EQ(0, calls::create(lsu(), image, &a));
  uint64_t written = 0;
  ASSERT_EQ(0, calls::write(a, data.data(), W, 0, &written));  // data object 0 stored
  ASSERT_EQ(201, inspector.put(container(), image + "/IMAGE_PROPERTIES", "other writer"));
  front().setFault([&](const FrontRequest& r) -> std::optional<HttpReply> {
    if (r.request.method == "PUT" && dataObjectNumber(r, image) == "1")
      return HttpReply::answer(503);
    return std::nullopt;
  });
  EXPECT_EQ(2060006, calls::write(a, data.data() + W, W, W, &written));
  EXPECT_EQ(2060006, calls::close(a, 1));
  front().setFault(nullptr);
  EXPECT_EQ("other writer", inspector.body(container(), image + "/IMAGE_PROPERTIES"));
  EXPECT_EQ(0u, inspector.list(container(), image + "/BLOCK_MAP_FILE").size());
  EXPECT_EQ(0, calls::remove(lsu(), image));
}

// A data object changed in place on the store's disk. Reads that fetch it
// whole (a read of the whole object; the read cache's window and the
// read-ahead windows, both as large as the data objects) fail with 2060021
// and a line naming the object; a read of a part of it returns what the
// store holds (a part cannot be checked).
struct RotCase {
  const char* name;
  const char* config;   // the reading session's settings
  uint64_t offset;      // of the host's read
  uint64_t length;
  bool checked;         // the read fetches data object 1 whole
};

class RottedDataObject : public EngineStore, public ::testing::WithParamInterface<RotCase> {};

TEST_P(RottedDataObject, WholeObjectReadsFailNamingItPartsCannotBeChecked) {
  const RotCase& c = GetParam();
  if (nimbtest::StoreEnv::get()->isGateway()) GTEST_SKIP() << "the gateway keeps no plain object files";
  const std::string image = name("rot");
  // Bytes of this case alone: the rot finds the object's file by its content.
  const auto data = randomBytes(3 * W, static_cast<uint32_t>(std::hash<std::string>()(image)));
  ASSERT_EQ("", storeImage(image, data, 5));
  ASSERT_GE(inspector.rotInPlace(container(), image + "/1", 1000), 1);

  Session reader;
  ASSERT_EQ("", openSession(c.config, container(), reader));
  nimbtest::LogCapture capture;
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0, calls::open(reader.lsu, image, STS_OPEN_READ, &h));
  std::vector<unsigned char> back(c.length);
  uint64_t got = 0;
  const sts_err_t rv = calls::read(h, back.data(), c.length, c.offset, &got);
  if (c.checked) {
    EXPECT_EQ(2060021, rv);
    EXPECT_GE(capture.count(image + "/1", 4), 1u) << capture.all();
  } else {
    EXPECT_EQ(0, rv);
    ASSERT_EQ(c.length, got);
    // What the store holds, rot included.
    std::vector<unsigned char> held(data.begin() + static_cast<long>(c.offset),
                                    data.begin() + static_cast<long>(c.offset + c.length));
    if (c.offset <= W + 1000 && W + 1000 < c.offset + c.length)
      held[W + 1000 - c.offset] ^= 0x5a;
    EXPECT_TRUE(back == held);
  }
  EXPECT_EQ(0, calls::close(h, 0));
  closeSession(reader);
  EXPECT_EQ(0, remove(image));
}

const char kPlain[] = "[NIMB]\nWRITE_BUFFER_SIZE=1048576\nREAD_BUFFER_SIZE=0\n";
const char kOneWindow[] = "[NIMB]\nWRITE_BUFFER_SIZE=1048576\nREAD_BUFFER_SIZE=1048576\n";
const char kReadAhead[] =
    "[NIMB]\nWRITE_BUFFER_SIZE=1048576\nREAD_BUFFER_SIZE=1048576\nREAD_BUFFER_NUM=4\n";

INSTANTIATE_TEST_SUITE_P(
    Reads, RottedDataObject,
    ::testing::Values(RotCase{"PlainWholeObject", kPlain, W, W, true},
                      RotCase{"PlainPart", kPlain, W + 512, 4096, false},
                      RotCase{"OneWindowFrontToBack", kOneWindow, 0, 3 * W, true},
                      RotCase{"ReadAheadFrontToBack", kReadAhead, 0, 3 * W, true}),
    [](const ::testing::TestParamInfo<RotCase>& info) { return info.param.name; });

}  // namespace
