// The store's object server stops in the middle of an operation and comes
// back while the plug-in waits to try again: the store answers 503 in
// between, and the operation must complete with its whole effect. The
// restart happens inside the plug-in's own wait (the replaceable sleep), so
// it falls exactly within the retry window and the test never sleeps.
//
// Runs alone (RUN_SERIAL): with one object server, every other test process
// sharing the store would meet the outage too.
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Platform.h"
#include "tests/engine/EngineFixture.h"
#include "tests/faults/GeneratedImage.h"
#include "tests/support/Capture.h"
#include "tests/support/StoreEnv.h"
#include "tests/support/StoreInspector.h"

namespace {

namespace Platform = Nimbulon::Common::Platform;
using namespace generatedimage;

std::string fromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Runs "local-store.sh <command> <store dir> 1"; its exit status.
int nodeCommand(const char* command) {
  const std::string line = "'" + fromEnv("NIMBULON_TEST_STORE_SCRIPT") + "' " + command + " '" +
                           nimbtest::StoreEnv::get()->storeDir + "' 1 >/dev/null 2>&1";
  const int rc = std::system(line.c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

// The plug-in's wait: the first one while the server is down starts it
// again, as an administrator's restart would.
struct Outage {
  std::mutex mutex;
  bool down = false;
  int restarts = 0;
  std::vector<uint32_t> waits;
};
Outage& outage() {
  static Outage o;
  return o;
}

void restartingSleep(uint32_t millis) {
  Outage& o = outage();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.waits.push_back(millis);
  if (o.down && nodeCommand("start-node") == 0) {
    o.down = false;
    ++o.restarts;
  }
}

class StoreRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    NIMB_REQUIRE_STORE();
    if (fromEnv("NIMBULON_TEST_STORE_SCRIPT").empty())
      GTEST_SKIP() << "the store script does not say how to stop a server";
    if (nimbtest::StoreEnv::get()->kind != "swift")
      GTEST_SKIP() << "a " << nimbtest::StoreEnv::get()->kind << " store has no object server to restart";
    ASSERT_TRUE(enginetest::Host::get().ready()) << enginetest::Host::get().error();
    ASSERT_TRUE(inspector.ok()) << inspector.error();
    container = nimbtest::uniqueName("restart");
    ASSERT_EQ("", enginetest::openSession(enginetest::plainConfig(), container, session));
    Platform::setSleepFunction(&restartingSleep);
    std::lock_guard<std::mutex> lock(outage().mutex);
    outage().waits.clear();
    outage().restarts = 0;
  }

  void TearDown() override {
    Platform::setSleepFunction(nullptr);
    {
      std::lock_guard<std::mutex> lock(outage().mutex);
      if (outage().down) nodeCommand("start-node");  // never leave the store down
      outage().down = false;
    }
    if (session.server) enginetest::closeSession(session);
    if (!container.empty() && inspector.ok()) inspector.removeContainer(container);
  }

  // Stops the object server; the plug-in's next wait starts it again.
  bool stopServer() {
    std::lock_guard<std::mutex> lock(outage().mutex);
    if (nodeCommand("stop-node") != 0) return false;
    outage().down = true;
    return true;
  }
  int restarts() {
    std::lock_guard<std::mutex> lock(outage().mutex);
    return outage().restarts;
  }

  std::string container;
  enginetest::Session session;
  nimbtest::StoreInspector inspector;
  nimbtest::LogCapture log;
};

constexpr uint64_t kSize = 6 * kMiB;

TEST_F(StoreRestart, ABackupOutlivesARestartOfTheStore) {
  const std::string image = nimbtest::uniqueName("backup");
  bool stopped = false;
  const WriteResult written = writeImage(session.lsu, image, kSize, kMiB / 2, 5, [&](uint64_t done) {
    if (done == 3 * kMiB) stopped = stopServer();
  });
  ASSERT_TRUE(stopped);
  ASSERT_EQ(0u, written.rv) << "backup failed at " << written.step << "\n"
                            << log.all().substr(0, 20000);
  EXPECT_EQ(1, restarts()) << "the outage did not reach the plug-in";
  EXPECT_EQ("4", inspector.property(container, image + "/IMAGE_PROPERTIES", "status"));
  const ReadResult back = readImageBack(session.lsu, image, kSize, kMiB, 5, 1);
  EXPECT_EQ(0u, back.rv);
  EXPECT_EQ(0u, back.bytesLost);
  EXPECT_EQ(written.digest, back.digest);
}

TEST_F(StoreRestart, ARestoreOutlivesARestartOfTheStore) {
  const std::string image = nimbtest::uniqueName("restore");
  const WriteResult written = writeImage(session.lsu, image, kSize, kMiB, 6, nullptr);
  ASSERT_EQ(0u, written.rv) << written.step;
  ASSERT_TRUE(stopServer());
  // One try per host read: the plug-in itself must carry the restore over.
  const ReadResult back = readImageBack(session.lsu, image, kSize, kMiB, 6, 1);
  EXPECT_EQ(0u, back.rv) << log.all().substr(0, 20000);
  EXPECT_EQ(0u, back.bytesLost);
  EXPECT_EQ(written.digest, back.digest);
  EXPECT_EQ(1, restarts());
}

TEST_F(StoreRestart, ADeletionOutlivesARestartOfTheStore) {
  const std::string image = nimbtest::uniqueName("delete");
  const WriteResult written = writeImage(session.lsu, image, kSize, kMiB, 7, nullptr);
  ASSERT_EQ(0u, written.rv) << written.step;
  ASSERT_TRUE(stopServer());
  EXPECT_EQ(0u, deleteImage(session.lsu, image)) << log.all().substr(0, 20000);
  EXPECT_EQ(1, restarts());
  EXPECT_TRUE(inspector.list(container, image + "/").empty());
}

}  // namespace
