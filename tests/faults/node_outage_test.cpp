// An object server of a three-node store goes away in the middle of a backup
// and comes back later: the store keeps taking writes with two of three
// servers (three replicas, write quorum two), so the backup completes, and it
// restores exactly, also while another server is down. Runs only with
// NIMBULON_LONG_TESTS=1 on a store started with NIMBULON_STORE_NODES=3:
//
//   NIMBULON_STORE_NODES=3 NIMBULON_LONG_TESTS=1 ./scripts/test.sh -L faults
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faults/GeneratedImage.h"
#include "tests/engine/EngineFixture.h"
#include "tests/support/Capture.h"
#include "tests/support/StoreEnv.h"
#include "tests/support/StoreInspector.h"

namespace {

using namespace generatedimage;

std::string fromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Data objects (.data files) stored on device d<n> of the store.
size_t dataFiles(const std::string& storeDir, int device) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root = fs::path(storeDir) / "srv" / ("d" + std::to_string(device)) / "objects";
  size_t n = 0;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".data") ++n;
  }
  return n;
}

class NodeOutageBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    NIMB_REQUIRE_STORE();
    if (!longTests()) GTEST_SKIP() << "set NIMBULON_LONG_TESTS=1";
    if (fromEnv("NIMBULON_TEST_STORE_NODES") != "3")
      GTEST_SKIP() << "the store has one object server (start it with NIMBULON_STORE_NODES=3)";
    script = fromEnv("NIMBULON_TEST_STORE_SCRIPT");
    storeDir = nimbtest::StoreEnv::get()->storeDir;
    ASSERT_FALSE(script.empty()) << "NIMBULON_TEST_STORE_SCRIPT is not set";
    ASSERT_EQ(std::string::npos, (script + storeDir).find('\''));
    ASSERT_TRUE(enginetest::Host::get().ready()) << enginetest::Host::get().error();
    ASSERT_TRUE(inspector.ok()) << inspector.error();
    container = nimbtest::uniqueName("node-outage");
    ASSERT_EQ("", enginetest::openSession(enginetest::plainConfig(), container, session));
  }

  void TearDown() override {
    // Never leave a server of the shared store down.
    for (int node : stopped) nodeCommand(node, "start-node");
    if (session.server) enginetest::closeSession(session);
    if (!container.empty() && inspector.ok()) inspector.removeContainer(container);
  }

  // Runs "local-store.sh <command> <store dir> <node>"; its exit status.
  int nodeCommand(int node, const char* command) {
    const std::string line = "'" + script + "' " + command + " '" + storeDir + "' " +
                             std::to_string(node) + " >/dev/null 2>&1";
    const int rc = std::system(line.c_str());
    return rc == -1 ? -1 : WEXITSTATUS(rc);
  }
  bool stopNode(int node) {
    const bool ok = nodeCommand(node, "stop-node") == 0;
    if (ok) stopped.push_back(node);
    return ok;
  }
  bool startNode(int node) {
    const bool ok = nodeCommand(node, "start-node") == 0;
    if (ok) stopped.erase(std::remove(stopped.begin(), stopped.end(), node), stopped.end());
    return ok;
  }

  std::string script;
  std::string storeDir;
  std::string container;
  std::vector<int> stopped;
  enginetest::Session session;
  nimbtest::StoreInspector inspector;
  nimbtest::SleepRecorder sleeps;
  nimbtest::LogCapture log;
};

TEST_F(NodeOutageBackup, AServerStoppedMidBackupCostsNothing) {
  const uint64_t size = 200 * kMiB;
  const uint64_t seed = 77;
  const std::string image = nimbtest::uniqueName("outage");
  size_t before[4] = {0, dataFiles(storeDir, 1), dataFiles(storeDir, 2), dataFiles(storeDir, 3)};

  // Server 2 is away from 40 MiB to 120 MiB of the backup.
  bool stoppedOk = false;
  bool startedOk = false;
  const WriteResult written =
      writeImage(session.lsu, image, size, kMiB, seed, [&](uint64_t done) {
        if (done == 40 * kMiB) stoppedOk = stopNode(2);
        if (done == 120 * kMiB) startedOk = startNode(2);
      });
  EXPECT_TRUE(stoppedOk) << "stop-node 2 failed";
  EXPECT_TRUE(startedOk) << "start-node 2 failed";
  ASSERT_EQ(0u, written.rv) << "backup failed at " << written.step;
  EXPECT_EQ("4", inspector.property(container, image + "/IMAGE_PROPERTIES", "status"));

  // The outage was real: server 2 missed data objects that 1 and 3 stored.
  size_t grown[4];
  for (int d = 1; d <= 3; ++d) grown[d] = dataFiles(storeDir, d) - before[d];
  std::printf("[ outage   ] data objects stored during the backup: server 1 %zu, server 2 %zu, "
              "server 3 %zu\n",
              grown[1], grown[2], grown[3]);
  EXPECT_GE(grown[1], 200u);
  EXPECT_GE(grown[3], 200u);
  EXPECT_LT(grown[2] + 40, grown[3]) << "server 2 missed too little for an 80 MiB outage";

  // Restored exactly with all three up (server 2 lacks part of it), and with
  // server 1 down (the objects written during the outage are then on server 3 only).
  ReadResult back = readImageBack(session.lsu, image, size, 4 * kMiB, seed, 1);
  EXPECT_EQ(0u, back.rv);
  EXPECT_EQ(0u, back.bytesLost);
  EXPECT_EQ(written.digest, back.digest);

  ASSERT_TRUE(stopNode(1));
  back = readImageBack(session.lsu, image, size, 4 * kMiB, seed, 1);
  EXPECT_EQ(0u, back.rv) << "restore with server 1 down";
  EXPECT_EQ(0u, back.bytesLost) << "restore with server 1 down";
  EXPECT_EQ(written.digest, back.digest) << "restore with server 1 down";
  ASSERT_TRUE(startNode(1));

  EXPECT_EQ(0u, deleteImage(session.lsu, image));
  EXPECT_TRUE(inspector.list(container, image + "/").empty());
  std::printf("[ outage   ] waits recorded %zu, transport retries logged %zu\n",
              sleeps.waits().size(), log.count("retrying"));
}

}  // namespace
