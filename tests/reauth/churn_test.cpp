// Token churn under load: eight host threads back up, restore and delete
// images of their own on one server handle while a ninth thread invalidates
// every token of the store (memcached flush_all) several times. The flushes
// fall at fixed points of the workers' progress (counted entry-point calls),
// not at wall-clock times, so a run is repeatable; in addition the tokens are
// flushed right before the first object DELETE of a deletion (whenever no
// call in flight has met a flush yet), the moment at which a deletion that
// ignores refused DELETEs loses objects.
// With the authorization retry every call must succeed, every image must
// read back exactly, and after the deletions the container must hold no
// object at all.
//
// Runs alone (RUN_SERIAL, the reauth directory): a flush reaches the
// sessions of every test process that shares the store.
// NIMBULON_LONG_TESTS=1 writes more and larger images and flushes more often.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/Log.h"
#include "tests/engine/EngineFixture.h"
#include "tests/support/Capture.h"
#include "tests/support/StoreEnv.h"
#include "tests/support/StoreInspector.h"

namespace {

using enginetest::Host;
using Nimbulon::Common::Log;

constexpr uint64_t MiB = 1048576;
constexpr int kThreads = 8;

bool longRun() {
  const char* v = std::getenv("NIMBULON_LONG_TESTS");
  return v != nullptr && std::string(v) == "1";
}

struct ChurnCase {
  const char* name;
  uint64_t objectSize;     // WRITE_BUFFER_SIZE
  uint64_t readCache;      // READ_BUFFER_SIZE
  int imagesPerThread;
  uint64_t imageBytes;     // a few whole objects and a tail
  int flushes;
  friend void PrintTo(const ChurnCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<ChurnCase> churnCases() {
  if (longRun()) {
    return {{"objects_1MiB", MiB, 0, 8, 7 * MiB + 4321, 16},
            {"objects_10MiB", 10 * MiB, 2 * MiB, 4, 40 * MiB + 4321, 16}};
  }
  return {{"objects_1MiB", MiB, 0, 4, 4 * MiB + 4321, 6},
          {"objects_10MiB", 10 * MiB, 2 * MiB, 3, 20 * MiB + 4321, 6}};
}

// What the plug-in's log tells the test while it runs.
enum class LogEvent { LoginStarted, LoginAccepted, FirstObjectDelete };

// The plug-in's log lines per host thread (the last few of each), so that a
// failed call can be shown with what its own thread logged just before.
// Logins and each deletion's first object DELETE are announced to a hook,
// which runs on the logging thread before the request is sent.
class ThreadLog {
 public:
  using Hook = std::function<void(LogEvent)>;
  explicit ThreadLog(Hook hook) : hook_(std::move(hook)) {
    Log::setSink([this](int severity, const std::string& text) { add(severity, text); });
  }
  ~ThreadLog() { Log::setSink(Log::Sink()); }

  std::string recent(std::thread::id thread) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    const auto it = lines_.find(thread);
    if (it == lines_.end()) return "    (no log lines)";
    for (const auto& line : it->second) out += "\n    " + line;
    return out;
  }
  size_t logins() const { return logins_.load(); }

 private:
  static bool has(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
  }
  void add(int severity, const std::string& text) {
    std::string line = "[" + std::to_string(severity) + "] " +
                       (text.size() > 300 ? text.substr(0, 300) + " ..." : text);
    bool firstDelete = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto self = std::this_thread::get_id();
      auto& lines = lines_[self];
      lines.push_back(std::move(line));
      if (lines.size() > 60) lines.pop_front();
      if (has(text, "entry stspi_delete_image_v10")) deleting_[self] = true;
      if (deleting_[self] && (has(text, "deleting Nimbulon object from Nimbulon server... (") ||
                              has(text, "Data Block to be deleted ("))) {
        deleting_[self] = false;
        firstDelete = true;
      }
    }
    if (has(text, "Authenticating as: ")) {
      ++logins_;
      hook_(LogEvent::LoginStarted);
    }
    if (has(text, "Credential is accepted by server")) hook_(LogEvent::LoginAccepted);
    if (firstDelete) hook_(LogEvent::FirstObjectDelete);
  }

  Hook hook_;
  mutable std::mutex mutex_;
  std::map<std::thread::id, std::deque<std::string>> lines_;
  std::map<std::thread::id, bool> deleting_;
  std::atomic<size_t> logins_{0};
};

// Keeps the flushes apart. The authorization retry repeats a call once after
// a fresh login, so no call may meet two flushes; a flush reaches every call
// that runs before the next login renews the token, also calls that began
// after the flush. A flush is therefore made only when the last flush has
// been followed by an accepted login, no login is under way (its answer could
// carry a token from before the flush), and every call in flight began after
// that login. The flush is made under the gate's lock, so a call that begins
// meanwhile counts as begun before it.
class FlushGate {
 public:
  uint64_t enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_[++lastId_] = ++sequence_;
    return lastId_;
  }
  void leave(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_.erase(id);
    quiet_.notify_all();
  }
  void loginStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++loginsUnderWay_;
  }
  void loginAccepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (loginsUnderWay_ > 0) --loginsUnderWay_;
    if (!renewed_) {
      renewed_ = true;
      renewedAt_ = ++sequence_;
    }
    quiet_.notify_all();
  }
  // Waits until the flush may be made (or stop() holds), then makes it.
  void flushWhenClear(const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    quiet_.wait(lock, [&] { return clear() || stop(); });
    if (clear()) flush();
  }
  // Makes the flush only if it may be made now; false when it was not.
  bool flushIfClear() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!clear()) return false;
    flush();
    return true;
  }
  void wake() { quiet_.notify_all(); }
  int flushes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushes_;
  }
  int failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

 private:
  bool clear() const {
    if (!renewed_ || loginsUnderWay_ > 0) return false;
    for (const auto& call : inFlight_)
      if (call.second < renewedAt_) return false;
    return true;
  }
  void flush() {
    if (nimbtest::flushTokens()) {
      ++flushes_;
    } else {
      ++failures_;
    }
    renewed_ = false;
  }

  mutable std::mutex mutex_;
  std::condition_variable quiet_;
  std::map<uint64_t, uint64_t> inFlight_;  // call -> sequence number of its start
  uint64_t lastId_ = 0;
  uint64_t sequence_ = 0;
  bool renewed_ = true;  // an accepted login since the last flush
  uint64_t renewedAt_ = 0;
  int loginsUnderWay_ = 0;
  int flushes_ = 0;
  int failures_ = 0;
};

// An entry point whose calls pass the gate.
template <typename Fn>
auto gated(FlushGate& gate, Fn fn) {
  return [&gate, fn](auto... args) {
    const uint64_t id = gate.enter();
    const auto rv = fn(args...);
    gate.leave(id);
    return rv;
  };
}

// What one worker did.
struct WorkerResult {
  std::vector<std::string> failures;  // step, image, code and log lines
  std::vector<std::string> deleted;   // images whose deletion returned 0
  std::vector<std::string> images;    // every image the worker created
  uint64_t bytesWritten = 0;
  uint64_t bytesRead = 0;
};

class TokenChurn : public ::testing::TestWithParam<ChurnCase> {
 protected:
  void SetUp() override {
    NIMB_REQUIRE_TOKEN_FLUSH();
    ASSERT_TRUE(Host::get().ready()) << Host::get().error();
    const ChurnCase& c = GetParam();
    container_ = nimbtest::uniqueName("churn");
    const std::string config = "[NIMB]\nWRITE_BUFFER_SIZE=" + std::to_string(c.objectSize) +
                               "\nREAD_BUFFER_SIZE=" + std::to_string(c.readCache) + "\n";
    ASSERT_EQ("", enginetest::openSession(config, container_, session_));
  }
  void TearDown() override {
    enginetest::closeSession(session_);
    if (!container_.empty() && nimbtest::StoreEnv::get() != nullptr) {
      nimbtest::StoreInspector inspector;
      if (inspector.ok()) inspector.removeContainer(container_);
    }
  }

  Host& host() const { return Host::get(); }

  // Entry-point calls of one image's backup, restore and delete, for the
  // progress points of the flushes.
  static uint64_t callsOf(const std::vector<uint64_t>& pieces,
                          const std::vector<uint64_t>& chunks) {
    return 1 + pieces.size() + 1 + 1 + chunks.size() + 1 + 1;
  }

  static std::vector<uint64_t> split(uint64_t total, uint64_t lo, uint64_t hi,
                                     std::mt19937_64& rng) {
    std::vector<uint64_t> out;
    std::uniform_int_distribution<uint64_t> size(lo, hi);
    for (uint64_t at = 0; at < total;) {
      const uint64_t n = std::min(size(rng), total - at);
      out.push_back(n);
      at += n;
    }
    return out;
  }

  std::string container_;
  enginetest::Session session_;
};

TEST_P(TokenChurn, EveryCallSucceedsEveryImageReadsBackNothingIsLeft) {
  const ChurnCase& c = GetParam();
  const auto started = std::chrono::steady_clock::now();
  nimbtest::SleepRecorder sleeps;
  FlushGate gate;
  std::atomic<int> deletions{0};
  std::atomic<int> deletionFlushes{0};
  ThreadLog log([&](LogEvent e) {
    switch (e) {
      case LogEvent::LoginStarted: gate.loginStarted(); break;
      case LogEvent::LoginAccepted: gate.loginAccepted(); break;
      case LogEvent::FirstObjectDelete:
        ++deletions;
        if (gate.flushIfClear()) ++deletionFlushes;
        break;
    }
  });
  const size_t loginsBefore = log.logins();

  // The plan of every worker: piece sizes of each image's writes and reads.
  struct ImagePlan {
    std::string name;
    uint32_t seed;
    std::vector<uint64_t> pieces;
    std::vector<uint64_t> chunks;
  };
  std::vector<std::vector<ImagePlan>> plans(kThreads);
  uint64_t totalCalls = 0;
  for (int t = 0; t < kThreads; ++t) {
    std::mt19937_64 rng(1000 + t);
    for (int i = 0; i < c.imagesPerThread; ++i) {
      ImagePlan p;
      p.name = "t" + std::to_string(t) + "-i" + std::to_string(i);
      p.seed = static_cast<uint32_t>(rng());
      p.pieces = split(c.imageBytes, 1024, c.objectSize + c.objectSize / 2, rng);
      p.chunks = split(c.imageBytes, 65536, 2 * c.objectSize, rng);
      totalCalls += callsOf(p.pieces, p.chunks);
      plans[t].push_back(std::move(p));
    }
  }

  std::atomic<uint64_t> progress{0};
  std::mutex progressMutex;
  std::condition_variable progressMoved;
  int workersLeft = kThreads;
  auto advance = [&] {
    progress.fetch_add(1);
    progressMoved.notify_all();
  };

  const sts_lsu_handle_t lsu = session_.lsu;
  std::vector<WorkerResult> results(kThreads);
  auto worker = [&](int t) {
    WorkerResult& r = results[t];
    // Threads start one after the other, a fixed number of calls apart, so
    // that their deletions do not all fall together (at once when a thread
    // before has stopped).
    {
      const uint64_t start = totalCalls * t / (kThreads * kThreads);
      std::unique_lock<std::mutex> lock(progressMutex);
      progressMoved.wait(lock, [&] { return progress.load() >= start || workersLeft < kThreads; });
    }
    auto ok = [&](sts_err_t rv, const std::string& step, const std::string& image) {
      advance();
      if (rv == 0) return true;
      r.failures.push_back("thread " + std::to_string(t) + ", image " + image + ", " + step +
                           " returned " + std::to_string(rv) + "; the thread's last log lines:" +
                           log.recent(std::this_thread::get_id()));
      return false;
    };
    auto create = gated(gate, host().v11<stspi_create_image_v10_fn>(STS_SLOT_CREATE_IMAGE));
    auto open = gated(gate, host().v11<stspi_open_image_v10_fn>(STS_SLOT_OPEN_IMAGE));
    auto write = gated(gate, host().v11<stspi_write_image_fn>(STS_SLOT_WRITE_IMAGE));
    auto read = gated(gate, host().v11<stspi_read_image_fn>(STS_SLOT_READ_IMAGE));
    auto close = gated(gate, host().v11<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE));
    auto remove = gated(gate, host().v11<stspi_delete_image_v10_fn>(STS_SLOT_DELETE_IMAGE));
    auto removeImage = [&](const std::string& image) {
      const sts_image_def_v10_t d = enginetest::def10(image);
      if (!ok(remove(lsu, &d, 0), "stspi_delete_image_v10", image)) return false;
      r.deleted.push_back(image);
      return true;
    };

    std::vector<unsigned char> back;
    for (size_t i = 0; i < plans[t].size(); ++i) {
      const ImagePlan& p = plans[t][i];
      const sts_image_def_v10_t d = enginetest::def10(p.name);
      const auto data = enginetest::randomBytes(static_cast<size_t>(c.imageBytes), p.seed);
      // Backup.
      sts_image_handle_t h = nullptr;
      if (!ok(create(lsu, &d, 0, &h), "stspi_create_image_v10", p.name)) break;
      r.images.push_back(p.name);
      uint64_t at = 0;
      bool good = true;
      for (uint64_t n : p.pieces) {
        uint64_t written = 0;
        const std::string step = "stspi_write_image at " + std::to_string(at);
        good = ok(write(h, 0, data.data() + at, n, at, &written), step, p.name);
        if (good && written != n) {
          r.failures.push_back("thread " + std::to_string(t) + ", image " + p.name + ", " + step +
                               " took " + std::to_string(written) + " of " + std::to_string(n) +
                               " bytes");
          good = false;
        }
        if (!good) break;
        at += n;
        r.bytesWritten += n;
      }
      if (!good) break;
      if (!ok(close(h, 1, 0), "stspi_close_image after writing", p.name)) break;
      // Restore.
      h = nullptr;
      if (!ok(open(lsu, &d, STS_OPEN_READ, &h), "stspi_open_image_v10 for reading", p.name))
        break;
      back.assign(static_cast<size_t>(c.imageBytes), 0);
      at = 0;
      for (uint64_t n : p.chunks) {
        uint64_t got = 0;
        const std::string step = "stspi_read_image at " + std::to_string(at);
        good = ok(read(h, back.data() + at, n, at, &got), step, p.name);
        if (good && got != n) {
          r.failures.push_back("thread " + std::to_string(t) + ", image " + p.name + ", " + step +
                               " read " + std::to_string(got) + " of " + std::to_string(n) +
                               " bytes");
          good = false;
        }
        if (!good) break;
        at += n;
        r.bytesRead += n;
      }
      if (!good) break;
      if (!ok(close(h, 0, 0), "stspi_close_image after reading", p.name)) break;
      const std::string wrote = enginetest::sha256(data);
      const std::string readDigest = enginetest::sha256(back);
      if (wrote != readDigest) {
        r.failures.push_back("thread " + std::to_string(t) + ", image " + p.name +
                             ": read back differs, sha256 written " + wrote + ", read " + readDigest);
        break;
      }
      // The image before this one goes while this one is fresh.
      if (i > 0 && !removeImage(plans[t][i - 1].name)) break;
      if (i + 1 == plans[t].size() && !removeImage(p.name)) break;
    }
    {
      std::lock_guard<std::mutex> lock(progressMutex);
      --workersLeft;
      progressMoved.notify_all();
    }
    gate.wake();
  };

  // The ninth thread: a flush at each of c.flushes evenly spaced points of the
  // planned calls (once the calls in flight allow it).
  int flushed = 0;
  std::vector<uint64_t> flushedAt;
  auto flusher = [&] {
    auto stopped = [&] {
      std::lock_guard<std::mutex> lock(progressMutex);
      return workersLeft == 0;
    };
    for (int k = 1; k <= c.flushes; ++k) {
      const uint64_t point = totalCalls * k / (c.flushes + 1);
      {
        std::unique_lock<std::mutex> lock(progressMutex);
        progressMoved.wait(lock, [&] { return progress.load() >= point || workersLeft == 0; });
        if (workersLeft == 0) return;
      }
      const int before = gate.flushes() + gate.failures();
      gate.flushWhenClear(stopped);
      if (gate.flushes() + gate.failures() > before) {
        ++flushed;
        flushedAt.push_back(progress.load());
      }
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  std::thread flushing(flusher);
  for (auto& t : threads) t.join();
  flushing.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  uint64_t written = 0, readBack = 0;
  size_t failedCalls = 0;
  for (int t = 0; t < kThreads; ++t) {
    written += results[t].bytesWritten;
    readBack += results[t].bytesRead;
    failedCalls += results[t].failures.size();
    for (const auto& f : results[t].failures) ADD_FAILURE() << c.name << ": " << f;
  }
  EXPECT_EQ(0, gate.failures()) << "memcached did not take flush_all";
  EXPECT_EQ(c.flushes, flushed) << "the workers stopped before every flush point";
  EXPECT_GT(deletionFlushes.load(), 0)
      << "no deletion logged its first object DELETE, so none ran with a flushed token";
  // Each flush is followed by calls, so each costs at least one fresh login.
  const size_t logins = log.logins() - loginsBefore;
  EXPECT_GE(logins, static_cast<size_t>(flushed + deletionFlushes.load()))
      << "the flushes did not reach the plug-in";

  // After the deletions: no object at all. A listing may lag behind the
  // deletions (and behind the newest uploads): every name the images can
  // have is asked for with a HEAD, and every listed name is confirmed.
  nimbtest::StoreInspector inspector;
  ASSERT_TRUE(inspector.ok()) << inspector.error();
  const uint64_t objectsPerImage = (c.imageBytes + c.objectSize - 1) / c.objectSize;
  std::vector<std::string> orphans;
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& image : results[t].deleted) {
      std::vector<std::string> names = {image + "/IMAGE_PROPERTIES", image + "/BLOCK_MAP_FILE"};
      // The data objects, and a few numbers beyond in case a retried upload
      // used one more.
      for (uint64_t n = 0; n < objectsPerImage + 3; ++n) names.push_back(image + "/" + std::to_string(n));
      for (const std::string& name : names) {
        long status = 0;
        inspector.head(container_, name, &status);
        if (status != 404) orphans.push_back(name + " (HEAD " + std::to_string(status) + ")");
      }
    }
  }
  std::vector<std::string> listed;
  for (const std::string& name : inspector.list(container_)) {
    long status = 0;
    inspector.head(container_, name, &status);
    if (status != 404 && std::find_if(orphans.begin(), orphans.end(), [&](const std::string& o) {
                           return o.compare(0, name.size() + 1, name + " ") == 0;
                         }) == orphans.end())
      listed.push_back(name + " (HEAD " + std::to_string(status) + ")");
  }
  if (!orphans.empty()) {
    std::string text;
    for (const auto& o : orphans) text += "\n    " + o;
    ADD_FAILURE() << c.name << ": " << orphans.size()
                  << " objects of images whose deletion returned 0 are still in the store:"
                  << text;
  }
  if (!listed.empty()) {
    std::string text;
    for (const auto& o : listed) text += "\n    " + o;
    ADD_FAILURE() << c.name << ": after the deletions the container still lists " << listed.size()
                  << " objects:" << text;
  }

  std::string points;
  for (uint64_t p : flushedAt) points += " " + std::to_string(p);
  std::printf(
      "[ churn    ] %s: %d threads, %llu calls planned, %d flushes after calls%s, %d more "
      "before the first object DELETE of %d deletions, %zu logins, %zu failed calls, %zu "
      "orphaned objects, %.1f MiB written, %.1f MiB read, %zu waits recorded, %.1f s\n",
      c.name, kThreads, static_cast<unsigned long long>(totalCalls), flushed, points.c_str(),
      deletionFlushes.load(), deletions.load(), logins, failedCalls, orphans.size() + listed.size(), written / double(MiB),
      readBack / double(MiB), sleeps.waits().size(), seconds);
  std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(ObjectSizes, TokenChurn, ::testing::ValuesIn(churnCases()),
                         [](const ::testing::TestParamInfo<ChurnCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
