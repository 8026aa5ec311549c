// A model test of the image engine: random sequences of create, write,
// include, close, read and delete over a few image names, checked after every
// step against a small in-memory model of what each image must hold.
//
// The model knows, per image name: whether it is being written, stored
// (live) or deleted; the bytes it holds, with holes; and, per byte, which
// image's data object holds it (inclusion shares data instead of copying it).
// After each step every live image must read back equal to the model and the
// image list must name exactly the images being written or stored. After
// each deletion every object left in the container must be explained: it
// belongs to an image being written or stored, or to a deleted image whose
// data a stored image's block map still names. After the last deletion the
// container is empty.
//
// Each case prints its seed; a seed that once showed a fault stays in the
// table as a case of its own. NIMBULON_MODEL_SEEDS=<n> runs n further seeds,
// NIMBULON_LONG_TESTS=1 runs 40.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/EngineFixture.h"

namespace enginetest {
namespace {

constexpr uint64_t W = kWriteBuffer;
constexpr int kNames = 5;
constexpr uint64_t kLargestImage = 3 * W + W / 2;  // writes past it wrap back
constexpr int kOwn = -1;                           // holder of a byte not yet stored

// --- the model ---

// What one image holds: per offset a value, whether it was written, and the
// incarnation whose data object holds it. bytes.size() is the image size.
struct Content {
  std::vector<unsigned char> bytes;
  std::vector<char> present;
  std::vector<int> holder;

  uint64_t size() const { return bytes.size(); }

  void grow(uint64_t end) {
    if (end <= bytes.size()) return;
    bytes.resize(end, 0);
    present.resize(end, 0);
    holder.resize(end, kOwn);
  }
  void put(uint64_t at, const unsigned char* data, uint64_t n, int holderId) {
    if (n == 0) return;
    grow(at + n);
    std::memcpy(bytes.data() + at, data, n);
    std::fill(present.begin() + at, present.begin() + at + n, 1);
    std::fill(holder.begin() + at, holder.begin() + at + n, holderId);
  }
  // Written bytes from `at` on, up to `max`: a read or an inclusion stops at
  // the first hole.
  uint64_t runFrom(uint64_t at, uint64_t max) const {
    uint64_t n = 0;
    while (n < max && at + n < size() && present[at + n]) ++n;
    return n;
  }
  std::vector<unsigned char> slice(uint64_t at, uint64_t n) const {
    return std::vector<unsigned char>(bytes.begin() + at, bytes.begin() + at + n);
  }
  // Maximal runs of written bytes: {offset, length}.
  std::vector<std::pair<uint64_t, uint64_t>> runs() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    uint64_t at = 0;
    while (at < size()) {
      if (!present[at]) {
        ++at;
        continue;
      }
      const uint64_t n = runFrom(at, size() - at);
      out.push_back({at, n});
      at += n;
    }
    return out;
  }
  std::set<int> holders() const {
    std::set<int> out;
    for (uint64_t i = 0; i < size(); ++i)
      if (present[i]) out.insert(holder[i]);
    return out;
  }
};

enum class Life { Absent, Writing, Live, Deleted };

const char* lifeName(Life l) {
  switch (l) {
    case Life::Absent: return "absent";
    case Life::Writing: return "writing";
    case Life::Live: return "live";
    case Life::Deleted: return "deleted";
  }
  return "?";
}

struct Slot {
  std::string name;
  Life life = Life::Absent;
  int id = -1;  // current incarnation (a reused name gets a new one)
  Content stored;   // live: what a read must return
  Content pending;  // writing: what the close stores
  sts_image_handle_t writer = nullptr;
  // Writing: incarnations whose data, or whose open handle, its includes used;
  // and the slots whose read handle fed it.
  std::set<int> includedFrom;
  std::set<int> fedBy;
  // Incarnations whose data the image ever included (its block map may name
  // them even where later inclusions hide the bytes): an over-estimate of
  // what its deletion must keep alive elsewhere.
  std::set<int> refHolders;
  // Live: open for reading, as a source of inclusions.
  sts_image_handle_t reader = nullptr;
};

struct Options {
  int steps = 50;
  // Also delete images whose read handle fed an image still being written:
  // the engine must refuse that deletion with a non-zero code.
  bool deleteOpenSources = false;
  // Write through a session of its own with this WRITE_BUFFER_NUM (0: the
  // plain session's one buffer), so full buffers upload in the background.
  int writeBuffers = 0;
};

struct ModelCase {
  const char* name;
  uint32_t seed;
  Options options;
  friend void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << c.name << " (seed " << c.seed << ")";
  }
};

// --- one run of one seed ---

class ModelRun {
 public:
  ModelRun(nimbtest::StoreInspector& inspector, const std::string& container,
           sts_lsu_handle_t plain, sts_lsu_handle_t cached, uint32_t seed,
           const Options& options)
      : inspector_(inspector),
        container_(container),
        plain_(plain),
        cached_(cached),
        seed_(seed),
        options_(options),
        rng_(seed) {
    for (int i = 0; i < kNames; ++i) slots_[i].name = "m" + std::to_string(i);
  }

  // False after the first fault (reported with ADD_FAILURE).
  bool run() {
    for (step_ = 1; step_ <= options_.steps; ++step_) {
      if (!oneStep()) return false;
      if (!verify()) return false;
    }
    step_ = options_.steps;
    // Finish: every image closed, then every stored image deleted.
    for (Slot& s : slots_) {
      if (s.life == Life::Writing) {
        ++step_;
        if (!doClose(s) || !verify()) return false;
      }
    }
    for (Slot& s : slots_) {
      if (s.reader != nullptr) {
        ++step_;
        if (!doCloseSource(s) || !verify()) return false;
      }
    }
    std::vector<int> order;
    for (int i = 0; i < kNames; ++i)
      if (slots_[i].life == Life::Live) order.push_back(i);
    std::shuffle(order.begin(), order.end(), rng_);
    for (int i : order) {
      ++step_;
      if (!doDelete(slots_[i]) || !verify() || !explainStore()) return false;
    }
    return finalCheck();
  }

  std::string summary() const {
    std::ostringstream s;
    s << "seed " << seed_ << ": " << step_ << " steps, " << incarnations_.size()
      << " images created, " << includes_ << " inclusions (" << includedBytes_
      << " bytes), " << deletes_ << " deletions (" << waitingSeen_
      << " left waiting for their users), " << refusals_ << " refused deletions";
    return s.str();
  }

 private:
  // --- the entry points ---

  sts_err_t write(sts_image_handle_t h, const void* data, uint64_t length, uint64_t at,
                  uint64_t* written) {
    return host_.v11<stspi_write_image_fn>(STS_SLOT_WRITE_IMAGE)(h, 0, data, length, at, written);
  }
  sts_err_t include(sts_image_handle_t to, uint64_t at, sts_image_handle_t from, uint64_t fromAt,
                    uint64_t length, uint64_t* included) {
    return host_.v11<stspi_include_in_image_fn>(STS_SLOT_INCLUDE_IN_IMAGE)(to, at, from, fromAt,
                                                                          length, included);
  }
  sts_err_t close(sts_image_handle_t h, uint32_t flag) {
    return host_.v11<stspi_close_image_fn>(STS_SLOT_CLOSE_IMAGE)(h, flag, 0);
  }
  std::vector<unsigned char> readRange(sts_image_handle_t h, uint64_t at, uint64_t length,
                                       sts_err_t* rv, uint64_t* got) {
    std::vector<unsigned char> out(length);
    *got = 0;
    *rv = host_.v11<stspi_read_image_fn>(STS_SLOT_READ_IMAGE)(h, out.data(), length, at, got);
    out.resize(std::min<uint64_t>(*got, length));
    return out;
  }

  // --- failures ---

  std::string where(const std::string& what) const {
    std::ostringstream s;
    s << "seed " << seed_ << ", step " << step_ << " (" << what << ")";
    return s.str();
  }

  // Log lines can hold whole listings: each is cut to its start.
  static std::string shortLine(const nimbtest::LogLine& l) {
    std::string text = l.text.size() > 300 ? l.text.substr(0, 300) + " ..." : l.text;
    return "[" + std::to_string(l.severity) + "] " + text;
  }

  bool fail(const std::string& what, const std::string& detail) {
    std::ostringstream s;
    s << where(what) << ": " << detail << "\n  recent steps:";
    for (const auto& h : history_) s << "\n    " << h;
    s << "\n  model:";
    for (const Slot& slot : slots_) {
      s << "\n    " << slot.name << " " << lifeName(slot.life) << " size "
        << (slot.life == Life::Writing ? slot.pending.size() : slot.stored.size())
        << (slot.reader ? " (open for reading)" : "");
    }
    s << "\n  log of the step (errors and warnings, then the last lines):";
    const auto lines = log_.lines();
    int shown = 0;
    for (const auto& l : lines) {
      if (l.severity == 2 || l.severity == 4) {
        if (++shown > 40) break;
        s << "\n    " << shortLine(l);
      }
    }
    const size_t from = lines.size() > 25 ? lines.size() - 25 : 0;
    s << "\n    ...";
    for (size_t i = from; i < lines.size(); ++i)
      s << "\n    " << shortLine(lines[i]);
    ADD_FAILURE() << s.str();
    return false;
  }

  bool expectCode(const std::string& what, sts_err_t want, sts_err_t got) {
    if (want == got) return true;
    return fail(what, "returned " + std::to_string(got) + ", expected " + std::to_string(want));
  }

  void begin(const std::string& what) {
    log_.clear();
    history_.push_back("step " + std::to_string(step_) + ": " + what);
    if (history_.size() > 10) history_.pop_front();
  }

  // --- random choices ---

  uint64_t uniform(uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_);
  }
  bool chance(int percent) { return uniform(1, 100) <= static_cast<uint64_t>(percent); }

  // A few KiB to one and a half buffers.
  uint64_t pieceLength() {
    const uint64_t pick = uniform(1, 10);
    if (pick <= 4) return uniform(1024, 16384);
    if (pick <= 8) return uniform(16385, W / 2);
    return uniform(W / 2 + 1, W + W / 2);
  }
  // Mostly appending, sometimes over earlier bytes, sometimes after a hole.
  uint64_t pieceOffset(const Content& c, uint64_t length) {
    uint64_t at = c.size();
    const uint64_t pick = uniform(1, 10);
    if (pick <= 2 && c.size() > 0) at = uniform(0, c.size() - 1);
    if (pick >= 9) at = c.size() + uniform(1, W / 4);
    if (at + length > kLargestImage) at = uniform(0, kLargestImage - length);
    return at;
  }

  // --- the steps ---

  bool oneStep() {
    struct Choice {
      int weight;
      std::function<bool()> action;
    };
    std::vector<Choice> choices;
    std::vector<int> writers, lives, readers, deleted;
    for (int i = 0; i < kNames; ++i) {
      const Slot& s = slots_[i];
      if (s.life == Life::Writing) writers.push_back(i);
      if (s.life == Life::Live) lives.push_back(i);
      if (s.reader != nullptr) readers.push_back(i);
      if (s.life == Life::Deleted) deleted.push_back(i);
    }
    for (int i = 0; i < kNames; ++i) {
      Slot& s = slots_[i];
      if (s.life == Life::Absent || (s.life == Life::Deleted && !stillUsed(s.id)))
        choices.push_back({writers.size() < 3 ? 6 : 1, [this, &s] { return doCreate(s); }});
      // Empty images are closed, opened and included from less often, so
      // that most inclusions carry data.
      if (s.life == Life::Writing) {
        choices.push_back({10, [this, &s] { return doWrite(s); }});
        choices.push_back({s.pending.size() > 0 ? 3 : 1, [this, &s] { return doClose(s); }});
        for (int r : readers)
          choices.push_back({slots_[r].stored.size() > 0 ? 6 : 1,
                             [this, &s, r] { return doInclude(s, slots_[r]); }});
      }
      if (s.life == Life::Live && s.reader == nullptr)
        choices.push_back({s.stored.size() > 0 ? 4 : 1, [this, &s] { return doOpenSource(s); }});
      if (s.reader != nullptr) {
        choices.push_back({2, [this, &s] { return doReadSource(s); }});
        choices.push_back({2, [this, &s] { return doCloseSource(s); }});
        if (options_.deleteOpenSources && feedsAWriter(i))
          choices.push_back({4, [this, &s] { return doDeleteOpenSource(s); }});
      }
      if (s.life == Life::Live && s.reader == nullptr && !inUseByAWriter(s.id))
        choices.push_back({3, [this, &s] { return doDelete(s); }});
      if (s.life == Life::Deleted && !inUseByAWriter(s.id))
        choices.push_back({1, [this, &s] { return doDeleteAgain(s); }});
    }
    int total = 0;
    for (const auto& c : choices) total += c.weight;
    int pick = static_cast<int>(uniform(1, static_cast<uint64_t>(total)));
    for (const auto& c : choices) {
      pick -= c.weight;
      if (pick <= 0) return c.action();
    }
    return true;
  }

  // An incarnation whose data a stored or written image may still use.
  bool stillUsed(int id) const {
    for (const Slot& s : slots_) {
      if ((s.life == Life::Live || s.life == Life::Writing) && s.refHolders.count(id)) return true;
      if (s.life == Life::Writing && s.includedFrom.count(id)) return true;
    }
    return false;
  }
  bool inUseByAWriter(int id) const {
    for (const Slot& s : slots_)
      if (s.life == Life::Writing && s.includedFrom.count(id)) return true;
    return false;
  }
  bool feedsAWriter(int slot) const {
    for (const Slot& s : slots_)
      if (s.life == Life::Writing && s.fedBy.count(slot)) return true;
    return false;
  }

  sts_image_def_v10_t definition(const Slot& s) const { return def10(s.name); }

  bool doCreate(Slot& s) {
    const std::string what = "create " + s.name;
    begin(what);
    if (s.life == Life::Deleted) {
      // Nothing uses the deleted image's data any more: it must be gone.
      const std::string left = objectsLeft(s.name + "/");
      if (!left.empty())
        return fail(what, "image " + s.name +
                              " was deleted and no image uses its data, yet the store holds " +
                              left);
    }
    const sts_image_def_v10_t d = definition(s);
    sts_image_handle_t h = nullptr;
    const sts_err_t rv =
        host_.v11<stspi_create_image_v10_fn>(STS_SLOT_CREATE_IMAGE)(plain_, &d, 0, &h);
    if (!expectCode(what + ", image " + s.name, 0, rv)) return false;
    s.life = Life::Writing;
    s.id = static_cast<int>(incarnations_.size());
    incarnations_.push_back(s.name);
    s.pending = Content();
    s.stored = Content();
    s.writer = h;
    s.includedFrom.clear();
    s.fedBy.clear();
    s.refHolders.clear();
    return true;
  }

  bool doWrite(Slot& s) {
    const uint64_t length = pieceLength();
    const uint64_t at = pieceOffset(s.pending, length);
    const std::string what =
        "write " + s.name + " [" + std::to_string(at) + ", +" + std::to_string(length) + ")";
    begin(what);
    const auto data = randomBytes(static_cast<size_t>(length), static_cast<uint32_t>(rng_()));
    uint64_t written = 0;
    const sts_err_t rv = write(s.writer, data.data(), length, at, &written);
    if (!expectCode(what + ", image " + s.name, 0, rv)) return false;
    if (written != length)
      return fail(what, "wrote " + std::to_string(written) + " of " + std::to_string(length) +
                            " bytes");
    s.pending.put(at, data.data(), length, s.id);
    return true;
  }

  bool doInclude(Slot& to, Slot& from) {
    const uint64_t length = pieceLength();
    // Mostly from inside a run of written bytes; sometimes from anywhere,
    // a hole or past the end included.
    const auto runs = from.stored.runs();
    uint64_t fromAt = from.stored.size() > 0 ? uniform(0, from.stored.size() - 1) : 0;
    if (!runs.empty() && chance(80)) {
      const auto& run = runs[uniform(0, runs.size() - 1)];
      fromAt = run.first + uniform(0, run.second - 1);
    } else if (chance(30)) {
      fromAt = from.stored.size() + uniform(0, 1000);
    }
    const uint64_t at = pieceOffset(to.pending, length);
    const std::string what = "include into " + to.name + " at " + std::to_string(at) + " from " +
                             from.name + " [" + std::to_string(fromAt) + ", +" +
                             std::to_string(length) + ")";
    begin(what);
    uint64_t included = 0;
    const sts_err_t rv = include(to.writer, at, from.reader, fromAt, length, &included);
    if (!expectCode(what, 0, rv)) return false;
    const uint64_t want = from.stored.runFrom(fromAt, length);
    if (included != want)
      return fail(what, "included " + std::to_string(included) + " bytes, the model expects " +
                            std::to_string(want));
    to.includedFrom.insert(from.id);
    to.fedBy.insert(static_cast<int>(&from - slots_));
    if (want > 0) to.pending.grow(at + want);
    for (uint64_t i = 0; i < want; ++i) {
      const int holder = from.stored.holder[fromAt + i];
      to.includedFrom.insert(holder);
      to.refHolders.insert(holder);
      to.pending.bytes[at + i] = from.stored.bytes[fromAt + i];
      to.pending.present[at + i] = 1;
      to.pending.holder[at + i] = holder;
    }
    ++includes_;
    includedBytes_ += want;
    return true;
  }

  bool doClose(Slot& s) {
    const std::string what = "close " + s.name;
    begin(what);
    const sts_err_t rv = close(s.writer, 1);
    if (!expectCode(what + ", image " + s.name, 0, rv)) return false;
    s.writer = nullptr;
    s.life = Life::Live;
    s.stored = s.pending;
    s.pending = Content();
    s.includedFrom.clear();
    s.fedBy.clear();
    return true;
  }

  bool doOpenSource(Slot& s) {
    const bool cached = chance(50);
    const std::string what = "open " + s.name + " for reading" + (cached ? " (read cache)" : "");
    begin(what);
    const sts_image_def_v10_t d = definition(s);
    sts_image_handle_t h = nullptr;
    const sts_err_t rv = host_.v11<stspi_open_image_v10_fn>(STS_SLOT_OPEN_IMAGE)(
        cached ? cached_ : plain_, &d, STS_OPEN_READ, &h);
    if (!expectCode(what + ", image " + s.name, 0, rv)) return false;
    s.reader = h;
    return true;
  }

  bool doReadSource(Slot& s) {
    const uint64_t at = s.stored.size() > 0 ? uniform(0, s.stored.size() - 1) : 0;
    const uint64_t length = pieceLength();
    const std::string what = "read " + s.name + " [" + std::to_string(at) + ", +" +
                             std::to_string(length) + ") through its open handle";
    begin(what);
    sts_err_t rv = 0;
    uint64_t got = 0;
    const auto bytes = readRange(s.reader, at, length, &rv, &got);
    if (!expectCode(what, 0, rv)) return false;
    const uint64_t want = s.stored.runFrom(at, length);
    if (got != want)
      return fail(what, "read " + std::to_string(got) + " bytes, the model expects " +
                            std::to_string(want));
    if (bytes != s.stored.slice(at, want)) return fail(what, "bytes differ from the model");
    return true;
  }

  bool doCloseSource(Slot& s) {
    const std::string what = "close " + s.name + " (open for reading)";
    begin(what);
    const sts_err_t rv = close(s.reader, 0);
    if (!expectCode(what, 0, rv)) return false;
    s.reader = nullptr;
    return true;
  }

  sts_err_t deleteCall(const Slot& s) const {
    const sts_image_def_v10_t d = definition(s);
    return host_.v11<stspi_delete_image_v10_fn>(STS_SLOT_DELETE_IMAGE)(plain_, &d, 0);
  }

  bool doDelete(Slot& s) {
    const std::string what = "delete " + s.name;
    begin(what);
    const sts_err_t rv = deleteCall(s);
    if (!expectCode(what + ", image " + s.name, 0, rv)) return false;
    s.life = Life::Deleted;
    ++deletes_;
    if (stillUsed(s.id)) ++waitingSeen_;
    return explainStore();
  }

  // Deleting an image open as the source of an image being written would
  // take data away that the other image's close is about to reference.
  bool doDeleteOpenSource(Slot& s) {
    const std::string what = "delete " + s.name + " while it feeds an image being written";
    begin(what);
    const sts_err_t rv = deleteCall(s);
    if (rv == 0)
      return fail(what, "image " + s.name +
                            " was deleted (0) although its open handle is the source of an "
                            "image being written; a refusal (non-zero) was expected");
    ++refusals_;
    return true;
  }

  // A deleted image deleted once more: any code, as long as no stored image
  // loses data (checked by the verification after the step).
  bool doDeleteAgain(Slot& s) {
    const std::string what = "delete " + s.name + " again";
    begin(what);
    deleteCall(s);
    return explainStore();
  }

  // --- checks ---

  std::vector<std::string> listedImages(sts_err_t& rv) const {
    std::vector<std::string> names;
    sts_image_list_handle_t list = nullptr;
    rv = host_.v11<stspi_open_image_list_fn>(STS_SLOT_OPEN_IMAGE_LIST)(plain_, 0, &list);
    if (rv != 0) return names;
    for (;;) {
      sts_image_def_v10_t d;
      std::memset(&d, 0, sizeof(d));
      if (host_.v11<stspi_list_image_v10_fn>(STS_SLOT_LIST_IMAGE)(list, &d) != 0) break;
      names.emplace_back(d.basename);
    }
    host_.v11<stspi_close_image_list_fn>(STS_SLOT_CLOSE_IMAGE_LIST)(list);
    return names;
  }

  bool verify() {
    const std::string what = "check after step " + std::to_string(step_);
    sts_err_t rv = 0;
    const std::vector<std::string> listed = listedImages(rv);
    if (!expectCode(what + ", image list", 0, rv)) return false;
    std::vector<std::string> want;
    for (const Slot& s : slots_)
      if (s.life == Life::Writing || s.life == Life::Live) want.push_back(s.name);
    std::set<std::string> got(listed.begin(), listed.end());
    if (got != std::set<std::string>(want.begin(), want.end())) {
      std::string text = "the image list names {";
      for (const auto& n : got) text += " " + n;
      text += " }, the model expects {";
      for (const auto& n : want) text += " " + n;
      return fail(what, text + " } (images being written or stored)");
    }
    for (Slot& s : slots_) {
      if (s.life == Life::Live && !readsBack(s, what)) return false;
      if (s.life == Life::Deleted && !staysDeleted(s, what)) return false;
    }
    return true;
  }

  // Opens the image (plain or through the read cache), reads it whole and
  // run by run, and compares with the model; also its size and status.
  bool readsBack(const Slot& s, const std::string& what) {
    const bool cached = (step_ + s.id) % 2 == 1;
    const std::string label = what + ", image " + s.name + (cached ? " (read cache)" : "");
    const sts_image_def_v10_t d = definition(s);
    sts_image_info_v10_t info;
    std::memset(&info, 0, sizeof(info));
    sts_err_t rv = host_.v11<stspi_get_image_prop_byname_v10_fn>(
        STS_SLOT_GET_IMAGE_PROP_BYNAME)(plain_, &d, &info);
    if (!expectCode(label + ", properties", 0, rv)) return false;
    if (info.size != s.stored.size() || info.status != 4)
      return fail(label, "size " + std::to_string(info.size) + " status " +
                             std::to_string(info.status) + ", the model expects size " +
                             std::to_string(s.stored.size()) + " status 4");
    sts_image_handle_t h = nullptr;
    rv = host_.v11<stspi_open_image_v10_fn>(STS_SLOT_OPEN_IMAGE)(cached ? cached_ : plain_,
                                                                        &d, STS_OPEN_READ, &h);
    if (!expectCode(label + ", open for reading", 0, rv)) return false;
    bool ok = true;
    // The whole image in one read: it ends at the first hole.
    const uint64_t first = s.stored.runFrom(0, s.stored.size());
    ok = readEquals(h, s, 0, s.stored.size() + 100, first, label);
    for (const auto& run : s.stored.runs()) {
      if (!ok) break;
      if (run.first == 0) continue;
      ok = readEquals(h, s, run.first, run.second, run.second, label);
      // A read that starts in the hole before the run finds nothing.
      if (ok) ok = readEquals(h, s, run.first - 1, 10, 0, label);
    }
    const sts_err_t closed = close(h, 0);
    if (ok && !expectCode(label + ", close after reading", 0, closed)) return false;
    return ok;
  }

  bool readEquals(sts_image_handle_t h, const Slot& s, uint64_t at, uint64_t length,
                  uint64_t want, const std::string& label) {
    sts_err_t rv = 0;
    uint64_t got = 0;
    const auto bytes = readRange(h, at, length, &rv, &got);
    const std::string range = " [" + std::to_string(at) + ", +" + std::to_string(length) + ")";
    if (!expectCode(label + ", read" + range, 0, rv)) return false;
    if (got != want)
      return fail(label, "read" + range + " returned " + std::to_string(got) +
                             " bytes, the model expects " + std::to_string(want));
    if (bytes != s.stored.slice(at, want)) {
      uint64_t i = 0;
      while (i < want && bytes[i] == s.stored.bytes[at + i]) ++i;
      const int holder = s.stored.holder[at + i];
      return fail(label, "read" + range + ": bytes differ from the model from image offset " +
                             std::to_string(at + i) + " on (data of image " +
                             (holder >= 0 ? incarnations_[holder] : std::string("?")) + ")");
    }
    return true;
  }

  // A deleted image is neither described nor opened, even while other
  // images still use its data.
  bool staysDeleted(const Slot& s, const std::string& what) {
    const std::string label = what + ", deleted image " + s.name;
    const sts_image_def_v10_t d = definition(s);
    sts_image_info_v10_t info;
    sts_err_t rv = host_.v11<stspi_get_image_prop_byname_v10_fn>(
        STS_SLOT_GET_IMAGE_PROP_BYNAME)(plain_, &d, &info);
    if (rv == 0) return fail(label, "its properties are still reported (size " +
                                        std::to_string(info.size) + ")");
    sts_image_handle_t h = nullptr;
    rv = host_.v11<stspi_open_image_v10_fn>(STS_SLOT_OPEN_IMAGE)(plain_, &d, STS_OPEN_READ,
                                                                        &h);
    if (rv == 0) {
      close(h, 0);
      return fail(label, "it opens for reading");
    }
    return true;
  }

  // Names listed under the prefix that a HEAD still finds (a listing may
  // still show an object deleted a moment ago); empty when none.
  std::string objectsLeft(const std::string& prefix) {
    std::string out;
    for (const auto& name : inspector_.list(container_, prefix)) {
      everSeen_.insert(name);
      long status = 0;
      inspector_.head(container_, name, &status);
      if (status != 404) out += (out.empty() ? "" : ", ") + name;
    }
    return out;
  }

  // Every object in the container belongs to an image being written or
  // stored, or is an object of a deleted image that a stored image's block
  // map still uses: its data objects named there, its block map, its
  // properties, its deletion marker and the reference objects of stored images.
  bool explainStore() {
    const std::string what = "store check after step " + std::to_string(step_);
    std::set<std::string> present, stored;
    for (const Slot& s : slots_) {
      if (s.life == Life::Writing || s.life == Life::Live) present.insert(s.name);
      if (s.life == Life::Live) stored.insert(s.name);
    }
    std::map<std::string, std::set<std::string>> used;  // holder -> leaves
    for (const std::string& image : stored) {
      std::string map;
      if (inspector_.get(container_, image + "/BLOCK_MAP_FILE", map) != 200)
        return fail(what, "the block map of stored image " + image + " cannot be read");
      std::istringstream lines(map);
      std::string line;
      while (std::getline(lines, line)) {
        if (line.empty() || line[0] != '#') continue;
        const std::string name = line.substr(0, line.find(':'));
        const size_t slash = name.find('/');
        if (slash == std::string::npos) continue;
        used[name.substr(1, slash - 1)].insert(name.substr(slash + 1));
      }
    }
    std::string unexplained;
    for (const std::string& object : inspector_.list(container_)) {
      everSeen_.insert(object);
      const size_t slash = object.find('/');
      const std::string image = object.substr(0, slash);
      const std::string leaf = slash == std::string::npos ? "" : object.substr(slash + 1);
      if (present.count(image)) continue;
      const auto u = used.find(image);
      if (u != used.end()) {
        const std::string refs = "REFERENCES/";
        if (leaf == "IMAGE_PROPERTIES" || leaf == "BLOCK_MAP_FILE" ||
            leaf == refs + image + "_DELETED" || u->second.count(leaf))
          continue;
        if (leaf.compare(0, refs.size(), refs) == 0 && stored.count(leaf.substr(refs.size())))
          continue;
      }
      long status = 0;
      inspector_.head(container_, object, &status);
      if (status == 404) continue;  // deleted, the listing lags
      unexplained += "\n    " + object;
    }
    if (!unexplained.empty()) {
      // What the deleted images' own objects say about them.
      std::set<std::string> owners;
      for (const std::string& object : inspector_.list(container_)) {
        const std::string image = object.substr(0, object.find('/'));
        if (!present.count(image) && unexplained.find("\n    " + image + "/") != std::string::npos)
          owners.insert(image);
      }
      for (const std::string& image : owners) {
        unexplained += "\n  image " + image + ": references {";
        for (const auto& r : inspector_.list(container_, image + "/REFERENCES/"))
          unexplained += " " + r.substr(image.size() + 1);
        std::string map = inspector_.body(container_, image + "/BLOCK_MAP_FILE");
        std::replace(map.begin(), map.end(), '\n', ' ');
        unexplained += " }, block map: " + map.substr(0, 400);
      }
      return fail(what, "objects that no stored image explains:" + unexplained);
    }
    return true;
  }

  bool finalCheck() {
    const std::string what = "after the last deletion";
    begin(what);
    std::string left = objectsLeft("");
    for (const std::string& image : incarnations_) {
      for (const std::string& leaf :
           {std::string("IMAGE_PROPERTIES"), std::string("BLOCK_MAP_FILE"), std::string("0"),
            "REFERENCES/" + image + "_DELETED"})
        everSeen_.insert(image + "/" + leaf);
    }
    for (const std::string& object : everSeen_) {
      long status = 0;
      inspector_.head(container_, object, &status);
      if (status != 404 && left.find(object) == std::string::npos)
        left += (left.empty() ? "" : ", ") + object + " (HEAD " + std::to_string(status) + ")";
    }
    if (!left.empty()) return fail(what, "the container still holds " + left);
    return true;
  }

  Host& host_ = Host::get();
  nimbtest::StoreInspector& inspector_;
  std::string container_;
  sts_lsu_handle_t plain_;
  sts_lsu_handle_t cached_;
  uint32_t seed_;
  Options options_;
  std::mt19937_64 rng_;
  Slot slots_[kNames];
  std::vector<std::string> incarnations_;  // image name of each incarnation
  std::set<std::string> everSeen_;
  std::deque<std::string> history_;
  nimbtest::LogCapture log_;
  int step_ = 0;
  int includes_ = 0;
  uint64_t includedBytes_ = 0;
  int deletes_ = 0;
  int waitingSeen_ = 0;
  int refusals_ = 0;
};

// --- the fixture: a container of its own for each seed ---

class Model : public EngineStore {
 protected:
  void runSeed(uint32_t seed, const Options& options) {
    SCOPED_TRACE("model seed " + std::to_string(seed));
    const std::string own = name("model");
    const sts_lsu_def_v11_t def = lsuDefinition(own);
    sts_lsu_handle_t plain = nullptr;
    sts_lsu_handle_t cached = nullptr;
    auto createLsu = host().lsu<stspi_create_lsu_v11_fn>(STS_LSU_SLOT_CREATE_LSU);
    Session pipelined;
    if (options.writeBuffers > 0) {
      ASSERT_EQ("", openSession("[NIMB]\nWRITE_BUFFER_SIZE=1048576\nWRITE_BUFFER_NUM=" +
                                    std::to_string(options.writeBuffers) +
                                    "\nREAD_BUFFER_SIZE=0\n",
                                own, pipelined));
      plain = pipelined.lsu;
    } else {
      ASSERT_EQ(0u, createLsu(shared()->plain.server, &def, &plain));
    }
    ASSERT_EQ(0u, createLsu(shared()->cached.server, &def, &cached));
    {
      ModelRun run(inspector, own, plain, cached, seed, options);
      const bool ok = run.run();
      std::printf("[ model    ] %s%s\n", run.summary().c_str(), ok ? "" : " -- FAILED");
      std::fflush(stdout);
    }
    auto closeLsu = host().lsu<stspi_close_lsu_fn>(STS_LSU_SLOT_CLOSE_LSU);
    closeLsu(cached);
    if (pipelined.server)
      closeSession(pipelined);
    else
      closeLsu(plain);
    inspector.removeContainer(own);
  }
};

class ModelSeed : public Model, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelSeed, EveryStepMatchesTheModel) { runSeed(GetParam().seed, GetParam().options); }

Options plainSteps() { return Options(); }
Options pipelinedWrites(int buffers) {
  Options o;
  o.writeBuffers = buffers;
  return o;
}
Options withOpenSourceDeletes() {
  Options o;
  o.deleteOpenSources = true;
  return o;
}

const ModelCase kSeeds[] = {
    {"seed_1", 1, plainSteps()},
    {"seed_2", 2, plainSteps()},
    {"seed_3", 3, plainSteps()},
    {"seed_5", 5, plainSteps()},
    {"seed_6", 6, plainSteps()},
    {"seed_7", 7, plainSteps()},
    // A deleted image that another still used kept two data objects that its
    // own later writes had replaced and that no image used (m4/2, m4/3).
    {"superseded_objects_of_a_waiting_image_seed_39", 39, plainSteps()},
    {"open_source_deletes_seed_40", 40, withOpenSourceDeletes()},
    {"open_source_deletes_seed_44", 44, withOpenSourceDeletes()},
    {"open_source_deletes_seed_48", 48, withOpenSourceDeletes()},
    {"pipelined_2_seed_1", 1, pipelinedWrites(2)},
    {"pipelined_3_seed_2", 2, pipelinedWrites(3)},
    {"pipelined_4_seed_5", 5, pipelinedWrites(4)},
};

INSTANTIATE_TEST_SUITE_P(Seeds, ModelSeed, ::testing::ValuesIn(kSeeds),
                         [](const ::testing::TestParamInfo<ModelCase>& info) {
                           return std::string(info.param.name);
                         });

// Further seeds on request: NIMBULON_MODEL_SEEDS=<n> (from seed 1000 on,
// NIMBULON_MODEL_FIRST_SEED moves the start), or 40 with NIMBULON_LONG_TESTS=1.
TEST_F(Model, FurtherSeedsOnRequest) {
  unsigned long count = 0;
  if (const char* n = std::getenv("NIMBULON_MODEL_SEEDS")) count = std::strtoul(n, nullptr, 10);
  const char* lng = std::getenv("NIMBULON_LONG_TESTS");
  if (count == 0 && lng != nullptr && std::string(lng) == "1") count = 40;
  if (count == 0) GTEST_SKIP() << "set NIMBULON_MODEL_SEEDS=<n> or NIMBULON_LONG_TESTS=1";
  unsigned long first = 1000;
  if (const char* f = std::getenv("NIMBULON_MODEL_FIRST_SEED"))
    first = std::strtoul(f, nullptr, 10);
  for (unsigned long i = 0; i < count; ++i) {
    const auto seed = static_cast<uint32_t>(first + i);
    runSeed(seed, i % 4 == 3 ? withOpenSourceDeletes() : plainSteps());
  }
}

}  // namespace
}  // namespace enginetest
