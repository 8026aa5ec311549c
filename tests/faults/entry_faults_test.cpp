// Entry points × faults, against the real local store behind an in-process
// front (tests/support/StoreFront.h) that makes exactly one request, or a
// run of requests, fail. For every case the call either succeeds with its
// whole effect, or fails with a code and claims no effect: never success
// with a missing effect, no object left after a successful delete, the image
// still listed after a failed one. Faults that a store shows in routine
// operation (an expired token, one 503, one dropped or cut answer, a short
// outage, a lagging listing) must be survived.
//
// Each case runs the operation once without a fault to count its requests,
// then once per request number k with the fault at request k.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"
#include "tests/engine/FrontFixture.h"
#include "tests/support/Capture.h"
#include "tests/support/StoreFront.h"

namespace {

using enginetest::Host;
using nimbtest::FrontRequest;
using nimbtest::HttpReply;

constexpr uint64_t kImageBytes = 2 * 1048576 + 524288;  // three data objects of 1 MiB
constexpr uint64_t kPiece = 262144;

// --- the faults ---

enum class FaultKind {
  ExpiredToken,   // every token expires right before the call
  Once503,        // request k answered 503 once
  Lasting503,     // request k and all after it answered 503
  Dropped,        // request k: connection closed without an answer
  CutAnswer,      // request k: the answer's body breaks off half way
  Outage,         // requests k to k+3 dropped: the store restarts
  LaggingListing  // every listing omits each image's newest data object
};

const char* kindName(FaultKind k) {
  switch (k) {
    case FaultKind::ExpiredToken: return "ExpiredToken";
    case FaultKind::Once503: return "Once503";
    case FaultKind::Lasting503: return "Lasting503";
    case FaultKind::Dropped: return "Dropped";
    case FaultKind::CutAnswer: return "CutAnswer";
    case FaultKind::Outage: return "Outage";
    case FaultKind::LaggingListing: return "LaggingListing";
  }
  return "?";
}

bool perRequest(FaultKind k) {
  return k != FaultKind::ExpiredToken && k != FaultKind::LaggingListing;
}

// Faults that a store shows in routine operation: the call must succeed.
bool mustSurvive(FaultKind k) { return k != FaultKind::Lasting503; }

// Figures over the whole test program, printed at the end.
struct Figures {
  size_t injected = 0;
  size_t survived = 0;
  size_t failedCleanly = 0;
  size_t keptHandles = 0;  // handles kept by a failed close and closed again
};
Figures& figures() {
  static Figures f;
  return f;
}

enum class OpKind { Backup, Restore, Delete, List, Include, Describe };

const char* opName(OpKind o) {
  switch (o) {
    case OpKind::Backup: return "Backup";
    case OpKind::Restore: return "Restore";
    case OpKind::Delete: return "Delete";
    case OpKind::List: return "List";
    case OpKind::Include: return "Include";
    case OpKind::Describe: return "Describe";
  }
  return "?";
}

struct Case {
  OpKind op;
  FaultKind fault;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(opName(info.param.op)) + "_" + kindName(info.param.fault);
}

class EntryFaults : public enginetest::FrontStore, public ::testing::WithParamInterface<Case> {
 protected:
  static void TearDownTestSuite() {
    std::printf("[ figures  ] faults injected %zu, survived %zu, failed cleanly %zu, "
                "kept handles closed again %zu\n",
                figures().injected, figures().survived, figures().failedCleanly,
                figures().keptHandles);
    FrontStore::TearDownTestSuite();
  }

  // --- entry points ---
  sts_err_t write(sts_image_handle_t h, const unsigned char* data, uint64_t length,
                  uint64_t offset) {
    uint64_t written = 0;
    const sts_err_t rv = enginetest::calls::write(h, data, length, offset, &written);
    return rv != 0 ? rv : (written == length ? 0 : STS_ESYS);
  }
  sts_err_t read(sts_image_handle_t h, unsigned char* buffer, uint64_t length, uint64_t offset) {
    uint64_t got = 0;
    const sts_err_t rv = enginetest::calls::read(h, buffer, length, offset, &got);
    return rv != 0 ? rv : (got == length ? 0 : STS_ESYS);
  }
  sts_err_t close(sts_image_handle_t h, uint32_t flag) { return enginetest::calls::close(h, flag); }
  // The close of an image being written. A close that fails while storing
  // the block map or the final properties keeps the handle for another close
  // (it says so in the log): the handle goes to kept_, which the round closes
  // again once the fault is lifted, as a host does.
  sts_err_t closeWritten(sts_image_handle_t h, uint32_t flag) {
    const size_t before = keptLines();
    const sts_err_t rv = close(h, flag);
    if (rv != 0 && keptLines() > before) kept_.push_back(h);
    return rv;
  }
  size_t keptLines() const {
    return log.count("failed to upload block map for image") +
           log.count("failed to set image properties for PXS image");
  }
  // Closes the handles that failed closes kept; the first failure, or 0.
  sts_err_t closeKept() {
    sts_err_t first = 0;
    for (sts_image_handle_t h : kept_) {
      const sts_err_t rv = close(h, 0);
      if (first == 0) first = rv;
      ++figures().keptHandles;
    }
    kept_.clear();
    return first;
  }
  sts_err_t include(sts_image_handle_t to, uint64_t toOffset, sts_image_handle_t from,
                    uint64_t fromOffset, uint64_t length) {
    uint64_t included = 0;
    const sts_err_t rv =
        enginetest::calls::include(to, toOffset, from, fromOffset, length, &included);
    return rv != 0 ? rv : (included == length ? 0 : STS_ESYS);
  }
  sts_err_t describe(const std::string& image, sts_image_info_v10_t* info) {
    const sts_image_def_v10_t d = enginetest::def10(image);
    return host().v11<stspi_get_image_prop_byname_v10_fn>(STS_SLOT_GET_IMAGE_PROP_BYNAME)(
        lsu(), &d, info);
  }
  // The plug-in's image list; *rv gets the first failure.
  std::set<std::string> listImages(sts_err_t* rv) {
    std::set<std::string> names;
    sts_image_list_handle_t list = nullptr;
    *rv = host().v11<stspi_open_image_list_fn>(STS_SLOT_OPEN_IMAGE_LIST)(lsu(), 0, &list);
    if (*rv != 0) return names;
    for (;;) {
      sts_image_def_v10_t d;
      std::memset(&d, 0, sizeof d);
      const sts_err_t r = host().v11<stspi_list_image_v10_fn>(STS_SLOT_LIST_IMAGE)(list, &d);
      if (r != 0) break;
      names.insert(d.basename);
    }
    host().v11<stspi_close_image_list_fn>(STS_SLOT_CLOSE_IMAGE_LIST)(list);
    return names;
  }

  // --- whole operations; each returns the first failure ---

  // A backup: create, write in pieces, close as complete. A failed write is
  // followed by a close without the complete flag, as a host does.
  sts_err_t backup(const std::string& image, const std::vector<unsigned char>& data) {
    sts_image_handle_t h = nullptr;
    sts_err_t rv = create(image, &h);
    if (rv != 0) return rv;
    for (uint64_t at = 0; at < data.size() && rv == 0; at += kPiece)
      rv = write(h, data.data() + at, std::min<uint64_t>(kPiece, data.size() - at), at);
    const sts_err_t closed = closeWritten(h, rv == 0 ? 1 : 0);
    return rv != 0 ? rv : closed;
  }

  sts_err_t restore(const std::string& image, std::vector<unsigned char>& out, uint64_t size) {
    sts_image_handle_t h = nullptr;
    sts_err_t rv = open(image, STS_OPEN_READ, &h);
    if (rv != 0) return rv;
    out.assign(size, 0);
    rv = read(h, out.data(), size, 0);
    const sts_err_t closed = close(h, 0);
    return rv != 0 ? rv : closed;
  }

  // F = the first 1.5 MiB of source, then 1 MiB of its own.
  sts_err_t includeImage(const std::string& image, const std::string& source,
                         const std::vector<unsigned char>& own) {
    sts_image_handle_t from = nullptr;
    sts_err_t rv = open(source, STS_OPEN_READ, &from);
    if (rv != 0) return rv;
    sts_image_handle_t to = nullptr;
    rv = create(image, &to);
    if (rv != 0) {
      close(from, 0);
      return rv;
    }
    rv = include(to, 0, from, 0, 1572864);
    if (rv == 0) rv = write(to, own.data(), own.size(), 1572864);
    const sts_err_t closedTo = closeWritten(to, rv == 0 ? 1 : 0);
    const sts_err_t closedFrom = close(from, 0);
    if (rv == 0) rv = closedTo;
    if (rv == 0) rv = closedFrom;
    return rv;
  }

  // --- what the store holds, seen behind the plug-in's back ---

  std::vector<std::string> objectsOf(const std::string& image) {
    return inspector.list(container(), image + "/");
  }
  std::string statusOf(const std::string& image) {
    return inspector.property(container(), image + "/IMAGE_PROPERTIES", "status");
  }

  // Arms the fault for request `first` (a 1-based request number of the
  // front) and reports in *hits how many requests it changed.
  void arm(FaultKind kind, size_t first, size_t* hits) {
    *hits = 0;
    switch (kind) {
      case FaultKind::Once503:
        front().setFault([first, hits](const FrontRequest& r) -> std::optional<HttpReply> {
          if (r.number != first) return std::nullopt;
          ++*hits;
          return HttpReply::answer(503, "<html><h1>Service Unavailable</h1></html>")
              .header("Retry-After", "1");
        });
        break;
      case FaultKind::Lasting503:
        front().setFault([first, hits](const FrontRequest& r) -> std::optional<HttpReply> {
          if (r.number < first) return std::nullopt;
          ++*hits;
          return HttpReply::answer(503);
        });
        break;
      case FaultKind::Dropped:
        front().setFault([first, hits](const FrontRequest& r) -> std::optional<HttpReply> {
          if (r.number != first) return std::nullopt;
          ++*hits;
          return HttpReply::drop();
        });
        break;
      case FaultKind::Outage:
        front().setFault([first, hits](const FrontRequest& r) -> std::optional<HttpReply> {
          if (r.number < first || r.number > first + 3) return std::nullopt;
          ++*hits;
          return HttpReply::drop();
        });
        break;
      case FaultKind::CutAnswer:
        front().setFilter([first, hits](const FrontRequest& r, HttpReply& reply) {
          if (r.number != first || reply.action != HttpReply::Action::Answer) return;
          ++*hits;
          if (reply.body.size() < 2) {
            reply = HttpReply::drop();
          } else {
            reply.sentBytes = reply.body.size() / 2;
          }
        });
        break;
      case FaultKind::LaggingListing:
        front().setFilter([hits](const FrontRequest& r, HttpReply& reply) {
          if (r.request.query.find("format=xml") == std::string::npos || reply.status != 200)
            return;
          ++*hits;
          // Object 2 is the newest data object of every image here.
          reply.body = nimbtest::dropListedObjects(reply.body, [](const std::string& name) {
            return name.size() > 2 && name.compare(name.size() - 2, 2, "/2") == 0;
          });
        });
        break;
      case FaultKind::ExpiredToken:
        front().expireTokens();
        *hits = 1;
        break;
    }
  }

  void disarm() {
    front().setFault(nullptr);
    front().setFilter(nullptr);
  }

  nimbtest::SleepRecorder sleeps;  // retries wait without sleeping
  nimbtest::LogCapture log;
  std::vector<sts_image_handle_t> kept_;  // handles kept by failed closes
};

// One round of an operation: prepare (never faulted), run (faulted), judge.
struct Round {
  std::function<void()> prepare;
  std::function<sts_err_t()> run;
  // What must hold after the run: empty when it does, else what is wrong.
  // ok tells whether the run returned 0.
  std::function<std::string(bool ok)> judge;
};

TEST_P(EntryFaults, SucceedsWholeOrFailsWithoutEffect) {
  const Case c = GetParam();
  int round = 0;
  const auto data = enginetest::randomBytes(kImageBytes, 1234);
  const auto own = enginetest::randomBytes(1048576, 99);

  // Builds a fresh round of the operation (new image names each time).
  auto makeRound = [&]() -> Round {
    ++round;
    const std::string tag = std::string(opName(c.op)) + std::to_string(round);
    const std::string image = nimbtest::uniqueName("img" + tag);
    const std::string source = nimbtest::uniqueName("src" + tag);
    Round r;
    switch (c.op) {
      case OpKind::Backup:
        r.prepare = [] {};
        r.run = [this, image, &data] { return backup(image, data); };
        r.judge = [this, image, &data](bool ok) -> std::string {
          if (ok) {
            std::vector<unsigned char> back;
            if (restore(image, back, data.size()) != 0 || back != data)
              return "reported stored, but does not read back";
            if (statusOf(image) != "4") return "reported stored, status " + statusOf(image);
          } else if (statusOf(image) == "4") {
            return "failed, but the image is marked complete";
          }
          return std::string();
        };
        break;
      case OpKind::Restore:
        r.prepare = [this, image, &data] { ASSERT_EQ(0u, backup(image, data)); };
        r.run = [this, image, &data] {
          std::vector<unsigned char> back;
          const sts_err_t rv = restore(image, back, data.size());
          return rv != 0 ? rv : (back == data ? 0u : STS_ESOFTWARE);
        };
        r.judge = [](bool) { return std::string(); };
        break;
      case OpKind::Delete:
        r.prepare = [this, image, &data] { ASSERT_EQ(0u, backup(image, data)); };
        r.run = [this, image] { return remove(image); };
        r.judge = [this, image](bool ok) -> std::string {
          if (ok) {
            const auto left = objectsOf(image);
            if (!left.empty())
              return "deleted, but " + std::to_string(left.size()) + " objects remain, first " +
                     left.front();
          } else {
            sts_err_t rv = 0;
            const auto names = listImages(&rv);
            if (rv != 0) return "image list failed after a failed delete";
            if (names.count(image) == 0) return "failed delete, but the image is not listed";
          }
          return std::string();
        };
        break;
      case OpKind::List:
        r.prepare = [this, image, &data] { ASSERT_EQ(0u, backup(image, data)); };
        r.run = [this, image] {
          sts_err_t rv = 0;
          const auto names = listImages(&rv);
          return rv != 0 ? rv : (names.count(image) == 1 ? 0u : STS_ESOFTWARE);
        };
        r.judge = [](bool) { return std::string(); };
        break;
      case OpKind::Describe:
        r.prepare = [this, image, &data] { ASSERT_EQ(0u, backup(image, data)); };
        r.run = [this, image, &data] {
          sts_image_info_v10_t info;
          const sts_err_t rv = describe(image, &info);
          return rv != 0 ? rv : (info.size == data.size() ? 0u : STS_ESOFTWARE);
        };
        r.judge = [](bool) { return std::string(); };
        break;
      case OpKind::Include:
        r.prepare = [this, source, &data] { ASSERT_EQ(0u, backup(source, data)); };
        r.run = [this, image, source, &own] { return includeImage(image, source, own); };
        r.judge = [this, image, &data, &own](bool ok) -> std::string {
          if (ok) {
            std::vector<unsigned char> want(data.begin(), data.begin() + 1572864);
            want.insert(want.end(), own.begin(), own.end());
            std::vector<unsigned char> back;
            if (restore(image, back, want.size()) != 0 || back != want)
              return "reported stored, but does not read back";
          } else if (statusOf(image) == "4") {
            return "failed, but the image is marked complete";
          }
          return std::string();
        };
        break;
    }
    return r;
  };

  // Clean-up after each round: whatever the round left must be deletable,
  // and then nothing of it remains.
  auto cleanUp = [&](const std::string& what) {
    sts_err_t listed = 0;
    const std::set<std::string> images = listImages(&listed);
    EXPECT_EQ(0u, listed) << what << ": the image list failed";
    for (const std::string& image : images) {
      const sts_err_t rv = remove(image);
      EXPECT_TRUE(rv == 0 || rv == STS_ENOENT) << what << ": delete of " << image << " gave "
                                               << rv;
    }
    const auto left = inspector.list(container());
    EXPECT_TRUE(left.empty()) << what << ": " << left.size() << " objects left, first "
                              << (left.empty() ? "" : left.front());
  };

  // The number of requests of one round without a fault.
  Round dry = makeRound();
  dry.prepare();
  ASSERT_FALSE(HasFatalFailure());
  front().resetRequests();
  ASSERT_EQ(0u, dry.run()) << "the operation fails without a fault\n" << log.all();
  const size_t requests = front().requestCount();
  ASSERT_GT(requests, 0u);
  EXPECT_EQ("", dry.judge(true));
  cleanUp("after the run without a fault");

  const size_t firsts = perRequest(c.fault) ? requests : 1;
  for (size_t k = 1; k <= firsts; ++k) {
    SCOPED_TRACE(std::string(opName(c.op)) + " with " + kindName(c.fault) + " at request " +
                 std::to_string(k) + " of " + std::to_string(requests));
    Round r = makeRound();
    r.prepare();
    ASSERT_FALSE(HasFatalFailure());
    front().resetRequests();
    log.clear();
    size_t hits = 0;
    arm(c.fault, k, &hits);
    const sts_err_t rv = r.run();
    disarm();
    if (hits == 0) continue;  // the round took another path; nothing was injected
    ++figures().injected;
    if (rv == 0) {
      ++figures().survived;
    } else {
      ++figures().failedCleanly;
    }
    if (mustSurvive(c.fault))
      EXPECT_EQ(0u, rv) << "a routine fault failed the call (" << hits << " requests hit)\n"
                        << log.all().substr(0, 20000);
    else
      EXPECT_NE(0u, rv) << "every request from " << k << " on was refused, yet the call "
                        << "reported success";
    EXPECT_EQ("", r.judge(rv == 0)) << "code " << rv;
    // A handle kept by a failed close closes once the store answers again.
    EXPECT_EQ(0u, closeKept()) << "a kept handle did not close after the fault\n"
                               << log.all().substr(0, 20000);
    cleanUp("after the round");
  }
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (OpKind op : {OpKind::Backup, OpKind::Restore, OpKind::Delete, OpKind::List,
                    OpKind::Include, OpKind::Describe})
    for (FaultKind f : {FaultKind::ExpiredToken, FaultKind::Once503, FaultKind::Lasting503,
                        FaultKind::Dropped, FaultKind::CutAnswer, FaultKind::Outage,
                        FaultKind::LaggingListing})
      cases.push_back(Case{op, f});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, EntryFaults, ::testing::ValuesIn(allCases()), caseName);

}  // namespace
