// The image entry points right after every token of the real store was
// invalidated (memcached flush_all, as when a token expires): each must log
// in again on its own and do its whole work. Runs alone (RUN_SERIAL), since
// a flush reaches every session of the test user.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"

namespace {

using enginetest::EngineStore;

// Runs one table of image operations in a fixed order against a single store session. The steps
// build on each other: the backup creates the base image that restore, describe and include then
// read, include creates the copy, and the last two steps delete both. Each step is a closure that
// reports its outcome as text, so one loop can flush, run and check them all alike.
class ImageReauth : public EngineStore {
 protected:
  void SetUp() override {
    NIMB_REQUIRE_TOKEN_FLUSH();
    EngineStore::SetUp();
  }
};

TEST_F(ImageReauth, EveryImageCallLogsInAgainAfterTheTokenExpired) {
  const auto data = enginetest::randomBytes(2 * enginetest::kWriteBuffer + 4096, 7);
  const std::string base = name("reauth-base");
  const std::string copy = name("reauth-copy");
  nimbtest::LogCapture log;

  struct Step {
    const char* label;
    std::function<std::string()> call;  // empty text on success
  };
  const std::vector<Step> steps = {
      {"backup", [&] { return storeImage(base, data, 3); }},
      {"restore",
       [&] {
         return readImage(base, data.size()) == data ? std::string() : "does not read back";
       }},
      {"describe",
       [&] {
         sts_image_info_v10_t info;
         const sts_image_def_v10_t d = enginetest::def10(base);
         const sts_err_t rv = host().v11<stspi_get_image_prop_byname_v10_fn>(
             STS_SLOT_GET_IMAGE_PROP_BYNAME)(lsu(), &d, &info);
         if (rv != 0) return "returned " + std::to_string(rv);
         return info.size == data.size() ? std::string() : "wrong size";
       }},
      {"include",
       [&] {
         sts_image_handle_t from = nullptr;
         sts_image_handle_t to = nullptr;
         // Spelled as std::string because the lambda's return type is deduced, and every return
         // must then agree with the last one.
         if (open(base, STS_OPEN_READ, &from) != 0) return std::string("open failed");
         sts_err_t rv = create(copy, &to);
         uint64_t included = 0;
         // Each call runs only while rv is still 0, so the step reports the first error.
         if (rv == 0) rv = include(to, 0, from, 0, data.size(), &included);
         if (rv == 0) rv = close(to, 1);
         close(from);
         return rv == 0 ? std::string() : "returned " + std::to_string(rv);
       }},
      {"list",
       [&] {
         sts_image_list_handle_t list = nullptr;
         const sts_err_t rv =
             host().v11<stspi_open_image_list_fn>(STS_SLOT_OPEN_IMAGE_LIST)(lsu(), 0, &list);
         if (rv != 0) return "returned " + std::to_string(rv);
         host().v11<stspi_close_image_list_fn>(STS_SLOT_CLOSE_IMAGE_LIST)(list);
         return std::string();
       }},
      {"delete copy",
       [&] {
         const sts_err_t rv = remove(copy);
         return rv == 0 ? std::string() : "returned " + std::to_string(rv);
       }},
      {"delete base",
       [&] {
         const sts_err_t rv = remove(base);
         return rv == 0 ? std::string() : "returned " + std::to_string(rv);
       }},
  };
  for (const Step& step : steps) {
    // Repeated for every step, because the login made by the step before has left a valid token
    // again.
    ASSERT_TRUE(nimbtest::flushTokens());
    // Cleared after the flush and before the call, so the login counted below belongs to this step
    // alone.
    log.clear();
    EXPECT_EQ("", step.call()) << step.label << "\n" << log.all().substr(0, 20000);
    EXPECT_GE(log.count("Credential is accepted by server"), 1u) << step.label;
  }
  // Asks the store itself, since a deletion that returned 0 does not prove that the objects are
  // gone.
  EXPECT_TRUE(inspector.list(container(), base + "/").empty());
  EXPECT_TRUE(inspector.list(container(), copy + "/").empty());
}

}  // namespace
