// Handles the host holds, kept or released: a close that fails while storing
// the block map or the properties keeps its image handle for another close;
// a close that releases it makes every later call with it a refusal, as are
// calls with pointers the plug-in never handed out. Runs on the real store
// behind the front, which fails exact requests. Built with
// -DNIMBULON_SANITIZE=address, a touch of a released handle is reported.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/FrontFixture.h"
#include "tests/support/Capture.h"

namespace {

using enginetest::FrontStore;
using enginetest::randomBytes;
namespace calls = enginetest::calls;

// Searched for in the captured log beside the STS_EINVAL check, so that the same code returned for
// some other reason does not pass as a handle refusal.
constexpr const char* kRefusedLine = "is not open in this process";

// A page that faults on any access: a "handle" pointing into it proves that
// the plug-in refuses the pointer without reading it.
class NoAccessPage {
 public:
  // PROT_NONE reserves a real address range but allows neither reads nor writes, so a stray
  // dereference ends in a fault instead of quietly reading leftover memory.
  NoAccessPage() {
    size_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    page_ = ::mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  // mmap reports failure with MAP_FAILED, not null, so that is the value tested before unmapping.
  ~NoAccessPage() {
    if (page_ != MAP_FAILED) ::munmap(page_, size_);
  }
  // To be checked before as(): after a failed mapping the made-up pointers would be offsets from
  // MAP_FAILED instead of addresses inside the page.
  bool ok() const { return page_ != MAP_FAILED; }
  // The offset counts bytes from the start of the page and has to stay below the page size, or the
  // pointer leaves the protected range. Different offsets give handles of different types
  // different addresses.
  template <typename Handle>
  Handle as(size_t offset = 64) const {
    return reinterpret_cast<Handle>(static_cast<char*>(page_) + offset);
  }

 private:
  void* page_ = MAP_FAILED;
  size_t size_ = 0;
};

class LiveHandles : public FrontStore {
 protected:
  // A PUT of the image's block map answered 507 while `failing` is set.
  void failBlockMap(const std::string& image, std::atomic<bool>& failing) {
    // The name is copied into the lambda because the lambda is called after this function has
    // returned. The flag is captured by reference, so a test can switch the fault off without
    // installing another one, and the flag must live as long as requests can reach the fault.
    const std::string object = image + "/BLOCK_MAP_FILE";
    front().setFault([&failing, object](const nimbtest::FrontRequest& r)
                         -> std::optional<nimbtest::HttpReply> {
      if (failing.load() && r.request.method == "PUT" && r.object == object)
        return nimbtest::HttpReply::answer(507);
      // An empty optional means no fault: every request other than that one PUT goes on to the
      // store.
      return std::nullopt;
    });
  }

  // Creates an image, writes its bytes in one call at offset 0 and returns the handle still open;
  // closing it is left to the test. It uses EXPECT because gtest's ASSERT macros return without a
  // value and do not compile in a function that returns a handle.
  sts_image_handle_t written(const std::string& image, size_t bytes) {
    sts_image_handle_t h = nullptr;
    EXPECT_EQ(0u, create(image, &h));
    const auto data = randomBytes(bytes, 7);
    EXPECT_EQ(0u, calls::write(h, data.data(), data.size(), 0, nullptr));
    return h;
  }
};

// Runs three closes on one handle: the first fails on the block map and keeps the handle, the
// second stores the image and releases it, the third is refused.
TEST_F(LiveHandles, AFailedCloseKeepsTheHandleAndTheNextCloseStoresTheImage) {
  const std::string image = nimbtest::uniqueName("kept");
  std::atomic<bool> failing{true};
  // The fault is on before the image exists, yet written() expects create and write to return 0,
  // so the close is the first call allowed to fail.
  failBlockMap(image, failing);
  sts_image_handle_t h = written(image, 4096);
  nimbtest::LogCapture log;

  ASSERT_EQ(STS_ENOSPC, calls::close(h, 1)) << log.all();
  // This test expects status 33 until a close has stored the image and 4 afterwards.
  EXPECT_EQ("33", inspector.property(container(), image + "/IMAGE_PROPERTIES", "status"))
      << "not stored yet";
  EXPECT_FALSE(log.contains(kRefusedLine)) << "the kept handle is still open";

  // The fault stays installed but now lets the PUT through, so the second close differs from the
  // first only in the store's answer.
  failing = false;
  ASSERT_EQ(0u, calls::close(h, 1)) << log.all();
  EXPECT_EQ("4", inspector.property(container(), image + "/IMAGE_PROPERTIES", "status"));
  // Nothing was written between the two closes, so these 4096 bytes can only come from the write
  // made before the failed close.
  EXPECT_EQ("4096", inspector.property(container(), image + "/IMAGE_PROPERTIES", "sizebytes"));

  // Released now: a third close is refused with a log line.
  EXPECT_EQ(STS_EINVAL, calls::close(h, 1));
  // The log was not cleared since the first close, and the refusal line was absent then. The
  // second close succeeded, so the match is expected from the third.
  EXPECT_TRUE(log.contains(kRefusedLine, 4)) << log.all();
  EXPECT_EQ(0u, remove(image));
}

TEST_F(LiveHandles, EveryCallWithAReleasedImageHandleIsRefused) {
  const std::string image = nimbtest::uniqueName("gone");
  sts_image_handle_t h = written(image, 100);
  ASSERT_EQ(0u, calls::close(h, 1));
  // Taken after the good close, so the finished image's objects are the baseline for the
  // comparison at the end.
  const auto before = inspector.list(container(), image + "/");
  // Capturing starts after the successful close, which keeps the count below to the refused calls
  // alone.
  nimbtest::LogCapture log;
  unsigned char buffer[16] = {};
  uint64_t n = 0;
  sts_image_info_v10_t info;
  EXPECT_EQ(STS_EINVAL, calls::close(h, 1));
  EXPECT_EQ(STS_EINVAL, calls::write(h, buffer, sizeof(buffer), 0, &n));
  EXPECT_EQ(STS_EINVAL, calls::read(h, buffer, sizeof(buffer), 0, &n));
  // The released handle is both destination and source, yet the call may log one refusal only, or
  // the total below is off.
  EXPECT_EQ(STS_EINVAL, calls::include(h, 0, h, 0, 1, &n));
  EXPECT_EQ(STS_EINVAL,
            host().v11<stspi_get_image_prop_v10_fn>(STS_SLOT_GET_IMAGE_PROP)(h, &info));
  EXPECT_EQ(STS_EINVAL, host().v11<stspi_write_image_meta_fn>(STS_SLOT_WRITE_IMAGE_META)(
                            h, buffer, sizeof(buffer), 0, &n));
  EXPECT_EQ(STS_EINVAL, host().v11<stspi_read_image_meta_fn>(STS_SLOT_READ_IMAGE_META)(
                            h, buffer, sizeof(buffer), 0, &n));
  // One line per call: close, write, read, include, get_image_prop, write_image_meta and
  // read_image_meta make 7. A call added above needs this number raised.
  EXPECT_EQ(7u, log.count(kRefusedLine)) << log.all();
  EXPECT_EQ(before, inspector.list(container(), image + "/")) << "nothing stored";
  EXPECT_EQ(0u, remove(image));
}

// Sends a made-up handle through each entry point in the table and expects STS_EINVAL, a log line
// and no change in the store. If the plug-in read through such a pointer, the process would fault
// instead of failing one row.
TEST_F(LiveHandles, MadeUpPointersAreRefusedWithoutBeingRead) {
  NoAccessPage page;
  ASSERT_TRUE(page.ok());
  nimbtest::LogCapture log;
  // Each handle type gets its own offset in the page, from 64 to 512, so no two made-up handles
  // share an address.
  const auto image = page.as<sts_image_handle_t>();
  const auto lsu = page.as<sts_lsu_handle_t>(128);
  const auto server = page.as<sts_server_handle_t>(256);
  const auto lsuList = page.as<sts_lsu_list_handle_t>(384);
  const auto imageList = page.as<sts_image_list_handle_t>(512);
  unsigned char buffer[16] = {};
  uint64_t n = 0;
  sts_image_handle_t out = nullptr;
  sts_image_handle_t mine = nullptr;
  // A real open handle for the two include rows: with one side valid, the refusal has to come from
  // the made-up side, whichever it is.
  ASSERT_EQ(0u, create(nimbtest::uniqueName("mine"), &mine));
  const sts_image_def_v10_t def = enginetest::def10("made-up");
  sts_image_info_v10_t info;
  sts_lsu_info_v11_t lsuInfo;
  sts_server_info_t serverInfo;
  sts_lsu_ref_t ref;
  // Zeroed first so that the fields not set below hold no stray values. The server is made up and
  // the name is the real container's, which leaves the handle as the only thing wrong with the
  // reference.
  std::memset(&ref, 0, sizeof(ref));
  ref.server = server;
  std::strcpy(ref.name, container().c_str());
  char name[1024];
  sts_lsu_handle_t outLsu = nullptr;
  sts_lsu_list_handle_t outLsuList = nullptr;
  sts_image_list_handle_t outImageList = nullptr;
  const sts_lsu_def_v11_t lsuDef = enginetest::lsuDefinition(container());
  char text[64];
  uint32_t length = 0;
  sts_config_request_t request;
  // The only name a row could create a container under is the test's own,
  // which exists; other test programs create containers meanwhile, so only
  // the test container's objects are compared.
  const auto objectsBefore = inspector.list(container());

  // The text names the row in a failure message, since all rows share the same checks in the loop
  // below.
  struct Call {
    const char* what;
    std::function<sts_err_t()> call;
  };
  enginetest::Host& h = host();
  // The lambdas capture the locals above by reference and run only in the loop below, so those
  // variables must stay in scope until the loop ends.
  const std::vector<Call> table = {
      {"close_image", [&] { return calls::close(image, 1); }},
      {"write_image", [&] { return calls::write(image, buffer, 16, 0, &n); }},
      {"read_image", [&] { return calls::read(image, buffer, 16, 0, &n); }},
      {"include, made-up source", [&] { return calls::include(mine, 0, image, 0, 1, &n); }},
      {"include, made-up destination", [&] { return calls::include(image, 0, mine, 0, 1, &n); }},
      {"get_image_prop",
       [&] { return h.v11<stspi_get_image_prop_v10_fn>(STS_SLOT_GET_IMAGE_PROP)(image, &info); }},
      {"write_image_meta",
       [&] {
         return h.v11<stspi_write_image_meta_fn>(STS_SLOT_WRITE_IMAGE_META)(image, buffer, 16, 0,
                                                                            &n);
       }},
      {"read_image_meta",
       [&] {
         return h.v11<stspi_read_image_meta_fn>(STS_SLOT_READ_IMAGE_META)(image, buffer, 16, 0,
                                                                          &n);
       }},
      {"create_image",
       [&] { return h.v11<stspi_create_image_v10_fn>(STS_SLOT_CREATE_IMAGE)(lsu, &def, 0, &out); }},
      {"open_image",
       [&] { return h.v11<stspi_open_image_v10_fn>(STS_SLOT_OPEN_IMAGE)(lsu, &def, 1, &out); }},
      {"get_image_prop_byname",
       [&] {
         return h.v11<stspi_get_image_prop_byname_v10_fn>(STS_SLOT_GET_IMAGE_PROP_BYNAME)(
             lsu, &def, &info);
       }},
      {"delete_image",
       [&] { return h.v11<stspi_delete_image_v10_fn>(STS_SLOT_DELETE_IMAGE)(lsu, &def, 0); }},
      {"open_image_list",
       [&] {
         return h.v11<stspi_open_image_list_fn>(STS_SLOT_OPEN_IMAGE_LIST)(lsu, 0, &outImageList);
       }},
      {"list_image",
       [&] {
         sts_image_def_v10_t d;
         return h.v11<stspi_list_image_v10_fn>(STS_SLOT_LIST_IMAGE)(imageList, &d);
       }},
      {"close_image_list",
       [&] { return h.v11<stspi_close_image_list_fn>(STS_SLOT_CLOSE_IMAGE_LIST)(imageList); }},
      {"close_lsu", [&] { return h.lsu<stspi_close_lsu_fn>(STS_LSU_SLOT_CLOSE_LSU)(lsu); }},
      {"delete_lsu", [&] { return h.lsu<stspi_delete_lsu_fn>(STS_LSU_SLOT_DELETE_LSU)(lsu); }},
      {"create_lsu",
       [&] {
         return h.lsu<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU)(server, &lsuDef, &outLsu);
       }},
      {"get_lsu_prop_byname",
       [&] {
         // Here the made-up server handle sits inside the reference structure instead of being an
         // argument, so the check has to reach nested handles too.
         return h.v11<stspi_get_lsu_prop_byname_v11_fn>(STS_SLOT_GET_LSU_PROP_BYNAME)(&ref,
                                                                                      &lsuInfo);
       }},
      {"open_lsu_list",
       [&] {
         return h.v11<stspi_open_lsu_list_fn>(STS_SLOT_OPEN_LSU_LIST)(server, nullptr,
                                                                      &outLsuList);
       }},
      {"list_lsu", [&] { return h.v11<stspi_list_lsu_fn>(STS_SLOT_LIST_LSU)(lsuList, name); }},
      {"close_lsu_list",
       [&] { return h.v11<stspi_close_lsu_list_fn>(STS_SLOT_CLOSE_LSU_LIST)(lsuList); }},
      {"get_server_prop",
       [&] {
         return h.v11<stspi_get_server_prop_fn>(STS_SLOT_GET_SERVER_PROP)(server, &serverInfo);
       }},
      {"ioctl 13", [&] { return h.v11<stspi_ioctl_fn>(STS_SLOT_IOCTL)(server, 13, &request); }},
      {"get_server_config",
       [&] {
         return h.v11<stspi_get_server_config_v11_fn>(STS_SLOT_GET_SERVER_CONFIG)(
             server, text, sizeof(text), &length);
       }},
      {"set_server_config",
       [&] {
         return h.v11<stspi_set_server_config_v11_fn>(STS_SLOT_SET_SERVER_CONFIG)(
             server, "#only a comment", text, sizeof(text));
       }},
      {"close_server",
       [&] { return h.v11<stspi_close_server_fn>(STS_SLOT_CLOSE_SERVER)(server); }},
  };
  for (const Call& c : table) {
    // Without this, the line logged for one row would satisfy the log check of the rows after it.
    log.clear();
    EXPECT_EQ(STS_EINVAL, c.call()) << c.what;
    EXPECT_TRUE(log.contains(kRefusedLine)) << c.what << ": " << log.all();
  }
  // The create_image and open_image rows share this output, and a refused call must not leave a
  // handle in it.
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(nullptr, outLsu);
  // The first listing was taken after the real image was created, so its objects are in both and
  // do not count as a change.
  EXPECT_EQ(objectsBefore, inspector.list(container()));
  EXPECT_EQ(0u, calls::close(mine, 1)) << "a real handle beside them still works";
}

TEST_F(LiveHandles, TwoThreadsClosingOneHandleCloseItOnce) {
  for (int round = 0; round < 8; ++round) {
    const std::string image = nimbtest::uniqueName("race");
    // The size changes with the round, from 2048 to 2055, so the size check below is tied to this
    // round's write.
    sts_image_handle_t h = written(image, 2048 + round);
    // Each thread adds one and spins until the count is 2, so both reach the close at nearly the
    // same moment instead of one finishing before the other starts.
    std::atomic<int> ready{0};
    // Starts as non-zero so that a slot nobody filled cannot pass for a successful close.
    sts_err_t results[2] = {1, 1};
    auto closer = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      // Each thread writes only its own element, and both are read after the joins, so the array
      // needs no lock.
      results[i] = calls::close(h, 1);
    };
    std::thread a(closer, 0);
    std::thread b(closer, 1);
    a.join();
    b.join();
    // Either thread may win. With {0, STS_EINVAL} slot 0 is the winner and slot 1 must be the
    // refusal. Two zeros fail the second check, and two refusals fail the first, because slot 1 is
    // then taken as the winner.
    const bool firstWon = results[0] == 0;
    EXPECT_EQ(0u, results[firstWon ? 0 : 1]) << "round " << round;
    EXPECT_EQ(STS_EINVAL, results[firstWon ? 1 : 0]) << "round " << round;
    EXPECT_EQ("4", inspector.property(container(), image + "/IMAGE_PROPERTIES", "status"));
    EXPECT_EQ(std::to_string(2048 + round),
              inspector.property(container(), image + "/IMAGE_PROPERTIES", "sizebytes"));
    EXPECT_EQ(0u, remove(image));
  }
}

TEST_F(LiveHandles, ACloseWaitsForAWriteOnTheSameHandle) {
  // A write and a close race on one handle: the close runs before or after
  // the write, never inside it, so the stored image is the write's or empty
  // and the write after a close is refused.
  for (int round = 0; round < 4; ++round) {
    const std::string image = nimbtest::uniqueName("busy");
    sts_image_handle_t h = nullptr;
    ASSERT_EQ(0u, create(image, &h));
    const auto data = randomBytes(3000, round);
    std::atomic<int> ready{0};
    // Both results start as non-zero, so neither call counts as successful before it has returned.
    sts_err_t writeRv = 1;
    sts_err_t closeRv = 1;
    std::thread writer([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      uint64_t w = 0;
      writeRv = calls::write(h, data.data(), data.size(), 0, &w);
    });
    std::thread closer([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      closeRv = calls::close(h, 1);
    });
    writer.join();
    closer.join();
    // The close has to succeed in either order; only the write's result depends on which came
    // first.
    EXPECT_EQ(0u, closeRv);
    const std::string size =
        inspector.property(container(), image + "/IMAGE_PROPERTIES", "sizebytes");
    // A write that returned 0 must be stored whole: any size but 3000 would mean that the close
    // took the image without it.
    if (writeRv == 0)
      EXPECT_EQ("3000", size) << "the write came first and is stored";
    else
      EXPECT_EQ(STS_EINVAL, writeRv) << "the write came after the close";
    EXPECT_EQ(0u, remove(image));
  }
}

TEST_F(LiveHandles, AServerClosedBeforeItsImageRefusesTheImageAndItsCloseReleasesIt) {
  // A session of its own, so the shared one stays open.
  enginetest::Session s;
  const nimbtest::StoreEnv* env = nimbtest::StoreEnv::get();
  const sts_cred_v7_t cred = nimbtest::makeCredentials(env->user, env->key);
  ASSERT_EQ(0u, host().v11<stspi_open_server_fn>(STS_SLOT_OPEN_SERVER)(
                    nimbtest::testSession(), front().serverName().c_str(), &cred, nullptr,
                    &s.server));
  const sts_lsu_def_v11_t def = enginetest::lsuDefinition(container());
  ASSERT_EQ(0u, host().lsu<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU)(s.server, &def,
                                                                            &s.lsu));
  const std::string image = nimbtest::uniqueName("orphan");
  sts_image_handle_t h = nullptr;
  ASSERT_EQ(0u, calls::create(s.lsu, image, &h));
  // The server goes first, while the storage unit and the image opened through it are still open.
  ASSERT_EQ(0u, host().v11<stspi_close_server_fn>(STS_SLOT_CLOSE_SERVER)(s.server));

  nimbtest::LogCapture log;
  unsigned char buffer[8] = {};
  uint64_t n = 0;
  EXPECT_EQ(STS_EINVAL, calls::write(h, buffer, sizeof(buffer), 0, &n));
  // The refused create gets h as its output, so the closes below reach the orphaned image only if
  // that call leaves h as it was.
  EXPECT_EQ(STS_EINVAL, calls::create(s.lsu, image + "b", &h)) << "its storage unit too";
  // Both closes return the same code, but the first one, though it stores nothing, is the call
  // that gives the handle up.
  EXPECT_EQ(STS_EINVAL, calls::close(h, 1)) << "nothing can be stored without the server";
  EXPECT_EQ(STS_EINVAL, calls::close(h, 1)) << "and the handle is gone";
  EXPECT_EQ(0u, host().lsu<stspi_close_lsu_fn>(STS_LSU_SLOT_CLOSE_LSU)(s.lsu))
      << "a storage unit may be closed after its server";
  // The close just before returned 0 and released the storage unit, so the same handle is now
  // refused.
  EXPECT_EQ(STS_EINVAL, host().lsu<stspi_close_lsu_fn>(STS_LSU_SLOT_CLOSE_LSU)(s.lsu));
  EXPECT_EQ(STS_EINVAL, host().v11<stspi_close_server_fn>(STS_SLOT_CLOSE_SERVER)(s.server));
  // The image was created but no close ever stored it, so its status is still 33.
  EXPECT_EQ("33", inspector.property(container(), image + "/IMAGE_PROPERTIES", "status"));
  EXPECT_EQ(0u, remove(image));
}

}  // namespace
