// The entry and leave lines of the server and storage-unit entry points, in
// order, on the paths that refuse a call early and on those that run to the
// end: a refusal that never wrote a leave line still writes none, and no
// call writes one twice.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/frontend/FrontendTestSupport.h"

namespace {

using fetest::PluginTest;

// The words that open an entry or leave line.
bool isEntryOrLeave(const std::string& message) {
  // Each word carries its trailing space, so "enter " does not match a message that begins with
  // "entering ". A message shorter than the word compares unequal, so it needs no length check.
  for (const char* word : {"entry ", "enter ", "entering ", "leave ", "leaving "})
    if (message.compare(0, std::strlen(word), word) == 0) return true;
  return false;
}

class EntryLines : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so this check keeps the
    // rest from running on a half-built fixture.
    if (HasFatalFailure()) return;
    server = openWithoutLogin();
    ASSERT_NE(nullptr, server);
    // Opening the server writes entry and leave lines of its own; they are dropped here so that
    // each test starts from an empty log.
    log.clear();
  }

  // The entry and leave lines logged so far, component name removed; each at
  // progress severity.
  std::vector<std::string> entryLines() const {
    std::vector<std::string> out;
    for (const nimbtest::LogLine& line : log.lines()) {
      // The cut is made at the first ": ", and a line without one is kept whole. Any later ": "
      // stays part of the message.
      const size_t colon = line.text.find(": ");
      const std::string message =
          colon == std::string::npos ? line.text : line.text.substr(colon + 2);
      if (!isEntryOrLeave(message)) continue;
      // A wrong severity fails the test but the message is still collected, so the comparison of
      // the sequence stays meaningful.
      EXPECT_EQ(3, line.severity) << message;
      out.push_back(message);
    }
    return out;
  }

  sts_server_handle_t server = nullptr;
};

// One call with the code it must return and the exact lines it must log, in order. A line that is
// missing, extra or doubled makes the vectors differ.
struct Row {
  const char* name;
  std::function<sts_err_t()> call;
  sts_err_t code;
  std::vector<std::string> lines;
};

TEST_F(EntryLines, EachCallWritesItsLinesOnceAndRefusalsKeepTheirOwn) {
  // The lambdas capture the fixture and run in the loop below, so building the table calls no
  // entry point.
  const std::vector<Row> rows = {
      {"control command without its record",
       [this] { return ioctl()(server, STS_IOCTL_GET_CONFIG, nullptr); },
       STS_EINVAL, {"entry stspi_ioctl cmd=(13)"}},
      {"unknown control command",
       [this] { return ioctl()(server, 99, nullptr); }, STS_ENOTSUP,
       {"entry stspi_ioctl cmd=(99)", "leave stspi_ioctl"}},
      {"control command 13",
       [this] {
         sts_config_request_t request;
         std::memset(&request, 0, sizeof(request));
         return ioctl()(server, STS_IOCTL_GET_CONFIG, &request);
       },
       0,
       {"entry stspi_ioctl cmd=(13)", "enter stspi_get_server_config_v11",
        "leave stspi_get_server_config_v11", "leave stspi_ioctl"}},
      {"configuration text into too small a buffer",
       [this] {
         char buffer[8];
         uint32_t length = 0;
         return getConfig()(server, buffer, sizeof(buffer), &length);
       },
       STS_ENOSPC, {"enter stspi_get_server_config_v11", "leave stspi_get_server_config_v11"}},
      {"refused configuration text",
       [this] {
         char error[512];
         return setConfig()(server, "name=NO_SUCH_KEY,value=1", error, sizeof(error));
       },
       STS_ESOFTWARE, {"enter stspi_set_server_config_v11", "leave stspi_set_server_config_v11"}},
      {"storage unit without a name",
       [this] {
         sts_lsu_handle_t lsu = nullptr;
         // Two entry lines and no leave line are expected: the empty name is refused after both
         // entry points have logged their start.
         return createLsu(server, "", &lsu);
       },
       STS_EINVAL, {"entering stspi_create_lsu_v11", "entry stspi_create_lsu_v9"}},
      {"storage-unit description without a name",
       [this] {
         sts_lsu_ref_t ref;
         std::memset(&ref, 0, sizeof(ref));
         // The record was zeroed, so with just the server set its name is the empty string.
         ref.server = server;
         sts_lsu_info_v11_t info;
         return loader.entry<stspi_get_lsu_prop_byname_v11_fn>(STS_SLOT_GET_LSU_PROP_BYNAME)(
             &ref, &info);
       },
       STS_EINVAL, {"entry stspi_get_lsu_prop_byname_v11()"}},
      {"server description",
       [this] {
         sts_server_info_t info;
         return serverProp()(server, &info);
       },
       0, {"entry stspi_get_server_prop_byname()", "leave stspi_get_server_prop_byname()"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing before each row keeps the lines of one call out of the next comparison.
    log.clear();
    EXPECT_EQ(row.code, row.call());
    EXPECT_EQ(row.lines, entryLines());
  }
}

TEST_F(EntryLines, OpeningAndClosingAServer) {
  sts_server_handle_t other = openWithoutLogin();
  ASSERT_NE(nullptr, other);
  // SetUp cleared the log after its own open, so these two lines belong to the second server.
  EXPECT_EQ(std::vector<std::string>({"entry stspi_open_server", "leave stspi_open_server"}),
            entryLines());
  log.clear();
  EXPECT_EQ(0u, close(other));
  EXPECT_EQ(std::vector<std::string>({"entry stspi_close_server", "leave stspi_close_server"}),
            entryLines());
}

TEST_F(EntryLines, AServerNameWithoutAServerPartIsRefusedWithoutALeaveLine) {
  sts_server_handle_t other = nullptr;
  EXPECT_EQ(STS_EINVAL, open("nimbulon:", nullptr, &other));
  EXPECT_EQ(nullptr, other);
  EXPECT_EQ(std::vector<std::string>({"entry stspi_open_server"}), entryLines());
}

}  // namespace
