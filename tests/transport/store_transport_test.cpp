// The transport against the real local store (scripts/with-store.sh): login,
// every request of the catalogue with the store's answer judged, metadata
// read back in the store's spelling, ranged downloads, listings with prefix,
// marker and more than one page, and the HTTP proxy. Skipped without a store.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/Md5.h"
#include "records/Codes.h"
#include "tests/support/Capture.h"
#include "tests/support/OpensslMd5.h"
#include "tests/support/StoreEnv.h"
#include "tests/support/StoreLogin.h"
#include "tests/support/PropertiesCheck.h"
#include "transport/StoreClient.h"
#include "tests/transport/TransportTestSupport.h"

namespace {

using namespace Nimbulon::Codes;

using Nimbulon::ImageProperties;
using Nimbulon::ImagePropertiesMask;
using Nimbulon::StoreClient;
using Nimbulon::ServerHandle;
using nimbtest::StoreEnv;
using nimbtest::TestSession;


// The <name> texts of a listing (the store's names here need no unescaping).
std::vector<std::string> namesIn(const std::string& xml) {
  // Unclosed input ends the scan early: the names found so far are returned and the unfinished one
  // is dropped. No match at all gives an empty vector, which allObjects takes as the end of a
  // listing.
  std::vector<std::string> names;
  size_t at = 0;
  while ((at = xml.find("<name>", at)) != std::string::npos) {
    // Six is the length of "<name>", so at now points to the first character of the text. With
    // "<name>a/1</name>" the closing tag is found 3 characters later and "a/1" is cut out.
    at += 6;
    const size_t end = xml.find("</name>", at);
    if (end == std::string::npos) break;
    names.push_back(xml.substr(at, end - at));
    // Going on from the closing tag is enough, because "</name>" does not itself contain "<name>".
    at = end;
  }
  return names;
}

// Two results come back and they mean different things: the return value says whether the exchange
// itself worked, and status is the store's HTTP answer. A refused login therefore returns 0 with
// status 401.
int login(ServerHandle& server, const StoreEnv& env, int32_t& status) {
  std::string body;
  StoreClient request(&server);
  return nimbtest::unpack(request.logIn(env.authUrl, env.user, env.key), body, status);
}

// Runs fn(i) for i in [0, count) on `threads` threads; returns the failures.
int inParallel(int count, int threads, const std::function<bool(int)>& fn) {
  // Both counters are shared by the threads without a lock, so they have to be atomic.
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // The fetch-and-add hands each index to exactly one thread, and a thread stops at its first
      // index that is not below count. With count 3 and 2 threads, 0, 1 and 2 are worked on, then
      // 3 and 4 end the two loops. fn runs on several threads at once, so it must not write to
      // shared state such as the fixture's body and status.
      for (int i = next++; i < count; i = next++)
        if (!fn(i)) ++failures;
    });
  }
  // The threads hold references to next, failures and fn, so they must be joined before this
  // function returns. Joining first also makes the failure count final.
  for (auto& thread : pool) thread.join();
  return failures.load();
}

// Fixture that gives each test a logged-in session of its own and removes the containers the test
// registered. Tests build a fresh StoreClient per request or short run of requests on the shared
// server(), and unpack each answer into a result code, a body and a status.
class StoreTransport : public testing::Test {
 protected:
  // Not owned; it comes from StoreEnv::get() in SetUp.
  const StoreEnv* env = nullptr;
  // Owns the ServerHandle that server() returns, so it has to outlive any StoreClient built on
  // that handle.
  std::unique_ptr<TestSession> session;
  // Names that TearDown removes. A test that makes a container without newContainer() has to add
  // the name here itself, and one that wants to keep a container takes it out.
  std::vector<std::string> containers;
  // Scratch space for the latest answer, overwritten by the helpers as well as by the tests. Code
  // run through inParallel declares its own string and status instead, since these two are not
  // protected.
  std::string body;
  int32_t status = 0;

  void SetUp() override {
    // This has to come first: the lines below use the environment. If the test is skipped here,
    // session stays null, and TearDown still runs but finds no containers and so does not touch
    // server().
    NIMB_REQUIRE_STORE();
    env = StoreEnv::get();
    session = std::make_unique<TestSession>(env->caFile);
    // The session must know how this store logs in before the login request is made.
    nimbtest::useStoreLogin(server(), *env);
    int32_t loginStatus = 0;
    // A fatal assertion in SetUp keeps the test body from running, so the tests can rely on a
    // storage URL and token being present.
    ASSERT_EQ(login(server(), *env, loginStatus), 0);
    ASSERT_EQ(loginStatus, nimbtest::StoreEnv::get()->loginStatus());
  }

  // GoogleTest calls this after a failed assertion too, so a test that stops halfway still has its
  // containers removed.
  void TearDown() override {
    for (const auto& container : containers) removeContainer(container);
  }

  // Valid only once SetUp has created the session.
  ServerHandle& server() { return session->server; }

  std::string newContainer() {
    const std::string name = nimbtest::uniqueName("transport");
    StoreClient request(&server());
    EXPECT_EQ(nimbtest::unpack(request.createContainer(name.c_str()), body, status), 0);
    // 201 means the container is new; creating one that exists is answered 202. These checks do
    // not stop the function, so the name is registered for removal even when creation went wrong.
    EXPECT_EQ(status, 201);
    containers.push_back(name);
    return name;
  }

  // Every name of the container, page by page.
  std::vector<std::string> allObjects(const std::string& container, size_t* pages = nullptr) {
    std::vector<std::string> names;
    std::string marker;
    size_t count = 0;
    // The last name of a page is the marker for the next request, until a request brings no names.
    // For 10001 objects the pages hold 10000 and 1 names, a third request comes back empty, and
    // count ends at 2.
    for (;;) {
      std::string page;
      int32_t code = 0;
      StoreClient request(&server());
      // A failed exchange or a status other than 200 also ends the loop, and the caller gets the
      // names gathered so far. A caller that needs the full set compares the size, as the paging
      // test does.
      if (nimbtest::unpack(request.listContainer(container.c_str(), marker), page, code) != 0 || code != 200) break;
      const auto batch = namesIn(page);
      if (batch.empty()) break;
      ++count;
      names.insert(names.end(), batch.begin(), batch.end());
      // The store lists names after the marker, not the marker itself, so no name is repeated and
      // the loop moves forward.
      marker = batch.back();
    }
    if (pages != nullptr) *pages = count;
    return names;
  }

  // The objects go first because the store refuses to delete a container that still holds some,
  // with 409. The outcome is not asserted, so cleaning up does not change a test's result.
  void removeContainer(const std::string& container) {
    const auto names = allObjects(container);
    inParallel(static_cast<int>(names.size()), 16, [&](int i) {
      // Locals for each call: this lambda runs on up to 16 threads, which share only the session
      // and the list of names.
      std::string b;
      int32_t s = 0;
      StoreClient request(&server());
      return nimbtest::unpack(request.deleteObject(container.c_str(), names[i].c_str()), b, s) == 0;
    });
    StoreClient request(&server());
    nimbtest::unpack(request.deleteContainer(container.c_str()), body, status);
  }

  int put(const std::string& container, const std::string& image, const std::string& reference,
          const std::string& data) {
    StoreClient request(&server());
    const int result = nimbtest::unpack(request.putReference(container, nimbtest::referenceObjectOf(image, reference), data.data(), data.size()), body, status);
    // Folds both results into one number: a non-zero code from the exchange, otherwise the HTTP
    // status. Comparing with 201 thus checks both at once.
    return result != 0 ? result : status;
  }
};

TEST_F(StoreTransport, LoginLeavesStorageUrlAndTokenAndAWrongKeyIsRefused) {
  // The login itself was done in SetUp; here its outcome is read back from the session.
  const auto stored = server().login();
  // An account path on one kind of store, one path for the whole user on the
  // other; behind the identity service, the catalogue's endpoint.
  const char* catalogued = std::getenv("NIMBULON_TEST_KEYSTONE_STORAGE_URL");
  // An unset variable becomes an empty string, because building a std::string from a null pointer
  // is undefined.
  EXPECT_EQ(stored.storageUrl, env->isKeystone() ? std::string(catalogued ? catalogued : "")
                               : env->kind == "rgw" ? "https://localhost/swift/v1"
                                                    : "https://localhost/v1/AUTH_test");
  EXPECT_FALSE(stored.authToken.empty());

  TestSession other(env->caFile);
  nimbtest::useStoreLogin(other.server, *env);
  // Old values are planted first so that the empty checks below mean something: they show that a
  // refused login clears the URL and token, not merely that none were ever set.
  other.server.setLogin("https://old", "old-token");
  std::string b;
  int32_t code = 0;
  StoreClient request(&other.server);
  // The result is 0 although the login is refused, since the store did answer; the refusal is in
  // the status.
  EXPECT_EQ(nimbtest::unpack(request.logIn(env->authUrl, env->user, "not-the-key"), b, code), 0);
  EXPECT_EQ(code, 401);
  EXPECT_TRUE(other.server.storageUrl().empty());
  EXPECT_TRUE(other.server.authToken().empty());
}

// Every request of the catalogue once, in a realistic order, with the status
// the store answers.
TEST_F(StoreTransport, EveryRequestOfTheCatalogueGetsTheExpectedAnswer) {
  // newContainer() is not used because creating the container is the first step under test. The
  // name is registered before that step, so it is cleaned up whatever happens.
  const std::string container = nimbtest::uniqueName("transport");
  containers.push_back(container);
  // Points into container, which stays unchanged and outlives the steps that use the pointer.
  const char* c = container.c_str();
  auto image = nimbtest::makeImage(server(), container, "client_1700000000", 0);
  const std::string data = "data object zero";
  const std::string blockMap = "0 0 0 16\n";
  // Shared by the two download steps: the first fills it, and the second must leave that content
  // alone.
  std::vector<char> buffer(4);
  ImageProperties properties;
  properties.stsImageVersion = 1;
  properties.version = 11;
  properties.status = 33;
  properties.policy = "daily";
  ImagePropertiesMask all;
  // Selects all the properties for sending, in contrast to setting single bits of the mask.
  all.all = 1;
  ImageProperties readBack;
  ImageProperties containerMeta;

  // One request with the HTTP status it must get. The name is also the key by which the loop below
  // picks extra checks, so renaming a step silently drops its check.
  struct Step {
    const char* name;
    std::function<int(StoreClient&)> send;
    int32_t status;
  };
  // The order matters, as steps build on what earlier ones left in the store: the listings expect
  // the four objects put before them, the 409 needs the container to be non-empty, and the
  // missing-object steps need the deletion.
  const Step steps[] = {
      {"createContainer", [&](StoreClient& r) { return nimbtest::unpack(r.createContainer(c), body, status); }, 201},
      {"createContainerAgain", [&](StoreClient& r) { return nimbtest::unpack(r.createContainer(c), body, status); }, 202},
      {"getContainers",
       [&](StoreClient& r) { return nimbtest::unpack(r.getContainers(server().storageUrl(), ""), body, status); },
       200},
      {"getContainerMetadata",
       [&](StoreClient& r) {
         // A null object name asks for the container's own metadata instead of an object's.
         return nimbtest::unpack(r.getProperties(c, nullptr, &containerMeta), body, status);
       },
       204},  // an empty container's plain listing
      {"putImageProperties",
       [&](StoreClient& r) {
         return nimbtest::unpack(r.putImageProperties(image->container(), nimbtest::propertyObjectOf(image->baseName()), nimbtest::kPropertyBody, properties, all), body, status);
       },
       201},
      {"getImageProperties",
       [&](StoreClient& r) {
         return nimbtest::unpack(r.getProperties(c, nimbtest::propertyObjectOf("client_1700000000").c_str(), &readBack), body, status);
       },
       200},
      {"putObject",
       [&](StoreClient& r) {
         return nimbtest::unpack(r.putObject(image->container(), nimbtest::dataObjectOf(*image), data.data(), data.size()), body, status);
       },
       201},
      {"putBlockMap",
       [&](StoreClient& r) {
         return nimbtest::unpack(r.putObject(image->container(), nimbtest::blockMapObjectOf(*image), blockMap.data(), blockMap.size()), body, status);
       },
       201},
      {"putReference",
       [&](StoreClient& r) {
         // 12 is the length of "other:0:0:4\n", with the newline counted and the terminating zero
         // left out.
         return nimbtest::unpack(r.putReference(container, nimbtest::referenceObjectOf("client_1700000000", "other"), "other:0:0:4\n", 12), body, status);
       },
       201},
      {"listContainer", [&](StoreClient& r) { return nimbtest::unpack(r.listContainer(c, ""), body, status); }, 200},
      {"listObjects",
       [&](StoreClient& r) {
         // The arguments after the container are marker, suffix and prefix. Here the search is for
         // names starting with "client_1700000000/REFERENCES", which leaves just the one
         // reference.
         return nimbtest::unpack(r.listObjects(c, "", "REFERENCES", "client_1700000000/"), body, status);
       },
       200},
      {"getObject",
       [&](StoreClient& r) {
         return nimbtest::unpack(r.getObject(c, "client_1700000000", "REFERENCES/other"), body, status);
       },
       200},
      {"getBlockMap", [&](StoreClient& r) { return nimbtest::unpack(r.getObject(c, "client_1700000000", nimbtest::kBlockMapFile), body, status); }, 200},
      {"downloadObject",
       [&](StoreClient& r) {
         // Offset 5, length 4: in "data object zero" the bytes 5 to 8 are "obje".
         return nimbtest::unpack(r.downloadObject(c, "client_1700000000", "0", buffer.data(), 5, 4), body, status);
       },
       206},
      {"deleteNonEmptyContainer", [&](StoreClient& r) { return nimbtest::unpack(r.deleteContainer(c), body, status); }, 409},
      {"deleteObject",
       [&](StoreClient& r) { return nimbtest::unpack(r.deleteObject(c, "client_1700000000/0"), body, status); },
       204},
      {"deleteMissingObject",
       [&](StoreClient& r) { return nimbtest::unpack(r.deleteObject(c, "client_1700000000/0"), body, status); },
       404},
      {"getMissingObject",
       [&](StoreClient& r) { return nimbtest::unpack(r.getObject(c, "client_1700000000", "0"), body, status); },
       404},
      {"downloadMissingObject",
       [&](StoreClient& r) {
         return nimbtest::unpack(r.downloadObject(c, "client_1700000000", "0", buffer.data(), 0, 4), body, status);
       },
       404},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    StoreClient request(&server());
    // The steps that expect 404 or 409 must return 0 too: an HTTP error is an answer, not a
    // failure of the transport.
    EXPECT_EQ(step.send(request), 0);
    EXPECT_EQ(status, step.status) << body;
    if (std::string(step.name) == "getContainers") {
      const auto names = namesIn(body);
      // Only membership is checked, because the account may hold containers of other tests.
      EXPECT_NE(std::find(names.begin(), names.end(), container), names.end());
    }
    if (std::string(step.name) == "listContainer") {
      EXPECT_EQ(namesIn(body),
                (std::vector<std::string>{"client_1700000000/0", "client_1700000000/BLOCK_MAP_FILE",
                                          "client_1700000000/IMAGE_PROPERTIES",
                                          "client_1700000000/REFERENCES/other"}));
    }
    if (std::string(step.name) == "listObjects") {
      EXPECT_EQ(namesIn(body), std::vector<std::string>{"client_1700000000/REFERENCES/other"});
    }
    if (std::string(step.name) == "getObject") {
      EXPECT_EQ(body, "other:0:0:4\n");
    }
    if (std::string(step.name) == "getBlockMap") {
      EXPECT_EQ(body, blockMap);
    }
    if (std::string(step.name) == "downloadObject") {
      EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "obje");
    }
    if (std::string(step.name) == "downloadMissingObject") {
      // The answer (an HTML page or an XML/JSON error), not the buffer.
      EXPECT_TRUE(body.find("Not Found") != std::string::npos ||
                  body.find("NoSuchKey") != std::string::npos)
          << body;
      // The error text went to body, and the buffer still holds the bytes of the earlier download.
      EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "obje");
    }
  }
  // These were filled by the getContainerMetadata and getImageProperties steps, so they can only
  // be judged after the loop.
  EXPECT_EQ(containerMeta.containerTag, "1");
  EXPECT_EQ(readBack.stsImageVersion, 1u);
  EXPECT_EQ(readBack.version, 11u);
  EXPECT_EQ(readBack.status, 33u);
  EXPECT_EQ(readBack.policy, "daily");
}

// The store checks a PUT body against its ETag: the right MD5 is stored, a
// wrong one is refused with 422 on every try and nothing is stored.
TEST_F(StoreTransport, TheStoreRefusesABodyThatDoesNotMatchItsEtag) {
  const std::string container = newContainer();
  std::string data(65536, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  const std::string right = Nimbulon::Common::Md5::of(data.data(), data.size());
  std::string wrong = right;
  // Changes the first hex digit to one that surely differs, so the value keeps the form of an MD5
  // and is wrong in content alone.
  wrong[0] = wrong[0] == '0' ? '1' : '0';

  auto image = nimbtest::makeImage(server(), container, "img", 0);
  // Has to exist before the upload, as it collects the waits between the tries.
  nimbtest::SleepRecorder sleeps;
  {
    StoreClient request(&server());
    EXPECT_EQ(nimbtest::unpack(request.putObject(image->container(), nimbtest::dataObjectOf(*image), data.data(), data.size(), &wrong), body, status),
              0);
    EXPECT_EQ(status, 422);
  }
  // Ten tries have nine waits between them, each of 2000.
  EXPECT_EQ(sleeps.waits(), std::vector<uint32_t>(9, 2000u));  // tried 10 times
  {
    std::string got;
    StoreClient request(&server());
    EXPECT_EQ(nimbtest::unpack(request.getObject(container.c_str(), "img", "0"), got, status), 0);
    // Shows that none of the refused tries left an object behind.
    EXPECT_EQ(status, 404);
  }

  // The counter is the object's name within the image, so the good upload goes to "img/1" and
  // cannot be confused with the refused "img/0".
  image->blockCounter = 1;
  {
    StoreClient request(&server());
    EXPECT_EQ(nimbtest::unpack(request.putObject(image->container(), nimbtest::dataObjectOf(*image), data.data(), data.size(), &right), body, status),
              0);
    EXPECT_EQ(status, 201);
  }
  std::string got;
  StoreClient request(&server());
  EXPECT_EQ(nimbtest::unpack(request.getObject(container.c_str(), "img", "1"), got, status), 0);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, data);
}

// An upload sends its body without waiting for "100 Continue". A store that
// refuses the request for its token answers before it has read the body; that
// answer must reach the caller as the 401 it is (so that it logs in again),
// not as a broken connection, and the session's next upload must go through.
TEST_F(StoreTransport, ALargeUploadWithAnUnknownTokenIsAnswered401) {
  const std::string container = newContainer();
  std::string data(24u << 20, '\0');
  // Writes one byte in every 4096, the number of that block cut to 8 bits. Blocks that were
  // swapped or lost would mostly show, without filling 24 MiB byte by byte.
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i >> 12);
  const std::string md5 = Nimbulon::Common::Md5::of(data.data(), data.size());
  auto image = nimbtest::makeImage(server(), container, "big", 0);

  // A session of its own, so the fixture's valid login is left as it is.
  TestSession other(env->caFile);
  other.server.setLogin(server().storageUrl(), "AUTH_tk00000000000000000000000000000000");
  nimbtest::SleepRecorder sleeps;
  {
    StoreClient request(&other.server);
    EXPECT_EQ(nimbtest::unpack(request.putObject(image->container(), nimbtest::dataObjectOf(*image),
                                                 data.data(), data.size(), &md5),
                               body, status),
              0);
    EXPECT_EQ(status, 401);
  }
  EXPECT_TRUE(sleeps.waits().empty());  // one try: a 401 is not retried here

  const auto login = server().login();
  // Same session, now with the fixture's valid login. If the refused upload had left its
  // connection in a bad state, this next upload would show it.
  other.server.setLogin(login.storageUrl, login.authToken);
  StoreClient request(&other.server);
  EXPECT_EQ(nimbtest::unpack(request.putObject(image->container(), nimbtest::dataObjectOf(*image),
                                               data.data(), data.size(), &md5),
                             body, status),
            0);
  EXPECT_EQ(status, 201);
  std::string got;
  EXPECT_EQ(nimbtest::unpack(request.getObject(container.c_str(), "big", "0"), got, status), 0);
  EXPECT_EQ(status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 24 MiB.
  EXPECT_TRUE(got == data);
}

TEST_F(StoreTransport, PropertiesComeBackFromTheStoresSpellingOfTheKeys) {
  const std::string container = newContainer();
  auto image = nimbtest::makeImage(server(), container, "img_1");
  ImageProperties sent;
  sent.stsImageVersion = 1;
  sent.version = 11;
  // Larger than 4294967295, so a size cut to 32 bits on the way would be noticed.
  sent.sizeBytes = 123456789012ULL;
  sent.saveAs = 2;
  sent.flags = 4;
  sent.status = 33;
  sent.pxsDate = "1700000000";
  sent.fullDate = "20231114221320";
  // The space checks that a value made of several words survives as a header value.
  sent.policy = "weekly full";
  sent.format = "raw";
  ImagePropertiesMask all;
  all.all = 1;
  {
    StoreClient request(&server());
    ASSERT_EQ(nimbtest::unpack(request.putImageProperties(image->container(), nimbtest::propertyObjectOf(image->baseName()), nimbtest::kPropertyBody, sent, all), body, status), 0);
    ASSERT_EQ(status, 201);
  }
  // The store answers with title-cased keys (X-Object-Meta-Sts-Image-Version).
  ImageProperties read;
  {
    StoreClient request(&server());
    ASSERT_EQ(nimbtest::unpack(request.getProperties(container.c_str(), nimbtest::propertyObjectOf("img_1").c_str(), &read), body, status), 0);
    ASSERT_EQ(status, 200);
  }
  // Reading an object's properties is a full read: the object's body comes along with the
  // metadata.
  EXPECT_EQ(body, "Unused content");
  EXPECT_TRUE(nimbtest::sameProperties(read, sent));

  // A later store replaces the object's metadata with what it selects.
  ImagePropertiesMask some;
  // Just these two properties are sent this time. The status is changed below, while the size
  // keeps its old value.
  some.status = 1;
  some.sizeBytes = 1;
  sent.status = 4;
  {
    StoreClient request(&server());
    ASSERT_EQ(nimbtest::unpack(request.putImageProperties(image->container(), nimbtest::propertyObjectOf(image->baseName()), nimbtest::kPropertyBody, sent, some), body, status), 0);
    ASSERT_EQ(status, 201);
  }
  ImageProperties again;
  StoreClient request(&server());
  ASSERT_EQ(nimbtest::unpack(request.getProperties(container.c_str(), nimbtest::propertyObjectOf("img_1").c_str(), &again), body, status), 0);
  EXPECT_EQ(again.status, 4u);
  EXPECT_EQ(again.sizeBytes, sent.sizeBytes);
  // The first upload stored "weekly full". It is gone because the second upload did not select the
  // policy and the new metadata replaces the old set as a whole.
  EXPECT_EQ(again.policy, "");
}

TEST_F(StoreTransport, RangedDownloadsReturnExactlyTheBytesAsked) {
  const std::string container = newContainer();
  auto image = nimbtest::makeImage(server(), container, "img_2", 7);
  // 1048583 bytes, so the end does not fall on a round block boundary.
  std::string data(1048576 + 7, '\0');
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(42);
  for (auto& ch : data) ch = static_cast<char>(random());
  {
    StoreClient request(&server());
    ASSERT_EQ(nimbtest::unpack(request.putObject(image->container(), nimbtest::dataObjectOf(*image), data.data(), data.size()), body, status), 0);
    ASSERT_EQ(status, 201);
  }
  // The cases cover the first byte, single bytes inside, the whole object, its last byte at offset
  // 1048582, and a long tail of 983047 bytes from 65536.
  struct Case {
    uint64_t offset;
    uint64_t length;
  } cases[] = {{0, 1}, {5, 1}, {1000, 5000}, {0, 1048576 + 7}, {1048576 + 6, 1}, {65536, 1048576 + 7 - 65536}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    std::vector<char> buffer(c.length);
    StoreClient request(&server());
    ASSERT_EQ(nimbtest::unpack(request.downloadObject(container.c_str(), "img_2", "7", buffer.data(), c.offset, c.length), body, status),
              0);
    // Even the range that spans the whole object is answered as partial content.
    EXPECT_EQ(status, 206);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), data.begin() + c.offset));
  }

  // A range running past the end: the store sends what there is, which is
  // less than asked.
  std::vector<char> buffer(10);
  {
    nimbtest::LogCapture log;
    StoreClient request(&server());
    // The offset leaves 2 bytes of the 10 asked. The store calls that a success with 206, but the
    // client reports kSystem, so a caller cannot take a half-filled buffer for a full one.
    EXPECT_EQ(nimbtest::unpack(request.downloadObject(container.c_str(), "img_2", "7", buffer.data(), data.size() - 2, 10), body, status),
              kSystem);
    EXPECT_EQ(status, 206);
    EXPECT_TRUE(log.contains("returned 2 of 10 bytes asked", 4)) << log.all();
  }
  // A range wholly past the end is the caller's to judge.
  StoreClient request(&server());
  // Starting 10 bytes past the end there is nothing to send: the exchange counts as done, and the
  // caller has to look at the 416 itself.
  EXPECT_EQ(nimbtest::unpack(request.downloadObject(container.c_str(), "img_2", "7", buffer.data(), data.size() + 10, 10), body, status),
            0);
  EXPECT_EQ(status, 416);
}

// The store's ETag is the MD5 of what it holds: an upload without an ETag
// line learns that the store holds the bytes sent (bodyMd5, built beside
// the transfer, equals the answer's ETag), and every read that brings the
// whole object is checked against it, while a part cannot be.
TEST_F(StoreTransport, WholeObjectsAreCheckedAgainstTheStoresEtag) {
  const std::string container = newContainer();
  std::string data((1u << 20) + 7, '\0');  // large enough to be hashed on a thread
  std::mt19937 random(7);
  for (auto& ch : data) ch = static_cast<char>(random());
  // The expected hash comes from a separate helper, not from Common::Md5, so the client's hashing
  // is not checked against itself.
  const std::string md5 = nimbtest::opensslMd5(data);
  nimbtest::SleepRecorder sleeps;
  {
    StoreClient request(&server());
    // The Response is kept here instead of being unpacked, because its etag, bodyMd5 and
    // wholeObjectChecked are what the test is about.
    const Nimbulon::Response answer =
        request.putObject(container, "img_3/0", data.data(), data.size());
    ASSERT_EQ(answer.code, 0);
    ASSERT_EQ(answer.status, 201);
    // bodyMd5 describes what the client sent and etag what the store holds; both must match the
    // independent hash.
    EXPECT_EQ(answer.bodyMd5, md5);
    EXPECT_EQ(answer.etag, md5);
  }
  {
    // A small body is hashed before it is sent.
    const std::string text = "img_3:0:0:4\n";
    StoreClient request(&server());
    const Nimbulon::Response answer = request.putReference(
        container, nimbtest::referenceObjectOf("img_3", "r"), text.data(), text.size());
    ASSERT_EQ(answer.code, 0);
    EXPECT_EQ(answer.bodyMd5, nimbtest::opensslMd5(text));
    EXPECT_EQ(answer.etag, answer.bodyMd5);
  }
  enum class Read { Object, Properties, Range };
  const uint64_t size = data.size();
  // checked tells whether the read brings the whole object. A range qualifies when it starts at 0
  // and covers the full size; the one from 5 to the end misses 5 bytes and does not.
  struct Case {
    const char* name;
    Read read;
    uint64_t offset;
    uint64_t length;
    bool checked;
  } cases[] = {
      {"GetObject", Read::Object, 0, size, true},
      {"GetPropertiesOfTheObject", Read::Properties, 0, size, true},
      {"RangeOfTheWholeObject", Read::Range, 0, size, true},
      {"RangeFromTheStart", Read::Range, 0, 4096, false},
      {"RangeToTheEnd", Read::Range, 5, size - 5, false},
      {"RangeInTheMiddle", Read::Range, 1000, 5000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ranged reads write into this buffer, while the other two return the bytes in answer.body.
    std::vector<char> buffer(c.read == Read::Range ? c.length : 0);
    ImageProperties properties;
    StoreClient request(&server());
    const Nimbulon::Response answer =
        c.read == Read::Object       ? request.getObject(container.c_str(), "img_3", "0")
        : c.read == Read::Properties ? request.getProperties(container.c_str(), "img_3/0",
                                                             &properties)
                                     : request.downloadObject(container.c_str(), "img_3", "0",
                                                              buffer.data(), c.offset, c.length);
    ASSERT_EQ(answer.code, 0);
    EXPECT_EQ(answer.status, c.read == Read::Range ? 206 : 200);
    // The ETag is that of the whole object even when a part was read, which is why a part cannot
    // be compared with it.
    EXPECT_EQ(answer.etag, md5);
    EXPECT_EQ(answer.wholeObjectChecked, c.checked);
    // An unchecked read leaves bodyMd5 empty, so a caller can tell "not compared" from "compared
    // and equal".
    EXPECT_EQ(answer.bodyMd5, c.checked ? md5 : "");
    if (c.read == Read::Range) {
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), data.begin() + c.offset));
    } else {
      EXPECT_TRUE(answer.body == data);
    }
  }
  // The listing's answer is never held against a body.
  StoreClient request(&server());
  const Nimbulon::Response listing = request.listContainer(container.c_str(), "");
  ASSERT_EQ(listing.code, 0);
  EXPECT_FALSE(listing.wholeObjectChecked);
  EXPECT_TRUE(listing.bodyMd5.empty());
  EXPECT_TRUE(sleeps.waits().empty());  // every answer was taken at its first try
}

TEST_F(StoreTransport, ListingsFollowPrefixAndMarker) {
  const std::string container = newContainer();
  for (const std::string name : {"a/1", "a/2", "ab/1", "b/1"}) {
    // "ab/1" splits at position 2 into image "ab" and reference "1", and is stored as
    // "ab/REFERENCES/1".
    const size_t slash = name.find('/');
    // putReference names the object <image>/REFERENCES/<reference>.
    ASSERT_EQ(put(container, name.substr(0, slash), name.substr(slash + 1), "x"), 201);
  }
  // The slash closing a prefix matters: "a/" finds the two objects of image "a" and not the one of
  // "ab". The marker case shows that the listing starts after the marker.
  struct Case {
    const char* name;
    std::string prefix;
    std::string suffix;
    std::string marker;
    std::vector<std::string> names;
  } cases[] = {
      {"ImagePrefix", "a/", "", "", {"a/REFERENCES/1", "a/REFERENCES/2"}},
      {"ReferencesPrefix", "a/", "REFERENCES", "", {"a/REFERENCES/1", "a/REFERENCES/2"}},
      {"PrefixAndMarker", "a/", "", "a/REFERENCES/1", {"a/REFERENCES/2"}},
      {"PrefixIsNotAMatchOfTheStart", "ab/", "", "", {"ab/REFERENCES/1"}},
      {"NothingMatches", "zz/", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreClient request(&server());
    // The order here is marker, suffix, prefix, which differs from the order of the fields in
    // Case.
    ASSERT_EQ(nimbtest::unpack(request.listObjects(container.c_str(), c.marker, c.suffix, c.prefix), body, status),
              0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(namesIn(body), c.names);
  }
  StoreClient request(&server());
  // By byte order "a/" comes before "ab/" and that before "b/", so one name is left after this
  // marker.
  ASSERT_EQ(nimbtest::unpack(request.listContainer(container.c_str(), "ab/REFERENCES/1"), body, status), 0);
  EXPECT_EQ(namesIn(body), std::vector<std::string>{"b/REFERENCES/1"});
}

TEST_F(StoreTransport, AListingOfMoreThanOnePageContinuesAtTheMarker) {
  const std::string container = newContainer();
  // Deleting 10001 objects one by one would double the time of this test;
  // the store is a throw-away one for this run, so the container stays.
  containers.pop_back();
  // One more than the 10000 names the store puts on a page, the smallest number that needs a
  // second page.
  constexpr int kObjects = 10001;
  const auto started = std::chrono::steady_clock::now();
  const int failures = inParallel(kObjects, 32, [&](int i) {
    char reference[16];
    // Padding to five digits makes the store's byte order equal to the numeric order. Without it
    // "10000" would sort before "9999" and the names expected at the page boundary would be wrong.
    std::snprintf(reference, sizeof reference, "%05d", i);
    std::string b;
    int32_t s = 0;
    StoreClient request(&server());
    // Unlike the clean-up, this also demands status 201, because a single missing object would
    // upset the page sizes checked below.
    return nimbtest::unpack(request.putReference(container, nimbtest::referenceObjectOf("o", reference), "x", 1), b, s) == 0 && s == 201;
  });
  ASSERT_EQ(failures, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Recorded in the test report for information; no limit is set on it.
  RecordProperty("upload_seconds", std::to_string(seconds));

  StoreClient first(&server());
  ASSERT_EQ(nimbtest::unpack(first.listContainer(container.c_str(), ""), body, status), 0);
  ASSERT_EQ(status, 200);
  const auto page = namesIn(body);
  ASSERT_EQ(page.size(), 10000u);
  EXPECT_EQ(page.back(), "o/REFERENCES/09999");
  StoreClient second(&server());
  // The marker from listContainer is carried on with listObjects, so both requests must agree on
  // order and on what a marker means.
  ASSERT_EQ(nimbtest::unpack(second.listObjects(container.c_str(), page.back(), "", "o/"), body, status), 0);
  EXPECT_EQ(namesIn(body), std::vector<std::string>{"o/REFERENCES/10000"});

  size_t pages = 0;
  EXPECT_EQ(allObjects(container, &pages).size(), static_cast<size_t>(kObjects));
  // The final empty answer that ends allObjects is not counted as a page.
  EXPECT_EQ(pages, 2u);
}

TEST_F(StoreTransport, TheHttpProxyCarriesTheSession) {
  if (env->proxy.empty()) GTEST_SKIP() << "no proxy in the store environment";
  // Splits at the last colon: "host:8080" gives "host" and port 8080.
  const size_t colon = env->proxy.rfind(':');
  ASSERT_NE(colon, std::string::npos);
  for (const uint32_t tunnel : {0u, 1u}) {
    SCOPED_TRACE(tunnel);
    TestSession proxied(env->caFile);
    nimbtest::useStoreLogin(proxied.server, *env);
    // The proxy settings are made before the login, so the login itself already goes through the
    // proxy.
    proxied.server.settings.proxyType = 1;  // HTTP
    proxied.server.settings.proxyIp = env->proxy.substr(0, colon);
    proxied.server.settings.proxyPort = static_cast<uint32_t>(std::stoul(env->proxy.substr(colon + 1)));
    // Must be in place before the first request of this round and stay alive until its last one.
    const nimbtest::ScopedProxyTunnel tunnelKnob(tunnel == 1);
    nimbtest::LogCapture log;
    int32_t code = 0;
    ASSERT_EQ(login(proxied.server, *env, code), 0);
    EXPECT_EQ(code, env->loginStatus());
    StoreClient request(&proxied.server);
    EXPECT_EQ(nimbtest::unpack(request.getContainers(proxied.server.storageUrl(), ""), body, status), 0);
    // Any 2xx will do; the point is that the listing passed through the proxy.
    EXPECT_EQ(status / 100, 2);
    EXPECT_TRUE(log.contains("Setting proxy ip: " + proxied.server.settings.proxyIp + "; port = " +
                                 std::to_string(proxied.server.settings.proxyPort) +
                                 "; proxy type: CURLPROXY_HTTP(0)",
                             3));
    // Checked in both directions: the message must appear with tunnelling on and be absent with it
    // off.
    EXPECT_EQ(log.contains("Setting HTTP Tunneling", 3), tunnel == 1);
  }
}

// A measurement, not a check: time per request with the session's kept
// connections and with a fresh connection (and TLS handshake) per request.
// Run with --gtest_also_run_disabled_tests.
TEST_F(StoreTransport, DISABLED_MeasureRequestTimeWithAndWithoutConnectionReuse) {
  const std::string container = newContainer();
  // Creates "m/REFERENCES/1", the object that the timed downloads read.
  ASSERT_EQ(put(container, "m", "1", "x"), 201);
  constexpr int kRequests = 300;
  // Mean milliseconds per request; reuse false gives every request a session
  // of its own, so a new connection and a full TLS handshake.
  auto timeRequests = [&](bool reuse, bool upload) {
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      // Declared inside the loop, so without reuse the session and its connection end with each
      // round. Building and tearing down the session is part of the measured time.
      std::unique_ptr<TestSession> fresh;
      ServerHandle* target = &server();
      if (!reuse) {
        fresh = std::make_unique<TestSession>(env->caFile);
        const auto current = server().login();
        // Taking over the existing token saves a login request per round, which would otherwise be
        // counted as well.
        fresh->server.setLogin(current.storageUrl, current.authToken);
        target = &fresh->server;
      }
      char buffer[1];
      std::string b;
      int32_t s = 0;
      StoreClient request(target);
      const int result =
          upload ? nimbtest::unpack(request.putReference(container, nimbtest::referenceObjectOf("m", "u" + std::to_string(i % 10)), "x", 1), b, s)
                 : nimbtest::unpack(request.downloadObject(container.c_str(), "m", "REFERENCES/1", buffer, 0, 1), b, s);
      EXPECT_EQ(result, 0);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
               .count() /
           kRequests;
  };
  // The result is dropped: this run opens the kept connection, so its cost does not fall on the
  // first figure.
  timeRequests(true, false);  // warm up
  for (const bool upload : {false, true}) {
    const double reused = timeRequests(true, upload);
    const double fresh = timeRequests(false, upload);
    std::printf("%s, %d requests: %.2f ms with reuse, %.2f ms without\n",
                upload ? "PUT of 1 byte" : "ranged GET of 1 byte", kRequests, reused, fresh);
  }
}

}  // namespace

namespace {

// Has the form of a libcurl header callback: line is not zero-terminated, so its length must come
// from size * count. Returning any other number would make libcurl abort the transfer. lines must
// point to a vector of strings.
size_t collectHeader(char* line, size_t size, size_t count, void* lines) {
  static_cast<std::vector<std::string>*>(lines)->emplace_back(line, size * count);
  return size * count;
}

// Compares only the start of a line, since a received header line ends in CR LF, and ignores case,
// since stores spell header names differently.
bool hasHeader(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& line : lines) {
    std::string lower = line;
    std::string wanted = start;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char may hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.compare(0, wanted.size(), wanted) == 0) return true;
  }
  return false;
}

// Every method of the store's API, in order against one container of the
// real store: what each answers, and what it did to the objects.
TEST_F(StoreTransport, EveryMethodOfTheApiIsPerformedAsItsOwn) {
  using Method = Nimbulon::Request::Method;
  const std::string container = newContainer();
  const std::string content = "the copied body";
  {
    StoreClient request(&server());
    ASSERT_EQ(nimbtest::unpack(request.putObject(container, "a", content.data(), content.size()),
                               body, status),
              0);
    ASSERT_EQ(201, status);
  }
  // emptyBody set to true demands an empty body; false means the body is not checked for it.
  // headers are added to the request beside the token.
  struct Step {
    const char* label;
    Method method;
    const char* object;
    std::vector<std::string> headers;
    std::vector<int32_t> statuses;  // any of these
    bool emptyBody;
    const char* headerSeen;  // a header line the answer carries, or nullptr
  };
  // Order matters: the copy comes after the POST, so b must show the colour set on a, and a is
  // deleted before the last HEAD looks for it. The expected length 15 is that of "the copied
  // body".
  const std::vector<Step> steps = {
      {"HEAD reads the headers only", Method::Head, "a", {}, {200}, true, "Content-Length: 15"},
      {"POST sets metadata", Method::Post, "a", {"X-Object-Meta-Color: blue"}, {202, 204},
       false, nullptr},
      {"HEAD shows the metadata", Method::Head, "a", {}, {200}, true, "X-Object-Meta-Color: blue"},
      {"COPY makes b", Method::Copy, "a", {"Destination: " + container + "/b"}, {201}, false,
       nullptr},
      {"HEAD of b", Method::Head, "b", {}, {200}, true, "X-Object-Meta-Color: blue"},
      {"GET of b", Method::Get, "b", {}, {200}, false, nullptr},
      {"DELETE of a", Method::Delete, "a", {}, {204}, false, nullptr},
      {"HEAD of a missing object", Method::Head, "a", {}, {404}, true, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    StoreClient client(&server());
    // The request is put together by hand, so the URL and the token header, which the named
    // methods need no help with, have to be filled in here before sending.
    Nimbulon::Request request;
    request.method = step.method;
    ASSERT_EQ(0, client.objectUrl(container, step.object, request.url));
    ASSERT_EQ(0, client.appendTokenHeader(request));
    for (const std::string& line : step.headers) request.headers.push_back(line);
    std::vector<std::string> lines;
    request.headerSink.callback = &collectHeader;
    request.headerSink.data = &lines;
    // Gives the sender a way to throw away the header lines collected so far, so that lines of
    // different answers need not be mixed.
    request.headerSink.reset = [&lines] { lines.clear(); };
    const Nimbulon::Response response = client.send(request);
    ASSERT_EQ(0, response.code);
    // A list is accepted because stores may differ: the POST may be answered 202 or 204.
    EXPECT_TRUE(std::find(step.statuses.begin(), step.statuses.end(), response.status) !=
                step.statuses.end())
        << "status " << response.status << ": " << response.body;
    if (step.emptyBody) {
      // A HEAD answer carries no body even when its Content-Length says 15.
      EXPECT_EQ("", response.body);
    }
    if (step.method == Method::Get) {
      // The bytes were uploaded to a and are read here from b, so this proves that the copy took
      // the content too.
      EXPECT_EQ(content, response.body);
    }
    if (step.headerSeen != nullptr) {
      EXPECT_TRUE(hasHeader(lines, step.headerSeen));
    }
  }
}

}  // namespace
